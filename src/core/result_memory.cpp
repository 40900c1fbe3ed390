#include "core/result_memory.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace korvex {

void advise_huge_pages(void* memory, size_t bytes) {
    constexpr uintptr_t kPage = 4096, kHugePage = uintptr_t{1} << 21;
    const uintptr_t begin = (reinterpret_cast<uintptr_t>(memory) + kPage - 1) & ~(kPage - 1);
    const uintptr_t end = (reinterpret_cast<uintptr_t>(memory) + bytes) & ~(kPage - 1);
    // Only a hint: where the system has no huge pages the buffer keeps ordinary ones.
    if (end > begin + kHugePage) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

void* allocate_result(size_t bytes, bool zeroed) {
    void* memory = zeroed ? std::calloc(std::max<size_t>(bytes, 1), 1) : std::malloc(std::max<size_t>(bytes, 1));
    if (memory == nullptr) throw std::bad_alloc();
    advise_huge_pages(memory, bytes);
    return memory;
}

}  // namespace korvex
