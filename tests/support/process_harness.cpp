/*
 * Runs programs as child processes for tests and supplies the waits, network isolation, ports and
 * scratch files around them. run_program forks, serves the three pipes until both outputs close,
 * then reaps the child and returns everything at once. Background instead sends output to
 * temporary files and keeps the process id and wait status between calls. wait_until polls a
 * condition, wait_bounded polls a child. Children inherit the network namespace, so
 * isolate_network has to run before programs that are to share it are started.
 */
#include "tests/support/process_harness.h"

#include "common/data_server.h"
#include "common/resource.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

// POSIX leaves this declaration to the program. The array ends with a null pointer.
extern char** environ;

namespace harness {
namespace {

using Clock = std::chrono::steady_clock;

// Handed on by run_program although its environment is otherwise exact, so that sanitizer settings
// also reach the programs it runs.
constexpr const char* SANITIZER_VARS[] = {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"};

// The pointers lead into texts, which must stay alive and unchanged until exec has used them. exec
// needs the null pointer at the end.
std::vector<char*> c_strings(std::vector<std::string>& texts) {
    std::vector<char*> v;
    for (auto& t : texts) {
        v.push_back(t.data());
    }
    v.push_back(nullptr);
    return v;
}

// Fills one of the two fields and leaves the other at its default, so exit_code stays -1 after a
// signal and signal stays 0 after an exit.
void decode_status(int status, RunResult& r) {
    if (WIFEXITED(status)) {
        r.exit_code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        r.signal = WTERMSIG(status);
    }
}

double seconds(const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
}

// Waits for pid to end, at most timeout; true when it has ended (status and, when asked for,
// the resources it used filled). A program that has closed its outputs is about to end: the
// first polls come soon, so that a timed run is not lengthened by the wait.
bool wait_bounded(pid_t pid, int& status, std::chrono::milliseconds timeout,
                  rusage* usage = nullptr) {
    const auto deadline = Clock::now() + timeout;
    // The pause doubles from 100 microseconds: 200, 400 and so on to 6400, then stays at 10000.
    for (auto pause = std::chrono::microseconds(100);;
         pause = std::min(pause * 2, std::chrono::microseconds(10000))) {
        const pid_t r = wait4(pid, &status, WNOHANG, usage);
        // An error other than an interruption also ends the wait, since asking again would not
        // bring a status.
        if (r == pid || (r < 0 && errno != EINTR)) {
            return true;
        }
        if (Clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(pause);
    }
}

// The environment of a program run by run_program, as NAME=value texts.
std::vector<std::string> environment_texts(const Environment& env) {
    std::vector<std::string> texts;
    for (const char* name : SANITIZER_VARS) {
        // An entry given by the caller wins over the test's own, and the name does not appear
        // twice.
        const bool given = std::any_of(env.begin(), env.end(),
                                       [&](const auto& entry) { return entry.first == name; });
        if (const char* v = std::getenv(name); v != nullptr && !given) {
            texts.push_back(std::string(name) + "=" + v);
        }
    }
    for (const auto& [k, v] : env) {
        texts.push_back(k + "=" + v);
    }
    return texts;
}

// The length of an abstract name follows from the address length, trailing zeros included. Users
// of this address must therefore pass the size of the whole structure, or they name a different
// socket.
sockaddr_un data_server_address() {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // Abstract name: a zero byte, then the name; the whole path area is the name.
    std::strncpy(a.sun_path + 1, DATA_SERVER_NAME, sizeof a.sun_path - 1);
    return a;
}

// A probe that connects and hangs up at once; the server sees a connection without any data.
bool data_server_answers() {
    const UniqueFd s(socket(AF_UNIX, SOCK_STREAM, 0));
    if (s.get() < 0) {
        return false;
    }
    const sockaddr_un a = data_server_address();
    return connect(s.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
}

bool bring_loopback_up() {
    const UniqueFd s(socket(AF_INET, SOCK_DGRAM, 0));
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    if (s.get() < 0 || ioctl(s.get(), SIOCGIFFLAGS, &ifr) != 0) {
        return false;
    }
    // Added to the flags just read, so that the others are kept.
    ifr.ifr_flags |= IFF_UP | IFF_RUNNING;
    return ioctl(s.get(), SIOCSIFFLAGS, &ifr) == 0;
}

bool enter_network_namespace() {
    if (unshare(CLONE_NEWNET) == 0) {
        return true;
    }
    // Without the right to make one, a user namespace of our own may give it; the ids stay the
    // same inside.
    const std::string uid = std::to_string(getuid());
    // Both ids are read before unshare, because inside a new user namespace they show as the
    // overflow id until the maps are written.
    const std::string gid = std::to_string(getgid());
    if (unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) {
        return false;
    }
    // The kernel lets an unprivileged process write gid_map only after setgroups has been denied,
    // so this comes first.
    write_file("/proc/self/setgroups", "deny");
    // A map line holds the id inside, the id outside and a count: 1000 1000 1 maps user 1000 to
    // itself and nobody else.
    return write_file("/proc/self/uid_map", uid + " " + uid + " 1") &&
           write_file("/proc/self/gid_map", gid + " " + gid + " 1");
}

} // namespace

bool isolate_network() {
    // Tried once, and a failure is remembered as well. unshare moves only the calling thread to
    // the new network, and a user namespace cannot be made by a process with several threads, so
    // the first call belongs before any thread is started.
    static const bool isolated = enter_network_namespace() && bring_loopback_up();
    return isolated;
}

Environment test_environment(const Environment& changes) {
    Environment env;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string_view entry = *e;
        const std::string_view name = entry.substr(0, entry.find('='));
        if (std::none_of(changes.begin(), changes.end(),
                         [&](const auto& change) { return change.first == name; })) {
            // The value starts after the equals sign: for A=b the name has size 1 and the value
            // begins at 2. An entry without the sign is all name, and min keeps the start within
            // the text, giving an empty value.
            env.emplace_back(name, entry.substr(std::min(entry.size(), name.size() + 1)));
        }
    }
    env.insert(env.end(), changes.begin(), changes.end());
    return env;
}

bool wait_until(const std::function<bool()>& ready, std::chrono::milliseconds timeout,
                std::chrono::milliseconds interval) {
    const auto deadline = Clock::now() + timeout;
    // The condition is asked before the clock, so even a zero time-out asks once. The clock is not
    // looked at while ready() runs or during the pause, so the wait can overrun by that much.
    while (!ready()) {
        if (Clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(interval);
    }
    return true;
}

RunResult run_program(const std::string& path, const std::vector<std::string>& args,
                      const Environment& env, const std::string& input,
                      std::chrono::milliseconds timeout) {
    RunResult r;
    int in_pipe[2], out_pipe[2], err_pipe[2];
    // Close-on-exec keeps these ends out of the program; only the copies made by dup2 stay open
    // there. A stray write end of its own input would keep the program from seeing the end of it.
    if (pipe2(in_pipe, O_CLOEXEC) != 0 || pipe2(out_pipe, O_CLOEXEC) != 0 ||
        pipe2(err_pipe, O_CLOEXEC) != 0) {
        return r;
    }
    std::vector<std::string> argv_s{path};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<std::string> env_s = environment_texts(env);
    auto argv_c = c_strings(argv_s);
    auto env_c = c_strings(env_s);

    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(in_pipe[0], 0);
        dup2(out_pipe[1], 1);
        dup2(err_pipe[1], 2);
        execvpe(path.c_str(), argv_c.data(), env_c.data());
        // Reached only when exec fails, so a program that cannot be started shows as exit code
        // 127.
        _exit(127);
    }
    // The parent gives up the child's ends. If it kept the write ends of the outputs, they would
    // never reach their end and the loop below would run into the time-out.
    close(in_pipe[0]);
    close(out_pipe[1]);
    close(err_pipe[1]);
    UniqueFd in(in_pipe[1]), out(out_pipe[0]), err(err_pipe[0]);
    if (pid < 0) {
        return r;
    }
    // A blocking write of a large input could wait for a program that is itself waiting for its
    // output to be read, and both would hang.
    fcntl(in.get(), F_SETFL, O_NONBLOCK);
    std::size_t written = 0;
    // With nothing to send, the program gets the end of its input at once.
    if (input.empty()) {
        in.close_now();
    }
    const auto deadline = Clock::now() + timeout;
    // Runs until both outputs are closed, not until the program ends. A child of the program that
    // keeps an output open therefore prolongs the loop, at most to the deadline.
    while (out.get() >= 0 || err.get() >= 0) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            r.timed_out = true;
            kill(pid, SIGKILL);
            break;
        }
        // A closed stream has a negative descriptor, and poll skips such entries, so the three
        // places keep their meaning throughout.
        pollfd fds[3] = {{in.get(), POLLOUT, 0}, {out.get(), POLLIN, 0}, {err.get(), POLLIN, 0}};
        if (poll(fds, 3, static_cast<int>(left.count())) < 0 && errno != EINTR) {
            break;
        }
        if (in.get() >= 0 && (fds[0].revents & (POLLOUT | POLLERR | POLLHUP))) {
            const ssize_t n = write(in.get(), input.data() + written, input.size() - written);
            if (n > 0) {
                written += static_cast<std::size_t>(n);
            }
            if (n < 0 && errno != EAGAIN) {
                in.close_now(); // the program does not read (any more)
            } else if (written == input.size()) {
                in.close_now();
            }
        }
        UniqueFd* outs[2] = {&out, &err};
        std::string* sinks[2] = {&r.out, &r.err};
        for (int i = 0; i < 2; ++i) {
            // Reacts to a hang-up as well as to data. Reading goes on until it returns zero, so
            // text still in the pipe after the writer has gone is not lost.
            if (outs[i]->get() >= 0 && fds[i + 1].revents) {
                char buf[65536];
                const ssize_t n = read(outs[i]->get(), buf, sizeof buf);
                if (n > 0) {
                    sinks[i]->append(buf, static_cast<std::size_t>(n));
                } else if (n == 0 || errno != EINTR) {
                    outs[i]->close_now();
                }
            }
        }
    }
    // A program may close its outputs and still read; the end of its input lets it finish.
    in.close_now();
    int status = 0;
    rusage usage{};
    // Closed outputs do not prove that the program has ended, so it gets ten more seconds. After
    // the kill above this wait only reaps it.
    if (!wait_bounded(pid, status, std::chrono::seconds(10), &usage)) {
        kill(pid, SIGKILL);
        wait4(pid, &status, 0, &usage);
        r.timed_out = true;
    }
    decode_status(status, r);
    r.cpu_seconds = seconds(usage.ru_utime) + seconds(usage.ru_stime);
    return r;
}

bool Background::start(const std::string& path, const std::vector<std::string>& args,
                       const Environment& env, Streams streams) {
    // The same object can be started again: the earlier program is stopped, its files are removed
    // and its status is cleared first.
    stop();
    forget_files();
    status_ = -1;
    char name[] = "/tmp/bas-bg-XXXXXX";
    const int log = mkstemp(name);
    if (log < 0) {
        return false;
    }
    // Noted at once, so that forget_files() removes the file even when a later step fails.
    log_path_ = name;
    // Merged streams share one open file and so one write position. Opened twice, each stream
    // would write over the other's text.
    int err = log;
    if (streams == Streams::separate) {
        char err_name[] = "/tmp/bas-bg-err-XXXXXX";
        err = mkstemp(err_name);
        if (err < 0) {
            close(log);
            return false;
        }
        err_path_ = err_name;
    }
    std::vector<std::string> argv_s{path};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    auto argv_c = c_strings(argv_s);
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        // A program that reads its input meets the end at once instead of taking from the test's
        // terminal.
        const int null_in = open("/dev/null", O_RDONLY);
        dup2(null_in, 0);
        dup2(log, 1);
        dup2(err, 2);
        // Set in the child after the fork, so the test's own environment stays as it was.
        for (const auto& [k, v] : env) {
            setenv(k.c_str(), v.c_str(), 1);
        }
        // Unlike run_program, this does not search PATH, so a bare name is looked for in the
        // current directory. A failure shows later as exit code 127, after start() has returned
        // true.
        execv(path.c_str(), argv_c.data());
        _exit(127);
    }
    close(log);
    if (err != log) {
        close(err);
    }
    if (pid < 0) {
        return false;
    }
    pid_ = pid;
    return true;
}

void Background::forget_files() {
    for (std::string* path : {&log_path_, &err_path_}) {
        if (!path->empty()) {
            unlink(path->c_str());
            path->clear();
        }
    }
}

Background::~Background() {
    stop();
    forget_files();
}

// The result is -1 also when SIGTERM itself ended the program, because only a normal exit has an
// exit status. The wait status is kept in either case, so signal() can tell which signal it was.
int Background::stop() {
    if (pid_ <= 0) {
        return -1;
    }
    int status = 0;
    int result = -1;
    kill(pid_, SIGTERM);
    if (!wait_bounded(pid_, status, std::chrono::seconds(10))) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
    } else if (WIFEXITED(status)) {
        result = WEXITSTATUS(status);
    }
    status_ = status;
    pid_ = -1;
    return result;
}

bool Background::running() {
    if (pid_ <= 0) {
        return false;
    }
    int status = 0;
    // Reaping makes the process id free for reuse. The status is saved and pid_ cleared together,
    // so a later stop() returns -1 without signalling another process.
    const pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
        status_ = status;
        pid_ = -1;
        return false;
    }
    return true;
}

bool Background::wait_end(std::chrono::milliseconds timeout) {
    return wait_until([this] { return !running(); }, timeout);
}

int Background::exit_code() const {
    // The check for -1 comes first because the wait macros have a meaning only for a real status.
    // On Linux an exit with 3 is stored as 768, from which the macro takes the 3.
    return status_ >= 0 && WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
}

int Background::signal() const {
    return status_ >= 0 && WIFSIGNALED(status_) ? WTERMSIG(status_) : 0;
}

std::string Background::output() const {
    return log_path_.empty() ? "" : read_file(log_path_);
}

std::string Background::errors() const {
    return err_path_.empty() ? "" : read_file(err_path_);
}

bool Background::wait_output(const std::string& text, std::chrono::milliseconds timeout) const {
    // The whole file is read again in each round, so text that arrives in several writes is still
    // found. With separate streams only standard output is searched.
    return wait_until([&] { return output().find(text) != std::string::npos; }, timeout,
                      std::chrono::milliseconds(20));
}

bool wait_for_data_server(std::chrono::milliseconds timeout) {
    isolate_network();
    return wait_until(data_server_answers, timeout, std::chrono::milliseconds(20));
}

bool wait_data_server_free(std::chrono::milliseconds timeout) {
    // Abstract socket names belong to a network namespace, so after a successful isolation other
    // test runs no longer count here.
    isolate_network();
    return wait_until([] { return !data_server_answers(); }, timeout,
                      std::chrono::milliseconds(50));
}

bool start_standin(Background& standin, const std::vector<std::string>& args) {
    // Another test run may take the name between the check and the stand-in's bind: then the
    // stand-in ends at once and is started again, within a bound.
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    while (Clock::now() < deadline) {
        if (!wait_data_server_free() ||
            !standin.start(std::string(BAS_BIN_DIR) + "/dataserver-standin", args)) {
            return false;
        }
        while (standin.running() && Clock::now() < deadline) {
            if (data_server_answers()) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    return false;
}

namespace {

// Address and port are stored in network byte order. Port 0 asks the system to choose one at bind.
sockaddr_in local_address(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    return a;
}

} // namespace

int free_local_port() {
    const UniqueFd s(socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in a = local_address(0);
    socklen_t len = sizeof a;
    // getsockname overwrites the address with the one really bound, which is where the chosen port
    // comes from.
    if (s.get() < 0 || bind(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        getsockname(s.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        return -1;
    }
    return ntohs(a.sin_port);
}

int connect_local(int port) {
    UniqueFd s(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const sockaddr_in a = local_address(port);
    if (s.get() < 0 || connect(s.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
        return -1;
    }
    // Ownership passes to the caller, who has to close the socket.
    return s.release();
}

bool wait_for_port(int port, std::chrono::milliseconds timeout) {
    return wait_until(
        [port] {
            // The holder takes over the descriptor of each attempt, so a successful probe does not
            // leave a connection open.
            const UniqueFd s(connect_local(port));
            return s.get() >= 0;
        },
        timeout, std::chrono::milliseconds(20));
}

TempDir::TempDir(const std::string& parent) {
    std::string name = parent + "/bas-test-XXXXXX";
    // mkdtemp writes the final name into the text itself. On failure path_ stays empty, which
    // tells the destructor that there is nothing to remove.
    if (mkdtemp(name.data()) != nullptr) {
        path_ = name;
    }
}

TempDir::~TempDir() {
    if (!path_.empty()) {
        std::error_code ec;
        // The form with an error code is used because an exception leaving a destructor would end
        // the test program.
        std::filesystem::remove_all(path_, ec);
    }
}

// A file that is missing or cannot be opened gives an empty text, the same as an empty file.
std::string read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

bool write_file(const std::string& path, const std::string& text) {
    std::ofstream f(path, std::ios::binary);
    f << text;
    return static_cast<bool>(f);
}

} // namespace harness
