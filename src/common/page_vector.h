// PageVector: a growable array of trivially copyable values for the large
// buffers the converter fills batch after batch (the batch text, the cell
// spans). Unlike std::vector it never value-initialises what it adds, and a
// large array grows by remapping its pages (mremap) instead of copying them
// into a new block: growing to N bytes touches about N bytes of memory once,
// where a vector would zero-fill the new block, copy the old one into it and
// hold both at the same time. Clearing keeps the capacity.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <type_traits>
#include <utility>

namespace varn {

namespace page_memory {

// Blocks of at least this many bytes are mapped; smaller ones come from malloc.
inline constexpr size_t kMappedFrom = size_t{64} << 10;

// The capacity in bytes a block gets for at least `bytes` bytes.
size_t rounded(size_t bytes);
// Moves the first `keep` bytes of a block of `old_bytes` (0: none) into a
// block of `new_bytes` (both as rounded() gives them), remapping a mapped
// block rather than copying it; throws std::bad_alloc and leaves the old
// block as it was when the memory cannot be had.
void* reallocate(void* p, size_t old_bytes, size_t new_bytes, size_t keep);
void release(void* p, size_t bytes);
// Throws std::bad_alloc.
[[noreturn]] void too_large();

}  // namespace page_memory

template <class T>
class PageVector {
    static_assert(std::is_trivially_copyable_v<T>, "PageVector holds plain values only");

public:
    PageVector() = default;
    ~PageVector() { free_all(); }
    PageVector(const PageVector& other) { assign(other.data(), other.size()); }
    PageVector& operator=(const PageVector& other) {
        if (this != &other) assign(other.data(), other.size());
        return *this;
    }
    PageVector(PageVector&& other) noexcept { take(other); }
    PageVector& operator=(PageVector&& other) noexcept {
        if (this != &other) {
            free_all();
            take(other);
        }
        return *this;
    }

    T* data() { return p_; }
    const T* data() const { return p_; }
    size_t size() const { return size_; }
    size_t capacity() const { return bytes_ / sizeof(T); }
    bool empty() const { return size_ == 0; }
    T* begin() { return p_; }
    T* end() { return p_ + size_; }
    const T* begin() const { return p_; }
    const T* end() const { return p_ + size_; }
    T& operator[](size_t i) { return p_[i]; }
    const T& operator[](size_t i) const { return p_[i]; }

    void clear() { size_ = 0; }
    // Room for n values without moving them again.
    void reserve(size_t n) {
        if (n > capacity()) regrow(n);
    }
    // The first min(size(), n) values stay; the ones added are unspecified.
    void resize(size_t n) {
        if (n > capacity()) regrow(std::max(n, 2 * capacity()));
        size_ = n;
    }
    void push_back(const T& v) {
        if (size_ == capacity()) regrow(std::max<size_t>(2 * capacity(), 16));
        p_[size_++] = v;
    }
    // Appends [first, last) at the end (the only position supported).
    template <class It>
    void insert(T* /*at end()*/, It first, It last) {
        const size_t n = static_cast<size_t>(std::distance(first, last));
        const size_t at = size_;
        resize(at + n);
        std::copy(first, last, p_ + at);
    }
    void assign(const T* from, size_t n) {
        size_ = 0;
        if (n == 0) return;
        resize(n);
        std::memcpy(p_, from, n * sizeof(T));
    }

private:
    void regrow(size_t n) {
        if (n > SIZE_MAX / sizeof(T)) page_memory::too_large();
        const size_t bytes = page_memory::rounded(n * sizeof(T));
        p_ = static_cast<T*>(page_memory::reallocate(p_, bytes_, bytes, size_ * sizeof(T)));
        bytes_ = bytes;
    }
    void free_all() {
        if (p_) page_memory::release(p_, bytes_);
        p_ = nullptr;
        size_ = bytes_ = 0;
    }
    void take(PageVector& other) {
        p_ = std::exchange(other.p_, nullptr);
        size_ = std::exchange(other.size_, 0);
        bytes_ = std::exchange(other.bytes_, 0);
    }

    T* p_ = nullptr;
    size_t size_ = 0;   // values held
    size_t bytes_ = 0;  // the block's size, as page_memory::rounded gave it
};

}  // namespace varn
