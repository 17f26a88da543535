// The reader's ordering index: units by kind, IP text and address in ordered maps, channels kept
// aside per unit and merged into its list when the reading ends.
#include "tabulon/csv_index.h"

#include "common/text_field.h"
#include "config/bas_chk.h"
#include "tabulon/csv_rules.h"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace {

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

} // namespace

class UnitIndex::Impl {
public:
    Impl(unit_cfg*& units, RecordStore& arena) : units_(units), arena_(arena) {
        for (unit_cfg* u = units_; u != nullptr; u = u->next) {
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
            for (unit_cfg* u = units_; u != nullptr; u = u->next) {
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

        auto* unit = static_cast<unit_cfg*>(arena_.take(sizeof(unit_cfg)));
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
        link_before(units_, tail_, unit, next);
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
    unit_cfg*& units_;
    RecordStore& arena_;
    std::map<UnitKey, unit_cfg*> tcp_;
    std::map<UnitKey, unit_cfg*> rtu_;
    std::unordered_map<unit_cfg*, std::unique_ptr<ChannelIndex>> channels_;
    unit_cfg* tail_ = nullptr;
    bool walk_ = false;
};

UnitIndex::UnitIndex(unit_cfg*& units, RecordStore& arena)
    : impl_(std::make_unique<Impl>(units, arena)) {}

UnitIndex::~UnitIndex() = default;

unit_cfg* UnitIndex::select(std::string_view field, bool& failed) {
    return impl_->select(field, failed);
}

void UnitIndex::insert(unit_cfg* unit, chn_cfg* chn) {
    impl_->channels(unit).insert(chn);
}
