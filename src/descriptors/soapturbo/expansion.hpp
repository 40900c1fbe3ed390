#pragma once
// Density expansion of SOAPTurbo: per-species radial bases orthonormalised through their overlap,
// Gaussians whose widths grow with distance, a soft region before the hard cutoff, and complex
// spherical harmonics with m >= 0 only.
#include <cstdint>
#include <vector>

#include "descriptors/soapturbo/soapturbo_options.hpp"
#include "math/solid_harmonics.hpp"

namespace korvex {

struct SoapTurboBasis {
    int32_t function_count = 0;
    bool has_gaussian = false;
    double gaussian_width = 0.0;     // sigma_r / r_c
    std::vector<double> transform;   // S^(-1/2), row-major
    std::vector<double> overlap;     // Gaussian function against every function (last entry 1)
};

SoapTurboBasis build_soapturbo_basis(const SoapTurboOptions& options, int species);

// exp(-z) i_l(z), z = u^2, for l = 0 .. l_max, evaluated as the reference implementation does: closed
// forms for l <= 1, the upward recurrence for higher l, and the leading series term z^l / (2l + 1)!!
// (without the exp(-z) factor) once l times that term falls below 1e-7. The shared
// scaled_modified_spherical_bessel_i is exact there, which is why this one lives beside the family.
void exp_scaled_bessel(int l_max, double u, double* out);

// Radial coefficients R_n of one Gaussian of species `species` at distance r (function_count values).
// `central` selects the central atom's own Gaussian (weighted by central_weight).
void soapturbo_radial_coefficients(const SoapTurboBasis& basis, const SoapTurboOptions& options, int species,
                                   double r, bool central, double* out);

// The radial coefficients of a neighbour's Gaussian (not the centre's own) and their derivatives d R_n / d r.
void soapturbo_radial_slopes(const SoapTurboBasis& basis, const SoapTurboOptions& options, int species, double r,
                             double* values, double* slopes);

// The angular factors A_c of one neighbour with what their gradient with respect to the displacement is made
// of: A_c = f_l(r) Y_c(u) at the unit vector u, slope = f_l'(r) Y_c(u), across = f_l(r) grad Y_c(u) ([c][axis]),
// to be combined by direction_gradient (math/direction_gradient.hpp). Real and imaginary parts apart.
struct AngularSlopes {
    std::vector<double> real, imag, slope_real, slope_imag, across_real, across_imag;
};

// Complex expansion coefficients of one central atom, split into real and imaginary tables of
// (sum of alpha_max) rows by (L + 1)(L + 2) / 2 columns, column l(l + 1)/2 + m.
class SoapTurboExpansion {
public:
    SoapTurboExpansion(const SoapTurboOptions& options, const std::vector<SoapTurboBasis>& bases,
                       const std::vector<int32_t>& block_offsets);

    int rows() const { return rows_; }
    int columns() const { return columns_; }
    const double* real() const { return real_.data(); }
    const double* imag() const { return imag_.data(); }

    // Coefficients of a central atom of species `species` with the given neighbours (displacements
    // from the centre, their squared lengths and species), the centre's own image excluded.
    void expand(int species, int64_t neighbor_count, const double* vectors, const double* squared_distances,
                const int32_t* neighbor_species);

    // The angular factors A_lm of one displacement (real and imaginary parts, `columns()` each).
    void angular_factors(int species, const double* displacement, double* real, double* imag);

    // The harmonics of `count` unit vectors (x, y, z each) with their gradients, at once; they are replaced by
    // the next call of this or of expand.
    void direction_harmonics(int64_t count, const double* x, const double* y, const double* z);

    // The same factors as angular_factors with their slopes, for a neighbour at distance r in the given
    // direction of the last direction_harmonics.
    void angular_slopes(int species, double r, int64_t direction, AngularSlopes& out);

private:
    void add_gaussian(int species, double r, const double* angular_real, const double* angular_imag, bool central);
    void add_central_gaussian_term(int species);
    void fill_angular(int species, double r, const double* harmonics, int64_t stride, double* real, double* imag);

    const SoapTurboOptions& options_;
    const std::vector<SoapTurboBasis>& bases_;
    const std::vector<int32_t>& block_offsets_;
    int l_max_ = 0;
    int rows_ = 0;
    int columns_ = 0;
    HarmonicTables harmonic_tables_;
    std::vector<double> harmonic_to_column_;  // per (l, m >= 0): 1 for m = 0, 1/sqrt(2) otherwise
    std::vector<double> real_, imag_;
    // Scratch reused across central atoms.
    std::vector<double> unit_x_, unit_y_, unit_z_, unit_r2_, harmonics_, harmonic_gradients_;
    int64_t direction_count_ = 0;
    std::vector<double> angular_real_, angular_imag_, radial_, bessel_;
};

}  // namespace korvex
