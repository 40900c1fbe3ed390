// Composition, sorted distances and the neighbour-list export.
#include <algorithm>
#include <cmath>
#include <numeric>
#include <stdexcept>
#include <vector>

#include "core/checked_size.hpp"
#include "core/neighbor_list.hpp"
#include "core/parallel.hpp"
#include "core/species.hpp"
#include "core/structure_loop.hpp"
#include "descriptors/featomic/featomic.hpp"

namespace korvex {


// Rejects any species number that is zero or negative, after the batch-level species check has
// run, so errors from that check come first.
void check_featomic_species(const StructureBatch& batch, const std::vector<int32_t>& species) {
    check_batch_species(batch, species);
    for (const int32_t number : species)
        if (number <= 0) throw std::invalid_argument("species must contain unique positive atomic numbers");
}

// Batch structure errors are raised before any species error.
void check_featomic_batch(const StructureBatch& batch, const std::vector<int32_t>& species) {
    validate_batch(batch);
    check_featomic_species(batch, species);
}

// Writes one record of kPairRecordWidth doubles for entry e: centre atom, neighbour index, the
// three cell shifts, the three vector components, then the distance. Shifts and vectors are stored
// three per entry. The squared distance is clamped at zero before the root, so a tiny negative
// rounding gives 0 rather than NaN.
void write_pair_record(const NeighborList& list, int64_t atom, int64_t e, double* record) {
    const int32_t* shift = list.shifts.data() + 3 * e;
    const double* d = list.vectors.data() + 3 * e;
    const double values[kPairRecordWidth] = {static_cast<double>(atom), static_cast<double>(list.neighbors[e]),
                                             static_cast<double>(shift[0]), static_cast<double>(shift[1]),
                                             static_cast<double>(shift[2]), d[0], d[1], d[2],
                                             std::sqrt(std::max(list.squared_distances[e], 0.0))};
    std::copy_n(values, kPairRecordWidth, record);
}

int64_t prepare_featomic_atomic_composition(const StructureBatch& batch, const std::vector<int32_t>& species,
                                            bool per_system) {
    // The composition does not depend on the geometry, so structures of any periodicity are counted.
    guard_batch(batch);
    check_featomic_species(batch, species);
    // Rows are structures when per_system is set, atoms otherwise; the product with the species
    // count is computed only to throw on overflow of the output size.
    const int64_t rows = per_system ? batch.structure_count : batch.atom_count;
    checked_mul(rows, static_cast<int64_t>(species.size()), kFeatomicInvalid);
    return rows;
}

// Only adds to out, so out must arrive zeroed. Example with species {1, 8} and a structure of two
// O and one H: per system its row becomes [1, 2]; per atom each row gets a single 1 in its species
// column.
void compute_featomic_atomic_composition(const StructureBatch& batch, const std::vector<int32_t>& species,
                                         bool per_system, double* out, ComputeControl& control) {
    control.start(batch.structure_count);
    const std::vector<int32_t> species_of = species_of_atoms(batch, species);
    const int64_t width = static_cast<int64_t>(species.size());
    // Each structure writes only its own row or its own atoms' rows, so parallel structures never
    // touch the same entry.
    parallel_for(batch.structure_count, 0, &control, [&](int64_t s, int) {
        for (int64_t atom = batch.first_atom(s); atom < batch.end_atom(s); ++atom)
            out[(per_system ? s : atom) * width + species_of[atom]] += 1.0;
    });
}

int64_t prepare_featomic_sorted_distances(const StructureBatch& batch, FeatomicParameters& p, int32_t max_neighbors,
                                          bool separate_neighbor_types) {
    validate_featomic_parameters(p);
    check_featomic_batch(batch, p.species);
    if (max_neighbors <= 0) throw std::invalid_argument("max_neighbors must be positive");
    // Example: 3 species and max_neighbors 4 give 12 columns when neighbour types are separate, 4
    // otherwise.
    const int64_t columns = separate_neighbor_types
                                ? checked_mul(static_cast<int64_t>(p.species.size()), max_neighbors, kFeatomicInvalid)
                                : max_neighbors;
    checked_mul(batch.atom_count, columns, kFeatomicInvalid);
    return columns;
}

void compute_featomic_sorted_distances(const StructureBatch& batch, const FeatomicParameters& p,
                                       int32_t max_neighbors, bool separate_neighbor_types, double* out,
                                       ComputeControl& control) {
    control.start(batch.structure_count);
    const std::vector<int32_t> species_of = species_of_atoms(batch, p.species);
    const size_t species_count = p.species.size();
    const int64_t columns = separate_neighbor_types ? static_cast<int64_t>(species_count) * max_neighbors : max_neighbors;
    // One set of per-species distance lists per loop slot, reused across centres so buffers keep
    // their capacity.
    std::vector<std::vector<std::vector<double>>> scratch(static_cast<size_t>(structure_loop_slots(p.num_threads)),
                                                          std::vector<std::vector<double>>(species_count));

    // Slots get the nearest distances in order, then the cutoff; a list without any distance leaves zeros.
    auto fill = [&](std::vector<double>& distances, double* slots) {
        if (distances.empty()) return;
        std::sort(distances.begin(), distances.end());
        // Example: distances {1.2, 0.9}, max_neighbors 4, cutoff 5 give 0.9, 1.2, 5, 5; distances
        // beyond max_neighbors are dropped.
        for (int32_t k = 0; k < max_neighbors; ++k)
            slots[k] = k < static_cast<int64_t>(distances.size()) ? distances[k] : p.cutoff;
    };
    for_each_centre(batch, p.cutoff, NeighborOptions{}, p.num_threads, control,
                    [&](const NeighborList& list, int64_t local, int64_t atom, int slot) {
                        std::vector<std::vector<double>>& by_species = scratch[slot];
                        // Lists are emptied per centre because the slot's buffers still hold the
                        // previous centre's distances, including anything merged into list 0.
                        for (auto& distances : by_species) distances.clear();
                        for (int64_t e = list.begin(local); e < list.end(local); ++e) {
                            if (list.is_centre_itself(atom, e)) continue;
                            // The neighbour's species index picks the list, so distances are
                            // grouped by neighbour species before sorting.
                            by_species[species_of[list.neighbors[e]]].push_back(
                                std::sqrt(std::max(list.squared_distances[e], 0.0)));
                        }
                        double* row = out + atom * columns;
                        if (separate_neighbor_types) {
                            for (size_t c = 0; c < species_count; ++c) fill(by_species[c], row + c * max_neighbors);
                        } else {
                            // All species are merged into list 0 so one sorted slot set covers
                            // every neighbour; with no species there is no list to fill.
                            for (size_t c = 1; c < species_count; ++c)
                                by_species[0].insert(by_species[0].end(), by_species[c].begin(), by_species[c].end());
                            if (species_count > 0) fill(by_species[0], row);
                        }
                    });
}

FeatomicPairs compute_featomic_neighbor_list(const StructureBatch& batch, double cutoff, bool full_neighbor_list,
                                             bool self_pairs, ComputeControl& control) {
    // The cutoff is checked before the batch is validated.
    if (!std::isfinite(cutoff) || cutoff <= 0.0) throw std::invalid_argument("neighbor cutoff must be finite and positive");
    validate_batch(batch);
    control.start(batch.structure_count);
    FeatomicPairs pairs;
    // pair_offsets starts at 0 and gains one entry per structure, so structure s owns records
    // [pair_offsets[s], pair_offsets[s + 1]).
    pairs.pair_offsets.push_back(0);
    const NeighborOptions options{};
    for (int64_t s = 0; s < batch.structure_count; ++s) {
        throw_if_cancelled(&control);
        // One structure's list at a time: memory follows the largest structure, not the batch.
        const NeighborList list = build_structure_neighbor_list(batch, s, cutoff, &control, options);
        const int64_t first = batch.first_atom(s);
        // Self entries are kept only on request; without a full list, only entries whose neighbour
        // index is not below the centre's are kept.
        auto kept = [&](int64_t local, int64_t e) {
            const int64_t atom = first + local;
            return (self_pairs || !list.is_centre_itself(atom, e)) && (full_neighbor_list || list.neighbors[e] >= atom);
        };
        // Each atom's kept pairs counted, then written at their places: on the team for a structure large
        // enough to be worth waking it.
        const int64_t atoms = batch.atoms_in(s);
        const StructureItems items(0, list.entry_count() >= kMinEntriesForTeam ? 0 : 1, &control);
        // The first pass stores each atom's kept count at local + 1; the partial sum then turns
        // counts into start offsets. Example: counts 2, 0, 3 give 0, 2, 2, 5, and the last value
        // is the structure's total.
        std::vector<int64_t> row_start(static_cast<size_t>(atoms) + 1, 0);
        items.for_each(atoms, [&](int64_t local, int) {
            int64_t count = 0;
            for (int64_t e = list.begin(local); e < list.end(local); ++e) count += kept(local, e);
            row_start[local + 1] = count;
        });
        std::partial_sum(row_start.begin(), row_start.end(), row_start.begin());
        const int64_t count = row_start[atoms];
        // Each atom writes only its own range, so the second pass can run on the team without
        // overlapping writes; it relies on kept giving the same answer as in the counting pass.
        double* records = pairs.records.extend(static_cast<size_t>(count) * kPairRecordWidth);
        items.for_each(atoms, [&](int64_t local, int) {
            double* record = records + row_start[local] * kPairRecordWidth;
            for (int64_t e = list.begin(local); e < list.end(local); ++e)
                if (kept(local, e)) {
                    write_pair_record(list, first + local, e, record);
                    record += kPairRecordWidth;
                }
        });
        pairs.pair_offsets.push_back(pairs.pair_offsets.back() + count);
        // Progress is counted once a structure's records are fully written.
        control.completed_count.fetch_add(1);
    }
    return pairs;
}

}  // namespace korvex
