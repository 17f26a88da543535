#include "tabulon/convert_csv.h"

#include "common/resource.h"
#include "common/text_field.h"
#include "config/bas_chk.h"
#include "config/bas_xml.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <new>
#include <sanitizer/asan_interface.h>
#include <string>
#include <string_view>
#include <sys/mman.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>
#include <unordered_map>
#include <utility>
#include <vector>

unit_cfg* modUnits = nullptr;

const ModbusTypeEntry modbus_type[] = {
    {"2", "BIG", "FLOAT", "Floating Point HI/LO"},
    {"2", "LITTLE", "FLOAT", "Floating Point LO/HI"},
    {"2", "BIG", "UNSIGNED", "32 Bit Unsigned Integer HI/LO"},
    {"2", "LITTLE", "UNSIGNED", "32 Bit Unsigned Integer LO/HI"},
    {"2", "BIG", "SIGNED", "32 Bit Signed Integer HI/LO"},
    {"2", "LITTLE", "SIGNED", "32 Bit Signed Integer LO/HI"},
    {"1", "BIG", "UNSIGNED", "16 Bit Unsigned Integer"},
    {"1", "BIG", "SIGNED", "16 Bit Signed Integer"},
    {"1", "BIG", "UNSIGNED", "Bit16"},
    {"2", "BIG", "UNSIGNED", "Bit32 HI/LO"},
    {"2", "LITTLE", "UNSIGNED", "Bit32 LO/HI"},
    {"", "", "", nullptr},
};

void report_line(int priority, const char* text) {
    // One write per line, so that the line reaches a log file or pipe whole even when a signal
    // notice is written in between.
    char line[512];
    int n = std::snprintf(line, sizeof line, "%s\n", text);
    if (n < 0)
        return;
    size_t len = std::min(static_cast<size_t>(n), sizeof line - 1);
    size_t done = 0;
    while (done < len) {
        ssize_t w = ::write(STDERR_FILENO, line + done, len - done);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            break;
        done += static_cast<size_t>(w);
    }
    syslog(priority, "%s", text);
}

int modbus_reg_type(const char* reference) {
    if (reference == nullptr)
        return -1;
    switch (reference[0]) {
    case '0':
        return 0;
    case '1':
        return 1;
    case '3':
        return 2;
    case '4':
        return 3;
    default:
        return -1;
    }
}

namespace {

// Names longer than this lose a trailing serial number ("... 00012") or meter suffix ("m12").
constexpr size_t NAME_WHOLE_MAX = 57;

// The reader's records. A map of 200,000 rows makes as many channel records of more than a
// kilobyte each; taken one by one from the heap, first touching them costs one page fault per
// 4 KB page, which was more than half of a large conversion. They are cut instead from blocks of
// their own that double in size from BLOCK_MIN up to BLOCK_MAX and, from 2 MB up, are laid on
// 2 MB boundaries and offered for transparent huge pages (the kernel's setting decides). Fresh
// anonymous pages are zero-filled, as calloc'd records were. Under AddressSanitizer every record
// is followed by a poisoned gap, so that an overrun of one record into the next is caught.
class RecordStore {
public:
    RecordStore() = default;
    RecordStore(const RecordStore&) = delete;
    RecordStore& operator=(const RecordStore&) = delete;
    ~RecordStore() { release(); }

    // A zero-filled record of `size` bytes, aligned for any record; null when out of memory.
    void* take(size_t size) {
        size_t slot = slot_size(size);
        if (spare_ != nullptr && spare_slot_ == slot) {
            void* p = spare_;
            spare_ = nullptr;
            ASAN_UNPOISON_MEMORY_REGION(p, size);
            std::memset(p, 0, size);
            return p;
        }
        if (static_cast<size_t>(end_ - next_) < slot && !grow(slot))
            return nullptr;
        void* p = next_;
        next_ += slot;
        ASAN_UNPOISON_MEMORY_REGION(p, size);
        return p;
    }

    // A record that was taken and not kept: the next take of the same size reuses it. At most
    // one is held; another one stays unused until the release.
    void give_back(void* p, size_t size) {
        if (p == nullptr || spare_ != nullptr)
            return;
        ASAN_POISON_MEMORY_REGION(p, size);
        spare_ = p;
        spare_slot_ = slot_size(size);
    }

    // Unmaps every block; every record taken is gone.
    void release() noexcept {
        for (const Block& b : blocks_) {
            ASAN_UNPOISON_MEMORY_REGION(b.base, b.size);
            ::munmap(b.base, b.size);
        }
        blocks_.clear();
        next_ = end_ = nullptr;
        spare_ = nullptr;
        block_size_ = BLOCK_MIN;
    }

private:
    static constexpr size_t BLOCK_MIN = size_t{256} << 10;
    static constexpr size_t BLOCK_MAX = size_t{32} << 20;
    static constexpr size_t HUGE_PAGE = size_t{2} << 20;
    static constexpr size_t ALIGN = alignof(std::max_align_t);
#if defined(__SANITIZE_ADDRESS__)
    static constexpr size_t REDZONE = 64;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
    static constexpr size_t REDZONE = 64;
#else
    static constexpr size_t REDZONE = 0;
#endif
#else
    static constexpr size_t REDZONE = 0;
#endif

    struct Block {
        char* base;
        size_t size;
    };

    static size_t slot_size(size_t size) {
        return (size + REDZONE + ALIGN - 1) / ALIGN * ALIGN;
    }

    // Maps the next block, at least `slot` bytes; what is left of the current one is not used.
    bool grow(size_t slot) {
        size_t size = block_size_;
        while (size < slot)
            size *= 2;
        // A block for huge pages is mapped one huge page larger and trimmed to the boundary.
        bool huge = size >= HUGE_PAGE;
        size_t span = huge ? size + HUGE_PAGE : size;
        void* m = ::mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (m == MAP_FAILED)
            return false;
        char* base = static_cast<char*>(m);
        if (huge) {
            auto at = reinterpret_cast<uintptr_t>(base);
            size_t lead = (HUGE_PAGE - at % HUGE_PAGE) % HUGE_PAGE;
            if (lead > 0)
                ::munmap(base, lead);
            ::munmap(base + lead + size, HUGE_PAGE - lead);
            base += lead;
            ::madvise(base, size, MADV_HUGEPAGE); // a kernel without it keeps small pages
        }
        try {
            blocks_.push_back({base, size});
        } catch (const std::bad_alloc&) {
            ::munmap(base, size);
            return false;
        }
        ASAN_POISON_MEMORY_REGION(base, size);
        next_ = base;
        end_ = base + size;
        block_size_ = std::min(size * 2, BLOCK_MAX);
        return true;
    }

    std::vector<Block> blocks_;
    char* next_ = nullptr;
    char* end_ = nullptr;
    void* spare_ = nullptr;
    size_t spare_slot_ = 0;
    size_t block_size_ = BLOCK_MIN;
};

RecordStore records;

template <typename T> T* take_record() {
    return static_cast<T*>(records.take(sizeof(T)));
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

bool is_separator(char c) {
    return c == ',' || c == '"' || c == '\r' || c == '\n';
}

// Field 2 becomes the channel name. Long names are map exports with a trailing serial number
// (five digits) or a meter suffix ('m' and up to three digits) that the gateway has no room for.
// The rule looks at the whole field, however long; the result is then cut to 63 characters.
std::string_view shorten_name(std::string_view text) {
    if (text.size() > NAME_WHOLE_MAX) {
        size_t n = text.size();
        size_t digits = 0;
        while (digits < n && is_digit(text[n - 1 - digits]))
            ++digits;
        bool removed = false;
        if (digits >= 5) {
            n -= 5;
            removed = true;
        } else if (digits <= 3 && digits < n && text[n - 1 - digits] == 'm') {
            n -= digits + 1;
            removed = true;
        }
        if (removed)
            while (n > 0 && text[n - 1] == ' ')
                --n;
        text = text.substr(0, n);
    }
    return text;
}

// Field 4: "X" takes the rest literally; 0 to 9999 get five digits with leading zeros; every
// other number keeps the text as written. A negative number is such a number: its '-' (or
// leading blank) makes it an illegal reference later, as a reference above 9999 with a leading
// blank is.
void set_reference(chn_cfg* chn, const char* text) {
    if (text[0] == 'X') {
        copy_cut_to_fit(chn->reg_num, text + 1);
        return;
    }
    long n = text_to_int32(text);
    if (n >= 0 && n <= 9999) {
        char digits[5];
        for (int i = 4; i >= 0; --i, n /= 10)
            digits[i] = static_cast<char>('0' + n % 10);
        copy_cut_to_fit(chn->reg_num, std::string_view(digits, sizeof digits));
    } else
        copy_cut_to_fit(chn->reg_num, text);
}

// Field 10 of a bit channel: the mask 2^bit printed as a signed 32-bit number (bit 31 is the
// most negative number); a bit number outside 0..31 gives no mask.
void set_bit_mask(chn_cfg* chn, const char* text) {
    long bit = text_to_int32(text);
    int32_t mask = 0;
    if (bit >= 0 && bit <= 31)
        mask = static_cast<int32_t>(UINT32_C(1) << bit);
    copy_number_cut_to_fit(chn->reg_mask, mask);
}

const ModbusTypeEntry* find_modbus_type(const char* text) {
    for (const ModbusTypeEntry* t = modbus_type; t->description != nullptr; ++t)
        if (std::strcmp(t->description, text) == 0)
            return t;
    return nullptr;
}

// Ordering key of a unit: units with an IP address (Modbus/TCP) order by IP text, byte by byte,
// and then by address; units without one by address. The two kinds never compare.
struct UnitKey {
    bool has_ip;
    std::string ip;
    long address;
    bool operator<(const UnitKey& o) const {
        if (ip != o.ip)
            return ip < o.ip; // std::string compares bytes as unsigned, like strcmp
        return address < o.address;
    }
};

UnitKey unit_key(const unit_cfg* unit) {
    return {unit->ip_address[0] != '\0', unit->ip_address, text_to_int32(unit->address)};
}

// Where a new record goes in a list: before `next`, or at the end when `next` is null.
template <typename T> void link_before(T*& head, T*& tail, T* rec, T* next) {
    if (next == nullptr) {
        link_last(head, tail, rec);
        return;
    }
    rec->next = next;
    rec->prev = next->prev;
    if (next->prev != nullptr)
        next->prev->next = rec;
    else
        head = rec;
    next->prev = rec;
}

// Channels of a unit order by reference and then mask, both as numbers; equal keys keep the
// order in which they came. The key packs both into one number that orders the same way.
uint64_t chn_key(const chn_cfg* chn) {
    auto biased = [](long v) {
        return static_cast<uint64_t>(static_cast<uint32_t>(v) ^ 0x80000000u);
    };
    return biased(text_to_int32(chn->reg_num)) << 32 | biased(text_to_int32(chn->reg_mask));
}

// chn_count is a signed 16-bit count; a unit of more channels than it can hold keeps its maximum.
void count_channel(unit_cfg* unit) {
    if (unit->chn_count < INT16_MAX)
        ++unit->chn_count;
}

// The insertion rules walk a unit's list from its head for every row, which makes a map of N
// rows cost N^2/2 comparisons. Each new channel goes after every channel whose key is smaller
// or equal, so on a list that is in order the result of all the walks is the list followed by
// the new channels, merged by a stable sort on the key. That is what this does: it keeps the
// channels of one reading aside and links them in when the reading ends (on every way out, the
// failures included). Nothing looks at the lists in between. A list that is not in order when
// the reading starts is walked row by row, as the rules say.
class ChannelIndex {
public:
    explicit ChannelIndex(unit_cfg* unit) : unit_(unit) {
        uint64_t last = 0;
        for (chn_cfg* c = unit->channels; c != nullptr; c = c->next) {
            uint64_t k = chn_key(c);
            if (c != unit->channels && k < last)
                walk_ = true;
            last = k;
        }
    }
    ChannelIndex(const ChannelIndex&) = delete;
    ChannelIndex& operator=(const ChannelIndex&) = delete;
    ~ChannelIndex() { link_pending(); }

    // May throw std::bad_alloc; the channel is then not taken.
    void insert(chn_cfg* chn) {
        uint64_t k = chn_key(chn);
        if (!walk_) {
            pending_.emplace_back(k, chn);
            return;
        }
        chn_cfg* next = nullptr;
        chn_cfg* tail = nullptr;
        for (chn_cfg* c = unit_->channels; c != nullptr; tail = c, c = c->next) {
            if (k < chn_key(c)) {
                next = c;
                break;
            }
        }
        link_before(unit_->channels, tail, chn, next);
        count_channel(unit_);
    }

private:
    // Merges the kept channels into the list: stable by key, the list's own channels first
    // among equals (they came earlier).
    void link_pending() noexcept {
        if (pending_.empty())
            return;
        std::stable_sort(pending_.begin(), pending_.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        chn_cfg* old = unit_->channels;
        chn_cfg* head = nullptr;
        chn_cfg* tail = nullptr;
        auto append = [&](chn_cfg* c) { link_last(head, tail, c); };
        uint64_t old_key = old != nullptr ? chn_key(old) : 0;
        for (const auto& [k, c] : pending_) {
            while (old != nullptr && old_key <= k) {
                chn_cfg* next = old->next;
                append(old);
                old = next;
                if (old != nullptr)
                    old_key = chn_key(old);
            }
            append(c);
            count_channel(unit_);
        }
        while (old != nullptr) {
            chn_cfg* next = old->next;
            append(old);
            old = next;
        }
        unit_->channels = head;
        pending_.clear();
    }

    unit_cfg* unit_;
    std::vector<std::pair<uint64_t, chn_cfg*>> pending_;
    bool walk_ = false;
};

class UnitIndex {
public:
    UnitIndex() {
        for (unit_cfg* u = modUnits; u != nullptr; u = u->next) {
            UnitKey k = unit_key(u);
            auto& m = k.has_ip ? tcp_ : rtu_;
            // Each kind must stand in strictly ascending order for the index to stand in for
            // the walk (the walk takes the first equal unit; an index holds one per key).
            if (!m.empty() && !(std::prev(m.end())->first < k))
                walk_ = true;
            m.emplace_hint(m.end(), std::move(k), u);
            tail_ = u;
        }
    }

    // The unit of a row: the first unit of the row's kind whose key is not smaller; a new one
    // before the first greater unit, or at the end of the list.
    unit_cfg* select(std::string_view field, bool& failed) {
        CsvUnitRef ref;
        csv_parse_unit(field, ref);
        const bool tcp = ref.tcp;
        const char* ip = ref.ip_address;
        const char* address = ref.address;
        UnitKey key{ip[0] != '\0', ip, text_to_int32(address)};
        auto& m = key.has_ip ? tcp_ : rtu_;

        unit_cfg* next = nullptr;
        if (walk_) {
            for (unit_cfg* u = modUnits; u != nullptr; u = u->next) {
                UnitKey k = unit_key(u);
                if (k.has_ip != key.has_ip || k < key)
                    continue;
                if (!(key < k))
                    return u;
                next = u;
                break;
            }
        } else {
            auto it = m.lower_bound(key);
            if (it != m.end() && !(key < it->first))
                return it->second;
            if (it != m.end())
                next = it->second;
        }

        auto* unit = take_record<unit_cfg>();
        if (unit == nullptr) {
            failed = true;
            return nullptr;
        }
        const int type = tcp ? UNIT_MODBUS_TCP : UNIT_MODBUS;
        copy_cut_to_fit(unit->name,
                        tcp ? "Default Modbus/TCP CSV Unit Name" : "Default Modbus CSV Unit Name");
        copy_cut_to_fit(unit->type, enum_to_str(chk_unit_type, type));
        copy_cut_to_fit(unit->poll_delay, "0");
        copy_cut_to_fit(unit->address, address);
        copy_cut_to_fit(unit->ip_address, ip);
        link_before(modUnits, tail_, unit, next);
        if (!walk_)
            m.emplace(std::move(key), unit);
        return unit;
    }

    ChannelIndex& channels(unit_cfg* unit) {
        auto it = channels_.find(unit);
        if (it == channels_.end())
            it = channels_.emplace(unit, std::make_unique<ChannelIndex>(unit)).first;
        return *it->second;
    }

private:
    std::map<UnitKey, unit_cfg*> tcp_;
    std::map<UnitKey, unit_cfg*> rtu_;
    std::unordered_map<unit_cfg*, std::unique_ptr<ChannelIndex>> channels_;
    unit_cfg* tail_ = nullptr;
    bool walk_ = false;
};

enum class RowResult { ok, illegal_reference, no_memory };

// One row with at least one field: the channel as the row fills it, then its unit (field 3) and
// its place in the unit (field 10). A row of fewer than four fields touches no unit, one of fewer
// than eleven only selects or creates its unit and its channel is not kept.
RowResult convert_row(const CsvRow& row, UnitIndex& units) {
    auto* chn = take_record<chn_cfg>();
    if (chn == nullptr)
        return RowResult::no_memory;
    const bool legal = csv_fill_channel(row, chn, nullptr);
    unit_cfg* unit = nullptr;
    if (row.has(CSV_F_UNIT)) {
        bool failed = false;
        try {
            unit = units.select(row[CSV_F_UNIT], failed);
        } catch (const std::bad_alloc&) {
            failed = true;
        }
        if (failed) {
            records.give_back(chn, sizeof(chn_cfg));
            return RowResult::no_memory;
        }
    }
    if (row.has(CSV_F_BIT)) {
        try {
            units.channels(unit).insert(chn);
        } catch (const std::bad_alloc&) {
            records.give_back(chn, sizeof(chn_cfg));
            return RowResult::no_memory;
        }
    } else {
        records.give_back(chn, sizeof(chn_cfg));
    }
    return legal ? RowResult::ok : RowResult::illegal_reference;
}

int read_rows(FILE* f) {
    UnitIndex units;
    CsvLineReader lines(f);
    CsvRow row;
    while (lines.next(row)) {
        if (row.count == 0)
            continue;
        switch (convert_row(row, units)) {
        case RowResult::ok:
            break;
        case RowResult::illegal_reference:
            report_line(LOG_ERR, "Illegal Modbus reference, exiting.");
            return CSV_ILLEGAL_REF;
        case RowResult::no_memory:
            report_line(LOG_ERR, "Out of memory reading csv file, exiting.");
            return CSV_NO_MEMORY;
        }
    }
    return CSV_OK;
}

} // namespace

void csv_split_row(std::string_view line, CsvRow& row) {
    row.count = 0;
    row.more = false;
    size_t i = 0;
    while (i < line.size() && row.count < CSV_FIELD_COUNT) {
        while (i < line.size() && is_separator(line[i]))
            ++i;
        if (i == line.size())
            break;
        size_t start = i;
        while (i < line.size() && !is_separator(line[i]))
            ++i;
        // Cut to the field buffer first, then drop the trailing spaces of what is kept (all
        // fields but the first); a field of spaces only stays as an empty field in its place.
        auto trimmed = [&](size_t len) {
            if (row.count > 0)
                while (len > 0 && line[start + len - 1] == ' ')
                    --len;
            return len;
        };
        row.whole[static_cast<size_t>(row.count)] = line.substr(start, trimmed(i - start));
        size_t len = trimmed(std::min(i - start, static_cast<size_t>(CSV_FIELD_MAX)));
        auto& dst = row.field[static_cast<size_t>(row.count)];
        std::memcpy(dst.data(), line.data() + start, len);
        dst[len] = '\0';
        ++row.count;
    }
    while (i < line.size() && is_separator(line[i]))
        ++i;
    row.more = i < line.size();
}

// At most CSV_LINE_MAX characters are kept; the rest of a longer line up to its line feed is
// dropped. A NUL byte ends the line's text as it would end a C string.
bool CsvLineReader::next(CsvRow& row) {
    size_t len = 0;
    size_t length = 0;
    bool nul = false;
    bool cut = false;
    int c = getc_unlocked(f_);
    if (c == EOF)
        return false;
    for (; c != EOF; c = getc_unlocked(f_)) {
        if (c == '\n')
            break;
        ++length;
        if (c == '\0')
            nul = true;
        if (nul)
            continue;
        if (len < CSV_LINE_MAX)
            buf_[len++] = static_cast<char>(c);
        else if (!is_separator(static_cast<char>(c)))
            cut = true;
    }
    buf_[len] = '\0';
    row.line = ++line_;
    row.text = std::string_view(buf_.data(), len);
    row.length = length;
    row.cut = cut;
    row.nul = nul;
    csv_split_row(row.text, row);
    return true;
}

namespace {

// What the rules of one row have found so far.
struct FillState {
    chn_cfg& chn;
    bool bit = false;       // field 5 made it a bit channel
    int scaling_fields = 0; // scaling fields that are not "0"
};

// One rule per CsvRule, applied to field `i` of the row.
using FieldRule = void (*)(const CsvRow& row, int i, FillState& s);

void rule_none(const CsvRow&, int, FillState&) {}

void rule_copy(const CsvRow& row, int i, FillState& s) {
    csv_fields[i].store(s.chn, row[i]);
}

void rule_keep_if_zero(const CsvRow& row, int i, FillState& s) {
    if (std::strcmp(row[i], "0") != 0)
        csv_fields[i].store(s.chn, row[i]);
}

void rule_name(const CsvRow& row, int i, FillState& s) {
    csv_fields[i].store(s.chn, shorten_name(row.whole[static_cast<size_t>(i)]));
}

void rule_reference(const CsvRow& row, int i, FillState& s) {
    set_reference(&s.chn, row[i]);
}

void rule_data_type(const CsvRow& row, int i, FillState& s) {
    const char* f = row[i];
    s.bit = std::strstr(f, "Bit16") != nullptr || std::strstr(f, "Bit32") != nullptr;
    if (const ModbusTypeEntry* t = find_modbus_type(f)) {
        copy_cut_to_fit(s.chn.reg_size, t->reg_size);
        copy_cut_to_fit(s.chn.reg_endian, t->reg_endian);
        copy_cut_to_fit(s.chn.reg_format, t->reg_format);
    }
}

void rule_bit(const CsvRow& row, int i, FillState& s) {
    if (s.bit)
        set_bit_mask(&s.chn, row[i]);
    else
        copy_cut_to_fit(s.chn.reg_mask, "0");
}

void rule_scaling(const CsvRow& row, int i, FillState& s) {
    if (std::strcmp(row[i], "0") != 0)
        ++s.scaling_fields;
}

void rule_group_enable(const CsvRow& row, int i, FillState& s) {
    csv_fields[i].store(s.chn, s.bit ? "1" : row[i]);
}

// The function of each rule, in the order of CsvRule.
struct RuleRow {
    CsvRule rule;
    FieldRule apply;
};
constexpr RuleRow field_rules[] = {
    {CsvRule::none, rule_none},
    {CsvRule::copy, rule_copy},
    {CsvRule::keep_if_zero, rule_keep_if_zero},
    {CsvRule::name, rule_name},
    {CsvRule::reference, rule_reference},
    {CsvRule::data_type, rule_data_type},
    {CsvRule::bit, rule_bit},
    {CsvRule::scaling, rule_scaling},
    {CsvRule::group_enable, rule_group_enable},
};
constexpr bool rules_in_order() {
    for (size_t i = 0; i < std::size(field_rules); ++i)
        if (static_cast<size_t>(field_rules[i].rule) != i)
            return false;
    return std::size(field_rules) == static_cast<size_t>(CsvRule::group_enable) + 1;
}
static_assert(rules_in_order(), "one function per rule, in the order of CsvRule");

bool fill_channel(const CsvRow& row, chn_cfg* chn, bool* bit_channel) {
    init_chn_cfg(chn, 0, CHN_INPUT_MCD_HREG, 1);
    FillState state{*chn};
    for (int i = CSV_F_COV_INC; i < row.count; ++i)
        field_rules[static_cast<size_t>(csv_fields[i].rule)].apply(row, i, state);

    // One scaling field that is not "0" brings all four (a missing one as an empty text).
    if (state.scaling_fields > 0)
        for (int i = 0; i < CSV_FIELD_COUNT; ++i)
            if (csv_fields[i].rule == CsvRule::scaling)
                csv_fields[i].store(*chn, row.has(i) ? row[i] : "");
    const bool bit = state.bit;

    copy_cut_to_fit(chn->reg_fcn, enum_to_str(chk_reg_fcn, std::strcmp(chn->reg_size, "2") == 0
                                                               ? REG_FCN_WRITE_REGISTERS
                                                               : REG_FCN_WRITE_REGISTER));

    if (bit_channel != nullptr)
        *bit_channel = bit;
    switch (modbus_reg_type(chn->reg_num)) {
    case 0: // coils
        copy_cut_to_fit(chn->chn_type,
                        enum_to_str(chk_chn_type, std::strcmp(chn->bac_type, "BINARY_INPUT") == 0
                                                      ? CHN_INPUT_MCD_BIN
                                                      : CHN_OUTPUT_MCD_BIN));
        copy_cut_to_fit(chn->reg_fcn, enum_to_str(chk_reg_fcn, REG_FCN_WRITE_COIL));
        return true;
    case 1: // discrete inputs
        copy_cut_to_fit(chn->chn_type, enum_to_str(chk_chn_type, CHN_INPUT_MCD_BIN));
        return true;
    case 2: // input registers
        copy_cut_to_fit(chn->chn_type, enum_to_str(chk_chn_type, CHN_INPUT_MCD_IREG));
        return true;
    case 3: // holding registers
        copy_cut_to_fit(
            chn->chn_type,
            enum_to_str(chk_chn_type, str_to_enum(chk_bac_type, chn->bac_type) == BAC_ANALOG_INPUT
                                          ? CHN_INPUT_MCD_HREG
                                          : CHN_OUTPUT_MCD_HREG));
        return true;
    default:
        return false;
    }
}

void parse_unit(std::string_view field, CsvUnitRef& unit) {
    size_t slash = field.find('/');
    unit.tcp = slash != std::string_view::npos;
    if (unit.tcp) {
        copy_cut_to_fit(unit.ip_address, field.substr(0, slash));
        copy_cut_to_fit(unit.address, field.substr(slash + 1));
    } else {
        unit.ip_address[0] = '\0';
        copy_cut_to_fit(unit.address, field);
    }
}

} // namespace

bool csv_fill_channel(const CsvRow& row, chn_cfg* chn, bool* bit_channel) {
    return fill_channel(row, chn, bit_channel);
}

void csv_parse_unit(std::string_view field, CsvUnitRef& unit) {
    parse_unit(field, unit);
}

long csv_number(const char* text) {
    return text_to_int32(text);
}

std::string_view csv_shorten_name(std::string_view name) {
    return shorten_name(name);
}

void release_csv_units() {
    records.release();
    modUnits = nullptr;
}

int read_csv_file(const char* path) {
    struct stat st {};
    if (path == nullptr || ::stat(path, &st) != 0) {
        report_line(LOG_ERR, "Unable to open csv file, exiting.");
        return CSV_NO_FILE;
    }
    // A directory opens for reading but yields only a read error; it is refused here rather
    // than read as an empty map.
    UniqueFile f(S_ISDIR(st.st_mode) ? nullptr : std::fopen(path, "r"));
    if (!f) {
        report_line(LOG_ERR, "Unable to open csv file, exiting.");
        return CSV_OPEN_FAILED;
    }
    try {
        return read_rows(f.get());
    } catch (const std::bad_alloc&) {
        report_line(LOG_ERR, "Out of memory reading csv file, exiting.");
        return CSV_NO_MEMORY;
    }
}
