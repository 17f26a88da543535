// Owners of resources: one guard for each kind of resource the programs hold, each closing or
// freeing what it holds on every way out of a scope.
//
//   UniqueFd                a file descriptor (close)
//   UniqueFile              a stdio stream (fclose)
//   UniqueMemory<T>         memory from malloc/calloc (free)
//   UniqueRecord<T, Release>  a record with a release operation of its own
//                           (UniqueRecord<XmlParser, simpleXmlDestroyParser>,
//                           UniqueRecord<Socket, sktClose>, UniqueRecord<bas_cfg, del_bas_cfg>)
//
// The records themselves stay plain structures with their own create and release operations;
// these guards only make sure the release runs. Header only.
//
// Ownership: a guard owns what it holds until `release()` hands it back to the caller.
// Concurrency: none of its own; a guard is used by one thread.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

// The deleter that calls a record's own release operation.
template <auto Release> struct ReleaseWith {
    template <typename T> void operator()(T* p) const { Release(p); }
};

template <typename T, auto Release> using UniqueRecord = std::unique_ptr<T, ReleaseWith<Release>>;

inline void close_stream(std::FILE* file) {
    std::fclose(file);
}
inline void free_memory(void* p) {
    std::free(p);
}

using UniqueFile = UniqueRecord<std::FILE, close_stream>;
template <typename T> using UniqueMemory = UniqueRecord<T, free_memory>;

// A descriptor, closed when the guard goes; -1 holds nothing.
class UniqueFd {
public:
    explicit UniqueFd(int fd = -1) : fd_(fd) {}
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    int get() const { return fd_; }
    // Hands the descriptor to the caller; the guard holds nothing after.
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    // Closes now and tells whether the close succeeded (a late write error shows up here).
    bool close_now() { return ::close(release()) == 0; }

private:
    int fd_;
};
