// Checker of CSV Modbus maps: reads a map with the converter's own line reader, field splitter
// and row rules (tabulon/convert_csv.h) and reports, line by line and field by field, what the
// converter will do with every row that is likely not what the author meant: rows it refuses or
// drops, values it cuts, names it does not know, separators and quoting that a spreadsheet reads
// otherwise. The names it accepts and suggests come from the reader's data types (`modbus_type`)
// and the check tables of the configuration (`chk_bac_type`, `chk_bac_units`).
//
// Ownership: a CheckResult owns its findings and channels; nothing else is allocated. A check
// given a sink hands each finding over as soon as its line is checked and keeps none, so that
// its memory is bounded by the map, not by the number of findings.
// Concurrency: check_map keeps no state between calls and may run in several threads at once
// (it does not touch the converter's `modUnits`).
#pragma once

#include <cstdio>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Levels of a finding, in rising order.
enum CheckLevel : int {
    CHECK_NOTE = 0,    // a summary or a remark; never changes the exit code
    CHECK_WARNING = 1, // converts, but is very likely a mistake
    CHECK_ERROR = 2,   // the converter fails there, or data is lost
};

// One finding: where, how bad, which check (a fixed code such as "illegal-reference") and the
// message, with the values involved as name/value pairs (the texts as the map has them).
struct CheckFinding {
    long line = 0;  // line of the map, from 1; 0 for the map as a whole
    int field = -1; // field of the row, from 0; -1 for the line as a whole
    CheckLevel level = CHECK_NOTE;
    const char* code = "";
    std::string message;
    std::vector<std::pair<const char*, std::string>> values;
};

// A channel that the converter makes of a row: its unit as the unit file names it, and its
// reference and mask.
struct CheckChannel {
    long line = 0;
    std::string ip_address; // empty for an RTU unit
    std::string address;    // the unit address as written by the row that created the unit
    std::string reg_num;
    std::string reg_mask;
    std::string bac_units;
};

struct CheckResult {
    std::vector<CheckFinding> findings;
    std::vector<CheckChannel> channels; // filled only when asked for
    bool unreadable = false;            // the map could not be opened or read
    int errors = 0;
    int warnings = 0;
};

// Receives the findings one by one: those of a line once the line is checked, in field order;
// the map-wide ones at the end.
using CheckSink = std::function<void(const CheckFinding&)>;

// Checks the map `path` into `result` (cleared first). With `want_channels` every row that adds
// a channel is listed in result.channels as well. With a `sink` the findings go to it and
// result.findings stays empty; the counts are kept either way. Never throws; out of memory ends
// the check with an error finding. Only a regular file is read: anything else (a directory, a
// named pipe, a device) is refused at once as unreadable, and opening never blocks.
void check_map(const char* path, CheckResult& result, bool want_channels = false,
               const CheckSink& sink = nullptr);

// The same over an open file of any kind, read from its current position to its end (standard
// input, say).
void check_map_file(FILE* f, CheckResult& result, bool want_channels = false,
                    const CheckSink& sink = nullptr);

// The entry of `names` closest to `text`: the cheapest edits over upper case, with spaces and
// hyphens taken as underscores; a character left out of the name costs least, a wrong digit
// most. The first in table order among equals; null when `names` is empty.
const char* check_closest(std::string_view text, const std::vector<const char*>& names);

// The accepted names, in table order: the data types of field 5, the BACnet object types of
// field 6 and the engineering units of field 8.
const std::vector<const char*>& check_data_types();
const std::vector<const char*>& check_object_types();
const std::vector<const char*>& check_unit_names();
