#pragma once
// Periodic neighbour search over explicit images sorted into bins at least one cutoff wide.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include "core/batch.hpp"
#include "core/control.hpp"

namespace korvex {

struct NeighborOptions {
    int num_threads = 0;           // below 1: the runtime's maximum
    bool inclusive_cutoff = true;  // q <= cutoff^2 (true) or q < cutoff^2
    bool prune_images = false;     // drop shifted images farther than the cutoff from every atom
    bool store_shifts = true;
};

// A team costs the wake-up of its threads, which under a passive wait policy is worth tens of microseconds:
// work over a structure's entries runs on one thread below this many (about a 128-atom copper cell with a
// 5.5 Angstrom cutoff).
constexpr int64_t kMinEntriesForTeam = 8192;

// Storage of neighbour entries. Blocks of kPooledStorageBytes or more come from a pool that keeps freed
// blocks for the next list: fresh pages from the system cost a page fault and a zero-fill each, which on a
// list of a few thousand atoms takes a third of the search and does not get faster on more threads.
// `bytes` must be the same in both calls for one block.
constexpr size_t kPooledStorageBytes = size_t{1} << 17;
void* acquire_entry_storage(size_t bytes);
void release_entry_storage(void* storage, size_t bytes) noexcept;

// Leaves elements uninitialised on resize: the builder writes every entry, and zero-filling megabytes on one
// thread first would serialise the parallel fill.
template <class T>
struct UninitializedAllocator : std::allocator<T> {
    template <class U>
    struct rebind {
        using other = UninitializedAllocator<U>;
    };
    UninitializedAllocator() = default;
    template <class U>
    UninitializedAllocator(const UninitializedAllocator<U>&) noexcept {}

    T* allocate(size_t n) {
        if (n > SIZE_MAX / sizeof(T)) throw std::bad_alloc();
        return static_cast<T*>(acquire_entry_storage(n * sizeof(T)));
    }
    void deallocate(T* storage, size_t n) noexcept { release_entry_storage(storage, n * sizeof(T)); }

    template <class U>
    void construct(U*) noexcept {}
    template <class U, class... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
};

template <class T>
using EntryVector = std::vector<T, UninitializedAllocator<T>>;

// Compressed rows: entries of atom i are [offsets[i], offsets[i + 1]). Every atom lists itself once
// with zero shift, zero vector and squared distance 0.
struct NeighborList {
    double cutoff = 0.0;
    std::vector<int64_t> offsets;
    EntryVector<int32_t> neighbors;
    EntryVector<int32_t> shifts;              // 3 per entry when stored
    EntryVector<double> vectors;              // 3 per entry: neighbour image - centre
    EntryVector<double> squared_distances;    // 1 per entry

    int64_t begin(int64_t atom) const { return offsets[atom]; }
    int64_t end(int64_t atom) const { return offsets[atom + 1]; }
    int64_t entry_count() const { return static_cast<int64_t>(neighbors.size()); }
    // Whether entry e is the centre itself at zero shift, which every row lists once (shifts stored).
    bool is_centre_itself(int64_t centre, int64_t e) const {
        const int32_t* shift = shifts.data() + 3 * e;
        return neighbors[e] == centre && shift[0] == 0 && shift[1] == 0 && shift[2] == 0;
    }
};

// Most entries one structure's list may hold (about 3 GB with shifts); beyond it the search fails with
// kStructureEntriesMessage instead of exhausting memory.
constexpr int64_t kMaxStructureEntries = int64_t{1} << 26;
constexpr const char* kStructureEntriesMessage =
    "neighbor list of one structure exceeds 67108864 entries; reduce the cutoff";

// Throws "neighbor cutoff must be finite and positive" unless the cutoff is.
void check_neighbor_cutoff(double cutoff);

NeighborList build_neighbor_list(const StructureBatch& batch, double cutoff, ComputeControl* control,
                                 const NeighborOptions& options);

// One structure's list; offsets are local to the structure, neighbour indices global. The caller has
// checked the cutoff and the batch.
NeighborList build_structure_neighbor_list(const StructureBatch& batch, int64_t structure, double cutoff,
                                           ComputeControl* control, const NeighborOptions& options);

}  // namespace korvex
