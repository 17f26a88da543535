// Test support: configuration records owned by the test (a record made here is freed with
// everything hung below it when its owner goes), and comparisons that walk the field lists, so
// that a field added to a list is compared by every test that uses them.
#pragma once

#include "common/resource.h"
#include "config/bas_xml.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdlib>
#include <string>

namespace harness {

using CfgPtr = UniqueRecord<bas_cfg, del_bas_cfg>;

// An empty record (all zero), as a caller allocates one before initialising it.
inline CfgPtr new_cfg() {
    return CfgPtr(static_cast<bas_cfg*>(std::calloc(1, sizeof(bas_cfg))));
}

// The default configuration, as make_default_bas_cfg builds it.
inline CfgPtr default_cfg() {
    CfgPtr cfg = new_cfg();
    EXPECT_EQ(make_default_bas_cfg(cfg.get()), 0);
    return cfg;
}

// Every field of the rows, where `wanted` holds: the same text in `got` as in `want`.
template <typename Record, std::size_t N, typename Wanted>
void expect_same_fields(const Record& got, const Record& want, const FieldRow<Record> (&rows)[N],
                        Wanted wanted) {
    for (const FieldRow<Record>& row : rows) {
        if (wanted(row)) {
            EXPECT_EQ(row.view(got), row.view(want)) << "field " << tag_names[row.tag];
        }
    }
}

template <typename Record, std::size_t N>
void expect_same_fields(const Record& got, const Record& want, const FieldRow<Record> (&rows)[N]) {
    expect_same_fields(got, want, rows, [](const FieldRow<Record>&) { return true; });
}

// Gives every field of the rows a text of its own that fills the field: the tag's name, the
// characters a document must escape, `mark`, and then letters up to the field's width.
template <typename Record, std::size_t N>
void fill_distinct(Record& record, const FieldRow<Record> (&rows)[N], const std::string& mark) {
    for (const FieldRow<Record>& row : rows) {
        std::string text = std::string(tag_names[row.tag]) + "&<>\"'" + mark;
        text.resize(row.width - 1, 'x');
        row.store(record, text);
    }
}

// The rows that the writers write (the second names and read-only fields left out).
template <typename Record> bool written(const FieldRow<Record>& row) {
    return row.output != FieldOutput::read_only;
}

} // namespace harness
