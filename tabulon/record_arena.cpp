// The record arena's blocks: mapped, laid on huge-page boundaries from 2 MB up, and unmapped.
#include "tabulon/record_arena.h"

#include <algorithm>
#include <cstdint>
#include <new>
#include <sys/mman.h>

void RecordStore::release() noexcept {
    for (const Block& b : blocks_) {
        ASAN_UNPOISON_MEMORY_REGION(b.base, b.size);
        ::munmap(b.base, b.size);
    }
    blocks_.clear();
    next_ = end_ = nullptr;
    spare_ = nullptr;
    block_size_ = BLOCK_MIN;
}

bool RecordStore::grow(size_t slot) {
    size_t size = block_size_;
    while (size < slot)
        size *= 2;
    // A block for huge pages is mapped one huge page larger and trimmed to the boundary.
    bool huge = size >= HUGE_PAGE;
    size_t span = huge ? size + HUGE_PAGE : size;
    void* m = ::mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED)
        return false;
    char* base = static_cast<char*>(m);
    if (huge) {
        auto at = reinterpret_cast<uintptr_t>(base);
        size_t lead = (HUGE_PAGE - at % HUGE_PAGE) % HUGE_PAGE;
        if (lead > 0)
            ::munmap(base, lead);
        ::munmap(base + lead + size, HUGE_PAGE - lead);
        base += lead;
        ::madvise(base, size, MADV_HUGEPAGE); // a kernel without it keeps small pages
    }
    try {
        blocks_.push_back({base, size});
    } catch (const std::bad_alloc&) {
        ::munmap(base, size);
        return false;
    }
    ASAN_POISON_MEMORY_REGION(base, size);
    next_ = base;
    end_ = base + size;
    block_size_ = std::min(size * 2, BLOCK_MAX);
    return true;
}
