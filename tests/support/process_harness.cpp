#include "tests/support/process_harness.h"

#include "common/data_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace harness {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kSanitizerVars[] = {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"};

struct Fd {
    int fd = -1;
    ~Fd() { reset(); }
    void reset() {
        if (fd >= 0) {
            close(fd);
        }
        fd = -1;
    }
};

std::vector<char*> c_strings(std::vector<std::string>& texts) {
    std::vector<char*> v;
    for (auto& t : texts) {
        v.push_back(t.data());
    }
    v.push_back(nullptr);
    return v;
}

void decode_status(int status, RunResult& r) {
    if (WIFEXITED(status)) {
        r.exit_code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        r.signal = WTERMSIG(status);
    }
}

// Waits for pid to end, at most timeout; true when it has ended (status filled).
bool wait_bounded(pid_t pid, int& status, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        const pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid || (r < 0 && errno != EINTR)) {
            return true;
        }
        if (Clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

sockaddr_un data_server_address() {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // Abstract name: a zero byte, then the name; the whole path area is the name.
    std::strncpy(a.sun_path + 1, DATA_SERVER_NAME, sizeof a.sun_path - 1);
    return a;
}

bool data_server_answers() {
    Fd s;
    s.fd = socket(AF_UNIX, SOCK_STREAM, 0);
    if (s.fd < 0) {
        return false;
    }
    const sockaddr_un a = data_server_address();
    return connect(s.fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
}

bool bring_loopback_up() {
    Fd s;
    s.fd = socket(AF_INET, SOCK_DGRAM, 0);
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    if (s.fd < 0 || ioctl(s.fd, SIOCGIFFLAGS, &ifr) != 0) {
        return false;
    }
    ifr.ifr_flags |= IFF_UP | IFF_RUNNING;
    return ioctl(s.fd, SIOCSIFFLAGS, &ifr) == 0;
}

bool enter_network_namespace() {
    if (unshare(CLONE_NEWNET) == 0) {
        return true;
    }
    // Without the right to make one, a user namespace of our own may give it; the ids stay the
    // same inside.
    const std::string uid = std::to_string(getuid());
    const std::string gid = std::to_string(getgid());
    if (unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) {
        return false;
    }
    write_file("/proc/self/setgroups", "deny");
    return write_file("/proc/self/uid_map", uid + " " + uid + " 1") &&
           write_file("/proc/self/gid_map", gid + " " + gid + " 1");
}

} // namespace

bool isolate_network() {
    static const bool isolated = enter_network_namespace() && bring_loopback_up();
    return isolated;
}

RunResult run_program(const std::string& path, const std::vector<std::string>& args,
                      const std::vector<std::pair<std::string, std::string>>& env,
                      const std::string& input, std::chrono::milliseconds timeout) {
    RunResult r;
    int in_pipe[2], out_pipe[2], err_pipe[2];
    if (pipe2(in_pipe, O_CLOEXEC) != 0 || pipe2(out_pipe, O_CLOEXEC) != 0 ||
        pipe2(err_pipe, O_CLOEXEC) != 0) {
        return r;
    }
    std::vector<std::string> argv_s{path};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<std::string> env_s;
    for (const auto& [k, v] : env) {
        env_s.push_back(k + "=" + v);
    }
    for (const char* name : kSanitizerVars) {
        if (const char* v = std::getenv(name)) {
            env_s.push_back(std::string(name) + "=" + v);
        }
    }
    auto argv_c = c_strings(argv_s);
    auto env_c = c_strings(env_s);

    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(in_pipe[0], 0);
        dup2(out_pipe[1], 1);
        dup2(err_pipe[1], 2);
        execve(path.c_str(), argv_c.data(), env_c.data());
        _exit(127);
    }
    close(in_pipe[0]);
    close(out_pipe[1]);
    close(err_pipe[1]);
    Fd in, out, err;
    in.fd = in_pipe[1];
    out.fd = out_pipe[0];
    err.fd = err_pipe[0];
    if (pid < 0) {
        return r;
    }
    fcntl(in.fd, F_SETFL, O_NONBLOCK);
    std::size_t written = 0;
    if (input.empty()) {
        in.reset();
    }
    const auto deadline = Clock::now() + timeout;
    while (out.fd >= 0 || err.fd >= 0) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            r.timed_out = true;
            kill(pid, SIGKILL);
            break;
        }
        pollfd fds[3] = {{in.fd, POLLOUT, 0}, {out.fd, POLLIN, 0}, {err.fd, POLLIN, 0}};
        if (poll(fds, 3, static_cast<int>(left.count())) < 0 && errno != EINTR) {
            break;
        }
        if (in.fd >= 0 && (fds[0].revents & (POLLOUT | POLLERR | POLLHUP))) {
            const ssize_t n = write(in.fd, input.data() + written, input.size() - written);
            if (n > 0) {
                written += static_cast<std::size_t>(n);
            }
            if (n < 0 && errno != EAGAIN) {
                in.reset(); // the program does not read (any more)
            } else if (written == input.size()) {
                in.reset();
            }
        }
        Fd* outs[2] = {&out, &err};
        std::string* sinks[2] = {&r.out, &r.err};
        for (int i = 0; i < 2; ++i) {
            if (outs[i]->fd >= 0 && fds[i + 1].revents) {
                char buf[65536];
                const ssize_t n = read(outs[i]->fd, buf, sizeof buf);
                if (n > 0) {
                    sinks[i]->append(buf, static_cast<std::size_t>(n));
                } else if (n == 0 || errno != EINTR) {
                    outs[i]->reset();
                }
            }
        }
    }
    in.reset();
    int status = 0;
    if (!wait_bounded(pid, status, std::chrono::seconds(10))) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        r.timed_out = true;
    }
    decode_status(status, r);
    return r;
}

bool Background::start(const std::string& path, const std::vector<std::string>& args,
                       const std::vector<std::pair<std::string, std::string>>& env) {
    stop();
    if (!log_path_.empty()) {
        unlink(log_path_.c_str());
    }
    char name[] = "/tmp/bas-bg-XXXXXX";
    const int log = mkstemp(name);
    if (log < 0) {
        return false;
    }
    log_path_ = name;
    std::vector<std::string> argv_s{path};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    auto argv_c = c_strings(argv_s);
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        const int null_in = open("/dev/null", O_RDONLY);
        dup2(null_in, 0);
        dup2(log, 1);
        dup2(log, 2);
        for (const auto& [k, v] : env) {
            setenv(k.c_str(), v.c_str(), 1);
        }
        execv(path.c_str(), argv_c.data());
        _exit(127);
    }
    close(log);
    if (pid < 0) {
        return false;
    }
    pid_ = pid;
    return true;
}

Background::~Background() {
    stop();
    if (!log_path_.empty()) {
        unlink(log_path_.c_str());
    }
}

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
    pid_ = -1;
    return result;
}

bool Background::running() {
    if (pid_ <= 0) {
        return false;
    }
    int status = 0;
    const pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
        pid_ = -1;
        return false;
    }
    return true;
}

std::string Background::output() const {
    return log_path_.empty() ? "" : read_file(log_path_);
}

bool Background::wait_output(const std::string& text, std::chrono::milliseconds timeout) const {
    const auto deadline = Clock::now() + timeout;
    while (output().find(text) == std::string::npos) {
        if (Clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

bool wait_for_data_server(std::chrono::milliseconds timeout) {
    isolate_network();
    const auto deadline = Clock::now() + timeout;
    while (!data_server_answers()) {
        if (Clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

bool wait_data_server_free(std::chrono::milliseconds timeout) {
    isolate_network();
    const auto deadline = Clock::now() + timeout;
    while (data_server_answers()) {
        if (Clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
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

int free_local_port() {
    Fd s;
    s.fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    socklen_t len = sizeof a;
    if (s.fd < 0 || bind(s.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        getsockname(s.fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        return -1;
    }
    return ntohs(a.sin_port);
}

bool wait_for_port(int port, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        Fd s;
        s.fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<std::uint16_t>(port));
        if (connect(s.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
            return true;
        }
        if (Clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

TempDir::TempDir() {
    char name[] = "/tmp/bas-test-XXXXXX";
    if (mkdtemp(name) != nullptr) {
        path_ = name;
    }
}

TempDir::~TempDir() {
    if (!path_.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
}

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
