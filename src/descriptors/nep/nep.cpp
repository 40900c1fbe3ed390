#include "descriptors/nep/nep.hpp"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "core/neighbor_list.hpp"
#include "core/parallel.hpp"

namespace korvex {

namespace {

// Atoms per neighbour list in the parallel path: a list for the whole batch would hold tens of bytes per
// neighbour of every atom at once (gigabytes for a million atoms), whereas chunks of whole structures keep
// the memory small and give exactly the same rows.
constexpr int64_t kChunkAtoms = 16384;

// Structures [first, last) as a batch of their own, atom indices starting at 0; `offsets` holds its offsets.
StructureBatch sub_batch(const StructureBatch& batch, int64_t first, int64_t last, std::vector<int64_t>& offsets) {
    const int64_t base = batch.offsets[first];
    offsets.assign(batch.offsets + first, batch.offsets + last + 1);
    for (int64_t& offset : offsets) offset -= base;
    StructureBatch chunk;
    chunk.numbers = batch.numbers + base;
    chunk.positions = batch.positions + 3 * base;
    chunk.cells = batch.cells + 9 * first;
    chunk.pbc = batch.pbc + 3 * first;
    chunk.offsets = offsets.data();
    chunk.structure_count = last - first;
    chunk.atom_count = offsets.back();
    return chunk;
}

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

    // The control is neither reset nor advanced: NEP only polls it.
    if (num_threads_ == 1) {
        neighbor_options.num_threads = 1;
        NepScratch scratch;
        parallel_for(
            batch.structure_count, 1, &control,
            [&](int64_t s, int) {
                const NeighborList list = build_structure_neighbor_list(batch, s, cutoff, &control, neighbor_options);
                const int64_t first = batch.first_atom(s);
                for (int64_t local = 0; local < batch.atoms_in(s); ++local)
                    compute_nep_centre(kernel_, list, local, first + local, atom_types.data(), scratch,
                                       out + (first + local) * dim);
            },
            Progress::poll_only);
        return;
    }

    neighbor_options.num_threads = num_threads_;
    std::vector<NepScratch> scratch(static_cast<size_t>(team_size(num_threads_, batch.atom_count)));
    std::vector<int64_t> chunk_offsets;
    for (int64_t first = 0, last = 0; first < batch.structure_count; first = last) {
        last = first + 1;
        while (last < batch.structure_count && batch.offsets[last + 1] - batch.offsets[first] <= kChunkAtoms) ++last;
        const StructureBatch chunk = sub_batch(batch, first, last, chunk_offsets);
        const int64_t base = batch.offsets[first];
        const NeighborList list = build_neighbor_list(chunk, cutoff, &control, neighbor_options);
        parallel_for(
            chunk.atom_count, num_threads_, &control,
            [&](int64_t atom, int thread) {
                compute_nep_centre(kernel_, list, atom, atom, atom_types.data() + base, scratch[thread],
                                   out + (base + atom) * dim);
            },
            Progress::poll_only);
    }
}

}  // namespace korvex
