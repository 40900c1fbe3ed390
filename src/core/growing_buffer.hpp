#pragma once
// A result whose size is known only once it is computed, grown in place with realloc so that a NumPy array
// can adopt its memory: large blocks grow by remapping pages, never by copying, so the result never
// exists twice and is never copied while the interpreter lock is held.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <type_traits>

#include <unistd.h>

#include "core/result_memory.hpp"

namespace korvex {

// The machine's physical memory: a result larger than this cannot be computed here, whatever the system would
// promise first.
inline double physical_memory_bytes() {
    return static_cast<double>(sysconf(_SC_PHYS_PAGES)) * static_cast<double>(sysconf(_SC_PAGE_SIZE));
}

template <class T>
class GrowingBuffer {
    static_assert(std::is_trivially_copyable<T>::value, "values are moved by realloc");

public:
    GrowingBuffer() = default;
    ~GrowingBuffer() { std::free(data_); }
    GrowingBuffer(const GrowingBuffer&) = delete;
    GrowingBuffer& operator=(const GrowingBuffer&) = delete;
    GrowingBuffer(GrowingBuffer&& other) noexcept
        : data_(other.data_), size_(other.size_), capacity_(other.capacity_) {
        other.data_ = nullptr;
        other.size_ = other.capacity_ = 0;
    }

    size_t size() const { return size_; }
    const T* data() const { return data_; }
    T* data() { return data_; }

    // Room for `count` more values, left uninitialised; the pointer is valid until the next call.
    T* extend(size_t count) {
        if (count > capacity_ - size_) {
            if (count > SIZE_MAX / sizeof(T) - size_) throw std::bad_alloc();
            resize_storage(std::max(size_ + count, capacity_ + capacity_ / 2));
        }
        T* end = data_ + size_;
        size_ += count;
        return end;
    }

    // Hands the memory (exactly size() values, to be released with std::free) to the caller.
    T* release() {
        if (size_ < capacity_) resize_storage(size_);
        T* data = data_;
        data_ = nullptr;
        size_ = capacity_ = 0;
        return data;
    }

private:
    void resize_storage(size_t capacity) {
        if (capacity == 0) {
            std::free(data_);
            data_ = nullptr;
            capacity_ = 0;
            return;
        }
        void* grown = std::realloc(data_, capacity * sizeof(T));
        if (grown == nullptr) throw std::bad_alloc();
        data_ = static_cast<T*>(grown);
        capacity_ = capacity;
        advise_huge_pages(data_, capacity * sizeof(T));
    }

    T* data_ = nullptr;
    size_t size_ = 0;
    size_t capacity_ = 0;
};

}  // namespace korvex
