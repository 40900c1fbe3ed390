#pragma once
// Featomic-compatible descriptors: spherical expansion and its spectra, LODE, the expansion by pair,
// composition, sorted distances and the neighbour-list export.
#include <cstdint>
#include <vector>

#include "core/batch.hpp"
#include "core/control.hpp"
#include "core/gradients.hpp"
#include "core/growing_buffer.hpp"

namespace korvex {

constexpr const char* kFeatomicInvalid = "invalid Featomic descriptor parameters";

struct FeatomicParameters {
    std::vector<int32_t> species;
    double cutoff = 6.0;
    double density_width = 0.3;
    int32_t max_radial = 6;
    int32_t max_angular = 4;
    double k_cutoff = 2.5;
    int32_t exponent = 1;
    double radial_radius = 0.0;  // not > 0: the cutoff
    int32_t num_threads = 0;
};

enum FeatomicKind : int32_t { kSphericalExpansion = 0, kRadialSpectrum = 2, kPowerSpectrum = 3, kLode = 4 };

// The settings the expansion kinds and the expansion by pair take from the caller; the others keep their defaults.
FeatomicParameters featomic_expansion_parameters(std::vector<int32_t> species, double cutoff, double density_width,
                                                 int32_t max_radial, int32_t max_angular, int32_t num_threads);

// Replaces a radial_radius that is not > 0 by the cutoff, then applies the parameter rule.
void validate_featomic_parameters(FeatomicParameters& p);

// The batch's atomic numbers against `species`, then `species` itself, whose zero or negative entries
// would add a block no atom can fill.
void check_featomic_species(const StructureBatch& batch, const std::vector<int32_t>& species);
// The batch validation (fully periodic structures only: the others would be computed as if periodic),
// then check_featomic_species.
void check_featomic_batch(const StructureBatch& batch, const std::vector<int32_t>& species);

// cache.update for the basis of p with radius `radius` (the parameter `radius_name`); a basis that fails because
// the radius is far from the unit of the widths is reported in terms of that parameter.
class FeatomicBasisCache;
struct FeatomicRadialBasis;
const std::vector<FeatomicRadialBasis>& update_featomic_basis(FeatomicBasisCache& cache, const FeatomicParameters& p,
                                                              double radius, const char* radius_name);
// Refuses a density_width so much narrower than the basis radius that the radial integrals fail.
void check_featomic_density_width(const FeatomicParameters& p, double radius, const char* radius_name);

// Everything that can fail before a value is written, in the documented order, with the radial bases
// brought up to date on the calling thread; returns the number of columns of the result.
int64_t prepare_featomic_spherical(const StructureBatch& batch, FeatomicParameters& p, int32_t kind);
// Writes every value of the (atoms x columns) result; prepare_featomic_spherical must have run on this thread.
void compute_featomic_spherical(const StructureBatch& batch, const FeatomicParameters& p, int32_t kind, double* out,
                                ComputeControl& control);

// The rows of compute_featomic_spherical with their positions and strain gradients, and the backward
// mode; every kind but LODE. The checks and their messages are those of the values.
JacobianResult featomic_spherical_jacobian(const StructureBatch& batch, FeatomicParameters p, int32_t kind,
                                           GradientRequest request, ComputeControl& control,
                                           const GradientChecks& checks);
void featomic_spherical_backward(const StructureBatch& batch, FeatomicParameters p, int32_t kind,
                                 const double* dl_dx, int64_t dl_dx_rows, int64_t dl_dx_columns, double* dl_dr,
                                 double* dl_deps, ComputeControl& control, const GradientChecks& checks);

// LODE (kind 4), called by the two functions above.
void prepare_featomic_lode(const StructureBatch& batch, const FeatomicParameters& p);
void compute_featomic_lode(const StructureBatch& batch, const FeatomicParameters& p, double* out,
                           ComputeControl& control);

// One row of a pair table: first atom, second atom, cell shift (3), displacement (3), distance.
constexpr int kPairRecordWidth = 9;

// Writes the pair record of entry e of a structure's neighbour list, whose centre is batch atom `atom`
// (used by the neighbour-list export and the expansion by pair).
struct NeighborList;
void write_pair_record(const NeighborList& list, int64_t atom, int64_t e, double* record);

struct FeatomicPairs {
    GrowingBuffer<double> records;       // kPairRecordWidth per pair
    std::vector<int64_t> pair_offsets;   // structure count + 1
    GrowingBuffer<double> coefficients;  // by-pair expansion only: (L + 1)^2 N per pair
    // With gradients: d coefficients / d displacement, 3 x (L + 1)^2 N per pair ([pair][axis][coefficient]).
    GrowingBuffer<double> displacement_gradients;
};

int64_t prepare_featomic_atomic_composition(const StructureBatch& batch, const std::vector<int32_t>& species,
                                            bool per_system);
void compute_featomic_atomic_composition(const StructureBatch& batch, const std::vector<int32_t>& species,
                                         bool per_system, double* out, ComputeControl& control);

int64_t prepare_featomic_sorted_distances(const StructureBatch& batch, FeatomicParameters& p, int32_t max_neighbors,
                                          bool separate_neighbor_types);
void compute_featomic_sorted_distances(const StructureBatch& batch, const FeatomicParameters& p,
                                       int32_t max_neighbors, bool separate_neighbor_types, double* out,
                                       ComputeControl& control);

FeatomicPairs compute_featomic_neighbor_list(const StructureBatch& batch, double cutoff, bool full_neighbor_list,
                                             bool self_pairs, ComputeControl& control);

FeatomicPairs compute_featomic_spherical_by_pair(const StructureBatch& batch, FeatomicParameters& p,
                                                 ComputeControl& control, bool gradients = false);

}  // namespace korvex
