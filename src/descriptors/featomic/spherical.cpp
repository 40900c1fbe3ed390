/*
 * Checks parameters for the spherical expansion kinds and computes their rows.
 * prepare_featomic_spherical validates parameters, species and sizes, then builds the radial basis
 * and the calling thread's radial table, or hands the LODE kind to its own preparation, and
 * returns the row width. compute_featomic_spherical visits every centre in parallel, giving each
 * worker slot a lazily built SphericalKernel that shares the table fetched on the calling thread.
 * A basis failure caused by an out-of-range radius is turned into a message giving the range the
 * basis can represent.
 */
#include <algorithm>
#include <cmath>
#include <iomanip>
#include <limits>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>

#include "core/checked_size.hpp"
#include "core/neighbor_list.hpp"
#include "core/species.hpp"
#include "core/structure_loop.hpp"
#include "descriptors/featomic/featomic.hpp"
#include "descriptors/featomic/spherical_kernel.hpp"

namespace korvex {

namespace {

bool finite_positive(double value) { return std::isfinite(value) && value > 0.0; }

// Range of basis radii over which every sigma_n^(2n + 3) of the basis stays far inside the double range.
std::pair<double, double> representable_basis_radii(int32_t max_radial) {
    // Each power sigma_n^(2n + 3) must stay between 10^-280 and 10^280.
    constexpr double kDecades = 280.0;
    const double n_count = max_radial + 1.0;
    double low = 0.0, high = std::numeric_limits<double>::infinity();
    for (int32_t n = 0; n <= max_radial; ++n) {
        // Width per unit radius, max(1, sqrt n) / (max_radial + 1): for max_radial 3 and n = 3,
        // sqrt 3 / 4, about 0.433.
        const double width_per_radius = std::max(1.0, std::sqrt(static_cast<double>(n))) / n_count;
        // The power 2n + 3 leaves 280 / (2n + 3) decades each way; n = 0 allows about 93.3. The
        // bounds are intersected over all n.
        const double decades = kDecades / (2.0 * n + 3.0);
        low = std::max(low, std::pow(10.0, -decades) / width_per_radius);
        high = std::min(high, std::pow(10.0, decades) / width_per_radius);
    }
    return {low, high};
}

std::string shortest(double value) {
    std::ostringstream text;
    // Three significant digits, enough for the error message.
    text << std::setprecision(3) << value;
    return text.str();
}

}  // namespace

const FeatomicRadialTable& expansion_table(const FeatomicParameters& p) {
    // The basis and the table are keyed by the same values, so the table is rebuilt whenever the
    // basis changes.
    const std::vector<FeatomicRadialBasis>& bases = expansion_basis_cache().update(p.max_radial, p.max_angular, p.cutoff);
    return expansion_radial_table(bases, p.max_radial, p.max_angular, p.cutoff, p.density_width);
}

const std::vector<FeatomicRadialBasis>& update_featomic_basis(FeatomicBasisCache& cache, const FeatomicParameters& p,
                                                              double radius, const char* radius_name) {
    try {
        return cache.update(p.max_radial, p.max_angular, radius);
    } catch (const std::invalid_argument&) {
        // From max_radial 171 on the basis fails whatever the radius (a gamma value overflows).
        const auto [low, high] = representable_basis_radii(p.max_radial);
        // The original exception is rethrown when max_radial is above 170 or the radius lies
        // inside the range, since the range is then not the cause.
        if (p.max_radial <= 170 && (radius < low || radius > high))
            throw std::invalid_argument(std::string(radius_name) + " must lie between " + shortest(low) + " and " +
                                        shortest(high) + " for max_radial " + std::to_string(p.max_radial) +
                                        ": the radial basis leaves double precision beyond");
        throw;
    }
}

// The bound scales with the radius: a cutoff of 5 needs a density_width of at least 5e-8.
void check_featomic_density_width(const FeatomicParameters& p, double radius, const char* radius_name) {
    // Narrower Gaussians make the radial integrals overflow or lose every digit.
    if (p.density_width < 1e-8 * radius)
        throw std::invalid_argument("density_width must be at least 1e-8 times the " + std::string(radius_name) +
                                    ": narrower Gaussians leave double precision");
}

FeatomicParameters featomic_expansion_parameters(std::vector<int32_t> species, double cutoff, double density_width,
                                                 int32_t max_radial, int32_t max_angular, int32_t num_threads) {
    FeatomicParameters params;
    params.species = std::move(species);
    params.cutoff = cutoff;
    params.density_width = density_width;
    params.max_radial = max_radial;
    params.max_angular = max_angular;
    params.num_threads = num_threads;
    return params;
}

void validate_featomic_parameters(FeatomicParameters& p) {
    // A zero, negative or NaN radial_radius falls back to the cutoff; an infinite one is kept and
    // then rejected below.
    if (!(p.radial_radius > 0.0)) p.radial_radius = p.cutoff;
    if (!finite_positive(p.cutoff) || !finite_positive(p.density_width) || !finite_positive(p.k_cutoff) ||
        !finite_positive(p.radial_radius) || p.max_radial < 0 || p.max_angular < 0 || p.exponent <= 0)
        throw std::invalid_argument(kFeatomicInvalid);
}

int64_t prepare_featomic_spherical(const StructureBatch& batch, FeatomicParameters& p, int32_t kind) {
    // Any unknown kind is treated as the spherical expansion.
    kind = effective_kind(kind);
    validate_featomic_parameters(p);
    if (p.species.empty()) throw std::invalid_argument("species must not be empty");
    check_featomic_batch(batch, p.species);
    const int64_t columns = checked_mul(static_cast<int64_t>(p.species.size()), block_width(p, kind), kFeatomicInvalid);
    // Result unused: it only checks that atom_count times columns fits, so the output size can be
    // formed without overflow.
    checked_mul(batch.atom_count, columns, kFeatomicInvalid);
    if (kind == kLode) {
        prepare_featomic_lode(batch, p);
    } else {
        update_featomic_basis(expansion_basis_cache(), p, p.cutoff, "cutoff");
        check_featomic_density_width(p, p.cutoff, "cutoff");
        // Building the table here on the calling thread makes its construction errors surface
        // during preparation.
        expansion_table(p);
    }
    return columns;
}

void compute_featomic_spherical(const StructureBatch& batch, const FeatomicParameters& p, int32_t kind, double* out,
                                ComputeControl& control) {
    kind = effective_kind(kind);
    // Started before the LODE dispatch so both paths report progress the same way.
    control.start(batch.structure_count);
    if (kind == kLode) return compute_featomic_lode(batch, p, out, control);
    const FeatomicRadialTable& radial = expansion_table(p);
    const std::vector<int32_t> species_of = species_of_atoms(batch, p.species);
    const int64_t row_width = static_cast<int64_t>(p.species.size()) * block_width(p, kind);

    // One kernel per worker slot, built on first use inside the loop by the worker that owns that
    // slot.
    std::vector<std::unique_ptr<SphericalKernel>> kernels(static_cast<size_t>(structure_loop_slots(p.num_threads)));
    for_each_centre(batch, p.cutoff, NeighborOptions{}, p.num_threads, control,
                    [&](const NeighborList& list, int64_t local, int64_t atom, int slot) {
                        auto& kernel = kernels[slot];
                        if (!kernel) kernel = std::make_unique<SphericalKernel>(radial, p, kind);
                        // Row of batch atom `atom`, at atom times row_width in the output.
                        kernel->compute_atom(list, local, atom, species_of, out + atom * row_width, &control);
                    });
}

}  // namespace korvex
