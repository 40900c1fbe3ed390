#pragma once
// The orthonormal radial integrals of one density width on [0, r_max], interpolated piecewise by
// Chebyshev polynomials fitted to the exact integrals. A neighbour then costs one short dot product per
// (l, n) whatever the width, instead of (L + 1) N hypergeometric series whose length grows with it.
#include <cstdint>
#include <vector>

#include "descriptors/featomic/basis.hpp"

namespace korvex {

class FeatomicRadialTable {
public:
    // Chebyshev coefficients per interval: degree 11 keeps the intervals wide (few of them, all in cache).
    static constexpr int kCoefficients = 12;
    // The pieces are halved until each channel's interpolation error, relative to the largest integral of that
    // channel, is below this, or down at the rounding of the exact integrals when that is larger.
    static constexpr double kTolerance = 2e-15;

    // Bases of l = 0 ... L (any basis cache's list); fails as the exact integrals do.
    FeatomicRadialTable(const std::vector<FeatomicRadialBasis>& bases, double density_width, double r_max);

    int n_count() const { return n_; }

    // R_nl(r[e]) for l = 0 ... l_max (at most the table's) and every n, into out[(e (l_max + 1) + l) N + n].
    // r must lie in [0, r_max]; at r = 0 the channels l > 0 are exactly 0.
    void evaluate(const double* r, int64_t count, int l_max, double* out) const;
    // The same values, bit for bit, and their derivatives with respect to r in `slopes` (same layout); at r = 0
    // the slopes are those of the interpolant, for every channel.
    void evaluate_with_derivatives(const double* r, int64_t count, int l_max, double* out, double* slopes) const;

private:
    int n_ = 0, l_max_ = 0;
    double inv_step_ = 0.0;
    int64_t intervals_ = 0;
    std::vector<double> coefficients_;  // [interval][coefficient j][l][n]
};

// The calling thread's table for the expansion kinds, rebuilt when the bases or the width change; the
// bases must come from a cache whose key is (max_radial, max_angular, radius).
const FeatomicRadialTable& expansion_radial_table(const std::vector<FeatomicRadialBasis>& bases, int32_t max_radial,
                                                  int32_t max_angular, double radius, double density_width);

}  // namespace korvex
