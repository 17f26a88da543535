// The CSV reader's record arena: zero-filled records cut from large blocks of anonymous memory,
// all released at once.
//
// Ownership: every record taken belongs to the arena until `release` (or the arena's end)
// unmaps it; records are never freed one by one.
// Concurrency: none; one thread uses an arena.
#pragma once

#include <sanitizer/asan_interface.h>

#include <cstddef>
#include <cstring>
#include <vector>

// The reader's records. A map of 200,000 rows makes as many channel records of more than a
// kilobyte each; taken one by one from the heap, first touching them costs one page fault per
// 4 KB page, which was more than half of a large conversion. They are cut instead from blocks of
// their own that double in size from BLOCK_MIN up to BLOCK_MAX and, from 2 MB up, are laid on
// 2 MB boundaries and offered for transparent huge pages (the kernel's setting decides). Fresh
// anonymous pages are zero-filled, as calloc'd records were. Under AddressSanitizer every record
// is followed by a poisoned gap, so that an overrun of one record into the next is caught.
class RecordStore {
public:
    RecordStore() = default;
    RecordStore(const RecordStore&) = delete;
    RecordStore& operator=(const RecordStore&) = delete;
    ~RecordStore() { release(); }

    // A zero-filled record of `size` bytes, aligned for any record; null when out of memory.
    void* take(size_t size) {
        size_t slot = slot_size(size);
        if (spare_ != nullptr && spare_slot_ == slot) {
            void* p = spare_;
            spare_ = nullptr;
            ASAN_UNPOISON_MEMORY_REGION(p, size);
            std::memset(p, 0, size);
            return p;
        }
        if (static_cast<size_t>(end_ - next_) < slot && !grow(slot))
            return nullptr;
        void* p = next_;
        next_ += slot;
        ASAN_UNPOISON_MEMORY_REGION(p, size);
        return p;
    }

    // A record that was taken and not kept: the next take of the same size reuses it. At most
    // one is held; another one stays unused until the release.
    void give_back(void* p, size_t size) {
        if (p == nullptr || spare_ != nullptr)
            return;
        ASAN_POISON_MEMORY_REGION(p, size);
        spare_ = p;
        spare_slot_ = slot_size(size);
    }

    // Unmaps every block; every record taken is gone.
    void release() noexcept;

private:
    static constexpr size_t BLOCK_MIN = size_t{256} << 10;
    static constexpr size_t BLOCK_MAX = size_t{32} << 20;
    static constexpr size_t HUGE_PAGE = size_t{2} << 20;
    static constexpr size_t ALIGN = alignof(std::max_align_t);
#if defined(__SANITIZE_ADDRESS__)
    static constexpr size_t REDZONE = 64;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
    static constexpr size_t REDZONE = 64;
#else
    static constexpr size_t REDZONE = 0;
#endif
#else
    static constexpr size_t REDZONE = 0;
#endif

    struct Block {
        char* base;
        size_t size;
    };

    static size_t slot_size(size_t size) {
        return (size + REDZONE + ALIGN - 1) / ALIGN * ALIGN;
    }

    // Maps the next block, at least `slot` bytes; what is left of the current one is not used.
    bool grow(size_t slot);

    std::vector<Block> blocks_;
    char* next_ = nullptr;
    char* end_ = nullptr;
    void* spare_ = nullptr;
    size_t spare_slot_ = 0;
    size_t block_size_ = BLOCK_MIN;
};
