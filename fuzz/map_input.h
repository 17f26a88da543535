// What the two fuzz targets of the CSV map share: the map's bytes as a file the reader can open,
// and a quiet standard error.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace fuzz_map {

// The reader reports refused rows on standard error; a fuzz run would print one line per input.
// libFuzzer's close_fd_mask=2 silences the target's standard error and keeps its own output and
// the sanitizer reports on a duplicate of it. Call from LLVMFuzzerInitialize; an explicit
// -close_fd_mask on the command line wins.
inline void quiet_stderr(int* argc, char*** argv) {
    static std::vector<char*> args;
    static char close_stderr[] = "-close_fd_mask=2";
    for (int i = 0; i < *argc; ++i) {
        if (std::strncmp((*argv)[i], "-close_fd_mask=", 15) == 0)
            return;
    }
    args.assign(*argv, *argv + *argc);
    args.insert(args.begin() + 1, close_stderr);
    args.push_back(nullptr);
    *argc = static_cast<int>(args.size() - 1);
    *argv = args.data();
}

// Puts the input into one anonymous memory file and gives its /proc path in `path`; false when
// the file cannot be made or written.
inline bool map_file(const uint8_t* data, size_t size, std::string& path) {
    static int fd = memfd_create("map.csv", 0);
    if (fd < 0)
        return false;
    if (ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != static_cast<ssize_t>(size))
        return false;
    path = "/proc/self/fd/" + std::to_string(fd);
    return true;
}

} // namespace fuzz_map
