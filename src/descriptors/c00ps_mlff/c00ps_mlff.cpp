#include "descriptors/c00ps_mlff/c00ps_mlff.hpp"

#include <cmath>
#include <stdexcept>
#include <utility>

#include "core/neighbor_list.hpp"
#include "core/parallel.hpp"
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

// Species index of every atom of the batch; the batch's numbers have been checked against the species.
std::vector<int32_t> species_of_atoms(const StructureBatch& batch, const std::vector<int32_t>& species) {
    const SpeciesIndex index = build_species_index(species);
    std::vector<int32_t> result(static_cast<size_t>(batch.atom_count));
    for (int64_t atom = 0; atom < batch.atom_count; ++atom) result[atom] = index.at(batch.numbers[atom]);
    return result;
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
    control.reset(batch.structure_count);

    const C00psContext context(options_, basis_);
    const std::vector<int32_t> atom_species = species_of_atoms(batch, options_.species);
    const int threads = options_.num_threads;
    NeighborOptions neighbor_options;  // inclusive, no pruning, shifts stored: the kernel skips the self image
    auto row_of = [&](int64_t atom) { return out + atom * context.feature_count; };

    // One structure: its atoms are shared among the threads (rows do not depend on who computes them).
    if (batch.structure_count == 1) {
        neighbor_options.num_threads = threads;
        const NeighborList list = build_neighbor_list(batch, options_.r_cut, &control, neighbor_options);
        std::vector<C00psScratch> scratch(team_size(threads, batch.atom_count));
        parallel_for(
            batch.atom_count, threads, &control,
            [&](int64_t atom, int thread) {
                compute_c00ps_centre(context, list, atom, atom_species.data(), scratch[thread], row_of(atom));
            },
            Progress::poll_only);
        control.completed_count.fetch_add(1);
        return;
    }

    neighbor_options.num_threads = 1;
    std::vector<C00psScratch> scratch(team_size(threads, batch.structure_count));
    parallel_for(batch.structure_count, threads, &control, [&](int64_t s, int thread) {
        const NeighborList list = build_structure_neighbor_list(batch, s, options_.r_cut, &control, neighbor_options);
        const int64_t first = batch.first_atom(s);
        for (int64_t local = 0; local < batch.atoms_in(s); ++local) {
            throw_if_cancelled(&control);
            compute_c00ps_centre(context, list, local, atom_species.data(), scratch[thread], row_of(first + local));
        }
    });
}

}  // namespace korvex
