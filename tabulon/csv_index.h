// The CSV reader's ordering index: finds or creates the unit of each row and puts each channel
// at its place in its unit, as the reader's rules say (units of each kind in ascending order of
// IP text and address, channels in ascending order of reference and mask, equal ones in the
// order they came), without walking the lists from their heads for every row.
//
// Ownership: the units it creates come from the caller's arena and are linked into the caller's
// list; the channels are the caller's. The channels of one reading are linked into their units
// when the index ends, on every way out.
// Concurrency: one index per list, used by one thread.
#pragma once

#include "config/bas_xml.h"
#include "tabulon/record_arena.h"

#include <memory>
#include <string_view>

class UnitIndex {
public:
    // An index over the list that starts at `units` (read whole here; the list grows through
    // `select` only while the index lives).
    UnitIndex(unit_cfg*& units, RecordStore& arena);
    ~UnitIndex();
    UnitIndex(const UnitIndex&) = delete;
    UnitIndex& operator=(const UnitIndex&) = delete;

    // The unit that a row's field 3 names: the first unit of the row's kind whose key is not
    // smaller, or a new one (taken from the arena and linked in before the first greater unit,
    // or at the end). Null with `failed` set when the arena is out of memory; may throw
    // std::bad_alloc.
    unit_cfg* select(std::string_view field, bool& failed);

    // Puts `chn` into `unit` at its place. May throw std::bad_alloc: the channel is then not
    // taken.
    void insert(unit_cfg* unit, chn_cfg* chn);

private:
    class Impl;
    std::unique_ptr<Impl> impl_;
};
