// The reader of the CSV map: each line through the line reader (csv_lines), each row through the
// rules (csv_rules) into a channel from the record arena (record_arena), placed by the ordering
// index (csv_index) into the converter's list `modUnits`.
#include "tabulon/convert_csv.h"

#include "common/resource.h"
#include "tabulon/csv_index.h"
#include "tabulon/record_arena.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <new>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

unit_cfg* modUnits = nullptr;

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

namespace {

// The records of every reading, released together by release_csv_units.
RecordStore g_records;

enum class RowResult { ok, illegal_reference, no_memory };

// One row with at least one field: the channel as the row fills it, then its unit (field 3) and
// its place in the unit (field 10). A row of fewer than four fields touches no unit, one of fewer
// than eleven only selects or creates its unit and its channel is not kept.
RowResult convert_row(const CsvRow& row, UnitIndex& units) {
    auto* chn = static_cast<chn_cfg*>(g_records.take(sizeof(chn_cfg)));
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
            g_records.give_back(chn, sizeof(chn_cfg));
            return RowResult::no_memory;
        }
    }
    if (row.has(CSV_F_BIT)) {
        try {
            units.insert(unit, chn);
        } catch (const std::bad_alloc&) {
            g_records.give_back(chn, sizeof(chn_cfg));
            return RowResult::no_memory;
        }
    } else {
        g_records.give_back(chn, sizeof(chn_cfg));
    }
    return legal ? RowResult::ok : RowResult::illegal_reference;
}

int read_rows(FILE* f) {
    UnitIndex units(modUnits, g_records);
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

void release_csv_units() {
    g_records.release();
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
