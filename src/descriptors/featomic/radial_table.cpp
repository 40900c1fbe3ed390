/*
 * Builds and evaluates a piecewise Chebyshev table of the radial integrals of every (l, n) channel
 * over [0, r_max]. The constructor fits degree-11 pieces to exact integrals taken at the Chebyshev
 * nodes of each interval. It then checks the fit against exact values at the extrema of T_K and
 * doubles the interval count until the relative error meets kTolerance, stalls at rounding level
 * or reaches kMaxIntervals. The evaluate methods locate each distance's interval, build T_j by
 * recurrence and sum coefficients for all channels together. expansion_radial_table keeps one
 * table per thread, rebuilt only when its key changes.
 */
#include "descriptors/featomic/radial_table.hpp"

#include <algorithm>
#include <cmath>
#include <memory>

namespace korvex {

namespace {

constexpr double kPi = 3.14159265358979323846;
// K is 12, so each piece is a polynomial of degree 11 in the interval's local coordinate t in [-1,
// 1].
constexpr int K = FeatomicRadialTable::kCoefficients;
// Intervals tried first per basis width sigma_0 = R / N (the narrowest raw function), then doubled.
constexpr double kIntervalsPerNarrowestWidth = 2.0;
// Caps the doubling: after each pass, a count at or above 1024 ends the loop whatever the error. A
// starting count already above the cap is still fitted and checked once.
constexpr int64_t kMaxIntervals = int64_t{1} << 10;
// Below this relative error pieces of degree 11 resolve the integrals, so a small gain from halving them can only
// come from the exact integrals' own rounding (large bases orthonormalise with much cancellation).
constexpr double kRoundingLevel = 1e-6;

// Chebyshev nodes of the first kind on [-1, 1], where the table is fitted.
double fit_node(int q) { return std::cos(kPi * (q + 0.5) / K); }
// The extrema of T_K, between and beside the nodes: where the interpolation error peaks.
double check_node(int q) { return std::cos(kPi * q / K); }

// Exact integrals of every channel at the distances r, as out[(l count + e) N + n].
void exact_integrals(const std::vector<FeatomicRadialBasis>& bases, double density_width, const std::vector<double>& r,
                     RadialIntegralScratch& scratch, std::vector<double>& out) {
    const int64_t count = static_cast<int64_t>(r.size());
    const size_t n = static_cast<size_t>(bases.front().n_count);
    // Channel-major layout: the value of channel l at distance e and radial index n sits at (l
    // count + e) n_count + n.
    out.resize(bases.size() * static_cast<size_t>(count) * n);
    // The scratch is prepared once from the first basis and the distances, and every channel below
    // reads it, so this call must come before the per-l loop.
    prepare_radial_integrals(bases.front(), r.data(), count, density_width, scratch);
    for (size_t l = 0; l < bases.size(); ++l)
        radial_integrals_of_channel(bases[l], static_cast<int>(l), scratch, out.data() + l * count * n);
}

}  // namespace

FeatomicRadialTable::FeatomicRadialTable(const std::vector<FeatomicRadialBasis>& bases, double density_width,
                                         double r_max)
    : n_(bases.front().n_count), l_max_(static_cast<int>(bases.size()) - 1) {
    // Values per coefficient row, (L + 1) N: for example L = 3 and N = 8 give 32.
    const int64_t stride = static_cast<int64_t>(l_max_ + 1) * n_;
    const double narrowest = bases.front().sigma.front();
    // Starting count ceil(2 r_max / sigma_0), at least 1: for example r_max 5 and sigma_0 0.625
    // give 16 intervals.
    intervals_ = std::max<int64_t>(1, static_cast<int64_t>(std::ceil(kIntervalsPerNarrowestWidth * r_max / narrowest)));
    RadialIntegralScratch scratch;
    std::vector<double> r, fitted, checked, interpolated;
    // Infinite, so the rounding test at the end of the first pass cannot hold (no error exceeds
    // infinity / 8).
    double previous_error = INFINITY;
    for (;; intervals_ *= 2) {
        // inv_step_ is refreshed every pass because evaluate, used for the check below, reads it
        // together with intervals_ and coefficients_.
        const double step = r_max / static_cast<double>(intervals_);
        inv_step_ = 1.0 / step;
        r.resize(static_cast<size_t>(intervals_ * K));
        for (int64_t i = 0; i < intervals_; ++i)
            for (int q = 0; q < K; ++q) r[i * K + q] = step * (i + 0.5 * (fit_node(q) + 1.0));
        exact_integrals(bases, density_width, r, scratch, fitted);

        // c_j = (2 - [j = 0]) / K sum_q f(t_q) T_j(t_q), laid out [interval][j][l][n].
        const int64_t fit_count = intervals_ * K;
        // Zeroed every pass because the transform below accumulates into it.
        coefficients_.assign(static_cast<size_t>(intervals_ * K * stride), 0.0);
        for (int64_t i = 0; i < intervals_; ++i)
            for (int j = 0; j < K; ++j) {
                double* c = coefficients_.data() + (i * K + j) * stride;
                const double scale = (j == 0 ? 1.0 : 2.0) / K;
                for (int q = 0; q < K; ++q) {
                    // T_j(t_q) = cos(j arccos t_q) = cos(pi j (q + 0.5) / K), so no recurrence is
                    // needed at the nodes.
                    const double weight = scale * std::cos(kPi * j * (q + 0.5) / K);
                    for (int l = 0; l <= l_max_; ++l) {
                        // fitted is [l][point][n] while the coefficients are [interval][j][l][n];
                        // this loop transposes as it sums.
                        const double* f = fitted.data() + (l * fit_count + i * K + q) * n_;
                        for (int n = 0; n < n_; ++n) c[l * n_ + n] += weight * f[n];
                    }
                }
            }

        // K + 1 check points per interval, both ends included, so neighbouring intervals test
        // their shared boundary.
        r.resize(static_cast<size_t>(intervals_ * (K + 1)));
        for (int64_t i = 0; i < intervals_; ++i)
            for (int q = 0; q <= K; ++q)
                r[i * (K + 1) + q] = std::min(r_max, step * (i + 0.5 * (check_node(q) + 1.0)));
        exact_integrals(bases, density_width, r, scratch, checked);
        const int64_t check_count = static_cast<int64_t>(r.size());
        interpolated.resize(checked.size());
        // Goes through the same evaluation path as callers, with all channels, so interpolated is
        // [point][l][n] with stride values per point.
        evaluate(r.data(), check_count, l_max_, interpolated.data());

        double checked_error = 0.0;  // relative to each channel's largest integral
        for (int l = 0; l <= l_max_; ++l) {
            double largest = 0.0, error = 0.0;
            for (int64_t e = 0; e < check_count; ++e)
                for (int n = 0; n < n_; ++n) {
                    const double exact = checked[(l * check_count + e) * n_ + n];
                    largest = std::max(largest, std::fabs(exact));
                    error = std::max(error, std::fabs(exact - interpolated[e * stride + l * n_ + n]));
                }
            // A channel with exact values all zero but a nonzero interpolant counts as infinite
            // error and forces refinement; zero error leaves the maximum unchanged.
            if (error > 0.0) checked_error = std::max(checked_error, largest > 0.0 ? error / largest : INFINITY);
        }
        // Halving the intervals divides the error of degree-11 pieces by about 4096 until the rounding of the
        // exact integrals dominates: a smaller gain means finer pieces would only fit that noise.
        const bool rounding_level = checked_error < kRoundingLevel && checked_error > previous_error / 8.0;
        // The table keeps the last pass's intervals_, inv_step_ and coefficients_, including when
        // the cap stops it short of the tolerance.
        if (checked_error <= kTolerance || rounding_level || intervals_ >= kMaxIntervals) break;
        previous_error = checked_error;
    }
}

// target_clones compiles an AVX2 and a default version of this method, one of which is picked at
// run time for the processor.
__attribute__((target_clones("avx2", "default"))) void FeatomicRadialTable::evaluate(const double* r, int64_t count,
                                                                                     int l_max, double* out) const {
    const int64_t stride = static_cast<int64_t>(l_max_ + 1) * n_;
    // Callers may ask for fewer channels: as rows are [l][n], the first (l_max + 1) N entries of
    // each row are channels 0 ... l_max.
    const int64_t used = static_cast<int64_t>(l_max + 1) * n_;
    double chebyshev[K];
    for (int64_t e = 0; e < count; ++e) {
        const double x = r[e] * inv_step_;
        // At r = r_max, x equals intervals_; the clamp keeps the last interval, where t becomes 1.
        const int64_t i = std::min(static_cast<int64_t>(x), intervals_ - 1);
        // For example x = 3.25 gives interval 3 and t = 2 (0.25) - 1 = -0.5.
        const double t = 2.0 * (x - static_cast<double>(i)) - 1.0;
        chebyshev[0] = 1.0;
        chebyshev[1] = t;
        for (int j = 2; j < K; ++j) chebyshev[j] = 2.0 * t * chebyshev[j - 1] - chebyshev[j - 2];
        const double* c = coefficients_.data() + i * K * stride;
        double* values = out + e * used;
        // Starts from c_0 since T_0 = 1, then adds the other terms in order of j.
        for (int64_t at = 0; at < used; ++at) values[at] = c[at];
        for (int j = 1; j < K; ++j) {
            const double tj = chebyshev[j];
            const double* cj = c + j * stride;
            for (int64_t at = 0; at < used; ++at) values[at] += tj * cj[at];
        }
        // beta^l vanishes at the centre itself for l > 0.
        if (r[e] == 0.0) std::fill(values + n_, values + used, 0.0);
    }
}

// Values follow the same operations in the same order as evaluate, which is why they match it
// exactly; the slopes accumulate alongside without touching them.
__attribute__((target_clones("avx2", "default"))) void FeatomicRadialTable::evaluate_with_derivatives(
    const double* r, int64_t count, int l_max, double* out, double* slopes) const {
    const int64_t stride = static_cast<int64_t>(l_max_ + 1) * n_;
    const int64_t used = static_cast<int64_t>(l_max + 1) * n_;
    double chebyshev[K], derivative[K];
    for (int64_t e = 0; e < count; ++e) {
        const double x = r[e] * inv_step_;
        const int64_t i = std::min(static_cast<int64_t>(x), intervals_ - 1);
        const double t = 2.0 * (x - static_cast<double>(i)) - 1.0;
        chebyshev[0] = 1.0;
        chebyshev[1] = t;
        for (int j = 2; j < K; ++j) chebyshev[j] = 2.0 * t * chebyshev[j - 1] - chebyshev[j - 2];
        // The recursion of T_j differentiated in t; dt/dr = 2 / step.
        derivative[0] = 0.0;
        derivative[1] = 1.0;
        for (int j = 2; j < K; ++j)
            derivative[j] = 2.0 * t * derivative[j - 1] + 2.0 * chebyshev[j - 1] - derivative[j - 2];
        // t = 2 (r / step - i) - 1, hence dt/dr = 2 / step.
        const double dt_dr = 2.0 * inv_step_;
        const double* c = coefficients_.data() + i * K * stride;
        double* values = out + e * used;
        double* slope = slopes + e * used;
        for (int64_t at = 0; at < used; ++at) {
            values[at] = c[at];
            slope[at] = 0.0;
        }
        for (int j = 1; j < K; ++j) {
            const double tj = chebyshev[j], dj = derivative[j] * dt_dr;
            const double* cj = c + j * stride;
            for (int64_t at = 0; at < used; ++at) {
                values[at] += tj * cj[at];
                slope[at] += dj * cj[at];
            }
        }
        // Only values are zeroed here; the slopes at r = 0 stay those of the interpolant.
        if (r[e] == 0.0) std::fill(values + n_, values + used, 0.0);
    }
}

const FeatomicRadialTable& expansion_radial_table(const std::vector<FeatomicRadialBasis>& bases, int32_t max_radial,
                                                  int32_t max_angular, double radius, double density_width) {
    struct Cache {
        int32_t max_radial = 0, max_angular = 0;
        double radius = 0.0, density_width = 0.0;
        std::unique_ptr<FeatomicRadialTable> table;
    };
    // thread_local, so each thread builds and owns its own table; a returned reference lasts until
    // the same thread asks for another key.
    thread_local Cache cache;
    // The bases themselves are not compared, only the four key values, so callers must pass bases
    // that match them.
    if (!cache.table || cache.max_radial != max_radial || cache.max_angular != max_angular || cache.radius != radius ||
        cache.density_width != density_width) {
        cache.table.reset();  // a failed build leaves no table behind
        cache.table = std::make_unique<FeatomicRadialTable>(bases, density_width, radius);
        // The key is written only after the build succeeded.
        cache.max_radial = max_radial;
        cache.max_angular = max_angular;
        cache.radius = radius;
        cache.density_width = density_width;
    }
    return *cache.table;
}

}  // namespace korvex
