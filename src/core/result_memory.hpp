#pragma once
#include <cstddef>

namespace korvex {

// Zeroed memory for `bytes`, with transparent huge pages asked for over a large buffer: results of hundreds of
// megabytes are first touched page by page, and 4 KiB pages would make that a page fault every 512 doubles.
// Large blocks come zeroed from the system, so nothing is written twice, and their pages are first touched by
// the threads that write the rows. Freed with std::free.
void* allocate_result(size_t bytes);

}  // namespace korvex
