// The gateway configuration in memory (defaults, editing) and its XML document writer and reader.
#include "config/bas_xml.h"

#include <sys/stat.h>

#include <array>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>

// ---- Module state shared by the writers and the reader ----

// Stored in an order of its own (grouped by record); every user sorts it before use. The end
// entry stays last whatever the sort, since sorting covers the first TAG_COUNT entries only.
tag_entry tag_str[TAG_COUNT + 1] = {
    {TAG_BAS_CFG, "bas_cfg"},
    {TAG_NAME, "name"},
    {TAG_INSTANCE, "instance"},
    {TAG_CFG_VERSION, "cfg_version"},
    {TAG_BOOT_PROTOCOL, "boot_protocol"},
    {TAG_IP_ADDR, "ip_addr"},
    {TAG_NETMASK, "netmask"},
    {TAG_GATEWAY, "gateway"},
    {TAG_DNS1, "dns1"},
    {TAG_DNS2, "dns2"},
    {TAG_OFL_POLL_DELAY, "ofl_poll_delay"},
    {TAG_BAS_POLL_DELAY, "bas_poll_delay"},
    {TAG_MCD_POLL_DELAY, "mcd_poll_delay"},
    {TAG_SYS_READ_DELAY, "sys_read_delay"},
    {TAG_SYS_READ_MAX, "sys_read_max"},
    {TAG_BAUDRATE, "baudrate"},
    {TAG_PROTOCOL, "protocol"},
    {TAG_PARITY, "parity"},
    {TAG_TIMEOUT, "timeout"},
    {TAG_IFGAP, "ifgap"},
    {TAG_BAC_UDP_PORT, "bac_udp_port"},
    {TAG_BAC_BBMD_IP, "bac_bbmd_ip"},
    {TAG_BAC_TTL, "bac_ttl"},
    {TAG_UNIT_CFG, "unit_cfg"},
    {TAG_TYPE, "type"},
    {TAG_IP_ADDRESS, "ip_address"},
    {TAG_ADDRESS, "address"},
    {TAG_POLL_DELAY, "poll_delay"},
    {TAG_CHN_CFG, "chn_cfg"},
    {TAG_CHN_TYPE, "chn_type"},
    {TAG_BAC_TYPE, "bac_type"},
    {TAG_BAC_UNITS, "bac_units"},
    {TAG_BAC_COV_PCT, "bac_cov_pct"},
    {TAG_BAC_COV_INC, "bac_cov_inc"},
    {TAG_BAC_DESC, "bac_desc"},
    {TAG_SCL_DEV_LO, "scl_dev_lo"},
    {TAG_SCL_DEV_HI, "scl_dev_hi"},
    {TAG_SCL_USR_LO, "scl_usr_lo"},
    {TAG_SCL_USR_HI, "scl_usr_hi"},
    {TAG_INP_FILTER, "inp_filter"},
    {TAG_INP_LEVEL_LO, "inp_level_lo"},
    {TAG_INP_LEVEL_HI, "inp_level_hi"},
    {TAG_PULSE_PERIOD, "pulse_period"},
    {TAG_TEMP_OFFSET, "temp_offset"},
    {TAG_TEMP_UNITS, "temp_units"},
    {TAG_REG_GROUP_EN, "reg_group_en"},
    {TAG_REG_MASK, "reg_mask"},
    {TAG_REG_RESTART, "reg_restart"},
    {TAG_REG_NUM, "reg_num"},
    {TAG_REG_SIZE, "reg_size"},
    {TAG_REG_ENDIAN, "reg_endian"},
    {TAG_REG_FORMAT, "reg_format"},
    {TAG_REG_FCN, "reg_fcn"},
    {TAG_INITIAL_VAL, "initial_val"},
    {TAG_ALARM_LO, "alarm_lo"},
    {TAG_ALARM_HI, "alarm_hi"},
    {TAG_HOA_SWITCH, "hoa_switch"},
    {TAG_OVERRIDE_VAL, "override_val"},
    {TAG_LIMIT_LO, "limit_lo"},
    {TAG_LIMIT_HI, "limit_hi"},
    {TAG_PERSISTENT, "persistent"},
    {-1, nullptr},
};

int cur_tab = 0;

namespace {

// ---- Field slots: which tag names which text field of a record ----

struct field_slot {
    int32_t tag;
    std::size_t offset; // of the text field within its record
    std::size_t size;   // width of the field, terminator included
};

#define BAS_SLOT(rec, tag, field)                                                                  \
    field_slot {                                                                                   \
        tag, offsetof(rec, field), sizeof(rec::field)                                              \
    }

// System settings of a bas_cfg in the order in which the document lists them.
constexpr std::array<field_slot, 19> sys_slots = {
    BAS_SLOT(bas_cfg, TAG_BOOT_PROTOCOL, boot_protocol),
    BAS_SLOT(bas_cfg, TAG_IP_ADDR, ip_addr),
    BAS_SLOT(bas_cfg, TAG_NETMASK, netmask),
    BAS_SLOT(bas_cfg, TAG_GATEWAY, gateway),
    BAS_SLOT(bas_cfg, TAG_DNS1, dns1),
    BAS_SLOT(bas_cfg, TAG_DNS2, dns2),
    BAS_SLOT(bas_cfg, TAG_OFL_POLL_DELAY, ofl_poll_delay),
    BAS_SLOT(bas_cfg, TAG_BAS_POLL_DELAY, bas_poll_delay),
    BAS_SLOT(bas_cfg, TAG_MCD_POLL_DELAY, mcd_poll_delay),
    BAS_SLOT(bas_cfg, TAG_SYS_READ_DELAY, sys_read_delay),
    BAS_SLOT(bas_cfg, TAG_SYS_READ_MAX, sys_read_max),
    BAS_SLOT(bas_cfg, TAG_BAUDRATE, baudrate),
    BAS_SLOT(bas_cfg, TAG_PROTOCOL, protocol),
    BAS_SLOT(bas_cfg, TAG_PARITY, parity),
    BAS_SLOT(bas_cfg, TAG_TIMEOUT, timeout),
    BAS_SLOT(bas_cfg, TAG_IFGAP, ifgap),
    BAS_SLOT(bas_cfg, TAG_BAC_UDP_PORT, bac_udp_port),
    BAS_SLOT(bas_cfg, TAG_BAC_BBMD_IP, bac_bbmd_ip),
    BAS_SLOT(bas_cfg, TAG_BAC_TTL, bac_ttl),
};

// Channel fields in document order. bac_cov_pct (32) has no field of its own and is never
// written; the reader takes it as a second name of bac_cov_inc.
constexpr std::array<field_slot, 31> chn_slots = {
    BAS_SLOT(chn_cfg, TAG_CHN_TYPE, chn_type),
    BAS_SLOT(chn_cfg, TAG_BAC_TYPE, bac_type),
    BAS_SLOT(chn_cfg, TAG_BAC_UNITS, bac_units),
    BAS_SLOT(chn_cfg, TAG_BAC_COV_INC, bac_cov_inc),
    BAS_SLOT(chn_cfg, TAG_BAC_DESC, bac_desc),
    BAS_SLOT(chn_cfg, TAG_SCL_DEV_LO, scl_dev_lo),
    BAS_SLOT(chn_cfg, TAG_SCL_DEV_HI, scl_dev_hi),
    BAS_SLOT(chn_cfg, TAG_SCL_USR_LO, scl_usr_lo),
    BAS_SLOT(chn_cfg, TAG_SCL_USR_HI, scl_usr_hi),
    BAS_SLOT(chn_cfg, TAG_INP_FILTER, inp_filter),
    BAS_SLOT(chn_cfg, TAG_INP_LEVEL_LO, inp_level_lo),
    BAS_SLOT(chn_cfg, TAG_INP_LEVEL_HI, inp_level_hi),
    BAS_SLOT(chn_cfg, TAG_PULSE_PERIOD, pulse_period),
    BAS_SLOT(chn_cfg, TAG_TEMP_OFFSET, temp_offset),
    BAS_SLOT(chn_cfg, TAG_TEMP_UNITS, temp_units),
    BAS_SLOT(chn_cfg, TAG_REG_GROUP_EN, reg_group_en),
    BAS_SLOT(chn_cfg, TAG_REG_MASK, reg_mask),
    BAS_SLOT(chn_cfg, TAG_REG_RESTART, reg_restart),
    BAS_SLOT(chn_cfg, TAG_REG_NUM, reg_num),
    BAS_SLOT(chn_cfg, TAG_REG_SIZE, reg_size),
    BAS_SLOT(chn_cfg, TAG_REG_ENDIAN, reg_endian),
    BAS_SLOT(chn_cfg, TAG_REG_FORMAT, reg_format),
    BAS_SLOT(chn_cfg, TAG_REG_FCN, reg_fcn),
    BAS_SLOT(chn_cfg, TAG_INITIAL_VAL, initial_val),
    BAS_SLOT(chn_cfg, TAG_ALARM_LO, alarm_lo),
    BAS_SLOT(chn_cfg, TAG_ALARM_HI, alarm_hi),
    BAS_SLOT(chn_cfg, TAG_HOA_SWITCH, hoa_switch),
    BAS_SLOT(chn_cfg, TAG_OVERRIDE_VAL, override_val),
    BAS_SLOT(chn_cfg, TAG_LIMIT_LO, limit_lo),
    BAS_SLOT(chn_cfg, TAG_LIMIT_HI, limit_hi),
    BAS_SLOT(chn_cfg, TAG_PERSISTENT, persistent),
};

#undef BAS_SLOT

// The text of a slot's field, bounded by the field's width.
template <typename Rec> std::string_view slot_view(const Rec& rec, const field_slot& slot) {
    const char* field = reinterpret_cast<const char*>(&rec) + slot.offset;
    return std::string_view(field, strnlen(field, slot.size));
}

// A field as a terminated text, also when a caller filled it to the last byte.
struct field_text {
    char text[96 + 1];
    template <std::size_t N> explicit field_text(const char (&field)[N]) {
        static_assert(N < sizeof text);
        copy_field(text, field_view(field));
    }
};

// ---- Channel defaults ----

// Defaults of the channel types that have their own (the Modbus kinds, the board's 0-10 V
// input and its relay output). reg_num is reg_base + reg_step * index.
struct chn_defaults {
    int type;
    const char* bac_type;
    const char* bac_units;
    const char* scl_hi; // scl_dev_hi and scl_usr_hi
    const char* inp_level_lo;
    const char* inp_level_hi;
    long long reg_base;
    long long reg_step;
    const char* reg_size;
    const char* reg_endian;
    const char* reg_fcn;
    const char* limit_hi;
};

constexpr std::array<chn_defaults, 7> chn_default_table = {{
    // type, bac_type, bac_units, scl_*_hi, inp_level_lo, inp_level_hi, reg_base, reg_step,
    // reg_size, reg_endian, reg_fcn, limit_hi
    {10, "BINARY_INPUT", "NO_UNITS", "1", "0", "1", 10001, 1, "1", "BIG", "6", "1"},
    {11, "ANALOG_INPUT", "NO_UNITS", "1", "0", "1", 30001, 1, "1", "BIG", "6", "65535"},
    {12, "ANALOG_INPUT", "NO_UNITS", "1", "0", "1", 40001, 1, "1", "BIG", "6", "65535"},
    {20, "BINARY_OUTPUT", "NO_UNITS", "1", "0", "1", 1, 1, "1", "BIG", "5", "1"},
    {21, "ANALOG_OUTPUT", "NO_UNITS", "1", "0", "1", 40001, 1, "1", "BIG", "6", "65535"},
    {3, "ANALOG_INPUT", "VOLTS", "10", "2.5", "7.5", 40101, 2, "2", "LITTLE", "16", "10"},
    {19, "BINARY_OUTPUT", "NO_UNITS", "1", "0", "1", 40101, 2, "2", "LITTLE", "16", "1"},
}};

const chn_defaults* find_chn_defaults(int type) {
    for (const chn_defaults& d : chn_default_table) {
        if (d.type == type) {
            return &d;
        }
    }
    return nullptr;
}

// The board unit's eight channels: six 0-10 V inputs, then two relays.
constexpr int board_chn_count = 8;
constexpr std::array<int, board_chn_count> board_chn_types = {3, 3, 3, 3, 3, 3, 19, 19};

constexpr long long max_unit_address = 247;

// ---- Lists: unit_cfg and chn_cfg share the prev/next layout ----

// Record at `position` from `first` (a negative position means the first); null when the list
// is shorter.
template <typename T> T* record_at(T* first, int position) {
    T* rec = first;
    for (int i = 0; rec != nullptr && i < position; ++i) {
        rec = rec->next;
    }
    return rec;
}

template <typename T> T* last_record(T* first) {
    T* rec = first;
    while (rec != nullptr && rec->next != nullptr) {
        rec = rec->next;
    }
    return rec;
}

// Links `rec` after `anchor`, or as the only record when `anchor` is null.
template <typename T> void link_after(T*& first, T* anchor, T* rec) {
    if (anchor == nullptr) {
        rec->prev = nullptr;
        rec->next = nullptr;
        first = rec;
        return;
    }
    rec->prev = anchor;
    rec->next = anchor->next;
    if (anchor->next != nullptr) {
        anchor->next->prev = rec;
    }
    anchor->next = rec;
}

// Where a new record goes: the anchor to link after, null for the only record of an empty
// list. False when the position names no record (nothing may be added then).
template <typename T> bool find_anchor(T* first, int position, T*& anchor) {
    if (first == nullptr) {
        anchor = nullptr;
        return position == 0;
    }
    anchor = record_at(first, position);
    return anchor != nullptr;
}

template <typename T> int swap_with_prev(T* rec) {
    if (rec == nullptr || rec->prev == nullptr) {
        return -1;
    }
    T* before = rec->prev;
    T* outer = before->prev;
    T* after = rec->next;
    if (outer != nullptr) {
        outer->next = rec;
    }
    rec->prev = outer;
    rec->next = before;
    before->prev = rec;
    before->next = after;
    if (after != nullptr) {
        after->prev = before;
    }
    return 0;
}

template <typename T> T* new_record() {
    return static_cast<T*>(std::calloc(1, sizeof(T)));
}

// ---- Document output ----
//
// Every writer gathers its output in a large buffer of its own and hands it to stdio in blocks;
// element lines are put together from tag texts made once per document ("<tag>", "</tag>\r\n",
// " tag=\""). Formatting each line through stdio cost more than all the rest of a conversion.

// Collects output for `file` in `buffer` and writes it out when full and on `flush`. A failed
// write is left to the stream's error flag, which `finish_file` checks.
class xml_sink {
public:
    xml_sink(FILE* file, char* buffer, std::size_t size) : file_(file), buf_(buffer), cap_(size) {}
    xml_sink(const xml_sink&) = delete;
    xml_sink& operator=(const xml_sink&) = delete;
    ~xml_sink() { flush(); }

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
void put_escaped(xml_sink& out, std::string_view text) {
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
void put_tabs(xml_sink& out) {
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
    std::qsort(tag_str, TAG_COUNT, sizeof(tag_entry), tag_idx_sort);
}

// The texts that name one tag in element lines.
struct tag_text {
    std::string open;  // "<name>"
    std::string start; // "<name", before attributes
    std::string close; // "</name>\r\n"
    std::string attr;  // " name=\""
};

tag_text make_tag_text(const char* name) {
    const std::string n = name != nullptr ? name : "(null)"; // as printf showed a null name
    return {"<" + n + ">", "<" + n, "</" + n + ">\r\n", " " + n + "=\""};
}

// Texts of every tag as the table stands now (entry i names tag i once sorted by index).
using tag_texts = std::array<tag_text, TAG_COUNT>;

std::unique_ptr<tag_texts> make_tag_texts() {
    auto texts = std::make_unique<tag_texts>();
    for (int32_t i = 0; i < TAG_COUNT; ++i) {
        (*texts)[static_cast<std::size_t>(i)] = make_tag_text(tag_name(i));
    }
    return texts;
}

// One document (or line) being written: where the output goes and the names of the tags.
struct xml_writer {
    xml_sink& out;
    const tag_texts& tags;

    const tag_text& tag(int32_t index) const { return tags[static_cast<std::size_t>(index)]; }
};

// Longest entity reference a character is replaced by ("&quot;").
constexpr std::size_t MAX_REF_SIZE = 6;

char* copy_text(char* to, std::string_view text) {
    std::memcpy(to, text.data(), text.size());
    return to + text.size();
}

void put_leaf(xml_writer& w, int32_t tag, std::string_view value) {
    const tag_text& t = w.tag(tag);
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

void put_close(xml_writer& w, int32_t tag) {
    put_tabs(w.out);
    w.out.put(w.tag(tag).close);
}

struct attribute {
    int32_t tag;
    std::string_view value;
};

// An opening line with attributes: <tag a="v" b="w">
void put_open(xml_writer& w, int32_t tag, std::initializer_list<attribute> attributes) {
    put_tabs(w.out);
    w.out.put(w.tag(tag).start);
    for (const attribute& a : attributes) {
        w.out.put(w.tag(a.tag).attr);
        put_escaped(w.out, a.value);
        w.out.put('"');
    }
    w.out.put(">\r\n");
}

int unit_type_number(const unit_cfg& unit) {
    return str_to_enum(chk_unit_type, field_text(unit.type).text);
}

void put_unit_open(xml_writer& w, const unit_cfg& unit, bool with_ip_address) {
    if (with_ip_address) {
        put_open(w, TAG_UNIT_CFG,
                 {{TAG_NAME, field_view(unit.name)},
                  {TAG_TYPE, field_view(unit.type)},
                  {TAG_IP_ADDRESS, field_view(unit.ip_address)},
                  {TAG_ADDRESS, field_view(unit.address)},
                  {TAG_POLL_DELAY, field_view(unit.poll_delay)}});
    } else {
        put_open(w, TAG_UNIT_CFG,
                 {{TAG_NAME, field_view(unit.name)},
                  {TAG_TYPE, field_view(unit.type)},
                  {TAG_ADDRESS, field_view(unit.address)},
                  {TAG_POLL_DELAY, field_view(unit.poll_delay)}});
    }
}

void put_chn_fields(xml_writer& w, const chn_cfg& chn) {
    for (const field_slot& slot : chn_slots) {
        put_leaf(w, slot.tag, slot_view(chn, slot));
    }
}

// One channel: its opening line at the current level, its fields one level deeper.
void put_channel(xml_writer& w, const chn_cfg& chn) {
    put_open(w, TAG_CHN_CFG,
             {{TAG_NAME, field_view(chn.name)}, {TAG_INSTANCE, field_view(chn.instance)}});
    ++cur_tab;
    put_chn_fields(w, chn);
    --cur_tab;
    put_close(w, TAG_CHN_CFG);
}

// Closes a document file; a write or close error makes the whole document fail.
int finish_file(FILE* file) {
    const bool write_failed = std::ferror(file) != 0;
    const bool close_failed = std::fclose(file) != 0;
    return (write_failed || close_failed) ? 2 : 0;
}

} // namespace

// ---- Defaults and editing ----

void init_bas_cfg(bas_cfg* cfg) {
    if (cfg == nullptr) {
        return;
    }
    copy_field(cfg->name, "Default Configuration Name");
    copy_field(cfg->instance, "2749");
    copy_field(cfg->cfg_version, "3.0");
    copy_field(cfg->boot_protocol, "NONE");
    copy_field(cfg->ip_addr, "192.168.92.68");
    copy_field(cfg->netmask, "255.255.255.0");
    copy_field(cfg->gateway, "192.168.92.1");
    copy_field(cfg->dns1, "0.0.0.0");
    copy_field(cfg->dns2, "0.0.0.0");
    copy_field(cfg->ofl_poll_delay, "15000");
    copy_field(cfg->bas_poll_delay, "500");
    copy_field(cfg->mcd_poll_delay, "2000");
    copy_field(cfg->sys_read_delay, "0");
    copy_field(cfg->sys_read_max, "32");
    copy_field(cfg->baudrate, "19200");
    copy_field(cfg->protocol, "RTU");
    copy_field(cfg->parity, "EVEN");
    copy_field(cfg->timeout, "1000");
    copy_field(cfg->ifgap, "0");
    copy_field(cfg->bac_udp_port, "47808");
    copy_field(cfg->bac_bbmd_ip, "0.0.0.0");
    copy_field(cfg->bac_ttl, "100");
}

void init_chn_cfg(chn_cfg* chn, int index, int type, int instance) {
    if (chn == nullptr) {
        return;
    }
    copy_field(chn->name, "Default Channel Name");
    copy_field_num(chn->instance, instance);

    const chn_defaults* d = find_chn_defaults(type);
    if (d == nullptr) {
        return; // no defaults of its own: the other fields keep what they hold
    }
    copy_field(chn->chn_type, enum_to_str(chk_chn_type, type));
    copy_field(chn->bac_type, d->bac_type);
    copy_field(chn->bac_units, d->bac_units);
    copy_field(chn->bac_cov_inc, "0");
    copy_field(chn->bac_desc, "Default channel description");
    copy_field(chn->scl_dev_lo, "0");
    copy_field(chn->scl_dev_hi, d->scl_hi);
    copy_field(chn->scl_usr_lo, "0");
    copy_field(chn->scl_usr_hi, d->scl_hi);
    copy_field(chn->inp_filter, "0");
    copy_field(chn->inp_level_lo, d->inp_level_lo);
    copy_field(chn->inp_level_hi, d->inp_level_hi);
    copy_field(chn->pulse_period, "1");
    copy_field(chn->temp_offset, "0");
    copy_field(chn->temp_units, "FAHRENHEIT");
    copy_field(chn->reg_group_en, "0");
    copy_field(chn->reg_mask, "0");
    copy_field(chn->reg_restart, "0");
    copy_field_num(chn->reg_num, d->reg_base + d->reg_step * static_cast<long long>(index));
    copy_field(chn->reg_size, d->reg_size);
    copy_field(chn->reg_endian, d->reg_endian);
    copy_field(chn->reg_format, "UNSIGNED");
    copy_field(chn->reg_fcn, d->reg_fcn);
    copy_field(chn->initial_val, "OFF");
    copy_field(chn->alarm_lo, "OFF");
    copy_field(chn->alarm_hi, "OFF");
    copy_field(chn->hoa_switch, "AUTO");
    copy_field(chn->override_val, "0");
    copy_field(chn->limit_lo, "0");
    copy_field(chn->limit_hi, d->limit_hi);
    copy_field(chn->persistent, "0");
}

chn_cfg* add_chn_cfg(unit_cfg* unit, int position, int index, int type, int instance) {
    // A count at its 16-bit limit takes no more channels rather than wrapping negative.
    if (unit == nullptr || unit->chn_count == INT16_MAX) {
        return nullptr;
    }
    chn_cfg* anchor = nullptr;
    if (!find_anchor(unit->channels, position, anchor)) {
        return nullptr;
    }
    chn_cfg* chn = new_record<chn_cfg>();
    if (chn == nullptr) {
        return nullptr;
    }
    init_chn_cfg(chn, index, type, instance);
    link_after(unit->channels, anchor, chn);
    ++unit->chn_count;
    return chn;
}

unit_cfg* add_unit_cfg(bas_cfg* cfg, int position, int type) {
    if (cfg == nullptr || type < 0 || type > 2 || cfg->unit_count == INT16_MAX) {
        return nullptr;
    }
    unit_cfg* anchor = nullptr;
    if (!find_anchor(cfg->units, position, anchor)) {
        return nullptr;
    }

    // Next address: one above the largest; first free instance: one above the largest channel
    // instance of all units (1 when there is no channel).
    long long address = 1;
    long long first = 1;
    if (cfg->units != nullptr) {
        bool have_chn = false;
        long long max_address = LLONG_MIN;
        long long max_instance = 0;
        for (const unit_cfg* u = cfg->units; u != nullptr; u = u->next) {
            const long long a = cfg_atol(field_text(u->address).text);
            max_address = a > max_address ? a : max_address;
            for (const chn_cfg* c = u->channels; c != nullptr; c = c->next) {
                const long long i = cfg_atol(field_text(c->instance).text);
                max_instance = (!have_chn || i > max_instance) ? i : max_instance;
                have_chn = true;
            }
        }
        address = max_address == LLONG_MAX ? LLONG_MAX : max_address + 1;
        first = !have_chn ? 1 : (max_instance == LLONG_MAX ? LLONG_MAX : max_instance + 1);
    }
    if (address > max_unit_address) {
        return nullptr;
    }
    // The board channels take instances first .. first + 7, which must fit an int.
    if (type == 1 && (first < INT_MIN || first > INT_MAX - (board_chn_count - 1))) {
        return nullptr;
    }

    unit_cfg* unit = new_record<unit_cfg>();
    if (unit == nullptr) {
        return nullptr;
    }
    copy_field_num(unit->address, address);
    copy_field(unit->poll_delay, "0");
    copy_field(unit->type, enum_to_str(chk_unit_type, type));
    switch (type) {
    case 0:
        copy_field(unit->name, "Default Modbus Unit");
        break;
    case 1:
        copy_field(unit->name, "Default BAS Unit");
        for (int i = 0; i < board_chn_count; ++i) {
            if (add_chn_cfg(unit, i == 0 ? 0 : i - 1, i, board_chn_types[i],
                            static_cast<int>(first) + i) == nullptr) {
                del_unit_cfg(unit); // not linked yet: nothing else to undo
                return nullptr;
            }
        }
        break;
    default:
        copy_field(unit->name, "Default Virtual Unit");
        break;
    }
    link_after(cfg->units, anchor, unit);
    ++cfg->unit_count;
    return unit;
}

int make_default_bas_cfg(bas_cfg* cfg) {
    if (cfg == nullptr) {
        return -1;
    }
    init_bas_cfg(cfg);

    if (add_unit_cfg(cfg, 0, 1) == nullptr) {
        return -1;
    }

    unit_cfg* user = add_unit_cfg(cfg, 0, 2);
    if (user == nullptr) {
        return -1;
    }
    chn_cfg* point = add_chn_cfg(user, 0, 0, 12, 840001);
    if (point == nullptr) {
        return -1;
    }
    copy_field(user->address, "8");
    copy_field(user->name, "User Virtual Points");
    copy_field(point->reg_size, "2");
    copy_field(point->reg_num, "40001");
    copy_field(point->reg_fcn, "16");
    copy_field(point->name, "Default Virtual Point");

    unit_cfg* sys = add_unit_cfg(cfg, 1, 2);
    if (sys == nullptr) {
        return -1;
    }
    copy_field(sys->address, "9");
    copy_field(sys->name, "System Virtual Points");
    chn_cfg* time_set = add_chn_cfg(sys, 0, 0, 10, 910001);
    if (time_set == nullptr) {
        return -1;
    }
    copy_field(time_set->name, "Time Set");
    copy_field(time_set->bac_desc, "Time Set");
    copy_field(time_set->reg_num, "10001");
    return 0;
}

unit_cfg* copy_unit_cfg(const unit_cfg* unit) {
    if (unit == nullptr) {
        return nullptr;
    }
    unit_cfg* copy = new_record<unit_cfg>();
    if (copy == nullptr) {
        return nullptr;
    }
    *copy = *unit;
    // The copy comes back unlinked: pointing into the source's list would let a later
    // del_unit_cfg of the copy rewire the source's neighbours.
    copy->prev = nullptr;
    copy->next = nullptr;
    copy->channels = nullptr;

    chn_cfg* last = nullptr;
    for (const chn_cfg* src = unit->channels; src != nullptr; src = src->next) {
        chn_cfg* c = new_record<chn_cfg>();
        if (c == nullptr) {
            del_unit_cfg(copy);
            return nullptr;
        }
        *c = *src;
        c->next = nullptr;
        c->prev = last;
        if (last == nullptr) {
            copy->channels = c;
        } else {
            last->next = c;
        }
        last = c;
    }
    return copy;
}

bas_cfg* copy_bas_cfg(const bas_cfg* cfg) {
    if (cfg == nullptr) {
        return nullptr;
    }
    bas_cfg* copy = new_record<bas_cfg>();
    if (copy == nullptr) {
        return nullptr;
    }
    *copy = *cfg;
    copy->units = nullptr;

    unit_cfg* last = nullptr;
    for (const unit_cfg* src = cfg->units; src != nullptr; src = src->next) {
        unit_cfg* u = copy_unit_cfg(src);
        if (u == nullptr) {
            del_bas_cfg(copy);
            return nullptr;
        }
        u->prev = last;
        if (last == nullptr) {
            copy->units = u;
        } else {
            last->next = u;
        }
        last = u;
    }
    return copy;
}

void del_chn_cfg(unit_cfg* unit, chn_cfg* chn) {
    if (unit == nullptr || chn == nullptr) {
        return;
    }
    if (unit->channels == chn) {
        unit->channels = chn->next;
    }
    if (chn->prev != nullptr) {
        chn->prev->next = chn->next;
    }
    if (chn->next != nullptr) {
        chn->next->prev = chn->prev;
    }
    --unit->chn_count;
    std::free(chn);
}

void del_unit_cfg(unit_cfg* unit) {
    if (unit == nullptr) {
        return;
    }
    for (chn_cfg* c = last_record(unit->channels); c != nullptr;) {
        chn_cfg* before = c->prev;
        std::free(c);
        c = before;
    }
    if (unit->prev != nullptr) {
        unit->prev->next = unit->next;
    }
    if (unit->next != nullptr) {
        unit->next->prev = unit->prev;
    }
    std::free(unit);
}

void del_bas_cfg(bas_cfg* cfg) {
    if (cfg == nullptr) {
        return;
    }
    for (unit_cfg* u = last_record(cfg->units); u != nullptr;) {
        unit_cfg* before = u->prev;
        del_unit_cfg(u);
        u = before;
    }
    std::free(cfg);
}

int swap_unit_cfg(unit_cfg* unit) {
    return swap_with_prev(unit);
}

int swap_chn_cfg(chn_cfg* chn) {
    return swap_with_prev(chn);
}

unit_cfg* get_unit_ptr(bas_cfg* cfg, int position) {
    if (cfg == nullptr || position >= cfg->unit_count) {
        return nullptr;
    }
    return record_at(cfg->units, position);
}

chn_cfg* get_chn_ptr(unit_cfg* unit, int position) {
    if (unit == nullptr || position >= unit->chn_count) {
        return nullptr;
    }
    return record_at(unit->channels, position);
}

// ---- XML document writer ----

int tag_idx_sort(const void* a, const void* b) {
    const int32_t ia = static_cast<const tag_entry*>(a)->index;
    const int32_t ib = static_cast<const tag_entry*>(b)->index;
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
    xml_sink out(file, buffer, sizeof buffer);
    const tag_text text = make_tag_text(tag_name(tag_index));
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
    xml_sink out(file, buffer, sizeof buffer);
    const std::unique_ptr<tag_texts> tags = make_tag_texts();
    xml_writer w{out, *tags};
    put_chn_fields(w, *chn);
}

int write_xml_cfg(const bas_cfg* cfg, const char* path) {
    if (cfg == nullptr || path == nullptr) {
        return 2;
    }
    FILE* file = std::fopen(path, "wb");
    if (file == nullptr) {
        return 2;
    }
    sort_tags_by_index();
    const std::unique_ptr<tag_texts> tags = make_tag_texts();
    {
        char buffer[DOC_BUFFER_SIZE];
        xml_sink out(file, buffer, sizeof buffer);
        xml_writer w{out, *tags};

        out.put("<?xml version=\"1.0\"?>\r\n");
        cur_tab = 1;
        put_open(w, TAG_BAS_CFG,
                 {{TAG_NAME, field_view(cfg->name)}, {TAG_INSTANCE, field_view(cfg->instance)}});
        cur_tab = 2;
        for (const field_slot& slot : sys_slots) {
            put_leaf(w, slot.tag, slot_view(*cfg, slot));
        }

        for (const unit_cfg* unit = cfg->units; unit != nullptr; unit = unit->next) {
            // Modbus units live in their own unit files; this document holds the device's own.
            const int type = unit_type_number(*unit);
            if (type == 0 || type == 3) {
                continue;
            }
            put_unit_open(w, *unit, false);
            cur_tab = 3;
            // The system virtual unit (address "9") keeps only its first channel here.
            const bool first_only = type == 2 && field_view(unit->address) == "9";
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
    } // the sink writes out the rest of its buffer here
    return finish_file(file);
}

int write_xml_unit_cfg(const unit_cfg* first_unit, const char* path) {
    if (path == nullptr) {
        return 2;
    }
    FILE* file = std::fopen(path, "wb");
    if (file == nullptr) {
        return 2;
    }
    sort_tags_by_index();
    const std::unique_ptr<tag_texts> tags = make_tag_texts();
    {
        char buffer[DOC_BUFFER_SIZE];
        xml_sink out(file, buffer, sizeof buffer);
        xml_writer w{out, *tags};

        // Relative to the level the process is at; not restored on return.
        ++cur_tab;
        for (const unit_cfg* unit = first_unit; unit != nullptr; unit = unit->next) {
            put_unit_open(w, *unit, unit_type_number(*unit) == 3);
            ++cur_tab;
            for (const chn_cfg* chn = unit->channels; chn != nullptr; chn = chn->next) {
                put_channel(w, *chn);
            }
            --cur_tab;
            put_close(w, TAG_UNIT_CFG);
        }
    } // the sink writes out the rest of its buffer here
    return finish_file(file);
}

// ---- Reader -------------------------------------------------------------------------------
//
// The reader keeps one stack of the open elements' tags (entry 0 is the root bas_cfg) and maps
// each element and attribute through the name-sorted tag table to a record field. The
// structure is checked as it arrives; values are stored as found, cut to their field.

char bas_xml_parse_error[BAS_XML_PARSE_ERROR_SIZE];

namespace {

constexpr int32_t TAG_NONE = -1;      // no element open yet
constexpr int32_t TAG_STACK_SIZE = 8; // the root and at most 7 nested elements
constexpr int XML_READ_ABORT = XML_ABORT_BASE;

bas_cfg* cfg_ptr = nullptr;
int32_t tag_val[TAG_STACK_SIZE];
int32_t cur_idx = 0;
int32_t cur_tag = TAG_NONE;
unit_cfg* cur_unit = nullptr;
chn_cfg* cur_chn = nullptr;

// One field that an element or attribute fills: its tag and a setter that copies a value into
// the field, cut to the field's width.
template <typename Record> struct FieldSlot {
    int32_t tag;
    void (*set)(Record& record, const char* value);
};

template <auto Member, typename Record> void set_field(Record& record, const char* value) {
    copy_field(record.*Member, value);
}

// Children of bas_cfg: cfg_version and the 19 system settings.
constexpr FieldSlot<bas_cfg> system_fields[] = {
    {TAG_CFG_VERSION, set_field<&bas_cfg::cfg_version>},
    {TAG_BAC_UDP_PORT, set_field<&bas_cfg::bac_udp_port>},
    {TAG_BAC_BBMD_IP, set_field<&bas_cfg::bac_bbmd_ip>},
    {TAG_BAC_TTL, set_field<&bas_cfg::bac_ttl>},
    {TAG_BOOT_PROTOCOL, set_field<&bas_cfg::boot_protocol>},
    {TAG_IP_ADDR, set_field<&bas_cfg::ip_addr>},
    {TAG_NETMASK, set_field<&bas_cfg::netmask>},
    {TAG_GATEWAY, set_field<&bas_cfg::gateway>},
    {TAG_DNS1, set_field<&bas_cfg::dns1>},
    {TAG_DNS2, set_field<&bas_cfg::dns2>},
    {TAG_OFL_POLL_DELAY, set_field<&bas_cfg::ofl_poll_delay>},
    {TAG_BAS_POLL_DELAY, set_field<&bas_cfg::bas_poll_delay>},
    {TAG_MCD_POLL_DELAY, set_field<&bas_cfg::mcd_poll_delay>},
    {TAG_SYS_READ_DELAY, set_field<&bas_cfg::sys_read_delay>},
    {TAG_SYS_READ_MAX, set_field<&bas_cfg::sys_read_max>},
    {TAG_BAUDRATE, set_field<&bas_cfg::baudrate>},
    {TAG_PROTOCOL, set_field<&bas_cfg::protocol>},
    {TAG_PARITY, set_field<&bas_cfg::parity>},
    {TAG_TIMEOUT, set_field<&bas_cfg::timeout>},
    {TAG_IFGAP, set_field<&bas_cfg::ifgap>},
};

// Children of chn_cfg; bac_cov_pct is a second name of the field bac_cov_inc.
constexpr FieldSlot<chn_cfg> channel_fields[] = {
    {TAG_CHN_TYPE, set_field<&chn_cfg::chn_type>},
    {TAG_BAC_TYPE, set_field<&chn_cfg::bac_type>},
    {TAG_BAC_UNITS, set_field<&chn_cfg::bac_units>},
    {TAG_BAC_COV_PCT, set_field<&chn_cfg::bac_cov_inc>},
    {TAG_BAC_COV_INC, set_field<&chn_cfg::bac_cov_inc>},
    {TAG_BAC_DESC, set_field<&chn_cfg::bac_desc>},
    {TAG_SCL_DEV_LO, set_field<&chn_cfg::scl_dev_lo>},
    {TAG_SCL_DEV_HI, set_field<&chn_cfg::scl_dev_hi>},
    {TAG_SCL_USR_LO, set_field<&chn_cfg::scl_usr_lo>},
    {TAG_SCL_USR_HI, set_field<&chn_cfg::scl_usr_hi>},
    {TAG_INP_FILTER, set_field<&chn_cfg::inp_filter>},
    {TAG_INP_LEVEL_LO, set_field<&chn_cfg::inp_level_lo>},
    {TAG_INP_LEVEL_HI, set_field<&chn_cfg::inp_level_hi>},
    {TAG_PULSE_PERIOD, set_field<&chn_cfg::pulse_period>},
    {TAG_TEMP_OFFSET, set_field<&chn_cfg::temp_offset>},
    {TAG_TEMP_UNITS, set_field<&chn_cfg::temp_units>},
    {TAG_REG_GROUP_EN, set_field<&chn_cfg::reg_group_en>},
    {TAG_REG_MASK, set_field<&chn_cfg::reg_mask>},
    {TAG_REG_RESTART, set_field<&chn_cfg::reg_restart>},
    {TAG_REG_NUM, set_field<&chn_cfg::reg_num>},
    {TAG_REG_SIZE, set_field<&chn_cfg::reg_size>},
    {TAG_REG_ENDIAN, set_field<&chn_cfg::reg_endian>},
    {TAG_REG_FORMAT, set_field<&chn_cfg::reg_format>},
    {TAG_REG_FCN, set_field<&chn_cfg::reg_fcn>},
    {TAG_INITIAL_VAL, set_field<&chn_cfg::initial_val>},
    {TAG_ALARM_LO, set_field<&chn_cfg::alarm_lo>},
    {TAG_ALARM_HI, set_field<&chn_cfg::alarm_hi>},
    {TAG_HOA_SWITCH, set_field<&chn_cfg::hoa_switch>},
    {TAG_OVERRIDE_VAL, set_field<&chn_cfg::override_val>},
    {TAG_LIMIT_LO, set_field<&chn_cfg::limit_lo>},
    {TAG_LIMIT_HI, set_field<&chn_cfg::limit_hi>},
    {TAG_PERSISTENT, set_field<&chn_cfg::persistent>},
};

// Attributes of the three containers.
constexpr FieldSlot<bas_cfg> root_attributes[] = {
    {TAG_NAME, set_field<&bas_cfg::name>},
    {TAG_INSTANCE, set_field<&bas_cfg::instance>},
};
constexpr FieldSlot<unit_cfg> unit_attributes[] = {
    {TAG_NAME, set_field<&unit_cfg::name>},
    {TAG_INSTANCE, set_field<&unit_cfg::instance>},
    {TAG_TYPE, set_field<&unit_cfg::type>},
    {TAG_IP_ADDRESS, set_field<&unit_cfg::ip_address>},
    {TAG_ADDRESS, set_field<&unit_cfg::address>},
    {TAG_POLL_DELAY, set_field<&unit_cfg::poll_delay>},
};
constexpr FieldSlot<chn_cfg> channel_attributes[] = {
    {TAG_NAME, set_field<&chn_cfg::name>},
    {TAG_INSTANCE, set_field<&chn_cfg::instance>},
};

// Stores value into the field of tag; false when the table has no such tag.
template <typename Record, std::size_t N>
bool store_field(const FieldSlot<Record> (&slots)[N], Record& record, int32_t tag,
                 const char* value) {
    for (const FieldSlot<Record>& slot : slots) {
        if (slot.tag == tag) {
            slot.set(record, value);
            return true;
        }
    }
    return false;
}

template <typename Record, std::size_t N>
bool has_field(const FieldSlot<Record> (&slots)[N], int32_t tag) {
    for (const FieldSlot<Record>& slot : slots) {
        if (slot.tag == tag)
            return true;
    }
    return false;
}

// The tag index of a name in the name-sorted table, or -1.
int32_t find_tag(const char* name) {
    const void* found = std::bsearch(name, tag_str, TAG_COUNT, sizeof(tag_entry), tag_str_find);
    return found != nullptr ? static_cast<const tag_entry*>(found)->index : -1;
}

void abort_read(XmlParser* parser) {
    simpleXmlParseAbort(parser, XML_READ_ABORT);
}

// Opens an element with tag: false (and the parse aborted) when the stack is full.
bool push_tag(XmlParser* parser, int32_t tag) {
    if (cur_idx + 1 >= TAG_STACK_SIZE) {
        abort_read(parser);
        return false;
    }
    tag_val[++cur_idx] = tag;
    cur_tag = tag;
    return true;
}

// Appends a zero-filled record after `last` in the list that starts at `head`, counting it.
// A list whose count is at its cap (the largest int16_t, as for the add operations) takes no
// more: the count would wrap to a negative number.
template <typename Record> Record* append_record(Record*& head, Record* last, int16_t& count) {
    if (count == INT16_MAX)
        return nullptr;
    auto* rec = static_cast<Record*>(std::calloc(1, sizeof(Record)));
    if (rec == nullptr)
        return nullptr;
    if (head == nullptr) {
        head = rec;
    } else {
        rec->prev = last;
        last->next = rec;
    }
    ++count;
    return rec;
}

// Appends a zero-filled unit to the configuration's list.
bool create_unit() {
    unit_cfg* unit = append_record(cfg_ptr->units, cur_unit, cfg_ptr->unit_count);
    if (unit == nullptr)
        return false;
    cur_unit = unit;
    return true;
}

// Appends a zero-filled channel to the current unit's list.
bool create_channel() {
    chn_cfg* chn = append_record(cur_unit->channels, cur_chn, cur_unit->chn_count);
    if (chn == nullptr)
        return false;
    cur_chn = chn;
    return true;
}

void start_element(XmlParser* parser, const char* name) {
    const int32_t tag = find_tag(name);
    if (tag < 0) {
        // Unknown elements are allowed anywhere, the root included; their contents are skipped.
        push_tag(parser, TAG_UNLISTED);
        return;
    }
    switch (cur_tag) {
    case TAG_NONE:
        if (tag != TAG_BAS_CFG)
            return abort_read(parser);
        cur_tag = TAG_BAS_CFG; // entry 0 stands for the root: nothing is pushed
        return;
    case TAG_BAS_CFG:
        if (tag == TAG_UNIT_CFG) {
            if (!create_unit())
                return abort_read(parser);
            push_tag(parser, tag);
        } else if (has_field(system_fields, tag)) {
            push_tag(parser, tag);
        } else {
            abort_read(parser);
        }
        return;
    case TAG_UNIT_CFG:
        if (tag != TAG_CHN_CFG || !create_channel())
            return abort_read(parser);
        push_tag(parser, tag);
        return;
    case TAG_CHN_CFG:
        if (!has_field(channel_fields, tag))
            return abort_read(parser);
        push_tag(parser, tag);
        return;
    default:
        // Inside a field element or an unlisted element no known element may stand.
        abort_read(parser);
    }
}

void take_attribute(const char* name, const char* value) {
    if (cur_tag == TAG_UNLISTED)
        return;
    const int32_t tag = find_tag(name);
    if (tag < 0)
        return;
    // Any other attribute, and any attribute of a field element, is ignored.
    if (cur_tag == TAG_BAS_CFG) {
        store_field(root_attributes, *cfg_ptr, tag, value);
    } else if (cur_tag == TAG_UNIT_CFG) {
        store_field(unit_attributes, *cur_unit, tag, value);
    } else if (cur_tag == TAG_CHN_CFG) {
        store_field(channel_attributes, *cur_chn, tag, value);
    }
}

void take_content(XmlParser* parser, const char* text) {
    // Text inside the containers is the line breaks and tabs between their children.
    if (cur_tag == TAG_UNLISTED || cur_tag == TAG_BAS_CFG || cur_tag == TAG_UNIT_CFG ||
        cur_tag == TAG_CHN_CFG || cur_tag == TAG_NONE || cur_idx < 1)
        return;
    const int32_t parent = tag_val[cur_idx - 1];
    bool stored = false;
    if (parent == TAG_BAS_CFG) {
        stored = store_field(system_fields, *cfg_ptr, cur_tag, text);
    } else if (parent == TAG_CHN_CFG) {
        stored = store_field(channel_fields, *cur_chn, cur_tag, text);
    }
    if (!stored)
        abort_read(parser);
}

void end_element() {
    // The end of the root (entry 0, never pushed) completes the document.
    if (cur_idx == 0)
        return;
    --cur_idx;
    cur_tag = tag_val[cur_idx];
}

// Releases a FILE* on every way out.
struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};
struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};

} // namespace

int tag_str_sort(const void* a, const void* b) {
    return std::strcmp(static_cast<const tag_entry*>(a)->name,
                       static_cast<const tag_entry*>(b)->name);
}

int tag_str_find(const void* name, const void* entry) {
    return std::strcmp(static_cast<const char*>(name), static_cast<const tag_entry*>(entry)->name);
}

XmlTagHandler handler(XmlParser* parser, int32_t event, const char* tag_name,
                      const char* attribute_name, const char* value) {
    switch (event) {
    case XML_EVT_CHILD_TAG:
        start_element(parser, tag_name);
        break;
    case XML_EVT_ATTRIBUTE:
        take_attribute(attribute_name, value);
        break;
    case XML_EVT_CONTENT:
        take_content(parser, value);
        break;
    case XML_EVT_TAG_END:
        end_element();
        break;
    default: // XML_EVT_ATTRIBUTES_END: nothing to do
        break;
    }
    return handler;
}

int read_xml_cfg(bas_cfg* cfg, const char* path) {
    // Units already in the record would be mixed with the ones read: refuse before anything.
    if (cfg == nullptr || path == nullptr || cfg->units != nullptr || cfg->unit_count != 0)
        return -1;
    init_bas_cfg(cfg);

    cfg_ptr = cfg;
    std::qsort(tag_str, TAG_COUNT, sizeof(tag_entry), tag_str_sort);
    cur_tag = TAG_NONE;
    cur_idx = 0;
    cur_unit = nullptr;
    cur_chn = nullptr;
    tag_val[0] = TAG_BAS_CFG;

    // The whole file goes into one buffer; the parser reads it in place.
    std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path, "rb"));
    if (!file)
        return -1;
    struct stat info {};
    if (fstat(fileno(file.get()), &info) != 0 || info.st_size <= 0 || info.st_size > INT32_MAX)
        return -1;
    const auto size = static_cast<std::size_t>(info.st_size);
    std::unique_ptr<char, FreeDeleter> text(static_cast<char*>(std::calloc(size, 1)));
    if (!text)
        return -1;
    if (std::fread(text.get(), 1, size, file.get()) != size)
        return -1;
    file.reset();

    XmlParser* parser = simpleXmlCreateParser(text.get(), static_cast<int32_t>(size));
    if (parser == nullptr)
        return -1;
    const int result = simpleXmlParse(parser, handler);
    if (result != 0) {
        const char* description =
            result >= XML_ABORT_BASE ? bas_xml_parse_error : simpleXmlGetErrorDescription(parser);
        std::fprintf(stderr, "XML PARSE ERROR \"%s\" on line %d\r\n", description,
                     simpleXmlGetLineNumber(parser));
    }
    simpleXmlDestroyParser(parser);
    return result;
}
