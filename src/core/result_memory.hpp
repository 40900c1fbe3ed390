#pragma once
#include <cstddef>

namespace korvex {

// Asks for transparent huge pages over the whole pages of a buffer larger than one huge page: results of
// hundreds of megabytes are first touched page by page, and 4 KiB pages would make that a page fault every
// 512 doubles.
void advise_huge_pages(void* memory, size_t bytes);

// Memory for `bytes`, zeroed unless the caller writes every value, with huge pages asked for. Large blocks come
// zeroed from the system, so nothing is written twice, and their pages are first touched by the threads that
// write the rows. Freed with std::free.
void* allocate_result(size_t bytes, bool zeroed = true);

}  // namespace korvex
