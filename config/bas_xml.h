// The gateway configuration in memory and its XML document.
//
// Records: one `bas_cfg` per device owns a doubly linked list of `unit_cfg`, each unit owns a
// doubly linked list of `chn_cfg`. Every value is fixed-size, NUL-terminated text named after
// its XML element or attribute. This module gives them their defaults, builds, copies, reorders,
// looks up and frees them, and writes them as XML: the whole-configuration document
// (`write_xml_cfg`) or a bare sequence of units (`write_xml_unit_cfg`). `read_xml_cfg` reads the
// whole-configuration document back into a `bas_cfg`; the units and channels it creates belong
// to that record.
//
// Ownership: units and channels are created zero-filled (calloc) by the add and copy operations
// and released by the delete operations; a `bas_cfg` owns its units, a unit its channels.
// `copy_*` results belong to the caller. A `bas_cfg` itself is created zero-filled by its user;
// `copy_bas_cfg` results are released with `del_bas_cfg`.
// Concurrency: none. The tag table order and the indentation level `cur_tab` are module-wide
// and changed by every writer (and the reader); one thread at a time, one operation at a time.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string_view>

#include "common/simplexml.h"
#include "common/text_field.h"
#include "config/bas_chk.h"

// ---- Records ------------------------------------------------------------------------------

struct chn_cfg {
    chn_cfg* prev; // channel before this one, null for the first
    chn_cfg* next; // channel after this one, null for the last
#define CHN_ATTR(member, width, tag, default_, csv) char member[width];
#define CHN_FIELD(member, width, tag, default_, csv) char member[width];
#define CHN_ALIAS(name, member, tag)
#include "config/chn_fields.def"
#undef CHN_ATTR
#undef CHN_FIELD
#undef CHN_ALIAS
};

struct unit_cfg {
    unit_cfg* prev; // unit before this one, null for the first
    unit_cfg* next; // unit after this one, null for the last
#define UNIT_ATTR(member, width, tag, output) char member[width];
#include "config/unit_fields.def"
#undef UNIT_ATTR
    int16_t chn_count;
    chn_cfg* channels; // first channel, null when there is none
};

struct bas_cfg {
#define BAS_ATTR(member, width, tag, default_) char member[width];
#define BAS_FIELD(member, width, tag, output, default_) char member[width];
#include "config/bas_fields.def"
#undef BAS_ATTR
#undef BAS_FIELD
    int16_t unit_count;
    unit_cfg* units; // first unit, null when there is none
};

// ---- Defaults and editing ----------------------------------------------------------------
// Positions count from 0 at the first record; a negative position means the first record.

// Writes the device defaults into every value field; the unit list is left as it is.
void init_bas_cfg(bas_cfg* cfg);

// Writes the defaults of channel type `type` (a `chk_chn_type` number) with register index
// `index` and BACnet instance `instance`. Types without defaults of their own get only `name`
// and `instance`; the other fields keep what they held.
void init_chn_cfg(chn_cfg* chn, int index, int type, int instance);

// Creates a channel with the defaults of `init_chn_cfg` and links it after the channel at
// `position` (on an empty list, position 0 makes it the only channel). Returns the new channel,
// or null (nothing added) when there is no channel at `position` or memory is short.
chn_cfg* add_chn_cfg(unit_cfg* unit, int position, int index, int type, int instance);

// Creates a unit of `type` (0 MODBUS, 1 BAS_TYPE1 with its eight board channels, 2 VIRTUAL)
// with the next free address and links it like `add_chn_cfg`. Returns the new unit, or null
// (configuration unchanged) for any other type, when the address would exceed 247, when there is
// no unit at `position`, or when memory is short.
unit_cfg* add_unit_cfg(bas_cfg* cfg, int position, int type);

// Fills a zero-filled configuration with the defaults and the three default units. Returns 0,
// or -1 when a unit or channel could not be created (what was built stays for the caller to
// free with `del_bas_cfg`).
int make_default_bas_cfg(bas_cfg* cfg);

// Deep copies. The copy shares nothing with its source: a copied unit comes back unlinked
// (`prev` and `next` null), its channels copied and linked in the same order. Null when memory
// is short (nothing is left allocated then).
unit_cfg* copy_unit_cfg(const unit_cfg* unit);
bas_cfg* copy_bas_cfg(const bas_cfg* cfg);

// Appends `rec` to the list of units or channels that runs from `first` to `last` (both null
// when it is empty); `rec` becomes `last`. Counts are the caller's to update.
template <typename T> void link_last(T*& first, T*& last, T* rec) {
    rec->prev = last;
    rec->next = nullptr;
    if (last != nullptr)
        last->next = rec;
    else
        first = rec;
    last = rec;
}

// Unlinks `chn` from `unit` (updating `channels` and `chn_count`) and frees it.
void del_chn_cfg(unit_cfg* unit, chn_cfg* chn);
// Frees the unit's channels, unlinks the unit from its neighbours and frees it. The owning
// configuration's `units` and `unit_count` are the caller's to update.
void del_unit_cfg(unit_cfg* unit);
// Frees the configuration with all its units and channels.
void del_bas_cfg(bas_cfg* cfg);

// Exchange a record with its predecessor (W X Y Z, moving Y, gives W Y X Z). Return 0, or -1
// for a first record. The owner's first-record pointer is the caller's to update.
int swap_unit_cfg(unit_cfg* unit);
int swap_chn_cfg(chn_cfg* chn);

// The record at `position`, or null when the position is not below the owner's count.
unit_cfg* get_unit_ptr(bas_cfg* cfg, int position);
chn_cfg* get_chn_ptr(unit_cfg* unit, int position);

// ---- XML document -------------------------------------------------------------------------

// Indices of the document's tags. The ranges carry meaning: 1 and 4..23 except 18 are system
// settings (children of bas_cfg), 2 and 3 attributes, 24 and 28 the unit and channel containers,
// 25..27 unit attributes, 29 and up the channel fields (chn_fields.def, in its order).
enum : int32_t {
#define TAG(enumerator, index, name) enumerator = index,
#include "config/tags.def"
#undef TAG
    TAG_CHN_FIELDS_AFTER = TAG_CHN_CFG, // the channel's tags follow, in the order of its list
#define CHN_ATTR(member, width, tag, default_, csv)
#define CHN_FIELD(member, width, tag, default_, csv) tag,
#define CHN_ALIAS(name, member, tag) tag,
#include "config/chn_fields.def"
#undef CHN_ATTR
#undef CHN_FIELD
#undef CHN_ALIAS
    TAG_COUNT,                    // number of tag entries in `tag_str` (follows the last tag)
    TAG_UNLISTED = TAG_COUNT + 1, // an element whose name is not in `tag_str` (used by the reader)
};

// One entry of the tag table: a tag index and its name.
struct TagEntry {
    int32_t index;    // tag index 0..TAG_COUNT - 1, -1 for the end entry
    const char* name; // tag name, null for the end entry
};

// The tag table: TAG_COUNT entries in an order of their own, then the end entry {-1, null},
// which stays last whatever the sort. Every user sorts the first TAG_COUNT entries before use:
// the writers by index (entry i then holds tag i), the reader by name.
extern TagEntry tag_str[TAG_COUNT + 1];

// ---- Field tables ---------------------------------------------------------------------------
// One table for each part of a record that the document carries: the system fields and the
// attributes of a `bas_cfg`, the attributes of a `unit_cfg`, the attributes and the fields of a
// `chn_cfg`. A row names a tag, where the field's text lives in the record (offset and width)
// and whether the writers write it. The writers walk the rows in order, so the row order is
// the document's order; the reader stores what it finds through the row of the element's or
// attribute's tag. A new field is its record member, its tag (enumeration and `tag_str`) and
// one row here.

// How the writers treat a field.
enum class FieldOutput : uint8_t {
    written,   // written in row order, and read back
    read_only, // read, never written: a second name of a field, or a field the writers leave out
    tcp_unit,  // written on the unit line of a MODBUS_TCP unit in a unit file only
};

template <typename Record> struct FieldRow {
    int32_t tag;
    std::size_t offset; // of the text field within the record
    std::size_t width;  // of the text field, terminator included
    FieldOutput output;

    // The field's text, bounded by its width.
    std::string_view view(const Record& record) const {
        return field_view(reinterpret_cast<const char*>(&record) + offset, width);
    }
    // Stores `value` into the field, cut to its width.
    void store(Record& record, std::string_view value) const {
        copy_cut_to_fit(reinterpret_cast<char*>(&record) + offset, width, value);
    }
};

#define BAS_FIELD_ROW(record, member, tag, output)                                                 \
    FieldRow<record> {                                                                             \
        tag, offsetof(record, member), sizeof(record::member), FieldOutput::output                 \
    }

// Children of `bas_cfg`: `cfg_version` (read, not written) and the 19 system settings.
inline constexpr FieldRow<bas_cfg> sys_field_rows[] = {
#define BAS_ATTR(member, width, tag, default_)
#define BAS_FIELD(member, width, tag, output, default_) BAS_FIELD_ROW(bas_cfg, member, tag, output),
#include "config/bas_fields.def"
#undef BAS_ATTR
#undef BAS_FIELD
};

// Attributes of the root `bas_cfg`.
inline constexpr FieldRow<bas_cfg> cfg_attr_rows[] = {
#define BAS_ATTR(member, width, tag, default_) BAS_FIELD_ROW(bas_cfg, member, tag, written),
#define BAS_FIELD(member, width, tag, output, default_)
#include "config/bas_fields.def"
#undef BAS_ATTR
#undef BAS_FIELD
};

// Attributes of `unit_cfg`. `instance` is read but never written; `ip_address` is written for
// a MODBUS_TCP unit of a unit file only.
inline constexpr FieldRow<unit_cfg> unit_attr_rows[] = {
#define UNIT_ATTR(member, width, tag, output) BAS_FIELD_ROW(unit_cfg, member, tag, output),
#include "config/unit_fields.def"
#undef UNIT_ATTR
};

// Attributes of `chn_cfg`.
inline constexpr FieldRow<chn_cfg> chn_attr_rows[] = {
#define CHN_ATTR(member, width, tag, default_, csv) BAS_FIELD_ROW(chn_cfg, member, tag, written),
#define CHN_FIELD(member, width, tag, default_, csv)
#define CHN_ALIAS(name, member, tag)
#include "config/chn_fields.def"
#undef CHN_ATTR
#undef CHN_FIELD
#undef CHN_ALIAS
};

// Children of `chn_cfg`. `bac_cov_pct` has no field of its own: the reader takes it as a
// second name of `bac_cov_inc`, and it is never written.
inline constexpr FieldRow<chn_cfg> chn_field_rows[] = {
#define CHN_ATTR(member, width, tag, default_, csv)
#define CHN_FIELD(member, width, tag, default_, csv) BAS_FIELD_ROW(chn_cfg, member, tag, written),
#define CHN_ALIAS(name, member, tag) BAS_FIELD_ROW(chn_cfg, member, tag, read_only),
#include "config/chn_fields.def"
#undef CHN_ATTR
#undef CHN_FIELD
#undef CHN_ALIAS
};

// ---- Defaults from the lists ------------------------------------------------------------------

// The defaults of the channel types that have defaults of their own (the five Modbus kinds,
// "INPUT_10A" and "OUTPUT_RLY"): one row per type in bas_xml.cpp. reg_num is reg_base +
// reg_step * index.
struct ChnTypeDefaults {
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

// How `init_chn_cfg` fills a channel field.
enum class ChnDefault : uint8_t {
    every_type, // `text`, whatever the channel type
    instance,   // the instance argument, whatever the channel type
    text,       // `text`, for the types with defaults of their own
    by_type,    // the type's `ChnTypeDefaults` column
    type_name,  // the type's name in `chk_chn_type`
    reg_num,    // the type's first register plus its step times the index
};

struct ChnDefaultRow {
    std::size_t offset; // of the field within chn_cfg
    std::size_t width;  // of the field, terminator included
    ChnDefault rule;
    const char* text;                      // every_type, text
    const char* ChnTypeDefaults::*by_type; // by_type

    void store(chn_cfg& chn, std::string_view value) const {
        copy_cut_to_fit(reinterpret_cast<char*>(&chn) + offset, width, value);
    }
};

#define DEFAULT_NAME(value) ChnDefault::every_type, value, nullptr
#define DEFAULT_INSTANCE ChnDefault::instance, nullptr, nullptr
#define DEFAULT_TEXT(value) ChnDefault::text, value, nullptr
#define DEFAULT_BY_TYPE(column) ChnDefault::by_type, nullptr, &ChnTypeDefaults::column
#define DEFAULT_TYPE_NAME ChnDefault::type_name, nullptr, nullptr
#define DEFAULT_REGISTER ChnDefault::reg_num, nullptr, nullptr
#define CHN_DEFAULT_ROW(member, ...)                                                               \
    ChnDefaultRow {                                                                                \
        offsetof(chn_cfg, member), sizeof(chn_cfg::member), __VA_ARGS__                            \
    }

// Every field of the channel with its default, in the record's order.
inline constexpr ChnDefaultRow chn_default_rows[] = {
#define CHN_ATTR(member, width, tag, default_, csv) CHN_DEFAULT_ROW(member, default_),
#define CHN_FIELD(member, width, tag, default_, csv) CHN_DEFAULT_ROW(member, default_),
#define CHN_ALIAS(name, member, tag)
#include "config/chn_fields.def"
#undef CHN_ATTR
#undef CHN_FIELD
#undef CHN_ALIAS
};

#undef DEFAULT_NAME
#undef DEFAULT_INSTANCE
#undef DEFAULT_TEXT
#undef DEFAULT_BY_TYPE
#undef DEFAULT_TYPE_NAME
#undef DEFAULT_REGISTER
#undef CHN_DEFAULT_ROW

// The whole configuration's fields with their defaults (`init_bas_cfg`), in the record's order.
struct BasDefaultRow {
    FieldRow<bas_cfg> field;
    const char* text;
};
inline constexpr BasDefaultRow bas_default_rows[] = {
#define BAS_ATTR(member, width, tag, default_)                                                     \
    {BAS_FIELD_ROW(bas_cfg, member, tag, written), default_},
#define BAS_FIELD(member, width, tag, output, default_)                                            \
    {BAS_FIELD_ROW(bas_cfg, member, tag, output), default_},
#include "config/bas_fields.def"
#undef BAS_ATTR
#undef BAS_FIELD
};

#undef BAS_FIELD_ROW

// ---- What the lists must hold ----------------------------------------------------------------

// The name of each tag, by index.
inline constexpr std::array<const char*, TAG_COUNT> tag_names = [] {
    std::array<const char*, TAG_COUNT> names{};
#define TAG(enumerator, index, name) names[index] = #name;
#include "config/tags.def"
#undef TAG
#define CHN_ATTR(member, width, tag, default_, csv)
#define CHN_FIELD(member, width, tag, default_, csv) names[tag] = #member;
#define CHN_ALIAS(name, member, tag) names[tag] = #name;
#include "config/chn_fields.def"
#undef CHN_ATTR
#undef CHN_FIELD
#undef CHN_ALIAS
    return names;
}();

namespace bas_xml_lists {

template <typename Record, std::size_t N>
constexpr int rows_of(const FieldRow<Record> (&rows)[N], int32_t tag) {
    int n = 0;
    for (const FieldRow<Record>& row : rows)
        n += row.tag == tag ? 1 : 0;
    return n;
}

// Every tag is a container or has a field: a tag without one would be a name the document
// could carry and nothing could hold.
constexpr bool every_tag_has_a_field() {
    for (int32_t tag = 0; tag < TAG_COUNT; ++tag) {
        if (tag_names[static_cast<std::size_t>(tag)] == nullptr)
            return false;
        const bool container = tag == TAG_BAS_CFG || tag == TAG_UNIT_CFG || tag == TAG_CHN_CFG;
        const int rows = rows_of(sys_field_rows, tag) + rows_of(cfg_attr_rows, tag) +
                         rows_of(unit_attr_rows, tag) + rows_of(chn_attr_rows, tag) +
                         rows_of(chn_field_rows, tag);
        if (container != (rows == 0))
            return false;
    }
    return true;
}

constexpr bool same_text(const char* a, const char* b) {
    return std::string_view(a) == std::string_view(b);
}

} // namespace bas_xml_lists

static_assert(bas_xml_lists::every_tag_has_a_field(), "every tag needs a field, every index a tag");

// A field is named after its tag.
#define BAS_ATTR(member, width, tag, default_)                                                     \
    static_assert(bas_xml_lists::same_text(tag_names[tag], #member),                               \
                  "a field is named after its tag");
#define BAS_FIELD(member, width, tag, output, default_) BAS_ATTR(member, width, tag, default_)
#define UNIT_ATTR(member, width, tag, output) BAS_ATTR(member, width, tag, )
#define CHN_ATTR(member, width, tag, default_, csv) BAS_ATTR(member, width, tag, )
#define CHN_FIELD(member, width, tag, default_, csv)
#define CHN_ALIAS(name, member, tag)
#include "config/bas_fields.def"
#include "config/chn_fields.def"
#include "config/unit_fields.def"
#undef BAS_ATTR
#undef BAS_FIELD
#undef UNIT_ATTR
#undef CHN_ATTR
#undef CHN_FIELD
#undef CHN_ALIAS

// ---- Writers --------------------------------------------------------------------------------

// qsort comparator of two `TagEntry` by index: -1, 0 or 1.
int tag_idx_sort(const void* a, const void* b);

// Indentation level: tab characters at the start of each element line. `write_xml_cfg` sets it
// (and leaves it at 2); each `write_xml_unit_cfg` raises it by one and leaves it raised;
// `print_tag` kind 0 resets it to 0.
extern int cur_tab;

// Writes the whole-configuration document: declaration, `bas_cfg` root with the system
// settings, and the units of every type but MODBUS and MODBUS_TCP. Returns 0, or 2 when the
// file cannot be opened for writing or an argument is null (nothing is written then), or when
// the document cannot be written out completely (a write or the close fails).
int write_xml_cfg(const bas_cfg* cfg, const char* path);

// Writes the units from `first_unit` along `next` (null: an empty file) as a bare sequence of
// `unit_cfg` elements, one level deeper than `cur_tab` was. Returns 0 or 2 like `write_xml_cfg`.
int write_xml_unit_cfg(const unit_cfg* first_unit, const char* path);

// Kinds of element line for `print_tag`.
constexpr int TAG_KIND_RESET = 0; // writes nothing; sets cur_tab to 0
constexpr int TAG_KIND_OPEN = 1;  // "<tag>"
constexpr int TAG_KIND_CLOSE = 2; // "</tag>"
constexpr int TAG_KIND_LEAF = 3;  // "<tag>value</tag>"; nothing when value is null

// Writes one element line at the current indentation, naming the element by entry `tag_index`
// of the index-sorted `tag_str`. The value is written with "&", "<", ">" and '"' escaped. An
// unknown kind or a tag index outside 0..60 writes nothing.
void print_tag(FILE* file, int tag_index, int kind, const char* value);

// Writes the field elements of one channel: the written rows of `chn_field_rows`, in order.
void print_chn_data(FILE* file, const chn_cfg* chn);

// Stores min(cur_tab, TAB_STR_SIZE - 1) tab characters and a terminator into `buffer` and
// returns it. Deeper levels are written at the deepest level the buffer holds.
constexpr int TAB_STR_SIZE = 32;
char* tab_str(char (&buffer)[TAB_STR_SIZE]);

// ---- Reader -------------------------------------------------------------------------------
// read_xml_cfg fills a `bas_cfg` from a whole-configuration document. It shares the tag table
// (sorted by name while it reads) and keeps its own module-wide state; one read or write at a
// time.

// Reads the document at `path` into `cfg`, whose unit list must be empty. The system fields get
// their defaults first; each value found replaces its field, cut to the field's width. Returns
// 0; -1 when `cfg` already holds units (nothing is touched then), or when the file cannot be
// opened or read whole or is empty; else the parser's error code (1 to 13) or 1000 when the
// document's structure is refused, which includes a unit list or a unit's channel list growing
// past 32767 records (the cap of the add operations). Parse errors are reported on standard error
// as "XML PARSE ERROR \"description\" on line N\r\n"; a refused structure has the empty
// description, a list past its cap or a record without memory its own ("more than 32767 units",
// "more than 32767 channels in one unit", "out of memory"). Units and channels read, complete or
// not, belong to `cfg` (freed by `del_bas_cfg`).
int read_xml_cfg(bas_cfg* cfg, const char* path);

// The reader's tag handler: maps elements and attributes to record fields and aborts the parse
// with 1000 on a structural error. It returns itself for every element. Its symbol lives in a
// namespace of its own, so that a program may link this library together with another that has
// a global tag handler of the same name (the SOAP program's); callers name it `handler` as ever.
namespace bas_xml {
XmlTagHandler handler(XmlParser* parser, int32_t event, const char* tag_name,
                      const char* attribute_name, const char* value);
} // namespace bas_xml
using bas_xml::handler;

// qsort comparator of two `TagEntry` by name (byte-wise, case-sensitive).
int tag_str_sort(const void* a, const void* b);
// bsearch comparator of a searched name (const char*) with a `TagEntry`.
int tag_str_find(const void* name, const void* entry);

// A tag handler's own description of why it aborted a parse, printed in place of "parsing
// aborted". The configuration handler writes it only when a record cannot be had (a list at its
// cap, no memory); each read starts it empty.
constexpr int BAS_XML_PARSE_ERROR_SIZE = 128;
extern char bas_xml_parse_error[BAS_XML_PARSE_ERROR_SIZE];
