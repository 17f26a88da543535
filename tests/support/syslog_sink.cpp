#include "tests/support/syslog_sink.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace harness {
namespace {

// Makes `place` stand for the entry `from`: a bind mount over an empty file or directory, or
// a copy of a symbolic link. false when the entry cannot be reproduced.
bool mirror_entry(const std::string& from, const std::string& place) {
    struct stat st {};
    if (lstat(from.c_str(), &st) != 0)
        return false;
    if (S_ISLNK(st.st_mode)) {
        char target[4096];
        const ssize_t n = readlink(from.c_str(), target, sizeof target - 1);
        if (n < 0)
            return false;
        target[n] = '\0';
        return symlink(target, place.c_str()) == 0;
    }
    if (S_ISDIR(st.st_mode)) {
        if (mkdir(place.c_str(), 0755) != 0)
            return false;
    } else {
        const int fd = open(place.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd < 0)
            return false;
        close(fd);
    }
    return mount(from.c_str(), place.c_str(), nullptr, MS_BIND | MS_REC, nullptr) == 0;
}

// A private /dev: a fresh tmpfs holding the real entries (bound in) and our own "log".
int enter_private_dev() {
    if (unshare(CLONE_NEWNS) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return -1;
    char dir[] = "/tmp/syslog_sink.XXXXXX";
    if (mkdtemp(dir) == nullptr)
        return -1;
    if (mount("tmpfs", dir, "tmpfs", 0, "mode=0755") != 0)
        return -1;
    DIR* dev = opendir("/dev");
    if (dev == nullptr)
        return -1;
    while (const dirent* e = readdir(dev)) {
        const std::string name = e->d_name;
        if (name == "." || name == ".." || name == "log")
            continue;
        // An entry that cannot be mirrored (a busy special mount) is left out; the programs
        // under test use only the common devices.
        mirror_entry("/dev/" + name, std::string(dir) + "/" + name);
    }
    closedir(dev);

    const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string log_path = std::string(dir) + "/log";
    std::strncpy(addr.sun_path, log_path.c_str(), sizeof addr.sun_path - 1);
    const bool ok = fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
                    chmod(log_path.c_str(), 0666) == 0 &&
                    mount(dir, "/dev", nullptr, MS_MOVE, nullptr) == 0;
    if (!ok) {
        if (fd >= 0)
            close(fd);
        return -1;
    }
    rmdir(dir); // the mount point left behind in the shared /tmp
    return fd;
}

// "<11>Dec 16 13:20:00 alertpost[42]: text" -> {11, "alertpost", "text"}.
SyslogRecord parse_record(const std::string& raw) {
    SyslogRecord r;
    std::string rest = raw;
    if (!rest.empty() && rest[0] == '<') {
        const size_t close = rest.find('>');
        if (close != std::string::npos) {
            r.priority = std::atoi(rest.c_str() + 1);
            rest.erase(0, close + 1);
        }
    }
    // The time stamp "Mmm dd hh:mm:ss " is 16 characters.
    if (rest.size() > 16 && rest[3] == ' ' && rest[6] == ' ' && rest[15] == ' ')
        rest.erase(0, 16);
    const size_t colon = rest.find(": ");
    if (colon == std::string::npos) {
        r.message = rest;
        return r;
    }
    r.ident = rest.substr(0, colon);
    if (const size_t bracket = r.ident.find('['); bracket != std::string::npos)
        r.ident.erase(bracket);
    r.message = rest.substr(colon + 2);
    return r;
}

} // namespace

SyslogSink* SyslogSink::get() {
    static SyslogSink* sink = [] {
        const int fd = enter_private_dev();
        return fd >= 0 ? new SyslogSink(fd) : nullptr;
    }();
    return sink;
}

std::vector<SyslogRecord> SyslogSink::take() {
    std::vector<SyslogRecord> records;
    char buf[8192];
    for (;;) {
        const ssize_t n = recv(fd_, buf, sizeof buf, 0);
        if (n < 0)
            break;
        std::string raw(buf, static_cast<size_t>(n));
        while (!raw.empty() && (raw.back() == '\0' || raw.back() == '\n'))
            raw.pop_back();
        records.push_back(parse_record(raw));
    }
    return records;
}

} // namespace harness
