/*
 * Maps integer codes to the MBTR enums, sizes the output and fills it. validate_mbtr checks the
 * batch, species, grid, geometry and weighting and returns the row and column counts. compute_mbtr
 * then picks a neighbour radius and builds one MbtrKernel. For each structure it builds a
 * neighbour list, skipped for the AtomicNumber geometry, and calls compute_structure. That call
 * adds every centre's contribution into a row and then normalises the row. Per-slot scratch and
 * partial buffers let the atoms or chunks of one structure run in parallel without sharing
 * writable memory.
 */
#include "descriptors/mbtr/mbtr.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "core/checked_size.hpp"
#include "core/neighbor_list.hpp"
#include "core/species.hpp"
#include "core/structure_loop.hpp"
#include "core/wrapped_structure.hpp"
#include "descriptors/mbtr/mbtr_kernel.hpp"

namespace korvex {

namespace mbtr {

// Any code outside 1 to 3 falls back to Unity, so for example code 7 gives Unity weighting.
MbtrWeighting weighting_of(int32_t code) {
    switch (code) {
        case 1: return MbtrWeighting::Exp;
        case 2: return MbtrWeighting::InverseSquare;
        case 3: return MbtrWeighting::SmoothCutoff;
        default: return MbtrWeighting::Unity;
    }
}

MbtrNormalization normalization_of(int32_t code) {
    switch (code) {
        case 1: return MbtrNormalization::L2;
        case 2: return MbtrNormalization::NAtoms;
        case 3: return MbtrNormalization::ValleOganov;
        default: return MbtrNormalization::None;
    }
}

bool is_three_body(MbtrGeometry geometry) {
    return geometry == MbtrGeometry::Angle || geometry == MbtrGeometry::Cosine;
}

// Each block holds grid_n columns. With S = 2 species there are 3 pairs. Global rows use 2 blocks
// for AtomicNumber, 3 for the distance geometries and S·pairs = 6 for the three-body ones. Local
// rows use S+1 = 3 blocks for distances and (S+1)(3S+2)/2 = 12 for the three-body ones. That
// product is always even, so the halving is exact.
int64_t block_count(MbtrGeometry geometry, bool local, int64_t species) {
    const int64_t pairs = checked_mul(species, checked_add(species, 1, kSizeMessage), kSizeMessage) / 2;
    switch (geometry) {
        case MbtrGeometry::AtomicNumber: return species;
        case MbtrGeometry::Distance:
        case MbtrGeometry::InverseDistance: return local ? species + 1 : pairs;
        default:
            // Local: pairs of the extended list (centre + species), then (vertex neighbour, other) pairs.
            return local ? checked_mul(species + 1, checked_add(checked_mul(3, species, kSizeMessage), 2, kSizeMessage),
                                       kSizeMessage) / 2
                         : checked_mul(species, pairs, kSizeMessage);
    }
}

// The absolute value of the determinant of the row-major 3x3 cell, expanded along its first row.
// This gives the cell volume, which only ValleOganov normalisation reads.
double cell_volume(const double* c) {
    return std::fabs((c[8] * c[4] - c[7] * c[5]) * c[0] - (c[8] * c[3] - c[6] * c[5]) * c[1] +
                     (c[7] * c[3] - c[6] * c[4]) * c[2]);
}

// Grid points run from min to max inclusive, so with 0 to 6 and n = 50 the spacing is 6/49. The
// first bin edge lies half a spacing below min. For unit-height Gaussians the sqrt(2π)·σ factor
// and the 1/(2·spacing) factor are folded into one constant here.
GaussianGrid::GaussianGrid(const MbtrParameters& p)
    : min_(p.grid_min),
      max_(p.grid_max),
      sigma_(p.grid_sigma),
      count_(p.grid_n),
      spacing_((p.grid_max - p.grid_min) / (p.grid_n - 1)),
      first_edge_(p.grid_min - 0.5 * spacing_),
      inverse_width_(1.0 / (std::sqrt(2.0) * p.grid_sigma)),
      bin_factor_((p.normalize_gaussians ? 1.0 : std::sqrt(2.0 * kPi) * p.grid_sigma) / (2.0 * spacing_)) {}

// The species-pair product is not overflow-checked here; validate_mbtr has already checked the
// same sizes through block_count.
MbtrKernel::MbtrKernel(const StructureBatch& batch, const MbtrParameters& p)
    : batch_(batch),
      geometry_(static_cast<MbtrGeometry>(p.geometry)),
      normalization_(normalization_of(p.normalization)),
      local_(p.local),
      species_count_(static_cast<int64_t>(p.species.size())),
      pair_count_(species_count_ * (species_count_ + 1) / 2),
      grid_points_(p.grid_n),
      columns_(block_count(geometry_, p.local, species_count_) * p.grid_n),
      grid_(p),
      weight_(p),
      species_of_(static_cast<size_t>(batch.atom_count)) {
    const SpeciesIndex index = build_species_index(p.species);
    // Relies on check_batch_species in validate_mbtr having accepted every atomic number of the
    // batch.
    for (int64_t atom = 0; atom < batch.atom_count; ++atom) species_of_[atom] = index.at(batch.numbers[atom]);
}

void MbtrKernel::compute_structure(int64_t s, const NeighborList& list, const StructureItems& items,
                                   std::vector<MbtrScratch>& scratch, std::vector<double>& partial, double* out,
                                   const ComputeControl* control) const {
    const int64_t first = batch_.first_atom(s), atoms = batch_.atoms_in(s);
    // Each atom fills its own row, so slots never share output. The volume passed is 0 because
    // ValleOganov scaling is skipped for local rows.
    if (local_) {
        items.for_each(atoms, [&](int64_t i, int slot) {
            double* row = out + (first + i) * columns_;
            add_centre(CentreInList{list, first + i, first, first}, scratch[slot].around, row);
            normalize_row(row, atoms, 0.0, s);
        });
        return;
    }
    double* row = out + s * columns_;
    // The number of chunks is rounded up. For example, 10 atoms in chunks of 4 give 3 chunks:
    // [0,4), [4,8) and [8,10).
    const int64_t chunk_atoms = chunk_size(atoms);
    const int64_t chunks = (atoms + chunk_atoms - 1) / chunk_atoms;
    auto add_chunk = [&](int64_t chunk, int slot, double* target) {
        const int64_t end = std::min(atoms, (chunk + 1) * chunk_atoms);
        for (int64_t i = chunk * chunk_atoms; i < end; ++i) {
            throw_if_cancelled(control);  // a chunk of three-body work can take a while
            add_centre(CentreInList{list, first + i, first, first}, scratch[slot].around, target);
        }
    };
    // A single chunk adds straight into the row. With several chunks, each gets its own zeroed
    // slice of `partial`, so parallel chunks never write the same memory. The slices are then
    // summed in chunk order, which keeps the result independent of which thread ran which chunk.
    if (chunks <= 1) {
        items.for_each(chunks, [&](int64_t chunk, int slot) { add_chunk(chunk, slot, row); });
    } else {
        partial.assign(static_cast<size_t>(chunks * columns_), 0.0);
        items.for_each(chunks, [&](int64_t chunk, int slot) { add_chunk(chunk, slot, &partial[chunk * columns_]); });
        for (int64_t chunk = 0; chunk < chunks; ++chunk)
            for (int64_t k = 0; k < columns_; ++k) row[k] += partial[chunk * columns_ + k];
    }
    normalize_row(row, atoms, cell_volume(batch_.cell(s)), s);
}

// An all-zero row under L2 and a structure with no atoms under NAtoms are left unscaled, which
// avoids a division by zero.
void MbtrKernel::normalize_row(double* row, int64_t atoms, double volume, int64_t s) const {
    auto scale = [](double* values, int64_t count, double factor) {
        for (int64_t k = 0; k < count; ++k) values[k] *= factor;
    };
    switch (normalization_) {
        case MbtrNormalization::L2: {
            double sum = 0.0;
            for (int64_t k = 0; k < columns_; ++k) sum += row[k] * row[k];
            const double norm = std::sqrt(sum);
            if (norm > 0.0) scale(row, columns_, 1.0 / norm);
            break;
        }
        case MbtrNormalization::NAtoms:
            if (atoms > 0) scale(row, columns_, 1.0 / static_cast<double>(atoms));
            break;
        case MbtrNormalization::ValleOganov:
            // AtomicNumber rows and local rows keep ValleOganov unscaled.
            if (!local_ && geometry_ != MbtrGeometry::AtomicNumber) {
                const std::vector<double> factors = valle_oganov_factors(s, volume);
                for (size_t b = 0; b < factors.size(); ++b) scale(row + b * grid_points_, grid_points_, factors[b]);
            }
            break;
        default: break;
    }
}

// There is one factor per block, defaulting to 1, so a block whose species are absent stays
// unscaled. For two-body blocks, 4 atoms of one species in a volume of 100 give 8 pairs and a
// factor of 100/(4π·8). For three-body blocks, vertex v takes block v·pair_count_ + pair_index;
// counts 2, 3 and 1 give 6 triplets and a factor of V/6.
std::vector<double> MbtrKernel::valle_oganov_factors(int64_t s, double volume) const {
    const std::vector<int64_t> counts = species_counts(s);
    std::vector<double> factors(static_cast<size_t>(columns_ / grid_points_), 1.0);
    for (int64_t a = 0; a < species_count_; ++a)
        for (int64_t b = a; b < species_count_; ++b) {
            const double na = static_cast<double>(counts[a]), nb = static_cast<double>(counts[b]);
            if (!is_three_body(geometry_)) {
                if (na * nb == 0.0) continue;
                const double pairs = a == b ? na * na / 2.0 : na * nb;
                factors[pair_index(species_count_, a, b)] = volume / (4.0 * kPi * pairs);
                continue;
            }
            for (int64_t v = 0; v < species_count_; ++v) {
                const double triplets = static_cast<double>(counts[v]) * na * nb;
                if (triplets == 0.0) continue;
                factors[v * pair_count_ + pair_index(species_count_, a, b)] = volume / triplets;
            }
        }
    return factors;
}

std::vector<int64_t> MbtrKernel::species_counts(int64_t s) const {
    std::vector<int64_t> counts(static_cast<size_t>(species_count_), 0);
    // Counts only the atoms of structure s, using the species index resolved in the constructor.
    for (int64_t atom = batch_.first_atom(s); atom < batch_.end_atom(s); ++atom) ++counts[species_of_[atom]];
    return counts;
}

}  // namespace mbtr

namespace {

using namespace mbtr;

// Codes 0 to 4 are exactly the MbtrGeometry values.
bool is_known_geometry(int32_t code) { return code >= 0 && code <= 4; }

// Weighting parameters that would give NaN or a row that can only be zero.
void check_weighting(const MbtrParameters& p) {
    const MbtrWeighting weighting = weighting_of(p.weighting);
    // The negated comparison also rejects a NaN r_cut.
    if (!(p.r_cut >= 0.0)) throw std::invalid_argument("MBTR r_cut must not be negative");
    if ((weighting == MbtrWeighting::InverseSquare || weighting == MbtrWeighting::SmoothCutoff) && !(p.r_cut > 0.0))
        throw std::invalid_argument("MBTR r_cut must be positive for this weighting");
    if (weighting == MbtrWeighting::Exp) {
        if (!(p.scale >= 0.0 && std::isfinite(p.scale)))
            throw std::invalid_argument("MBTR scale must be finite and not negative");
        // A threshold at or above 1 would make -log(threshold) in mbtr_neighbor_radius zero or
        // negative.
        if (p.threshold >= 1.0) throw std::invalid_argument("MBTR threshold must be below 1");
    }
    if (weighting == MbtrWeighting::SmoothCutoff && !(p.sharpness > 0.0 && std::isfinite(p.sharpness)))
        throw std::invalid_argument("MBTR sharpness must be finite and positive");
}

}  // namespace

MbtrShape validate_mbtr(const StructureBatch& batch, const MbtrParameters& p) {
    validate_matrix_batch(batch);
    check_batch_species(batch, p.species);
    // The spacing is computed before grid_n is checked. A grid_n of 1 gives a non-finite spacing,
    // but the grid_n < 2 test rejects that case anyway.
    const double spacing = (p.grid_max - p.grid_min) / (p.grid_n - 1.0);
    if (p.grid_n < 2 || !(p.grid_min < p.grid_max) || !(p.grid_sigma > 0.0) || !std::isfinite(p.grid_sigma) ||
        !std::isfinite(spacing) || !(spacing > 0.0))
        throw std::invalid_argument("invalid MBTR grid");
    if (!is_known_geometry(p.geometry)) throw std::invalid_argument("invalid MBTR geometry");
    build_strict_species_index(p.species);
    check_weighting(p);

    MbtrShape shape;
    shape.rows = p.local ? batch.atom_count : batch.structure_count;
    const int64_t blocks = block_count(static_cast<MbtrGeometry>(p.geometry), p.local,
                                       static_cast<int64_t>(p.species.size()));
    shape.columns = checked_mul(blocks, p.grid_n, kSizeMessage);
    // The product is checked only for overflow of the whole output; the result is discarded.
    checked_mul(shape.rows, shape.columns, kSizeMessage);
    return shape;
}

double mbtr_neighbor_radius(const MbtrParameters& p) {
    const MbtrWeighting weighting = weighting_of(p.weighting);
    // Uses r_cut when it is positive. Otherwise Unity weighting falls back to grid_max and the
    // other weightings to 0. For Exp, a threshold of 0.001 and a scale of 0.5 give a reach of
    // about 13.8 for pairs, or 6.9 for triplets, and the larger of reach and radius is kept.
    double radius = p.r_cut > 0.0 ? p.r_cut : (weighting == MbtrWeighting::Unity ? p.grid_max : 0.0);
    if (weighting == MbtrWeighting::Exp && p.scale > 0.0) {
        // A triangle whose perimeter meets the threshold has no side longer than half of it.
        const double share = is_three_body(static_cast<MbtrGeometry>(p.geometry)) ? 0.5 : 1.0;
        const double reach = -std::log(p.threshold) * share / p.scale;
        // A NaN reach (negative threshold) must reach the neighbour search's radius check.
        if (std::isnan(reach) || reach > radius) radius = reach;
    }
    // Catches the cases still at zero, such as Exp with scale 0 and r_cut 0.
    if (radius <= 0.0) radius = p.grid_max;
    return radius;
}

void compute_mbtr(const StructureBatch& batch, const MbtrParameters& p, double* out, ComputeControl& control) {
    // AtomicNumber counts atoms only, so it receives an empty NeighborList and skips the cutoff
    // check.
    const bool needs_neighbors = static_cast<MbtrGeometry>(p.geometry) != MbtrGeometry::AtomicNumber;
    const double radius = mbtr_neighbor_radius(p);
    if (needs_neighbors) check_neighbor_cutoff(radius);
    control.start(batch.structure_count);
    const MbtrKernel kernel(batch, p);
    // There is one scratch and one partial buffer per loop slot, indexed by items.slot() and by
    // the slot argument of for_each.
    std::vector<MbtrScratch> scratch(static_cast<size_t>(structure_loop_slots(0)));
    std::vector<std::vector<double>> partial(scratch.size());
    const NeighborOptions options = mbtr_search_options();
    for_each_structure(batch, 0, control, [&](int64_t s, const StructureItems& items) {
        // Copies the shared options for each structure so that the neighbour search uses the
        // thread count this structure was given.
        NeighborOptions structure_options = options;
        structure_options.num_threads = items.num_threads();
        const NeighborList list =
            needs_neighbors
                ? build_structure_neighbor_list(WrappedStructure(batch, s).batch(), 0, radius, &control, structure_options)
                : NeighborList();
        kernel.compute_structure(s, list, items, scratch, partial[items.slot()], out, &control);
    });
}

}  // namespace korvex
