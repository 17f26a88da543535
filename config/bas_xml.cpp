// The gateway configuration in memory: the tag table of its document, the records' defaults and
// the editing operations. The writers are in bas_xml_write.cpp, the reader in bas_xml_read.cpp.
#include "config/bas_xml.h"

#include <array>
#include <charconv>
#include <climits>
#include <cstddef>
#include <cstdlib>
#include <iterator>
#include <string_view>

// ---- The tag table, shared by the writers and the reader ----

// Stored in an order of its own (grouped by record); every user sorts it before use. The end
// entry stays last whatever the sort, since sorting covers the first TAG_COUNT entries only.
TagEntry tag_str[TAG_COUNT + 1] = {
#define TAG(enumerator, index, name) {enumerator, #name},
#include "config/tags.def"
#undef TAG
#define CHN_ATTR(member, width, tag, default_, csv)
#define CHN_FIELD(member, width, tag, default_, csv) {tag, #member},
#define CHN_ALIAS(name, member, tag) {tag, #name},
#include "config/chn_fields.def"
#undef CHN_ATTR
#undef CHN_FIELD
#undef CHN_ALIAS
    {-1, nullptr},
};

namespace {

// ---- Channel defaults ----

// Defaults of the channel types that have their own (the Modbus kinds, the board's 0-10 V
// input and its relay output); the fields that take them are marked DEFAULT_BY_TYPE in
// chn_fields.def.
constexpr std::array<ChnTypeDefaults, 7> chn_default_table = {{
    // type, bac_type, bac_units, scl_*_hi, inp_level_lo, inp_level_hi, reg_base, reg_step,
    // reg_size, reg_endian, reg_fcn, limit_hi
    {CHN_INPUT_MCD_BIN, "BINARY_INPUT", "NO_UNITS", "1", "0", "1", 10001, 1, "1", "BIG", "6", "1"},
    {CHN_INPUT_MCD_IREG, "ANALOG_INPUT", "NO_UNITS", "1", "0", "1", 30001, 1, "1", "BIG", "6",
     "65535"},
    {CHN_INPUT_MCD_HREG, "ANALOG_INPUT", "NO_UNITS", "1", "0", "1", 40001, 1, "1", "BIG", "6",
     "65535"},
    {CHN_OUTPUT_MCD_BIN, "BINARY_OUTPUT", "NO_UNITS", "1", "0", "1", 1, 1, "1", "BIG", "5", "1"},
    {CHN_OUTPUT_MCD_HREG, "ANALOG_OUTPUT", "NO_UNITS", "1", "0", "1", 40001, 1, "1", "BIG", "6",
     "65535"},
    {CHN_INPUT_10A, "ANALOG_INPUT", "VOLTS", "10", "2.5", "7.5", 40101, 2, "2", "LITTLE", "16",
     "10"},
    {CHN_OUTPUT_RLY, "BINARY_OUTPUT", "NO_UNITS", "1", "0", "1", 40101, 2, "2", "LITTLE", "16",
     "1"},
}};

const ChnTypeDefaults* find_chn_defaults(int type) {
    for (const ChnTypeDefaults& d : chn_default_table) {
        if (d.type == type) {
            return &d;
        }
    }
    return nullptr;
}

// The board unit's eight channels: six 0-10 V inputs, then two relays.
constexpr int BOARD_CHN_COUNT = 8;
constexpr std::array<int, BOARD_CHN_COUNT> board_chn_types = {
    CHN_INPUT_10A, CHN_INPUT_10A, CHN_INPUT_10A,  CHN_INPUT_10A,
    CHN_INPUT_10A, CHN_INPUT_10A, CHN_OUTPUT_RLY, CHN_OUTPUT_RLY,
};

constexpr long long MAX_UNIT_ADDRESS = 247;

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
} // namespace

// ---- Defaults and editing ----

void init_bas_cfg(bas_cfg* cfg) {
    if (cfg == nullptr) {
        return;
    }
    for (const BasDefaultRow& row : bas_default_rows) {
        row.field.store(*cfg, row.text);
    }
}

namespace {

// What one channel default is made from.
struct ChnDefaultArgs {
    int index;
    int type;
    int instance;
    const ChnTypeDefaults* by_type; // null for a type without defaults of its own
};

std::string_view number_text(long long number, char (&buffer)[24]) {
    const std::to_chars_result r = std::to_chars(buffer, buffer + sizeof buffer, number);
    return std::string_view(buffer, static_cast<std::size_t>(r.ptr - buffer));
}

// One function per ChnDefault, in its order; each stores the field's default (or leaves the
// field as it is when its type has no defaults of its own).
using DefaultRule = void (*)(const ChnDefaultRow& row, chn_cfg& chn, const ChnDefaultArgs& a);
struct DefaultRuleRow {
    ChnDefault rule;
    DefaultRule apply;
};
constexpr DefaultRuleRow default_rules[] = {
    {ChnDefault::every_type, [](const ChnDefaultRow& row, chn_cfg& chn,
                                const ChnDefaultArgs&) { row.store(chn, row.text); }},
    {ChnDefault::instance,
     [](const ChnDefaultRow& row, chn_cfg& chn, const ChnDefaultArgs& a) {
         char buffer[24];
         row.store(chn, number_text(a.instance, buffer));
     }},
    {ChnDefault::text,
     [](const ChnDefaultRow& row, chn_cfg& chn, const ChnDefaultArgs& a) {
         if (a.by_type != nullptr)
             row.store(chn, row.text);
     }},
    {ChnDefault::by_type,
     [](const ChnDefaultRow& row, chn_cfg& chn, const ChnDefaultArgs& a) {
         if (a.by_type != nullptr)
             row.store(chn, a.by_type->*row.by_type);
     }},
    {ChnDefault::type_name,
     [](const ChnDefaultRow& row, chn_cfg& chn, const ChnDefaultArgs& a) {
         if (a.by_type != nullptr)
             row.store(chn, enum_to_str(chk_chn_type, a.type));
     }},
    {ChnDefault::reg_num,
     [](const ChnDefaultRow& row, chn_cfg& chn, const ChnDefaultArgs& a) {
         if (a.by_type == nullptr)
             return;
         char buffer[24];
         row.store(chn, number_text(a.by_type->reg_base +
                                        a.by_type->reg_step * static_cast<long long>(a.index),
                                    buffer));
     }},
};
constexpr bool default_rules_in_order() {
    for (std::size_t i = 0; i < std::size(default_rules); ++i)
        if (static_cast<std::size_t>(default_rules[i].rule) != i)
            return false;
    return std::size(default_rules) == static_cast<std::size_t>(ChnDefault::reg_num) + 1;
}
static_assert(default_rules_in_order(), "one function per kind of default, in its order");

} // namespace

void init_chn_cfg(chn_cfg* chn, int index, int type, int instance) {
    if (chn == nullptr) {
        return;
    }
    // A type without defaults of its own gets its name and instance; the other fields keep
    // what they held.
    const ChnDefaultArgs args{index, type, instance, find_chn_defaults(type)};
    for (const ChnDefaultRow& row : chn_default_rows) {
        default_rules[static_cast<std::size_t>(row.rule)].apply(row, *chn, args);
    }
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
    if (cfg == nullptr || (type != UNIT_MODBUS && type != UNIT_BAS_TYPE1 && type != UNIT_VIRTUAL) ||
        cfg->unit_count == INT16_MAX) {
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
            const long long a = text_to_number(field_view(u->address));
            max_address = a > max_address ? a : max_address;
            for (const chn_cfg* c = u->channels; c != nullptr; c = c->next) {
                const long long i = text_to_number(field_view(c->instance));
                max_instance = (!have_chn || i > max_instance) ? i : max_instance;
                have_chn = true;
            }
        }
        address = max_address == LLONG_MAX ? LLONG_MAX : max_address + 1;
        first = !have_chn ? 1 : (max_instance == LLONG_MAX ? LLONG_MAX : max_instance + 1);
    }
    if (address > MAX_UNIT_ADDRESS) {
        return nullptr;
    }
    // The board channels take instances first .. first + 7, which must fit an int.
    if (type == UNIT_BAS_TYPE1 && (first < INT_MIN || first > INT_MAX - (BOARD_CHN_COUNT - 1))) {
        return nullptr;
    }

    unit_cfg* unit = new_record<unit_cfg>();
    if (unit == nullptr) {
        return nullptr;
    }
    copy_number_cut_to_fit(unit->address, address);
    copy_cut_to_fit(unit->poll_delay, "0");
    copy_cut_to_fit(unit->type, enum_to_str(chk_unit_type, type));
    switch (type) {
    case UNIT_MODBUS:
        copy_cut_to_fit(unit->name, "Default Modbus Unit");
        break;
    case UNIT_BAS_TYPE1:
        copy_cut_to_fit(unit->name, "Default BAS Unit");
        for (int i = 0; i < BOARD_CHN_COUNT; ++i) {
            if (add_chn_cfg(unit, i == 0 ? 0 : i - 1, i, board_chn_types[i],
                            static_cast<int>(first) + i) == nullptr) {
                del_unit_cfg(unit); // not linked yet: nothing else to undo
                return nullptr;
            }
        }
        break;
    default:
        copy_cut_to_fit(unit->name, "Default Virtual Unit");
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

    if (add_unit_cfg(cfg, 0, UNIT_BAS_TYPE1) == nullptr) {
        return -1;
    }

    unit_cfg* user = add_unit_cfg(cfg, 0, UNIT_VIRTUAL);
    if (user == nullptr) {
        return -1;
    }
    chn_cfg* point = add_chn_cfg(user, 0, 0, CHN_INPUT_MCD_HREG, 840001);
    if (point == nullptr) {
        return -1;
    }
    copy_cut_to_fit(user->address, "8");
    copy_cut_to_fit(user->name, "User Virtual Points");
    copy_cut_to_fit(point->reg_size, "2");
    copy_cut_to_fit(point->reg_num, "40001");
    copy_cut_to_fit(point->reg_fcn, "16");
    copy_cut_to_fit(point->name, "Default Virtual Point");

    unit_cfg* sys = add_unit_cfg(cfg, 1, UNIT_VIRTUAL);
    if (sys == nullptr) {
        return -1;
    }
    copy_cut_to_fit(sys->address, "9");
    copy_cut_to_fit(sys->name, "System Virtual Points");
    chn_cfg* time_set = add_chn_cfg(sys, 0, 0, CHN_INPUT_MCD_BIN, 910001);
    if (time_set == nullptr) {
        return -1;
    }
    copy_cut_to_fit(time_set->name, "Time Set");
    copy_cut_to_fit(time_set->bac_desc, "Time Set");
    copy_cut_to_fit(time_set->reg_num, "10001");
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
        link_last(copy->channels, last, c);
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
        link_last(copy->units, last, u);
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
