#include "core/checked_size.hpp"
#include "core/neighbor_list.hpp"
#include "core/species.hpp"
#include "descriptors/featomic/expansion.hpp"
#include "descriptors/featomic/featomic.hpp"

namespace korvex {

FeatomicPairs compute_featomic_spherical_by_pair(const StructureBatch& batch, FeatomicParameters& p,
                                                 ComputeControl& control) {
    validate_featomic_parameters(p);
    guard_batch(batch);
    check_batch_species(batch, p.species);
    control.reset(batch.structure_count);
    NeighborOptions options;
    options.num_threads = p.num_threads;
    options.inclusive_cutoff = true;
    options.prune_images = false;
    options.store_shifts = true;
    const NeighborList list = build_neighbor_list(batch, p.cutoff, &control, options);
    FeatomicBasisCache basis;  // built for this call only
    const FeatomicRadialTable radial(basis.update(p.max_radial, p.max_angular, p.cutoff), p.density_width, p.cutoff);
    DensityExpansion expansion(radial, p.max_angular);
    const int64_t width = expansion.width();
    checked_mul(list.entry_count(), width, kFeatomicInvalid);

    FeatomicPairs pairs;
    pairs.pair_offsets.push_back(0);
    for (int64_t s = 0; s < batch.structure_count; ++s) {
        throw_if_cancelled(&control);
        for (int64_t atom = batch.first_atom(s); atom < batch.end_atom(s); ++atom) {
            const int64_t first_row = static_cast<int64_t>(pairs.records.size()) / kPairRecordWidth;
            for (int64_t e = list.begin(atom); e < list.end(atom); ++e) append_pair_record(list, atom, e, pairs.records);
            pairs.coefficients.resize(pairs.coefficients.size() + static_cast<size_t>((list.end(atom) - list.begin(atom)) * width),
                                      0.0);
            const int64_t kept = expansion.gather(list, list.begin(atom), list.end(atom), p.cutoff);
            for (int64_t k = 0; k < kept; ++k) {
                const int64_t row = first_row + expansion.entry(k) - list.begin(atom);
                expansion.add(k, pairs.coefficients.data() + row * width);
            }
        }
        pairs.pair_offsets.push_back(static_cast<int64_t>(pairs.records.size()) / kPairRecordWidth);
        control.completed_count.fetch_add(1);
    }
    return pairs;
}

}  // namespace korvex
