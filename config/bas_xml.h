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
    char name[64];
    char instance[32];
    char chn_type[32];
    char bac_type[32];
    char bac_units[32];
    char bac_cov_inc[32]; // also holds the document's bac_cov_pct
    char bac_desc[64];
    char scl_dev_lo[32];
    char scl_dev_hi[32];
    char scl_usr_lo[32];
    char scl_usr_hi[32];
    char inp_filter[32];
    char inp_level_lo[32];
    char inp_level_hi[32];
    char pulse_period[32];
    char temp_offset[32];
    char temp_units[32];
    char reg_group_en[32];
    char reg_mask[32];
    char reg_restart[32];
    char reg_num[32];
    char reg_size[32];
    char reg_endian[32];
    char reg_format[32];
    char reg_fcn[32];
    char initial_val[32];
    char alarm_lo[32];
    char alarm_hi[32];
    char hoa_switch[32];
    char override_val[32];
    char limit_lo[32];
    char limit_hi[32];
    char persistent[32];
};

struct unit_cfg {
    unit_cfg* prev; // unit before this one, null for the first
    unit_cfg* next; // unit after this one, null for the last
    char name[64];
    char type[32];
    char instance[32];
    char ip_address[32];
    char address[32];
    char poll_delay[32];
    int16_t chn_count;
    chn_cfg* channels; // first channel, null when there is none
};

struct bas_cfg {
    char name[96];
    char instance[32];
    char cfg_version[32];
    char boot_protocol[32];
    char ip_addr[32];
    char netmask[32];
    char gateway[32];
    char dns1[32];
    char dns2[32];
    char ofl_poll_delay[32];
    char bas_poll_delay[32];
    char mcd_poll_delay[32];
    char sys_read_delay[32];
    char sys_read_max[32];
    char baudrate[32];
    char protocol[32];
    char parity[32];
    char timeout[32];
    char ifgap[32];
    char bac_udp_port[32];
    char bac_bbmd_ip[32];
    char bac_ttl[32];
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
// 25..27 unit attributes, 29..60 channel fields.
enum : int32_t {
    TAG_BAS_CFG = 0,
    TAG_CFG_VERSION = 1,
    TAG_NAME = 2,
    TAG_INSTANCE = 3,
    TAG_BAC_UDP_PORT = 4,
    TAG_BAC_BBMD_IP = 5,
    TAG_BAC_TTL = 6,
    TAG_BOOT_PROTOCOL = 7,
    TAG_IP_ADDR = 8,
    TAG_NETMASK = 9,
    TAG_GATEWAY = 10,
    TAG_DNS1 = 11,
    TAG_DNS2 = 12,
    TAG_OFL_POLL_DELAY = 13,
    TAG_BAS_POLL_DELAY = 14,
    TAG_MCD_POLL_DELAY = 15,
    TAG_SYS_READ_DELAY = 16,
    TAG_SYS_READ_MAX = 17,
    TAG_TYPE = 18,
    TAG_BAUDRATE = 19,
    TAG_PROTOCOL = 20,
    TAG_PARITY = 21,
    TAG_TIMEOUT = 22,
    TAG_IFGAP = 23,
    TAG_UNIT_CFG = 24,
    TAG_POLL_DELAY = 25,
    TAG_IP_ADDRESS = 26,
    TAG_ADDRESS = 27,
    TAG_CHN_CFG = 28,
    TAG_CHN_TYPE = 29,
    TAG_BAC_TYPE = 30,
    TAG_BAC_UNITS = 31,
    TAG_BAC_COV_PCT = 32,
    TAG_BAC_COV_INC = 33,
    TAG_BAC_DESC = 34,
    TAG_SCL_DEV_LO = 35,
    TAG_SCL_DEV_HI = 36,
    TAG_SCL_USR_LO = 37,
    TAG_SCL_USR_HI = 38,
    TAG_INP_FILTER = 39,
    TAG_INP_LEVEL_LO = 40,
    TAG_INP_LEVEL_HI = 41,
    TAG_PULSE_PERIOD = 42,
    TAG_TEMP_OFFSET = 43,
    TAG_TEMP_UNITS = 44,
    TAG_REG_GROUP_EN = 45,
    TAG_REG_MASK = 46,
    TAG_REG_RESTART = 47,
    TAG_REG_NUM = 48,
    TAG_REG_SIZE = 49,
    TAG_REG_ENDIAN = 50,
    TAG_REG_FORMAT = 51,
    TAG_REG_FCN = 52,
    TAG_INITIAL_VAL = 53,
    TAG_ALARM_LO = 54,
    TAG_ALARM_HI = 55,
    TAG_HOA_SWITCH = 56,
    TAG_OVERRIDE_VAL = 57,
    TAG_LIMIT_LO = 58,
    TAG_LIMIT_HI = 59,
    TAG_PERSISTENT = 60,
    TAG_COUNT,         // number of tag entries in `tag_str` (follows the last tag)
    TAG_UNLISTED = 62, // an element whose name is not in `tag_str` (used by the reader)
};
static_assert(TAG_UNLISTED >= TAG_COUNT, "TAG_UNLISTED must lie outside the tag indices");

// One entry of the tag table: a tag index and its name.
struct TagEntry {
    int32_t index;    // tag index 0..60, -1 for the end entry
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
    BAS_FIELD_ROW(bas_cfg, cfg_version, TAG_CFG_VERSION, read_only),
    BAS_FIELD_ROW(bas_cfg, boot_protocol, TAG_BOOT_PROTOCOL, written),
    BAS_FIELD_ROW(bas_cfg, ip_addr, TAG_IP_ADDR, written),
    BAS_FIELD_ROW(bas_cfg, netmask, TAG_NETMASK, written),
    BAS_FIELD_ROW(bas_cfg, gateway, TAG_GATEWAY, written),
    BAS_FIELD_ROW(bas_cfg, dns1, TAG_DNS1, written),
    BAS_FIELD_ROW(bas_cfg, dns2, TAG_DNS2, written),
    BAS_FIELD_ROW(bas_cfg, ofl_poll_delay, TAG_OFL_POLL_DELAY, written),
    BAS_FIELD_ROW(bas_cfg, bas_poll_delay, TAG_BAS_POLL_DELAY, written),
    BAS_FIELD_ROW(bas_cfg, mcd_poll_delay, TAG_MCD_POLL_DELAY, written),
    BAS_FIELD_ROW(bas_cfg, sys_read_delay, TAG_SYS_READ_DELAY, written),
    BAS_FIELD_ROW(bas_cfg, sys_read_max, TAG_SYS_READ_MAX, written),
    BAS_FIELD_ROW(bas_cfg, baudrate, TAG_BAUDRATE, written),
    BAS_FIELD_ROW(bas_cfg, protocol, TAG_PROTOCOL, written),
    BAS_FIELD_ROW(bas_cfg, parity, TAG_PARITY, written),
    BAS_FIELD_ROW(bas_cfg, timeout, TAG_TIMEOUT, written),
    BAS_FIELD_ROW(bas_cfg, ifgap, TAG_IFGAP, written),
    BAS_FIELD_ROW(bas_cfg, bac_udp_port, TAG_BAC_UDP_PORT, written),
    BAS_FIELD_ROW(bas_cfg, bac_bbmd_ip, TAG_BAC_BBMD_IP, written),
    BAS_FIELD_ROW(bas_cfg, bac_ttl, TAG_BAC_TTL, written),
};

// Attributes of the root `bas_cfg`.
inline constexpr FieldRow<bas_cfg> cfg_attr_rows[] = {
    BAS_FIELD_ROW(bas_cfg, name, TAG_NAME, written),
    BAS_FIELD_ROW(bas_cfg, instance, TAG_INSTANCE, written),
};

// Attributes of `unit_cfg`. `instance` is read but never written; `ip_address` is written for
// a MODBUS_TCP unit of a unit file only.
inline constexpr FieldRow<unit_cfg> unit_attr_rows[] = {
    BAS_FIELD_ROW(unit_cfg, name, TAG_NAME, written),
    BAS_FIELD_ROW(unit_cfg, instance, TAG_INSTANCE, read_only),
    BAS_FIELD_ROW(unit_cfg, type, TAG_TYPE, written),
    BAS_FIELD_ROW(unit_cfg, ip_address, TAG_IP_ADDRESS, tcp_unit),
    BAS_FIELD_ROW(unit_cfg, address, TAG_ADDRESS, written),
    BAS_FIELD_ROW(unit_cfg, poll_delay, TAG_POLL_DELAY, written),
};

// Attributes of `chn_cfg`.
inline constexpr FieldRow<chn_cfg> chn_attr_rows[] = {
    BAS_FIELD_ROW(chn_cfg, name, TAG_NAME, written),
    BAS_FIELD_ROW(chn_cfg, instance, TAG_INSTANCE, written),
};

// Children of `chn_cfg`. `bac_cov_pct` has no field of its own: the reader takes it as a
// second name of `bac_cov_inc`, and it is never written.
inline constexpr FieldRow<chn_cfg> chn_field_rows[] = {
    BAS_FIELD_ROW(chn_cfg, chn_type, TAG_CHN_TYPE, written),
    BAS_FIELD_ROW(chn_cfg, bac_type, TAG_BAC_TYPE, written),
    BAS_FIELD_ROW(chn_cfg, bac_units, TAG_BAC_UNITS, written),
    BAS_FIELD_ROW(chn_cfg, bac_cov_inc, TAG_BAC_COV_PCT, read_only),
    BAS_FIELD_ROW(chn_cfg, bac_cov_inc, TAG_BAC_COV_INC, written),
    BAS_FIELD_ROW(chn_cfg, bac_desc, TAG_BAC_DESC, written),
    BAS_FIELD_ROW(chn_cfg, scl_dev_lo, TAG_SCL_DEV_LO, written),
    BAS_FIELD_ROW(chn_cfg, scl_dev_hi, TAG_SCL_DEV_HI, written),
    BAS_FIELD_ROW(chn_cfg, scl_usr_lo, TAG_SCL_USR_LO, written),
    BAS_FIELD_ROW(chn_cfg, scl_usr_hi, TAG_SCL_USR_HI, written),
    BAS_FIELD_ROW(chn_cfg, inp_filter, TAG_INP_FILTER, written),
    BAS_FIELD_ROW(chn_cfg, inp_level_lo, TAG_INP_LEVEL_LO, written),
    BAS_FIELD_ROW(chn_cfg, inp_level_hi, TAG_INP_LEVEL_HI, written),
    BAS_FIELD_ROW(chn_cfg, pulse_period, TAG_PULSE_PERIOD, written),
    BAS_FIELD_ROW(chn_cfg, temp_offset, TAG_TEMP_OFFSET, written),
    BAS_FIELD_ROW(chn_cfg, temp_units, TAG_TEMP_UNITS, written),
    BAS_FIELD_ROW(chn_cfg, reg_group_en, TAG_REG_GROUP_EN, written),
    BAS_FIELD_ROW(chn_cfg, reg_mask, TAG_REG_MASK, written),
    BAS_FIELD_ROW(chn_cfg, reg_restart, TAG_REG_RESTART, written),
    BAS_FIELD_ROW(chn_cfg, reg_num, TAG_REG_NUM, written),
    BAS_FIELD_ROW(chn_cfg, reg_size, TAG_REG_SIZE, written),
    BAS_FIELD_ROW(chn_cfg, reg_endian, TAG_REG_ENDIAN, written),
    BAS_FIELD_ROW(chn_cfg, reg_format, TAG_REG_FORMAT, written),
    BAS_FIELD_ROW(chn_cfg, reg_fcn, TAG_REG_FCN, written),
    BAS_FIELD_ROW(chn_cfg, initial_val, TAG_INITIAL_VAL, written),
    BAS_FIELD_ROW(chn_cfg, alarm_lo, TAG_ALARM_LO, written),
    BAS_FIELD_ROW(chn_cfg, alarm_hi, TAG_ALARM_HI, written),
    BAS_FIELD_ROW(chn_cfg, hoa_switch, TAG_HOA_SWITCH, written),
    BAS_FIELD_ROW(chn_cfg, override_val, TAG_OVERRIDE_VAL, written),
    BAS_FIELD_ROW(chn_cfg, limit_lo, TAG_LIMIT_LO, written),
    BAS_FIELD_ROW(chn_cfg, limit_hi, TAG_LIMIT_HI, written),
    BAS_FIELD_ROW(chn_cfg, persistent, TAG_PERSISTENT, written),
};

#undef BAS_FIELD_ROW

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
