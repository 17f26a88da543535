// The converter program: turns a CSV Modbus mapping file into the gateway's XML unit file
// (`tabulon CsvFilename XmlFilename [ignored]`). It owns `modUnits` from the reading to its
// release in terminate_app, and the signal handlers it replaced while it runs.
// Concurrency: one thread; signal_handler runs asynchronously and only writes its notice with
// async-signal-safe calls and counts the signal; the main flow logs the notice afterwards.
#pragma once

// Revision text at the head of the banner.
extern const char revision_string[];

// Handler for SIGINT and SIGTERM: writes "SIGINT received", "SIGTERM received" or "Unknown
// signal received" to standard error and returns; the conversion goes on to its end.
void signal_handler(int signal_number);

// Frees `modUnits`, restores the handlers saved for SIGTERM and SIGINT, writes the exit
// notice. Returns 0.
int terminate_app();
