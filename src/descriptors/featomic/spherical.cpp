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
#include "descriptors/featomic/expansion.hpp"
#include "descriptors/featomic/featomic.hpp"

namespace korvex {

namespace {

bool finite_positive(double value) { return std::isfinite(value) && value > 0.0; }

int32_t effective_kind(int32_t kind) {
    return (kind == kRadialSpectrum || kind == kPowerSpectrum || kind == kLode) ? kind : kSphericalExpansion;
}

// Columns of one centre-species block.
int64_t block_width(const FeatomicParameters& p, int32_t kind) {
    const int64_t s = static_cast<int64_t>(p.species.size());
    const int64_t n = static_cast<int64_t>(p.max_radial) + 1;
    const int64_t l1 = static_cast<int64_t>(p.max_angular) + 1;
    if (kind == kRadialSpectrum) return checked_mul(s, n, kFeatomicInvalid);
    if (kind == kPowerSpectrum) {
        const int64_t pairs = checked_mul(s, s + 1, kFeatomicInvalid) / 2;
        return checked_mul(checked_mul(pairs, l1, kFeatomicInvalid), checked_mul(n, n, kFeatomicInvalid),
                           kFeatomicInvalid);
    }
    return checked_mul(checked_mul(s, checked_mul(l1, l1, kFeatomicInvalid), kFeatomicInvalid), n, kFeatomicInvalid);
}

class SphericalKernel {
public:
    SphericalKernel(const FeatomicRadialTable& radial, const FeatomicParameters& p, int32_t kind)
        : p_(p), kind_(kind), species_(static_cast<int64_t>(p.species.size())), n_(p.max_radial + 1),
          l_max_(p.max_angular), expansion_(radial, kind == kRadialSpectrum ? 0 : p.max_angular),
          block_(expansion_.width()), buffer_(static_cast<size_t>(species_ * block_)),
          columns_(block_width(p, kind)), sums_(static_cast<size_t>(n_)) {
        for (int l = 0; l <= l_max_; ++l) power_weight_.push_back((l % 2 ? -1.0 : 1.0) / std::sqrt(2.0 * l + 1.0));
    }

    // Row of batch atom `atom`, whose entries are those of row `local` of its structure's list.
    void compute_atom(const NeighborList& list, int64_t local, int64_t atom, const std::vector<int32_t>& species_of,
                      double* row, const ComputeControl* control) {
        std::fill(buffer_.begin(), buffer_.end(), 0.0);
        expansion_.expand(list, list.begin(local), list.end(local), p_.cutoff, control, [&](int64_t k) {
            const int32_t s = species_of[list.neighbors[expansion_.entry(k)]];
            expansion_.add(k, buffer_.data() + s * block_);
        });
        // Rows are zeroed here rather than before the loop: the pages are then first touched by the
        // worker that owns them, in parallel.
        double* out = row + species_of[atom] * columns_;
        std::fill(row, out, 0.0);
        std::fill(out + columns_, row + species_ * columns_, 0.0);
        if (kind_ == kRadialSpectrum) {
            for (int64_t s = 0; s < species_; ++s) std::copy_n(buffer_.data() + s * block_, n_, out + s * n_);
        } else if (kind_ == kPowerSpectrum) {
            write_power_spectrum(out);
        } else {
            std::copy(buffer_.begin(), buffer_.end(), out);
        }
    }

private:
    void write_power_spectrum(double* out) {
        for (int64_t s1 = 0; s1 < species_; ++s1)
            for (int64_t s2 = s1; s2 < species_; ++s2) {
                const double* a = buffer_.data() + s1 * block_;
                const double* b = buffer_.data() + s2 * block_;
                const double pair_factor = s1 == s2 ? 1.0 : std::sqrt(2.0);
                for (int l = 0; l <= l_max_; ++l) {
                    const double factor = pair_factor * power_weight_[l];
                    for (int n1 = 0; n1 < n_; ++n1) {
                        // All n2 at once (contiguous, vectorised); each sum still runs over m in order.
                        std::fill(sums_.begin(), sums_.end(), 0.0);
                        for (int m = -l; m <= l; ++m) {
                            const int64_t index = static_cast<int64_t>(l * l + l + m) * n_;
                            const double left = a[index + n1];
                            const double* right = b + index;
                            for (int n2 = 0; n2 < n_; ++n2) sums_[n2] += left * right[n2];
                        }
                        for (int n2 = 0; n2 < n_; ++n2) *out++ = factor * sums_[n2];
                    }
                }
            }
    }

    const FeatomicParameters& p_;
    int32_t kind_;
    int64_t species_;
    int n_, l_max_;
    DensityExpansion expansion_;
    int64_t block_;
    std::vector<double> buffer_;  // neighbour species, (l, m), n
    int64_t columns_;
    std::vector<double> power_weight_;
    std::vector<double> sums_;  // one (n1, l) row of the power spectrum
};

// Range of basis radii over which every sigma_n^(2n + 3) of the basis stays far inside the double range.
std::pair<double, double> representable_basis_radii(int32_t max_radial) {
    constexpr double kDecades = 280.0;
    const double n_count = max_radial + 1.0;
    double low = 0.0, high = std::numeric_limits<double>::infinity();
    for (int32_t n = 0; n <= max_radial; ++n) {
        const double width_per_radius = std::max(1.0, std::sqrt(static_cast<double>(n))) / n_count;
        const double decades = kDecades / (2.0 * n + 3.0);
        low = std::max(low, std::pow(10.0, -decades) / width_per_radius);
        high = std::min(high, std::pow(10.0, decades) / width_per_radius);
    }
    return {low, high};
}

std::string shortest(double value) {
    std::ostringstream text;
    text << std::setprecision(3) << value;
    return text.str();
}

// The calling thread's radial integrals of the expansion kinds, brought up to date.
const FeatomicRadialTable& expansion_table(const FeatomicParameters& p) {
    const std::vector<FeatomicRadialBasis>& bases = expansion_basis_cache().update(p.max_radial, p.max_angular, p.cutoff);
    return expansion_radial_table(bases, p.max_radial, p.max_angular, p.cutoff, p.density_width);
}

}  // namespace

const std::vector<FeatomicRadialBasis>& update_featomic_basis(FeatomicBasisCache& cache, const FeatomicParameters& p,
                                                              double radius, const char* radius_name) {
    try {
        return cache.update(p.max_radial, p.max_angular, radius);
    } catch (const std::invalid_argument&) {
        // From max_radial 171 on the basis fails whatever the radius (a gamma value overflows).
        const auto [low, high] = representable_basis_radii(p.max_radial);
        if (p.max_radial <= 170 && (radius < low || radius > high))
            throw std::invalid_argument(std::string(radius_name) + " must lie between " + shortest(low) + " and " +
                                        shortest(high) + " for max_radial " + std::to_string(p.max_radial) +
                                        ": the radial basis leaves double precision beyond");
        throw;
    }
}

void check_featomic_density_width(const FeatomicParameters& p, double radius, const char* radius_name) {
    // Narrower Gaussians make the radial integrals overflow or lose every digit.
    if (p.density_width < 1e-8 * radius)
        throw std::invalid_argument("density_width must be at least 1e-8 times the " + std::string(radius_name) +
                                    ": narrower Gaussians leave double precision");
}

void validate_featomic_parameters(FeatomicParameters& p) {
    if (!(p.radial_radius > 0.0)) p.radial_radius = p.cutoff;
    if (!finite_positive(p.cutoff) || !finite_positive(p.density_width) || !finite_positive(p.k_cutoff) ||
        !finite_positive(p.radial_radius) || p.max_radial < 0 || p.max_angular < 0 || p.exponent <= 0)
        throw std::invalid_argument(kFeatomicInvalid);
}

int64_t prepare_featomic_spherical(const StructureBatch& batch, FeatomicParameters& p, int32_t kind) {
    kind = effective_kind(kind);
    validate_featomic_parameters(p);
    if (p.species.empty()) throw std::invalid_argument("species must not be empty");
    check_featomic_batch(batch, p.species);
    const int64_t columns = checked_mul(static_cast<int64_t>(p.species.size()), block_width(p, kind), kFeatomicInvalid);
    checked_mul(batch.atom_count, columns, kFeatomicInvalid);
    if (kind == kLode) {
        prepare_featomic_lode(batch, p);
    } else {
        update_featomic_basis(expansion_basis_cache(), p, p.cutoff, "cutoff");
        check_featomic_density_width(p, p.cutoff, "cutoff");
        expansion_table(p);
    }
    return columns;
}

void compute_featomic_spherical(const StructureBatch& batch, const FeatomicParameters& p, int32_t kind, double* out,
                                ComputeControl& control) {
    kind = effective_kind(kind);
    control.start(batch.structure_count);
    if (kind == kLode) return compute_featomic_lode(batch, p, out, control);
    const FeatomicRadialTable& radial = expansion_table(p);
    const std::vector<int32_t> species_of = species_of_atoms(batch, p.species);
    const int64_t row_width = static_cast<int64_t>(p.species.size()) * block_width(p, kind);

    std::vector<std::unique_ptr<SphericalKernel>> kernels(static_cast<size_t>(structure_loop_slots(p.num_threads)));
    for_each_centre(batch, p.cutoff, NeighborOptions{}, p.num_threads, control,
                    [&](const NeighborList& list, int64_t local, int64_t atom, int slot) {
                        auto& kernel = kernels[slot];
                        if (!kernel) kernel = std::make_unique<SphericalKernel>(radial, p, kind);
                        kernel->compute_atom(list, local, atom, species_of, out + atom * row_width, &control);
                    });
}

}  // namespace korvex
