#include "descriptors/c00ps_mlff/c00ps_mlff.hpp"

#include <cmath>
#include <stdexcept>
#include <utility>

#include "core/neighbor_list.hpp"
#include "core/structure_loop.hpp"
#include "core/species.hpp"
#include "descriptors/c00ps_mlff/kernel.hpp"

namespace korvex {

namespace {

bool usable_weight(double weight) { return std::isfinite(weight) && weight >= 0.0; }

void validate_options(const C00PSMlffOptions& o) {
    if (o.species.empty()) throw std::invalid_argument("C00PS-MLFF species must not be empty");
    // The caps keep the zero search and the normalisation quadrature (both run here, with the
    // interpreter lock held) well under a second.
    if (!std::isfinite(o.r_cut) || !(o.r_cut > 0.0) || o.n_radial <= 0 || o.n_radial > kC00psMaxRadial ||
        o.l_max < 0 || o.l_max > kC00psMaxDegree)
        throw std::invalid_argument("invalid C00PS-MLFF radial or angular parameters");
    if (o.cutoff_function < 0 || o.cutoff_function > 3)
        throw std::invalid_argument("invalid C00PS-MLFF cutoff function");
    if (!usable_weight(o.radial_weight) || !usable_weight(o.angular_weight))
        throw std::invalid_argument("C00PS-MLFF weights must be finite and non-negative");
    for (const int32_t number : o.species)
        if (number <= 0) throw std::invalid_argument("C00PS-MLFF species must be positive");
    build_species_index(o.species);  // "species must not contain duplicates"
    if (!o.include_radial && !o.include_angular)
        throw std::invalid_argument("at least one C00PS-MLFF descriptor block must be enabled");
}

}  // namespace

C00PSMlffCalculator::C00PSMlffCalculator(C00PSMlffOptions options) : options_(std::move(options)) {
    validate_options(options_);
    basis_ = build_c00ps_radial_basis(options_.r_cut, options_.n_radial, options_.l_max, options_.cutoff_function);
    feature_count_ = c00ps_feature_count(options_, basis_.counts);
}

void C00PSMlffCalculator::compute(const StructureBatch& batch, double* out, ComputeControl& control) {
    const auto lock = state_.lock_then_check();
    if (out == nullptr) throw std::invalid_argument("C00PS-MLFF output must not be null");
    validate_batch(batch);
    check_batch_species(batch, options_.species);
    control.start(batch.structure_count);

    const C00psContext context(options_, basis_);
    const std::vector<int32_t> atom_species = species_of_atoms(batch, options_.species);
    const int threads = options_.num_threads;
    std::vector<C00psScratch> scratch(static_cast<size_t>(structure_loop_slots(threads)));
    // Inclusive, no pruning, shifts stored: the kernel skips the self image.
    for_each_centre(batch, options_.r_cut, NeighborOptions{}, threads, control,
                    [&](const NeighborList& list, int64_t local, int64_t atom, int slot) {
                        compute_c00ps_centre(context, list, local, atom_species.data(), scratch[slot],
                                             out + atom * context.feature_count);
                    });
}

}  // namespace korvex
