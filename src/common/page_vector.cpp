// The blocks behind PageVector: small ones from malloc, large ones mapped
// directly, so that growing a large one remaps its pages (no copy, and no
// old and new block held at once) and freeing it returns it to the system.
#include "common/page_vector.h"

#include <cstdlib>
#include <new>

// Under AddressSanitizer every block comes from malloc, so that reading past
// a buffer's end is still caught (a mapped block has no guard around it).
#if defined(__SANITIZE_ADDRESS__)
#define VARN_PAGE_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VARN_PAGE_ASAN 1
#endif
#endif

#if defined(__linux__) && !defined(VARN_PAGE_ASAN)
#include <sys/mman.h>
#include <unistd.h>
#define VARN_PAGE_MAPPED 1
#else
#define VARN_PAGE_MAPPED 0
#endif

namespace varn::page_memory {

namespace {

size_t page_size() {
#if VARN_PAGE_MAPPED
    static const size_t page = [] {
        const long p = ::sysconf(_SC_PAGESIZE);
        return p > 0 ? static_cast<size_t>(p) : size_t{4096};
    }();
    return page;
#else
    return 4096;
#endif
}

bool mapped(size_t bytes) { return VARN_PAGE_MAPPED && bytes >= kMappedFrom; }

void* map_block(size_t bytes) {
#if VARN_PAGE_MAPPED
    void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return p == MAP_FAILED ? nullptr : p;
#else
    (void)bytes;
    return nullptr;
#endif
}

}  // namespace

void too_large() { throw std::bad_alloc(); }

size_t rounded(size_t bytes) {
    if (bytes < kMappedFrom) return bytes < 64 ? 64 : (bytes + 63) & ~size_t{63};
    const size_t page = std::max(page_size(), size_t{64});
    if (bytes > SIZE_MAX - page) too_large();
    return (bytes + page - 1) / page * page;
}

void* reallocate(void* p, size_t old_bytes, size_t new_bytes, size_t keep) {
    keep = std::min({keep, old_bytes, new_bytes});
    void* q = nullptr;
    if (!mapped(new_bytes)) {
        // Small: malloc's realloc (a mapped block is never shrunk into one).
        if (p && mapped(old_bytes)) {
            q = std::malloc(new_bytes);
            if (!q) too_large();
            std::memcpy(q, p, keep);
            release(p, old_bytes);
            return q;
        }
        q = std::realloc(p, new_bytes);
        if (!q) too_large();
        return q;
    }
#if VARN_PAGE_MAPPED
    if (p && mapped(old_bytes)) {
        q = ::mremap(p, old_bytes, new_bytes, MREMAP_MAYMOVE);
        if (q == MAP_FAILED) too_large();
        return q;
    }
#endif
    q = map_block(new_bytes);
    if (!q) too_large();
    if (p) {
        std::memcpy(q, p, keep);
        release(p, old_bytes);
    }
    return q;
}

void release(void* p, size_t bytes) {
    if (!p) return;
#if VARN_PAGE_MAPPED
    if (mapped(bytes)) {
        ::munmap(p, bytes);
        return;
    }
#else
    (void)bytes;
#endif
    std::free(p);
}

}  // namespace varn::page_memory
