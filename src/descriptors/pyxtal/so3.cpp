/*
 * Builds each atom's SO3 power spectrum and its derivatives with respect to every neighbour pair.
 * so3_radial_table turns orthonormalised polynomial radial functions into quadrature weights on
 * Chebyshev nodes, once per call. A workspace gathers a centre's neighbours and integrates
 * Gaussian-damped scaled Bessel factors against that table. It multiplies them with spherical
 * harmonics into coefficients c[n][lm] and contracts pairs of coefficients into the row. The
 * gradient paths redo the expansion over the whole list with radial slopes, then either write a
 * per-pair Jacobian or push dL/dX back through dL/dc to each pair.
 */
#include "descriptors/pyxtal/so3.hpp"

#include <algorithm>
#include <cmath>

#include "core/linalg.hpp"
#include "math/direction_gradient.hpp"
#include "math/spherical_bessel.hpp"

namespace korvex {

namespace {

constexpr double kPi = 3.14159265358979323846;

// Overlap of phi_a(r) = (r_c - r)^(a + 2) / norm_a, a = 1 .. n: independent of r_c.
std::vector<double> polynomial_overlap(int32_t n) {
    // The matrix is row-major n x n, with a and b counted from 1. With each norm taken as
    // sqrt(integral of r^2 (r_c - r)^(2a + 4)), r_c cancels out. The diagonal is exactly 1: a = b
    // = 1 gives sqrt(504^2) / (7 * 8 * 9) = 1.
    std::vector<double> overlap(static_cast<size_t>(n) * n);
    for (int32_t a = 1; a <= n; ++a)
        for (int32_t b = 1; b <= n; ++b) {
            const double numerator = std::sqrt((2.0 * a + 5) * (2.0 * a + 6) * (2.0 * a + 7) * (2.0 * b + 5) *
                                               (2.0 * b + 6) * (2.0 * b + 7));
            overlap[(a - 1) * n + (b - 1)] = numerator / ((5.0 + a + b) * (6.0 + a + b) * (7.0 + a + b));
        }
    return overlap;
}

// Up to this argument the power series of i_l has few terms (all positive, so no cancellation).
constexpr double kSeriesLimit = 20.0;

// exp(-x) i_l(x) for l = l_top - 1 and l_top from the power series; false where x^l_top underflows.
bool top_two_by_series(int32_t l_top, double x, double& below, double& top) {
    // exp(-x) is applied once to each finished sum, so the results carry the same scaling as
    // so3_scaled_bessel_i's.
    const double damping = std::exp(-x);
    const double half_square = 0.5 * x * x;
    double leading = 1.0;  // x^l / (2l + 1)!!
    // leading is advanced for every l up to l_top, but the series is summed only for the last two
    // degrees.
    for (int32_t l = 0; l <= l_top; ++l) {
        if (l > 0) leading *= x / (2.0 * l + 1.0);
        if (l < l_top - 1) continue;
        double term = leading;
        double sum = leading;
        // Successive terms differ by the factor (x^2 / 2) / (k (2l + 2k + 1)). Summing stops once
        // a term drops below 1e-17 of the sum, where adding it can no longer change the double.
        for (int32_t k = 1; term > 1e-17 * sum; ++k) {
            term *= half_square / (k * (2.0 * l + 2.0 * k + 1.0));
            sum += term;
        }
        (l == l_top ? top : below) = damping * sum;
    }
    // The test uses the top degree's leading factor. x = 0 makes it 0 and returns false, so the
    // caller's recurrence, which divides by x, is never reached.
    return leading > 1e-290;
}

}  // namespace

// Fills out[0..l_max] with exp(-x) i_l(x) by one of three routes. Large x uses closed forms with
// upward recurrence; x up to 20 uses the series with downward recurrence. Everything else goes to
// the general routine, including l_max 0 below x = 1, series underflow, and x above 20 but below
// the first threshold.
void so3_scaled_bessel_i(int32_t l_max, double x, double* out) {
    // The upward route is taken only once x reaches l_max^2 / 4, and at least 1. For example,
    // l_max 8 needs x >= 16 and l_max 1 needs x >= 1.
    if (x >= std::max(1.0, 0.25 * l_max * l_max)) {
        // 1 - exp(-2x) has no cancellation for x >= 1; beyond x = 20, exp(-2x) no longer changes 1 +/- it.
        const double decay = x > 20.0 ? 0.0 : std::exp(-2.0 * x);
        const double inverse = 1.0 / x;
        // Closed forms: exp(-x) sinh(x) / x for l = 0, and exp(-x) (cosh x - sinh x / x) / x for l
        // = 1, each written with 1 +/- exp(-2x).
        out[0] = 0.5 * (1.0 - decay) * inverse;
        if (l_max >= 1) out[1] = 0.5 * ((1.0 + decay) - (1.0 - decay) * inverse) * inverse;
        // i_(l+1) = i_(l-1) - (2l + 1) / x i_l, and the common exp(-x) factor passes through
        // unchanged.
        for (int32_t l = 1; l < l_max; ++l) out[l + 1] = out[l - 1] - (2.0 * l + 1.0) * inverse * out[l];
        return;
    }
    double below = 0.0;
    double top = 0.0;
    if (l_max >= 1 && x <= kSeriesLimit && top_two_by_series(l_max, x, below, top)) {
        // Downward recurrence is stable for i_l.
        out[l_max] = top;
        out[l_max - 1] = below;
        // The same recurrence, rearranged as i_(l-1) = i_(l+1) + (2l + 1) / x i_l, runs from the
        // two series values down to l = 0.
        for (int32_t l = l_max - 1; l >= 1; --l) out[l - 1] = out[l + 1] + (2.0 * l + 1.0) / x * out[l];
        return;
    }
    scaled_modified_spherical_bessel_i(l_max, x, out);
}

So3RadialTable so3_radial_table(int32_t n_max, int32_t l_max, double cutoff) {
    So3RadialTable radial;
    radial.n_max = n_max;
    // The node count grows with both sizes: n_max 3 and l_max 3 give 70 nodes.
    radial.nodes = 10 * n_max + 10 * l_max + 10;
    const int32_t nodes = radial.nodes;
    // The symmetric inverse square root of the overlap mixes the normalised polynomials into
    // orthonormal radial functions g_n.
    const std::vector<double> orthonormaliser = symmetric_inverse_sqrt(n_max, polynomial_overlap(n_max));
    std::vector<double> inverse_norm(n_max);
    for (int32_t a = 1; a <= n_max; ++a)
        inverse_norm[a - 1] =
            1.0 / std::sqrt(2.0 * std::pow(cutoff, 2 * a + 7) / ((2.0 * a + 5) * (2.0 * a + 6) * (2.0 * a + 7)));
    radial.radii.resize(nodes);
    radial.table.assign(static_cast<size_t>(n_max) * nodes, 0.0);
    std::vector<double> phi(n_max);
    for (int32_t k = 0; k < nodes; ++k) {
        // Chebyshev-Gauss nodes on (-1, 1) are mapped to rho in (0, r_c), so no node lands on 0 or
        // on r_c.
        const double x = std::cos((2.0 * k + 1.0) * kPi / (2.0 * nodes));
        const double rho = (x + 1.0) * cutoff / 2.0;
        radial.radii[k] = rho;
        // The weight pi / nodes is multiplied by sqrt(1 - x^2) to cancel the Chebyshev weight, by
        // r_c / 2 for the change of variable, and by rho^2 for the volume element. A table row
        // dotted with values at the nodes then approximates the integral of r^2 g_n(r) f(r) over
        // [0, r_c].
        const double weight = rho * rho * std::sqrt(std::max(1.0 - x * x, 0.0)) * (kPi / nodes) * (cutoff / 2.0);
        for (int32_t a = 1; a <= n_max; ++a) phi[a - 1] = std::pow(cutoff - rho, a + 2) * inverse_norm[a - 1];
        for (int32_t n = 0; n < n_max; ++n) {
            double sum = 0.0;
            for (int32_t a = 0; a < n_max; ++a) sum += orthonormaliser[n * n_max + a] * phi[a];
            // Row n holds its nodes contiguously, the layout radial_terms walks with stride nodes.
            radial.table[static_cast<size_t>(n) * nodes + k] = weight * sum;
        }
    }
    return radial;
}

// Degree l occupies entries l^2 to l^2 + 2l of each n's (l_max + 1)^2 harmonic slots. The slope
// buffers are not sized here: expand_with_slopes sizes them before any slope is computed.
So3Workspace::So3Workspace(const PyxtalParameters& params, const So3RadialTable& radial)
    : params_(params),
      radial_(radial),
      degrees_(params.l_max + 1),
      harmonics_(degrees_ * degrees_),
      harmonic_tables_(make_harmonic_tables(params.l_max)),
      degree_factor_(degrees_),
      bessel_(static_cast<size_t>(radial.nodes) * degrees_),
      radial_integral_(static_cast<size_t>(radial.n_max) * degrees_),
      coefficients_(static_cast<size_t>(radial.n_max) * harmonics_) {
    // A fixed per-degree factor that multiplies every amplitude, computed once per workspace.
    for (int32_t l = 0; l < degrees_; ++l)
        degree_factor_[l] = 4.0 * kPi * std::sqrt(2.0 * std::sqrt(2.0) * kPi / std::sqrt(2.0 * l + 1.0));
}

void So3Workspace::gather(const StructureBatch& batch, const NeighborList& list, int64_t begin, int64_t end,
                          int64_t atom) {
    x_.clear();
    y_.clear();
    z_.clear();
    r_.clear();
    charge_.clear();
    entry_.clear();
    const int32_t centre_number = batch.numbers[atom];
    for (int64_t e = begin; e < end; ++e) {
        // Clamping at 0 keeps sqrt away from tiny negative rounding. Entries at r = 0, or at or
        // beyond the cutoff, are then dropped, so SO3 pairs stop strictly inside the cutoff even
        // though the search is inclusive.
        const double r = std::sqrt(std::max(list.squared_distances[e], 0.0));
        if (!(r > 0.0 && r < params_.cutoff)) continue;
        const double* d = list.vectors.data() + 3 * e;
        const int32_t number = batch.numbers[list.neighbors[e]];
        // With weight_on, a neighbour of another element counts with its atomic number negated;
        // otherwise every neighbour counts with its own atomic number.
        const double sign = params_.weight_on && number != centre_number ? -1.0 : 1.0;
        x_.push_back(d[0] / r);
        y_.push_back(d[1] / r);
        z_.push_back(d[2] / r);
        r_.push_back(r);
        charge_.push_back(number * sign);
        // This is the offset from begin. In compute_atom it is relative to the block; in
        // expand_with_slopes it is the index into the centre's entries that addresses the per-pair
        // outputs.
        entry_.push_back(e - begin);
    }
    // The harmonics are evaluated at radius one on the unit vectors, so each row holds purely
    // angular values.
    ones_.assign(r_.size(), 1.0);
}

void So3Workspace::compute_atom(const StructureBatch& batch, const NeighborList& list, int64_t local, int64_t atom,
                                double* row, const ComputeControl* control) {
    // Coefficients accumulate across blocks, so they are zeroed once per atom, not once per block.
    std::fill(coefficients_.begin(), coefficients_.end(), 0.0);
    // Neighbours in blocks, in list order: scratch does not grow with the neighbour count.
    constexpr int64_t kBlock = 4096;
    const int64_t end = list.end(local);
    for (int64_t first = list.begin(local); first < end; first += kBlock) {
        gather(batch, list, first, std::min(first + kBlock, end), atom);
        const int64_t count = static_cast<int64_t>(r_.size());
        harmonic_rows_.resize(static_cast<size_t>(harmonics_) * count);
        // Harmonic h of entry e sits at h * count + e.
        solid_harmonic_rows(harmonic_tables_, x_.data(), y_.data(), z_.data(), ones_.data(), count,
                            harmonic_rows_.data(), count);
        for (int64_t e = 0; e < count; ++e) {
            // e restarts with each block, so the cancel flag is read at least once per block.
            if (e % kNeighborsBetweenPolls == 0) throw_if_cancelled(control);
            add_neighbor(e);
        }
    }
    power_spectrum(row);
}

void So3Workspace::power_spectrum(double* row) const {
    // Features run over n1, then n2 <= n1, then l. With n_max 2 and l_max 1 the columns are
    // (0,0,0), (0,0,1), (1,0,0), (1,0,1), (1,1,0), (1,1,1).
    const int32_t n_max = radial_.n_max;
    double* out = row;
    for (int32_t n1 = 0; n1 < n_max; ++n1)
        for (int32_t n2 = 0; n2 <= n1; ++n2)
            for (int32_t l = 0; l < degrees_; ++l) {
                const double* a = coefficients_.data() + static_cast<size_t>(n1) * harmonics_ + l * l;
                const double* b = coefficients_.data() + static_cast<size_t>(n2) * harmonics_ + l * l;
                double sum = 0.0;
                for (int32_t m = 0; m <= 2 * l; ++m) sum += a[m] * b[m];
                *out++ = sum;
            }
}

void So3Workspace::radial_terms(double r, bool slopes) {
    const double alpha = params_.alpha;
    const int32_t nodes = radial_.nodes;
    const int32_t n_max = radial_.n_max;
    // exp(-alpha r^2) i_l(2 alpha r rho) exp(-alpha rho^2) = exp(-alpha (r - rho)^2) * exp(-x) i_l(x).
    for (int32_t k = 0; k < nodes; ++k) {
        const double rho = radial_.radii[k];
        double* b = bessel_.data() + static_cast<size_t>(k) * degrees_;
        // The scaled Bessel values keep i_l from overflowing at large arguments, and the gaussian
        // supplies the remaining exp(-alpha (r - rho)^2).
        so3_scaled_bessel_i(params_.l_max, 2.0 * alpha * r * rho, b);
        const double gaussian = std::exp(-alpha * (r - rho) * (r - rho));
        for (int32_t l = 0; l < degrees_; ++l) b[l] *= gaussian;
        // Slopes read bessel_slope_ and radial_slope_, which only expand_with_slopes sizes, so
        // they must not be requested before it runs.
        if (!slopes) continue;
        // d/dr of the factor: with i_0' = i_1 and i_l' = i_(l-1) - (l + 1)/x i_l, no cancellation at small x
        // beyond a factor (2l + 1)/l and no division by x.
        double first = 0.0;
        // With l_max 0, b has no l = 1 entry, so exp(-x) i_1(x) is computed separately for i_0' =
        // i_1.
        if (degrees_ > 1) {
            first = b[1];
        } else {
            double pair[2];
            so3_scaled_bessel_i(1, 2.0 * alpha * r * rho, pair);
            first = gaussian * pair[1];
        }
        double* s = bessel_slope_.data() + static_cast<size_t>(k) * degrees_;
        // Each b[l] is F_l = exp(-alpha (r^2 + rho^2)) i_l(2 alpha r rho). Its r-derivative is 2
        // alpha rho F_1 - 2 alpha r F_0 for l = 0, and 2 alpha rho F_(l-1) - (2 alpha r + (l + 1)
        // / r) F_l for l >= 1.
        s[0] = 2.0 * alpha * rho * first - 2.0 * alpha * r * b[0];
        for (int32_t l = 1; l < degrees_; ++l)
            s[l] = 2.0 * alpha * rho * b[l - 1] - (2.0 * alpha * r + (l + 1.0) / r) * b[l];
    }
    // Quadrature over the nodes: radial_integral_[n][l] = sum over k of table[n][k] b[k][l], the
    // overlap of g_n with the Bessel factor.
    std::fill(radial_integral_.begin(), radial_integral_.end(), 0.0);
    for (int32_t n = 0; n < n_max; ++n) {
        const double* g = radial_.table.data() + static_cast<size_t>(n) * nodes;
        double* integral = radial_integral_.data() + static_cast<size_t>(n) * degrees_;
        for (int32_t k = 0; k < nodes; ++k) {
            const double* b = bessel_.data() + static_cast<size_t>(k) * degrees_;
            for (int32_t l = 0; l < degrees_; ++l) integral[l] += b[l] * g[k];
        }
    }
    if (!slopes) return;
    std::fill(radial_slope_.begin(), radial_slope_.end(), 0.0);
    for (int32_t n = 0; n < n_max; ++n) {
        const double* g = radial_.table.data() + static_cast<size_t>(n) * nodes;
        double* slope = radial_slope_.data() + static_cast<size_t>(n) * degrees_;
        for (int32_t k = 0; k < nodes; ++k) {
            const double* s = bessel_slope_.data() + static_cast<size_t>(k) * degrees_;
            for (int32_t l = 0; l < degrees_; ++l) slope[l] += s[l] * g[k];
        }
    }
}

// Adds entry e's term to every c[n][lm]. Given amplitudes, it also stores the entry's n_max (l_max
// + 1) radial values, followed by their r-derivatives.
void So3Workspace::add_neighbor(int64_t e, double* amplitudes) {
    const double r = r_[e];
    const int32_t n_max = radial_.n_max;
    radial_terms(r, amplitudes != nullptr);
    const double angle = kPi * r / params_.cutoff;
    // Cosine cutoff: 1 at r = 0, 0.5 at r = cutoff / 2, and 0 at the cutoff.
    const double smooth = 0.5 * (std::cos(angle) + 1.0);
    const double weight = charge_[e] * smooth;
    const int64_t count = static_cast<int64_t>(r_.size());
    for (int32_t n = 0; n < n_max; ++n)
        for (int32_t l = 0; l < degrees_; ++l) {
            const double u = weight * degree_factor_[l] * radial_integral_[static_cast<size_t>(n) * degrees_ + l];
            double* c = coefficients_.data() + static_cast<size_t>(n) * harmonics_ + l * l;
            // Column e of harmonic row l^2 + m, stepping by count between orders.
            const double* y = harmonic_rows_.data() + static_cast<int64_t>(l * l) * count + e;
            for (int32_t m = 0; m <= 2 * l; ++m) c[m] += u * y[m * count];
        }
    if (!amplitudes) return;
    const double smooth_slope = -0.5 * kPi / params_.cutoff * std::sin(angle);
    const int32_t terms = n_max * degrees_;
    for (int32_t n = 0; n < n_max; ++n)
        for (int32_t l = 0; l < degrees_; ++l) {
            const int32_t i = n * degrees_ + l;
            // The first half holds u = weight * factor * integral. The second holds du/dr, by the
            // product rule over the cutoff function and the radial integral, with the charge as a
            // constant.
            amplitudes[i] = weight * degree_factor_[l] * radial_integral_[i];
            amplitudes[terms + i] =
                charge_[e] * degree_factor_[l] * (smooth_slope * radial_integral_[i] + smooth * radial_slope_[i]);
        }
}

void So3Workspace::expand_with_slopes(const StructureBatch& batch, const GradientCentre& centre) {
    std::fill(coefficients_.begin(), coefficients_.end(), 0.0);
    // The whole list at once: the road holds the centre's blocks anyway, and the entries are added in list
    // order, so the coefficients are bitwise those of compute_atom.
    gather(batch, centre.list, centre.list.begin(centre.row), centre.list.end(centre.row), centre.atom);
    const int64_t count = static_cast<int64_t>(r_.size());
    harmonic_rows_.resize(static_cast<size_t>(harmonics_) * count);
    // Three axes, each harmonics_ * count long and laid out like harmonic_rows_, so axis a starts
    // a * harmonics_ * count in.
    harmonic_gradient_rows_.resize(3 * static_cast<size_t>(harmonics_) * count);
    solid_harmonic_gradient_rows(harmonic_tables_, x_.data(), y_.data(), z_.data(), ones_.data(), count,
                                 harmonic_rows_.data(), harmonic_gradient_rows_.data(), count);
    const size_t terms = static_cast<size_t>(radial_.n_max) * degrees_;
    const size_t per_entry = 2 * terms;
    amplitudes_.resize(per_entry * count);
    bessel_slope_.resize(static_cast<size_t>(radial_.nodes) * degrees_);
    radial_slope_.resize(terms);
    projection_.resize(terms);
    projection_gradient_.resize(3 * terms);
    coefficient_weights_.resize(coefficients_.size());
    // Each entry's u and du/dr are kept because the derivative passes need them after all
    // coefficients are summed, while radial_terms overwrites its scratch for every entry.
    for (int64_t e = 0; e < count; ++e) add_neighbor(e, amplitudes_.data() + per_entry * e);
}

void So3Workspace::jacobian(const StructureBatch& batch, const GradientCentre& centre, double* row,
                            double* pair_derivatives) {
    expand_with_slopes(batch, centre);
    power_spectrum(row);
    const int32_t n_max = radial_.n_max;
    const int32_t terms = n_max * degrees_;
    const int64_t count = static_cast<int64_t>(r_.size());
    const int64_t features = static_cast<int64_t>(degrees_) * n_max * (n_max + 1) / 2;
    const int64_t axis_stride = static_cast<int64_t>(harmonics_) * count;
    for (int64_t e = 0; e < count; ++e) {
        // P[n][l] = sum_m Y_lm c[n][lm] and Q[n][l] = sum_m grad Y_lm c[n][lm]: each value's derivative
        // sum_m (dc[n1] c[n2] + c[n1] dc[n2]) needs only these.
        for (int32_t n = 0; n < n_max; ++n)
            for (int32_t l = 0; l < degrees_; ++l) {
                const double* c = coefficients_.data() + static_cast<size_t>(n) * harmonics_ + l * l;
                const int64_t first = static_cast<int64_t>(l * l) * count + e;
                double along = 0.0, gx = 0.0, gy = 0.0, gz = 0.0;
                for (int32_t m = 0; m <= 2 * l; ++m) {
                    const int64_t at = first + m * count;
                    along += harmonic_rows_[at] * c[m];
                    gx += harmonic_gradient_rows_[at] * c[m];
                    gy += harmonic_gradient_rows_[axis_stride + at] * c[m];
                    gz += harmonic_gradient_rows_[2 * axis_stride + at] * c[m];
                }
                const int32_t i = n * degrees_ + l;
                projection_[i] = along;
                projection_gradient_[3 * i] = gx;
                projection_gradient_[3 * i + 1] = gy;
                projection_gradient_[3 * i + 2] = gz;
            }
        const double* u = amplitudes_.data() + 2 * static_cast<size_t>(terms) * e;
        const double* du = u + terms;
        const double unit[3] = {x_[e], y_[e], z_[e]};
        // Each pair owns a 3 x features block starting at entry * 3 * features, with axis a in row
        // a. Entries dropped by gather get no write.
        double* out = pair_derivatives + entry_[e] * 3 * features;
        int64_t f = 0;
        for (int32_t n1 = 0; n1 < n_max; ++n1)
            for (int32_t n2 = 0; n2 <= n1; ++n2)
                for (int32_t l = 0; l < degrees_; ++l, ++f) {
                    const int32_t i1 = n1 * degrees_ + l, i2 = n2 * degrees_ + l;
                    // Product rule for sum over m of c[n1][lm] c[n2][lm]. Since dc[n][lm] =
                    // du[n][l] Y_lm along r plus u[n][l] grad Y_lm, the slope is du1 P2 + du2 P1
                    // and the angular part is u1 Q2 + u2 Q1.
                    const double slope = du[i1] * projection_[i2] + du[i2] * projection_[i1];
                    double across[3], gradient[3];
                    for (int a = 0; a < 3; ++a)
                        across[a] = u[i1] * projection_gradient_[3 * i2 + a] + u[i2] * projection_gradient_[3 * i1 + a];
                    // The radial slope and the angular part go with the unit vector and r to
                    // direction_gradient, whose three outputs are stored for this pair and
                    // feature.
                    direction_gradient(slope, across, unit, r_[e], gradient);
                    for (int a = 0; a < 3; ++a) out[a * features + f] = gradient[a];
                }
    }
}

void So3Workspace::backward(const StructureBatch& batch, const GradientCentre& centre, const double* dl_dx,
                            double* pair_gradients) {
    // dl_dx is this centre's row of dL/dX, read in power_spectrum's feature order.
    expand_with_slopes(batch, centre);
    const int32_t n_max = radial_.n_max;
    const int32_t terms = n_max * degrees_;
    // dL/dc[n][lm] first; every entry then needs one pass over it.
    std::fill(coefficient_weights_.begin(), coefficient_weights_.end(), 0.0);
    int64_t f = 0;
    for (int32_t n1 = 0; n1 < n_max; ++n1)
        for (int32_t n2 = 0; n2 <= n1; ++n2)
            for (int32_t l = 0; l < degrees_; ++l, ++f) {
                const double weight = dl_dx[f];
                const size_t at1 = static_cast<size_t>(n1) * harmonics_ + l * l;
                const size_t at2 = static_cast<size_t>(n2) * harmonics_ + l * l;
                for (int32_t m = 0; m <= 2 * l; ++m) {
                    // Both factors of each product receive the weight. When n1 == n2 the two lines
                    // hit the same slots, giving the 2 c derivative of a square.
                    coefficient_weights_[at1 + m] += weight * coefficients_[at2 + m];
                    coefficient_weights_[at2 + m] += weight * coefficients_[at1 + m];
                }
            }
    const int64_t count = static_cast<int64_t>(r_.size());
    const int64_t axis_stride = static_cast<int64_t>(harmonics_) * count;
    // Per entry, the slope is the sum of du * (Y . w) and the angular part the sum of u * (grad Y
    // . w), each a single pass over dL/dc.
    for (int64_t e = 0; e < count; ++e) {
        const double* u = amplitudes_.data() + 2 * static_cast<size_t>(terms) * e;
        const double* du = u + terms;
        double slope = 0.0, across[3] = {0.0, 0.0, 0.0};
        for (int32_t n = 0; n < n_max; ++n)
            for (int32_t l = 0; l < degrees_; ++l) {
                const double* w = coefficient_weights_.data() + static_cast<size_t>(n) * harmonics_ + l * l;
                const int64_t first = static_cast<int64_t>(l * l) * count + e;
                double along = 0.0, gx = 0.0, gy = 0.0, gz = 0.0;
                for (int32_t m = 0; m <= 2 * l; ++m) {
                    const int64_t at = first + m * count;
                    along += harmonic_rows_[at] * w[m];
                    gx += harmonic_gradient_rows_[at] * w[m];
                    gy += harmonic_gradient_rows_[axis_stride + at] * w[m];
                    gz += harmonic_gradient_rows_[2 * axis_stride + at] * w[m];
                }
                const int32_t i = n * degrees_ + l;
                slope += du[i] * along;
                across[0] += u[i] * gx;
                across[1] += u[i] * gy;
                across[2] += u[i] * gz;
            }
        const double unit[3] = {x_[e], y_[e], z_[e]};
        double gradient[3];
        direction_gradient(slope, across, unit, r_[e], gradient);
        // Results are added with +=, so the caller's pair_gradients must already hold initialised
        // values for this centre's entries.
        for (int a = 0; a < 3; ++a) pair_gradients[3 * entry_[e] + a] += gradient[a];
    }
}

}  // namespace korvex
