/*
 * Stands between the linked objects and the allocator by way of the linker's symbol wrapping: a
 * call to malloc lands in __wrap_malloc, and __real_malloc leads on to the genuine function. The
 * wrappers share one countdown, consult it before allocating, and on refusal fail the way their
 * own function does.
 */
#include "tests/support/alloc_fail.h"

#include <sys/mman.h>
#include <sys/types.h>

#include <cerrno>
#include <cstddef>
#include <new>

extern "C" {
void* __real_malloc(std::size_t size);
void* __real_calloc(std::size_t count, std::size_t size);
void* __real_realloc(void* p, std::size_t size);
void* __real_mmap(void* addr, std::size_t length, int prot, int flags, int fd, off_t offset);
void* __real__Znwm(std::size_t size);
}

namespace {

long g_left = -1; // allocations still let through; -1: all of them
long g_failed = 0;

// After fail_after(2), two calls take g_left from 2 to 0 and pass. The third is refused and
// counted; g_left stays at 0, since -1 would lift the limit.
bool refuse() {
    if (g_left < 0)
        return false;
    if (g_left > 0) {
        --g_left;
        return false;
    }
    ++g_failed;
    return true;
}

} // namespace

extern "C" {

void* __wrap_malloc(std::size_t size) {
    return refuse() ? nullptr : __real_malloc(size);
}

void* __wrap_calloc(std::size_t count, std::size_t size) {
    return refuse() ? nullptr : __real_calloc(count, size);
}

void* __wrap_realloc(void* p, std::size_t size) {
    return refuse() ? nullptr : __real_realloc(p, size);
}

void* __wrap_mmap(void* addr, std::size_t length, int prot, int flags, int fd, off_t offset) {
    if (refuse()) {
        errno = ENOMEM;
        return MAP_FAILED;
    }
    return __real_mmap(addr, length, prot, flags, fd, offset);
}

void* __wrap__Znwm(std::size_t size) {
    if (refuse())
        throw std::bad_alloc();
    return __real__Znwm(size);
}

} // extern "C"

namespace harness {

void fail_after(long allocations) {
    g_left = allocations;
    g_failed = 0;
}

void fail_never() {
    // g_failed is kept, so failed() can still be read afterwards.
    g_left = -1;
}

long failed() {
    return g_failed;
}

} // namespace harness
