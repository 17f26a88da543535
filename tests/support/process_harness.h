// Test support: running programs of the build with a given environment and standard input,
// background servers stopped by their process id, scratch directories and files.
//
// Every wait is bounded. A background process is stopped (SIGTERM, then SIGKILL after a bound)
// by the destructor of its record, so a failing test leaves nothing running.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace harness {

using Environment = std::vector<std::pair<std::string, std::string>>;

struct RunResult {
    int exit_code = -1; // exit status, or -1 when ended by a signal or not run
    int signal = 0;     // the signal that ended the program, 0 when it exited
    bool timed_out = false;
    double cpu_seconds = 0; // user and system time the program (and its waited-for children) used
    std::string out, err;
};

// Runs path with the arguments and exactly the environment given (plus the sanitizer settings
// of the test's own environment), feeds input on standard input and collects both outputs. A
// path without a slash is looked for on the test's own PATH. After the time-out the program is
// killed and timed_out is set.
RunResult run_program(const std::string& path, const std::vector<std::string>& args,
                      const Environment& env, const std::string& input,
                      std::chrono::milliseconds timeout = std::chrono::seconds(30));

// The test's own environment with changes put in place of the entries of the same names, for a
// program that is to run the way a user would start it.
Environment test_environment(const Environment& changes = {});

// true once ready() holds, asking every interval until the time-out has passed.
bool wait_until(const std::function<bool()>& ready, std::chrono::milliseconds timeout,
                std::chrono::milliseconds interval = std::chrono::milliseconds(10));

// Where a background program's standard error goes: into the one file with its standard output
// (the order of the lines kept), or into a file of its own.
enum class Streams { merged, separate };

// A program running in the background with its standard output and error in a file.
class Background {
public:
    Background() = default;
    Background(const Background&) = delete;
    Background& operator=(const Background&) = delete;
    ~Background(); // stops the program and removes its output file

    // Starts path with args; the environment is the test's own plus env. false on failure.
    bool start(const std::string& path, const std::vector<std::string>& args,
               const Environment& env = {}, Streams streams = Streams::merged);
    // Sends SIGTERM and waits (bounded, then SIGKILL); returns the exit status, or -1 when the
    // program had to be killed or was not running.
    int stop();
    // false once the program has ended (it is reaped then).
    bool running();
    // true once the program has ended by itself (bounded wait).
    bool wait_end(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // How the program ended: its exit status, or -1 when a signal ended it or it has not ended;
    // the signal, or 0.
    int exit_code() const;
    int signal() const;
    pid_t pid() const { return pid_; }
    // Everything the program wrote so far (with Streams::separate: its standard output).
    std::string output() const;
    // With Streams::separate, everything the program wrote so far on standard error.
    std::string errors() const;
    // true once the program's output holds text (bounded wait): a server may log a request
    // after it has answered it.
    bool wait_output(const std::string& text,
                     std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;

private:
    void forget_files();

    pid_t pid_ = -1;
    int status_ = -1; // wait status once the program has ended, -1 before
    std::string log_path_, err_path_;
};

// Moves the test process (and the programs it starts afterwards) into a network namespace of
// its own with only a loopback interface, once per process, so that the fixed socket name and
// loopback ports of this test cannot meet those of another test run on the same machine.
// Where namespaces are not permitted the test goes on in the shared one (false). The functions
// below that use the data server's name call it first.
bool isolate_network();

// true once a connection to the data server's socket succeeds (bounded wait).
bool wait_for_data_server(std::chrono::milliseconds timeout = std::chrono::seconds(10));
// true once nobody listens on the data server's socket any more (bounded wait): tests of other
// suites may hold it for a moment.
bool wait_data_server_free(std::chrono::milliseconds timeout = std::chrono::seconds(30));
// Starts the stand-in (build/bin/dataserver-standin) with args and waits until it listens.
bool start_standin(Background& standin, const std::vector<std::string>& args = {});

// A free TCP port on 127.0.0.1 (asked from the system, then released).
int free_local_port();
// One connection attempt to 127.0.0.1:port: the connected socket, or -1 when nobody listens.
int connect_local(int port);
// true once a TCP connection to 127.0.0.1:port succeeds (bounded wait).
bool wait_for_port(int port, std::chrono::milliseconds timeout = std::chrono::seconds(10));

// A fresh directory under parent, removed with everything in it by the destructor.
class TempDir {
public:
    explicit TempDir(const std::string& parent = "/tmp");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

std::string read_file(const std::string& path);
bool write_file(const std::string& path, const std::string& text);

} // namespace harness
