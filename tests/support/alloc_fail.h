// Test support: allocation failure on demand, in the manner of a failing-allocator countdown.
// A test program linked with the options of bas_alloc_test (tests/config/alloc_failure.cmake)
// sends every malloc, calloc, realloc, operator new and mmap of its own objects and of the
// libraries linked into it statically through here. `fail_after(n)` lets n allocations through
// and fails every one after them (null, std::bad_alloc, MAP_FAILED with ENOMEM) until
// `fail_never`; `failed()` counts the refusals since `fail_after`.
//
// Concurrency: one thread; the count is process-wide.
#pragma once

namespace harness {

void fail_after(long allocations);
void fail_never();
long failed();

} // namespace harness
