#include "descriptors/nep/nep.hpp"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "core/neighbor_list.hpp"
#include "core/parallel.hpp"

namespace korvex {

namespace {

// Structures go to the threads whole unless there are too few of them to keep every thread busy and they
// are large enough to pay for parallel regions of their own; those are shared out atom by atom.
constexpr int64_t kStructuresPerThread = 4;
constexpr int64_t kAtomsPerSharedStructure = 256;

// Model type of every atom, all mapped before any descriptor is computed.
std::vector<int32_t> types_of_atoms(const StructureBatch& batch, const NepModel& model) {
    std::vector<int32_t> types(static_cast<size_t>(batch.atom_count));
    for (int64_t atom = 0; atom < batch.atom_count; ++atom) {
        const auto found = model.type_of_element.find(batch.numbers[atom]);
        if (found == model.type_of_element.end())
            throw std::invalid_argument("structure contains an element not present in the NEP model: " +
                                        std::to_string(batch.numbers[atom]));
        types[atom] = found->second;
    }
    return types;
}

}  // namespace

NepCalculator::NepCalculator(const NepOptions& options)
    : model_(load_nep_model(options.model_path)), kernel_(*model_), num_threads_(options.num_threads) {
    if (num_threads_ < 0) throw std::invalid_argument("NEP num_threads must be non-negative");
}

void NepCalculator::compute(const StructureBatch& batch, double* out, ComputeControl& control) {
    const auto lock = state_.check_then_lock();
    // The neighbour search indexes through the offsets and treats every structure as periodic, so the
    // batch gets the calculators' full validation.
    validate_batch(batch);
    if (batch.atom_count == 0) return;
    const std::vector<int32_t> atom_types = types_of_atoms(batch, *model_);
    const double cutoff = std::max(model_->radial_cutoff, model_->angular_cutoff);
    NeighborOptions neighbor_options;
    neighbor_options.inclusive_cutoff = true;
    neighbor_options.prune_images = false;
    neighbor_options.store_shifts = false;
    const int64_t dim = model_->dim;

    // The control is neither reset nor advanced: NEP only polls it. Every path builds one structure's
    // neighbour list at a time, used while it is still in cache: a list for a whole batch would hold tens
    // of bytes per neighbour of every atom at once (gigabytes for a million atoms) for the same rows.
    const int threads = team_size(num_threads_, batch.atom_count);
    auto compute_structure_rows = [&](const NeighborList& list, int64_t s, int64_t local, NepScratch& scratch) {
        const int64_t atom = batch.first_atom(s) + local;
        compute_nep_centre(kernel_, list, local, atom, atom_types.data(), scratch, out + atom * dim);
    };
    if (threads == 1 || batch.structure_count >= kStructuresPerThread * threads ||
        batch.atom_count < kAtomsPerSharedStructure * batch.structure_count) {
        neighbor_options.num_threads = 1;
        std::vector<NepScratch> scratch(static_cast<size_t>(team_size(threads, batch.structure_count)));
        parallel_for(
            batch.structure_count, threads, &control,
            [&](int64_t s, int thread) {
                const NeighborList list = build_structure_neighbor_list(batch, s, cutoff, &control, neighbor_options);
                for (int64_t local = 0; local < batch.atoms_in(s); ++local)
                    compute_structure_rows(list, s, local, scratch[thread]);
            },
            Progress::poll_only);
        return;
    }

    neighbor_options.num_threads = threads;
    std::vector<NepScratch> scratch(static_cast<size_t>(threads));
    for (int64_t s = 0; s < batch.structure_count; ++s) {
        throw_if_cancelled(&control);
        const NeighborList list = build_structure_neighbor_list(batch, s, cutoff, &control, neighbor_options);
        parallel_for(
            batch.atoms_in(s), threads, &control,
            [&](int64_t local, int thread) { compute_structure_rows(list, s, local, scratch[thread]); },
            Progress::poll_only);
    }
}

}  // namespace korvex
