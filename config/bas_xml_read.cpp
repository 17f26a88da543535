// The configuration XML reader: a whole-configuration document into a `bas_cfg`.
#include "config/bas_xml.h"

#include "common/resource.h"

#include <sys/stat.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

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

// The row of each tag in a field table, null for a tag the table does not hold.
template <typename Record> using RowsByTag = std::array<const FieldRow<Record>*, TAG_COUNT>;

template <typename Record, std::size_t N>
constexpr RowsByTag<Record> index_rows(const FieldRow<Record> (&rows)[N]) {
    RowsByTag<Record> by_tag{};
    for (const FieldRow<Record>& row : rows) {
        by_tag[static_cast<std::size_t>(row.tag)] = &row;
    }
    return by_tag;
}

constexpr RowsByTag<bas_cfg> sys_field_at = index_rows(sys_field_rows);
constexpr RowsByTag<bas_cfg> cfg_attr_at = index_rows(cfg_attr_rows);
constexpr RowsByTag<unit_cfg> unit_attr_at = index_rows(unit_attr_rows);
constexpr RowsByTag<chn_cfg> chn_attr_at = index_rows(chn_attr_rows);
constexpr RowsByTag<chn_cfg> chn_field_at = index_rows(chn_field_rows);

// Stores value into the field of tag; false when the table has no row of that tag.
template <typename Record>
bool store_field(const RowsByTag<Record>& rows, Record& record, int32_t tag, const char* value) {
    const FieldRow<Record>* row = rows[static_cast<std::size_t>(tag)];
    if (row == nullptr) {
        return false;
    }
    row->store(record, value != nullptr ? std::string_view(value) : std::string_view());
    return true;
}

template <typename Record> bool has_field(const RowsByTag<Record>& rows, int32_t tag) {
    return rows[static_cast<std::size_t>(tag)] != nullptr;
}

// The tag index of a name in the name-sorted table, or -1.
int32_t find_tag(const char* name) {
    const void* found = std::bsearch(name, tag_str, TAG_COUNT, sizeof(TagEntry), tag_str_find);
    return found != nullptr ? static_cast<const TagEntry*>(found)->index : -1;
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
// more: the count would wrap to a negative number. Null when the record cannot be had, with the
// reason in bas_xml_parse_error (printed in place of "parsing aborted"); `records` names what
// the list holds.
template <typename Record>
Record* append_record(Record*& head, Record* last, int16_t& count, const char* records) {
    if (count == INT16_MAX) {
        std::snprintf(bas_xml_parse_error, sizeof bas_xml_parse_error, "more than %d %s", INT16_MAX,
                      records);
        return nullptr;
    }
    auto* rec = static_cast<Record*>(std::calloc(1, sizeof(Record)));
    if (rec == nullptr) {
        copy_cut_to_fit(bas_xml_parse_error, "out of memory");
        return nullptr;
    }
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
    unit_cfg* unit = append_record(cfg_ptr->units, cur_unit, cfg_ptr->unit_count, "units");
    if (unit == nullptr)
        return false;
    cur_unit = unit;
    return true;
}

// Appends a zero-filled channel to the current unit's list.
bool create_channel() {
    chn_cfg* chn =
        append_record(cur_unit->channels, cur_chn, cur_unit->chn_count, "channels in one unit");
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
        } else if (has_field(sys_field_at, tag)) {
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
        if (!has_field(chn_field_at, tag))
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
        store_field(cfg_attr_at, *cfg_ptr, tag, value);
    } else if (cur_tag == TAG_UNIT_CFG) {
        store_field(unit_attr_at, *cur_unit, tag, value);
    } else if (cur_tag == TAG_CHN_CFG) {
        store_field(chn_attr_at, *cur_chn, tag, value);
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
        stored = store_field(sys_field_at, *cfg_ptr, cur_tag, text);
    } else if (parent == TAG_CHN_CFG) {
        stored = store_field(chn_field_at, *cur_chn, cur_tag, text);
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

} // namespace

int tag_str_sort(const void* a, const void* b) {
    return std::strcmp(static_cast<const TagEntry*>(a)->name,
                       static_cast<const TagEntry*>(b)->name);
}

int tag_str_find(const void* name, const void* entry) {
    return std::strcmp(static_cast<const char*>(name), static_cast<const TagEntry*>(entry)->name);
}

XmlTagHandler bas_xml::handler(XmlParser* parser, int32_t event, const char* tag_name,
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
    std::qsort(tag_str, TAG_COUNT, sizeof(TagEntry), tag_str_sort);
    cur_tag = TAG_NONE;
    cur_idx = 0;
    cur_unit = nullptr;
    cur_chn = nullptr;
    tag_val[0] = TAG_BAS_CFG;
    bas_xml_parse_error[0] = '\0'; // structural refusals describe nothing: ""

    // The whole file goes into one buffer; the parser reads it in place.
    UniqueFile file(std::fopen(path, "rb"));
    if (!file)
        return -1;
    struct stat info {};
    if (fstat(fileno(file.get()), &info) != 0 || info.st_size <= 0 || info.st_size > INT32_MAX)
        return -1;
    const auto size = static_cast<std::size_t>(info.st_size);
    UniqueMemory<char> text(static_cast<char*>(std::calloc(size, 1)));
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
