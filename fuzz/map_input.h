// What the two fuzz targets of the CSV map share: the map's bytes as a file the reader can open,
// and a quiet standard error (map_input.cpp gives the targets that link it their
// LLVMFuzzerInitialize).
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace fuzz_map {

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
