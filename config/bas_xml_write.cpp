// The configuration XML writers: the whole-configuration document and the unit file.
#include "config/bas_xml.h"

#include <array>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

int cur_tab = 0;

namespace {

// A field as a terminated text, also when a caller filled it to the last byte.
struct FieldText {
    char text[96 + 1];
    template <std::size_t N> explicit FieldText(const char (&field)[N]) {
        static_assert(N < sizeof text);
        copy_cut_to_fit(text, field_view(field));
    }
};
// ---- Document output ----
//
// Every writer gathers its output in a large buffer of its own and hands it to stdio in blocks;
// element lines are put together from tag texts made once per document ("<tag>", "</tag>\r\n",
// " tag=\""). Formatting each line through stdio cost more than all the rest of a conversion.

// Collects output for `file` in `buffer` and writes it out when full and on `flush`. A failed
// write is left to the stream's error flag, which `finish_file` checks.
class XmlSink {
public:
    XmlSink(FILE* file, char* buffer, std::size_t size) : file_(file), buf_(buffer), cap_(size) {}
    XmlSink(const XmlSink&) = delete;
    XmlSink& operator=(const XmlSink&) = delete;
    ~XmlSink() { flush(); }

    void put(const char* data, std::size_t n) {
        if (n <= cap_ - len_) {
            std::memcpy(buf_ + len_, data, n);
            len_ += n;
            return;
        }
        put_long(data, n);
    }
    void put(std::string_view text) { put(text.data(), text.size()); }
    void put(char c) {
        if (len_ == cap_) {
            flush();
        }
        buf_[len_++] = c;
    }

    // Room for at least n bytes at the end of the buffer, flushing it first when needed; null
    // when n exceeds the whole buffer. `commit` then takes what was written there.
    char* reserve(std::size_t n) {
        if (n > cap_ - len_) {
            flush();
            if (n > cap_) {
                return nullptr;
            }
        }
        return buf_ + len_;
    }
    void commit(const char* end) { len_ = static_cast<std::size_t>(end - buf_); }

    void flush() {
        if (len_ > 0) {
            std::fwrite(buf_, 1, len_, file_);
            len_ = 0;
        }
    }

private:
    void put_long(const char* data, std::size_t n) {
        flush();
        if (n >= cap_) {
            std::fwrite(data, 1, n, file_);
            return;
        }
        std::memcpy(buf_, data, n);
        len_ = n;
    }

    FILE* file_;
    char* buf_;
    std::size_t cap_;
    std::size_t len_ = 0;
};

// Buffer of a whole-document writer (on the stack); single element lines use a small one.
constexpr std::size_t DOC_BUFFER_SIZE = 64 * 1024;
constexpr std::size_t LINE_BUFFER_SIZE = 512;

// Predefined entity reference of each character that needs one; empty for all others.
constexpr std::array<std::string_view, 256> escape_refs = [] {
    std::array<std::string_view, 256> refs{};
    refs[static_cast<unsigned char>('&')] = "&amp;";
    refs[static_cast<unsigned char>('<')] = "&lt;";
    refs[static_cast<unsigned char>('>')] = "&gt;";
    refs[static_cast<unsigned char>('"')] = "&quot;";
    return refs;
}();

// Writes text with "&", "<", ">" and '"' replaced by their predefined entity references, so
// that a parser gives the stored text back whatever it holds. Runs without one are copied whole.
void put_escaped(XmlSink& out, std::string_view text) {
    const char* run = text.data();
    const char* const end = run + text.size();
    for (const char* p = run; p != end; ++p) {
        const std::string_view ref = escape_refs[static_cast<unsigned char>(*p)];
        if (ref.empty()) {
            continue;
        }
        out.put(run, static_cast<std::size_t>(p - run));
        out.put(ref);
        run = p + 1;
    }
    out.put(run, static_cast<std::size_t>(end - run));
}

// The number of tab characters of the current level, as tab_str gives them.
std::size_t tab_count() {
    const int count = cur_tab < 0 ? 0 : cur_tab;
    return static_cast<std::size_t>(count < TAB_STR_SIZE - 1 ? count : TAB_STR_SIZE - 1);
}

// The indentation of the current level.
void put_tabs(XmlSink& out) {
    static constexpr char tabs[TAB_STR_SIZE] =
        "\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t";
    static_assert(sizeof tabs == TAB_STR_SIZE && tabs[TAB_STR_SIZE - 2] == '\t');
    out.put(tabs, tab_count());
}

// Name of tag `index` once the table is sorted by index.
const char* tag_name(int32_t index) {
    return tag_str[index].name;
}

void sort_tags_by_index() {
    std::qsort(tag_str, TAG_COUNT, sizeof(TagEntry), tag_idx_sort);
}

// The texts that name one tag in element lines.
struct TagText {
    std::string open;  // "<name>"
    std::string start; // "<name", before attributes
    std::string close; // "</name>\r\n"
    std::string attr;  // " name=\""
};

TagText make_tag_text(const char* name) {
    const std::string n = name != nullptr ? name : "(null)"; // as printf showed a null name
    return {"<" + n + ">", "<" + n, "</" + n + ">\r\n", " " + n + "=\""};
}

// Texts of every tag as the table stands now (entry i names tag i once sorted by index).
using TagTexts = std::array<TagText, TAG_COUNT>;

std::unique_ptr<TagTexts> make_tag_texts() {
    auto texts = std::make_unique<TagTexts>();
    for (int32_t i = 0; i < TAG_COUNT; ++i) {
        (*texts)[static_cast<std::size_t>(i)] = make_tag_text(tag_name(i));
    }
    return texts;
}

// One document (or line) being written: where the output goes and the names of the tags.
struct XmlWriter {
    XmlSink& out;
    const TagTexts& tags;

    const TagText& tag(int32_t index) const { return tags[static_cast<std::size_t>(index)]; }
};

// Longest entity reference a character is replaced by ("&quot;").
constexpr std::size_t MAX_REF_SIZE = 6;

char* copy_text(char* to, std::string_view text) {
    std::memcpy(to, text.data(), text.size());
    return to + text.size();
}

void put_leaf(XmlWriter& w, int32_t tag, std::string_view value) {
    const TagText& t = w.tag(tag);
    // The usual case, a field value: the whole line goes straight into the buffer, sized for
    // the case of every character needing a reference.
    const std::size_t tabs = tab_count();
    char* p = w.out.reserve(tabs + t.open.size() + MAX_REF_SIZE * value.size() + t.close.size());
    if (p != nullptr) {
        std::memset(p, '\t', tabs);
        p = copy_text(p + tabs, t.open);
        for (const char c : value) {
            const std::string_view ref = escape_refs[static_cast<unsigned char>(c)];
            if (ref.empty()) {
                *p++ = c;
            } else {
                p = copy_text(p, ref);
            }
        }
        p = copy_text(p, t.close);
        w.out.commit(p);
        return;
    }
    put_tabs(w.out);
    w.out.put(t.open);
    put_escaped(w.out, value);
    w.out.put(t.close);
}

void put_close(XmlWriter& w, int32_t tag) {
    put_tabs(w.out);
    w.out.put(w.tag(tag).close);
}

// An opening line with the attributes of a record: <tag a="v" b="w">. The rows' written
// attributes come in row order; those written on a Modbus/TCP unit line only when `tcp_unit`.
template <typename Record, std::size_t N>
void put_open(XmlWriter& w, int32_t tag, const FieldRow<Record> (&rows)[N], const Record& record,
              bool tcp_unit = false) {
    put_tabs(w.out);
    w.out.put(w.tag(tag).start);
    for (const FieldRow<Record>& row : rows) {
        if (row.output == FieldOutput::written ||
            (tcp_unit && row.output == FieldOutput::tcp_unit)) {
            w.out.put(w.tag(row.tag).attr);
            put_escaped(w.out, row.view(record));
            w.out.put('"');
        }
    }
    w.out.put(">\r\n");
}

// The leaf lines of a record's written fields, in row order.
template <typename Record, std::size_t N>
void put_fields(XmlWriter& w, const FieldRow<Record> (&rows)[N], const Record& record) {
    for (const FieldRow<Record>& row : rows) {
        if (row.output == FieldOutput::written) {
            put_leaf(w, row.tag, row.view(record));
        }
    }
}

int unit_type_number(const unit_cfg& unit) {
    return str_to_enum(chk_unit_type, FieldText(unit.type).text);
}

// One channel: its opening line at the current level, its fields one level deeper.
void put_channel(XmlWriter& w, const chn_cfg& chn) {
    put_open(w, TAG_CHN_CFG, chn_attr_rows, chn);
    ++cur_tab;
    put_fields(w, chn_field_rows, chn);
    --cur_tab;
    put_close(w, TAG_CHN_CFG);
}

// Closes a document file; a write or close error makes the whole document fail.
int finish_file(FILE* file) {
    const bool write_failed = std::ferror(file) != 0;
    const bool close_failed = std::fclose(file) != 0;
    return (write_failed || close_failed) ? 2 : 0;
}

// Opens `path` for writing and has `body` write the document through a writer whose buffer
// goes out before the file is closed. 2 when the file cannot be opened (nothing is written or
// sorted then) or the document cannot be written out completely.
template <typename Body> int write_document(const char* path, const Body& body) {
    FILE* file = std::fopen(path, "wb");
    if (file == nullptr) {
        return 2;
    }
    sort_tags_by_index();
    const std::unique_ptr<TagTexts> tags = make_tag_texts();
    {
        char buffer[DOC_BUFFER_SIZE];
        XmlSink out(file, buffer, sizeof buffer);
        XmlWriter w{out, *tags};
        body(w);
    } // the sink writes out the rest of its buffer here
    return finish_file(file);
}
} // namespace

int tag_idx_sort(const void* a, const void* b) {
    const int32_t ia = static_cast<const TagEntry*>(a)->index;
    const int32_t ib = static_cast<const TagEntry*>(b)->index;
    return ia < ib ? -1 : (ia > ib ? 1 : 0);
}

char* tab_str(char (&buffer)[TAB_STR_SIZE]) {
    int tabs = cur_tab < 0 ? 0 : cur_tab;
    tabs = tabs < TAB_STR_SIZE - 1 ? tabs : TAB_STR_SIZE - 1;
    std::memset(buffer, '\t', static_cast<std::size_t>(tabs));
    buffer[tabs] = '\0';
    return buffer;
}

void print_tag(FILE* file, int tag_index, int kind, const char* value) {
    if (kind == TAG_KIND_RESET) {
        cur_tab = 0;
        return;
    }
    if (file == nullptr || tag_index < 0 || tag_index >= TAG_COUNT) {
        return;
    }
    if (kind != TAG_KIND_OPEN && kind != TAG_KIND_CLOSE &&
        !(kind == TAG_KIND_LEAF && value != nullptr)) {
        return;
    }
    char buffer[LINE_BUFFER_SIZE];
    XmlSink out(file, buffer, sizeof buffer);
    const TagText text = make_tag_text(tag_name(tag_index));
    put_tabs(out);
    switch (kind) {
    case TAG_KIND_OPEN:
        out.put(text.open);
        out.put("\r\n");
        break;
    case TAG_KIND_CLOSE:
        out.put(text.close);
        break;
    default: // TAG_KIND_LEAF
        out.put(text.open);
        put_escaped(out, value);
        out.put(text.close);
        break;
    }
}

void print_chn_data(FILE* file, const chn_cfg* chn) {
    if (file == nullptr || chn == nullptr) {
        return;
    }
    char buffer[LINE_BUFFER_SIZE];
    XmlSink out(file, buffer, sizeof buffer);
    const std::unique_ptr<TagTexts> tags = make_tag_texts();
    XmlWriter w{out, *tags};
    put_fields(w, chn_field_rows, *chn);
}

int write_xml_cfg(const bas_cfg* cfg, const char* path) {
    if (cfg == nullptr || path == nullptr) {
        return 2;
    }
    return write_document(path, [cfg](XmlWriter& w) {
        XmlSink& out = w.out;
        out.put("<?xml version=\"1.0\"?>\r\n");
        cur_tab = 1;
        put_open(w, TAG_BAS_CFG, cfg_attr_rows, *cfg);
        cur_tab = 2;
        put_fields(w, sys_field_rows, *cfg);

        for (const unit_cfg* unit = cfg->units; unit != nullptr; unit = unit->next) {
            // Modbus units live in their own unit files; this document holds the device's own.
            const int type = unit_type_number(*unit);
            if (type == UNIT_MODBUS || type == UNIT_MODBUS_TCP) {
                continue;
            }
            put_open(w, TAG_UNIT_CFG, unit_attr_rows, *unit);
            cur_tab = 3;
            // The system virtual unit (address "9") keeps only its first channel here.
            const bool first_only = type == UNIT_VIRTUAL && field_view(unit->address) == "9";
            for (const chn_cfg* chn = unit->channels; chn != nullptr; chn = chn->next) {
                if (first_only && chn != unit->channels) {
                    break;
                }
                put_channel(w, *chn);
            }
            cur_tab = 2;
            put_close(w, TAG_UNIT_CFG);
        }

        // The root's closing line stands at the left margin.
        out.put(w.tag(TAG_BAS_CFG).close);
    });
}

int write_xml_unit_cfg(const unit_cfg* first_unit, const char* path) {
    if (path == nullptr) {
        return 2;
    }
    return write_document(path, [first_unit](XmlWriter& w) {
        // Relative to the level the process is at; not restored on return.
        ++cur_tab;
        for (const unit_cfg* unit = first_unit; unit != nullptr; unit = unit->next) {
            put_open(w, TAG_UNIT_CFG, unit_attr_rows, *unit,
                     unit_type_number(*unit) == UNIT_MODBUS_TCP);
            ++cur_tab;
            for (const chn_cfg* chn = unit->channels; chn != nullptr; chn = chn->next) {
                put_channel(w, *chn);
            }
            --cur_tab;
            put_close(w, TAG_UNIT_CFG);
        }
    });
}
