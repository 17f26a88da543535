// Reader of the CSV Modbus mapping file: one row per register or bit, read into the converter's
// list of units `modUnits` (one unit_cfg per distinct Modbus unit, each holding its chn_cfg
// records in ascending order of reference and bit mask).
//
// Ownership: the units and channels that read_csv_file creates (zero-filled) belong to this
// module; release_csv_units frees them all at once and empties `modUnits` (the converter does so
// in terminate_app), also after a failed reading. They are not to be freed one by one. Records
// that the caller linked into the list itself stay the caller's.
// Concurrency: one thread; `modUnits` is module-wide state and read_csv_file must not run
// concurrently with itself or with anything else that touches the list. modbus_reg_type and the
// modbus_type table may be used anywhere.
#pragma once

#include "config/bas_xml.h"
#include "tabulon/csv_lines.h"
#include "tabulon/csv_rules.h"

// First unit of the converter's list; null while empty. read_csv_file appends to it.
extern unit_cfg* modUnits;

// Results of read_csv_file.
constexpr int CSV_OK = 0;          // end of the file reached (a read error counts as the end)
constexpr int CSV_NO_FILE = 1;     // the file's status cannot be read (it does not exist)
constexpr int CSV_OPEN_FAILED = 2; // the file cannot be opened for reading
constexpr int CSV_ILLEGAL_REF = 5; // a reference whose first character is not 0, 1, 3 or 4
constexpr int CSV_NO_MEMORY = -1;  // a record or the reader's index could not be allocated

// Reads the mapping file `path` into `modUnits`. Returns CSV_OK, or one of the codes above after
// writing its message ("Unable to open csv file, exiting." or "Illegal Modbus reference,
// exiting.") to standard error and the system log; what was built up to then stays in modUnits.
int read_csv_file(const char* path);

// Frees every unit and channel that read_csv_file created and sets `modUnits` to null. Records
// that the caller linked into the list are not touched (the caller frees them).
void release_csv_units();

// Writes `text` and a newline to standard error in one write, and `text` to the system log at
// `priority` (LOG_NOTICE, LOG_ERR) with the default identity and facility; `text` is never used
// as a format.
void report_line(int priority, const char* text);
