#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>

#include "core/checked_size.hpp"
#include "core/neighbor_list.hpp"
#include "core/structure_loop.hpp"
#include "descriptors/featomic/expansion.hpp"
#include "descriptors/featomic/featomic.hpp"
#include "descriptors/featomic/spherical_kernel.hpp"

namespace korvex {

// Structures one after another, each with its own neighbour list, whose rows are appended to the result in
// place and filled atom by atom (on the team when there is one): memory follows the result and the largest
// structure, never the batch. Each row depends on its own displacement only, so its gradient is one 3 x width
// block per pair.
FeatomicPairs compute_featomic_spherical_by_pair(const StructureBatch& batch, FeatomicParameters& p,
                                                 ComputeControl& control, bool gradients) {
    validate_featomic_parameters(p);
    check_featomic_batch(batch, p.species);
    // The spherical expansion's tables, kept for the next call with the same basis: built on one thread, they
    // would otherwise cost every call a serial start.
    update_featomic_basis(expansion_basis_cache(), p, p.cutoff, "cutoff");
    check_featomic_density_width(p, p.cutoff, "cutoff");
    const FeatomicRadialTable& radial = expansion_table(p);
    control.start(batch.structure_count);
    std::vector<std::unique_ptr<DensityExpansion>> expansions(
        static_cast<size_t>(structure_loop_slots(p.num_threads)));
    const int64_t width = static_cast<int64_t>(p.max_angular + 1) * (p.max_angular + 1) * (p.max_radial + 1);
    const NeighborOptions options{p.num_threads};

    FeatomicPairs pairs;
    pairs.pair_offsets.push_back(0);
    for (int64_t s = 0; s < batch.structure_count; ++s) {
        throw_if_cancelled(&control);
        const NeighborList list = build_structure_neighbor_list(batch, s, p.cutoff, &control, options);
        const int64_t entries = list.entry_count();
        const int64_t values = checked_mul(entries, width, kFeatomicInvalid);
        const double pair_values = static_cast<double>(width) * (gradients ? 4.0 : 1.0);
        const double bytes = sizeof(double) * (static_cast<double>(pairs.records.size() + pairs.coefficients.size() +
                                                                   pairs.displacement_gradients.size()) +
                                               static_cast<double>(entries) * (kPairRecordWidth + pair_values));
        if (bytes > physical_memory_bytes())
            throw std::invalid_argument("the expansion by pair needs more memory than this machine has (" +
                                        std::to_string(pairs.pair_offsets.back() + entries) + " pairs so far, " +
                                        std::to_string(width) + " values each); lower the cutoff, max_radial or "
                                        "max_angular, or compute fewer structures at a time");
        double* records = pairs.records.extend(static_cast<size_t>(entries) * kPairRecordWidth);
        double* coefficients = pairs.coefficients.extend(static_cast<size_t>(values));
        double* slopes = gradients ? pairs.displacement_gradients.extend(static_cast<size_t>(3 * values)) : nullptr;
        const int64_t first = batch.first_atom(s);
        StructureItems(0, p.num_threads, &control).for_each(batch.atoms_in(s), [&](int64_t local, int slot) {
            auto& expansion = expansions[slot];
            if (!expansion) expansion = std::make_unique<DensityExpansion>(radial, p.max_angular, gradients);
            const int64_t begin = list.begin(local), end = list.end(local);
            for (int64_t e = begin; e < end; ++e) write_pair_record(list, first + local, e, records + e * kPairRecordWidth);
            std::fill(coefficients + begin * width, coefficients + end * width, 0.0);
            if (slopes) std::fill(slopes + 3 * begin * width, slopes + 3 * end * width, 0.0);
            expansion->expand(list, begin, end, p.cutoff, &control, [&](int64_t k) {
                const int64_t e = expansion->entry(k);
                expansion->add(k, coefficients + e * width);
                if (slopes) expansion->gradient(k, slopes + 3 * e * width);
            });
        });
        pairs.pair_offsets.push_back(pairs.pair_offsets.back() + entries);
        control.completed_count.fetch_add(1);
    }
    return pairs;
}

}  // namespace korvex
