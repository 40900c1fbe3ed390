// Composition, sorted distances and the neighbour-list export.
#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "core/checked_size.hpp"
#include "core/neighbor_list.hpp"
#include "core/parallel.hpp"
#include "core/species.hpp"
#include "descriptors/featomic/featomic.hpp"

namespace korvex {

namespace {

NeighborList featomic_neighbor_list(const StructureBatch& batch, double cutoff, int num_threads,
                                    ComputeControl& control) {
    NeighborOptions options;
    options.num_threads = num_threads;
    options.inclusive_cutoff = true;
    options.prune_images = false;
    options.store_shifts = true;
    return build_neighbor_list(batch, cutoff, &control, options);
}

bool is_self_entry(const NeighborList& list, int64_t atom, int64_t e) {
    const int32_t* shift = list.shifts.data() + 3 * e;
    return list.neighbors[e] == atom && shift[0] == 0 && shift[1] == 0 && shift[2] == 0;
}

}  // namespace

void append_pair_record(const NeighborList& list, int64_t atom, int64_t e, std::vector<double>& records) {
    const int32_t* shift = list.shifts.data() + 3 * e;
    const double* d = list.vectors.data() + 3 * e;
    records.insert(records.end(), {static_cast<double>(atom), static_cast<double>(list.neighbors[e]),
                                   static_cast<double>(shift[0]), static_cast<double>(shift[1]),
                                   static_cast<double>(shift[2]), d[0], d[1], d[2],
                                   std::sqrt(std::max(list.squared_distances[e], 0.0))});
}

int64_t prepare_featomic_atomic_composition(const StructureBatch& batch, const std::vector<int32_t>& species,
                                            bool per_system) {
    guard_batch(batch);
    check_batch_species(batch, species);
    const int64_t rows = per_system ? batch.structure_count : batch.atom_count;
    checked_mul(rows, static_cast<int64_t>(species.size()), kFeatomicInvalid);
    return rows;
}

void compute_featomic_atomic_composition(const StructureBatch& batch, const std::vector<int32_t>& species,
                                         bool per_system, double* out, ComputeControl& control) {
    control.reset(batch.structure_count);
    const std::vector<int32_t> species_of = species_of_atoms(batch, species);
    const int64_t width = static_cast<int64_t>(species.size());
    parallel_for(batch.structure_count, 0, &control, [&](int64_t s, int) {
        for (int64_t atom = batch.first_atom(s); atom < batch.end_atom(s); ++atom)
            out[(per_system ? s : atom) * width + species_of[atom]] += 1.0;
    });
}

int64_t prepare_featomic_sorted_distances(const StructureBatch& batch, FeatomicParameters& p, int32_t max_neighbors,
                                          bool separate_neighbor_types) {
    validate_featomic_parameters(p);
    guard_batch(batch);
    check_batch_species(batch, p.species);
    if (max_neighbors <= 0) throw std::invalid_argument("max_neighbors must be positive");
    const int64_t columns = separate_neighbor_types
                                ? checked_mul(static_cast<int64_t>(p.species.size()), max_neighbors, kFeatomicInvalid)
                                : max_neighbors;
    checked_mul(batch.atom_count, columns, kFeatomicInvalid);
    return columns;
}

void compute_featomic_sorted_distances(const StructureBatch& batch, const FeatomicParameters& p,
                                       int32_t max_neighbors, bool separate_neighbor_types, double* out,
                                       ComputeControl& control) {
    control.reset(batch.structure_count);
    const NeighborList list = featomic_neighbor_list(batch, p.cutoff, p.num_threads, control);
    const std::vector<int32_t> species_of = species_of_atoms(batch, p.species);
    const size_t species_count = p.species.size();
    const int64_t columns = separate_neighbor_types ? static_cast<int64_t>(species_count) * max_neighbors : max_neighbors;
    const int threads = team_size(p.num_threads, batch.structure_count);
    std::vector<std::vector<std::vector<double>>> scratch(static_cast<size_t>(threads),
                                                          std::vector<std::vector<double>>(species_count));

    // Slots get the nearest distances in order, then the cutoff; a list without any distance leaves zeros.
    auto fill = [&](std::vector<double>& distances, double* slots) {
        if (distances.empty()) return;
        std::sort(distances.begin(), distances.end());
        for (int32_t k = 0; k < max_neighbors; ++k)
            slots[k] = k < static_cast<int64_t>(distances.size()) ? distances[k] : p.cutoff;
    };
    parallel_for(batch.structure_count, p.num_threads, &control, [&](int64_t s, int thread) {
        std::vector<std::vector<double>>& by_species = scratch[thread];
        for (int64_t atom = batch.first_atom(s); atom < batch.end_atom(s); ++atom) {
            for (auto& distances : by_species) distances.clear();
            for (int64_t e = list.begin(atom); e < list.end(atom); ++e) {
                if (is_self_entry(list, atom, e)) continue;
                by_species[species_of[list.neighbors[e]]].push_back(std::sqrt(std::max(list.squared_distances[e], 0.0)));
            }
            double* row = out + atom * columns;
            if (separate_neighbor_types) {
                for (size_t c = 0; c < species_count; ++c) fill(by_species[c], row + c * max_neighbors);
            } else {
                for (size_t c = 1; c < species_count; ++c)
                    by_species[0].insert(by_species[0].end(), by_species[c].begin(), by_species[c].end());
                if (species_count > 0) fill(by_species[0], row);
            }
        }
    });
}

FeatomicPairs compute_featomic_neighbor_list(const StructureBatch& batch, double cutoff, bool full_neighbor_list,
                                             bool self_pairs, ComputeControl& control) {
    if (!std::isfinite(cutoff) || cutoff <= 0.0) throw std::invalid_argument("neighbor cutoff must be finite and positive");
    guard_batch(batch);
    control.reset(batch.structure_count);
    const NeighborList list = featomic_neighbor_list(batch, cutoff, 0, control);
    FeatomicPairs pairs;
    pairs.pair_offsets.push_back(0);
    for (int64_t s = 0; s < batch.structure_count; ++s) {
        throw_if_cancelled(&control);
        for (int64_t atom = batch.first_atom(s); atom < batch.end_atom(s); ++atom)
            for (int64_t e = list.begin(atom); e < list.end(atom); ++e) {
                if (!self_pairs && is_self_entry(list, atom, e)) continue;
                if (!full_neighbor_list && list.neighbors[e] < atom) continue;
                append_pair_record(list, atom, e, pairs.records);
            }
        pairs.pair_offsets.push_back(static_cast<int64_t>(pairs.records.size() / kPairRecordWidth));
        control.completed_count.fetch_add(1);
    }
    return pairs;
}

}  // namespace korvex
