#pragma once
// Work over the structures of a batch with memory bounded by one structure: many structures run on a
// team of threads, one at a time per thread; a lone structure spreads its own items (atoms, chunks)
// over the team instead. Which thread does what never changes the result, provided each item writes
// only its own output.
#include <cstdint>
#include <limits>

#include "core/batch.hpp"
#include "core/control.hpp"
#include "core/neighbor_list.hpp"
#include "core/parallel.hpp"

namespace korvex {

// Largest thread index + 1 that for_each_structure can hand out: size per-thread scratch with it.
inline int structure_loop_slots(int num_threads) {
    return team_size(num_threads, std::numeric_limits<int64_t>::max());
}

// The items of one structure, run by for_each_structure's body.
class StructureItems {
public:
    StructureItems(int slot, int num_threads, ComputeControl* control)
        : slot_(slot), num_threads_(num_threads), control_(control) {}

    // fn(item, slot) for item in [0, count): on the team when the structure has the team to itself,
    // else on this thread. Each item polls the control first, so a cancel stops the structure early.
    template <class Fn>
    void for_each(int64_t count, Fn&& fn) const {
        if (num_threads_ == 1) {
            for (int64_t item = 0; item < count; ++item) {
                throw_if_cancelled(control_);
                fn(item, slot_);
            }
            return;
        }
        parallel_for(count, num_threads_, control_, fn, Progress::poll_only);
    }

    // This thread's scratch slot when the items run here; items run on the team get theirs from for_each.
    int slot() const { return slot_; }

    // Thread setting for helpers that open their own team (a neighbour search): 1 inside a team.
    int num_threads() const { return num_threads_; }

private:
    int slot_;
    int num_threads_;
    ComputeControl* control_;
};

// body(structure, items) for every structure of the batch, counting each finished structure in the
// control (unless `progress` says only to poll: a pass that precedes the counted one). Raises
// CancelledError when the control is cancelled before every structure has finished.
template <class Body>
void for_each_structure(const StructureBatch& batch, int num_threads, ComputeControl& control, Body&& body,
                        Progress progress = Progress::count) {
    if (team_size(num_threads, batch.structure_count) > 1) {
        parallel_for(
            batch.structure_count, num_threads, &control,
            [&](int64_t s, int thread) { body(s, StructureItems(thread, 1, &control)); }, progress);
        return;
    }
    for (int64_t s = 0; s < batch.structure_count; ++s) {
        throw_if_cancelled(&control);
        body(s, StructureItems(0, num_threads, &control));
        if (progress == Progress::count) control.completed_count.fetch_add(1);
    }
    throw_if_cancelled(&control);
}

// centre(list, local, atom, slot) for every atom of the batch, with `list` the neighbour list of the atom's
// structure (built with `options` and the team's thread setting), `local` the atom's row in it and `atom`
// its index in the batch; scratch per slot as for for_each_structure.
template <class Centre>
void for_each_centre(const StructureBatch& batch, double cutoff, const NeighborOptions& options, int num_threads,
                     ComputeControl& control, Centre&& centre) {
    for_each_structure(batch, num_threads, control, [&](int64_t s, const StructureItems& items) {
        NeighborOptions structure_options = options;
        structure_options.num_threads = items.num_threads();
        const NeighborList list = build_structure_neighbor_list(batch, s, cutoff, &control, structure_options);
        const int64_t first = batch.first_atom(s);
        items.for_each(batch.atoms_in(s), [&](int64_t local, int slot) { centre(list, local, first + local, slot); });
    });
}

}  // namespace korvex
