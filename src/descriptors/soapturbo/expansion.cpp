/*
 * Expands the smeared density around one centre into radial-by-angular coefficients.
 * build_soapturbo_basis makes each species' radial functions orthonormal through the inverse
 * square root of their overlap matrix. radial_coefficients_of projects a Gaussian at distance r,
 * with its soft-cutoff filter, onto those functions, and exp_scaled_bessel_of together with the
 * solid harmonics gives the angular factor. Both templates run on double for plain values and on
 * Sloped for values with d/dr slopes. SoapTurboExpansion owns the coefficient matrices (rows from
 * block_offsets, one column per l and m >= 0) and its scratch; expand refills them per centre, and
 * direction_harmonics must precede angular_slopes because it sets the stride they read.
 */
#include "descriptors/soapturbo/expansion.hpp"

#include <algorithm>
#include <cmath>

#include "core/linalg.hpp"
#include "descriptors/soapturbo/slope.hpp"

namespace korvex {

namespace {

constexpr double kSqrtHalfPi = 1.2533141373155001;     // sqrt(pi / 2)
constexpr double kSqrtTwoOverPi = 0.7978845608028654;  // sqrt(2 / pi)
constexpr double kPiToMinusQuarter = 0.7511255444649425;
constexpr double kPiToQuarter = 1.3313353638003897;
constexpr double kTwoSqrtPi = 3.5449077018110318;
constexpr double kFourPi = 12.566370614359172;
constexpr double kSqrt2 = 1.4142135623730951;
constexpr double kInverseSqrt2 = 0.7071067811865475;

int polynomial_count(const SoapTurboBasis& basis) {
    return basis.has_gaussian ? basis.function_count - 1 : basis.function_count;
}

// F_0 .. F_{count-1} of F_k = integral of (1 - t)^k exp(-(t - x)^2 / (2 sigma^2)) by the upward recurrence
// F_{k+1} = k sigma^2 F_{k-1} - (x - 1) F_k + edge (1 - a)^k - origin, where `edge` and `origin` carry the
// boundary terms of the integration interval [0 or a, a or 1]. F_{-1} does not exist: its term is dropped.
template <class T>
void polynomial_moments(int count, T f0, T x, T sigma2, T edge, double edge_base, T origin, T* moments) {
    if (count <= 0) return;
    moments[0] = f0;
    double edge_power = 1.0;
    for (int k = 0; k + 1 < count; ++k) {
        const T previous = k > 0 ? k * sigma2 * moments[k - 1] : T(0.0);
        moments[k + 1] = previous - (x - 1.0) * moments[k] + edge * edge_power - origin;
        edge_power *= edge_base;
    }
}

// sqrt(2j + 7) F_{j+3} for j < count: the integrals against the polynomial functions.
template <class T>
void polynomial_integrals(int count, const T* moments, T* integrals) {
    // Reads moments from index 3 on, so callers compute count + 3 moments.
    for (int j = 0; j < count; ++j) integrals[j] = std::sqrt(2.0 * j + 7.0) * moments[j + 3];
}

}  // namespace

// Polynomial functions overlap by sqrt((2j + 7)(2k + 7)) / (j + k + 7); for example, j = 0 and k =
// 1 give sqrt(63) / 8, about 0.992. With basis 1 the last function is the Gaussian: its overlaps
// with the polynomials fill the last row and column. The rows of the transform express the
// orthonormalised functions in terms of the original ones.
SoapTurboBasis build_soapturbo_basis(const SoapTurboOptions& options, int species) {
    SoapTurboBasis basis;
    const int alpha = options.alpha_max[species];
    basis.function_count = alpha;
    basis.has_gaussian = options.basis == 1;
    basis.gaussian_width = options.atom_sigma_r[species] / options.rcut_hard;
    const int polynomials = polynomial_count(basis);

    std::vector<double> overlap(static_cast<size_t>(alpha) * alpha, 0.0);
    for (int j = 0; j < alpha; ++j) overlap[j * alpha + j] = 1.0;
    for (int j = 0; j < polynomials; ++j)
        for (int k = 0; k < polynomials; ++k)
            if (j != k) overlap[j * alpha + k] = std::sqrt((2.0 * j + 7.0) * (2.0 * k + 7.0)) / (j + k + 7.0);

    basis.overlap.assign(alpha, 0.0);
    if (basis.has_gaussian) {
        const double width = basis.gaussian_width;
        const double sigma2 = width * width;
        std::vector<double> moments(polynomials + 3);
        // Moments of a Gaussian of width `width` centred at the origin (x = 0) over [0, 1], with
        // no edge term at 1 and origin term sigma2.
        polynomial_moments<double>(polynomials + 3, kSqrtHalfPi * width * std::erf(1.0 / (kSqrt2 * width)), 0.0,
                                   sigma2, 0.0, 0.0, sigma2, moments.data());
        polynomial_integrals(polynomials, moments.data(), basis.overlap.data());
        const double norm = kSqrt2 / std::sqrt(width) * kPiToMinusQuarter;
        for (int j = 0; j < polynomials; ++j) {
            basis.overlap[j] *= norm;
            overlap[j * alpha + alpha - 1] = overlap[(alpha - 1) * alpha + j] = basis.overlap[j];
        }
        // basis.overlap ends up as the Gaussian's overlap with every function, with its
        // self-overlap 1 last; add_central_gaussian_term carries it through the transform. Without
        // the Gaussian it stays all zero.
        basis.overlap[alpha - 1] = 1.0;
    }
    basis.transform = symmetric_inverse_sqrt(alpha, overlap);
    return basis;
}

namespace {

// The shared bodies of the plain values (T = double) and of the values with their slopes (T = Sloped).
template <class T>
void exp_scaled_bessel_of(int l_max, T u, T* out) {
    using std::exp;
    using std::fabs;
    using std::pow;
    // Closed forms give l = 0 and l = 1 for u > 0 (at u = 0 they stay 1 and 0), and near zero the
    // leading series terms replace them. Higher l use the upward recurrence lower - (2l - 1)/z
    // upper, except when l z^l/(2l + 1)!! is below 1e-7; there that leading term is used instead,
    // which avoids dividing by a tiny z. At u = 0 this yields 1 followed by zeros.
    const T z = u * u;
    T e0 = 1.0, e1 = 0.0;
    if (u > 0.0) {
        const T decay = exp(-2.0 * z);
        e0 = fabs((1.0 - decay) / (2.0 * z));
        e1 = fabs((z - 1.0 + decay * (z + 1.0)) / (2.0 * z * z));
    }
    out[0] = u < 1e-7 ? 1.0 - z : e0;
    if (l_max < 1) return;
    out[1] = z / 1000.0 >= 1e-7 ? e1 : (z - z * z) / 3.0;
    T lower = e0, upper = e1;
    // Holds (2l + 1)!!: 15 at l = 2 and 105 at l = 3.
    double double_factorial = 3.0;
    for (int l = 2; l <= l_max; ++l) {
        double_factorial *= 2.0 * l + 1.0;
        const T power = l == 2 ? z * z : pow(z, static_cast<double>(l));
        const T series = power / double_factorial;
        out[l] = l * series < 1e-7 ? series : fabs(lower - (2.0 * l - 1.0) / z * upper);
        lower = upper;
        upper = out[l];
    }
}

template <class T>
void radial_coefficients_of(const SoapTurboBasis& basis, const SoapTurboOptions& options, int species, T r,
                            bool central, T* out) {
    using std::erf;
    using std::exp;
    using std::pow;
    using std::sqrt;
    // Zeroes the output and leaves it zero beyond rcut_hard, or for the centre when the basis has
    // the Gaussian (add_central_gaussian_term adds that case). It also stays zero when the damping
    // vanishes or the amplitude is 0.
    const int alpha = basis.function_count;
    std::fill(out, out + alpha, T(0.0));
    const double rc = options.rcut_hard;
    if (r >= rc || (basis.has_gaussian && central)) return;

    const T x = r / rc;
    // The width, in units of rcut_hard, grows linearly with the scaled distance x = r / rcut_hard.
    const T sigma = x * options.atom_sigma_r_scaling[species] + options.atom_sigma_r[species] / rc;
    T amplitude = 1.0 / sigma;
    if (options.amplitude_scaling[species] != 0.0) {
        // 1 - 3x^2 + 2x^3 is 1 at x = 0, 0.5 at x = 0.5 and 0 at x = 1; a value at or below 1e-10
        // stops the projection.
        const T damping = 1.0 + 2.0 * x * x * x - 3.0 * x * x;
        if (damping <= 1e-10) return;
        amplitude *= pow(damping, options.amplitude_scaling[species]);
    }
    if (central) amplitude *= options.central_weight[species];
    if (options.radial_enhancement == 1) amplitude *= kSqrtTwoOverPi * sigma + x;
    if (options.radial_enhancement == 2) amplitude *= 2.0 * kSqrtTwoOverPi * sigma * x + x * x + sigma * sigma;
    if (amplitude == 0.0) return;

    const int polynomials = polynomial_count(basis);
    const double soft = options.rcut_soft / rc;
    const T sigma2 = sigma * sigma;
    const T root2_sigma = kSqrt2 * sigma;
    // Stack scratch: alpha_max is at most 11, so at most 13 moments are needed.
    T moments[16];
    T inner[16] = {};
    T outer[16] = {};

    // Inner part over [0, soft]: f0 is the Gaussian's integral there, edge is the boundary term at
    // soft with base 1 - soft, and the last argument is the term at 0.
    const T f0 = kSqrtHalfPi * sigma * (erf((soft - x) / root2_sigma) - erf(-x / root2_sigma));
    const T edge = soft < 1.0 ? sigma2 * exp(-(soft - x) * (soft - x) / (2.0 * sigma2)) : T(0.0);
    polynomial_moments(polynomials + 3, f0, x, sigma2, edge, 1.0 - soft, sigma2 * exp(-x * x / (2.0 * sigma2)),
                       moments);
    polynomial_integrals(polynomials, moments, inner);

    // Beyond r_s the Gaussian is multiplied by a Gaussian filter of width (1 - r_s) / nf centred at r_s; the
    // product is a Gaussian of centre x' and width sigma', scaled by `filter`.
    T filter = 0.0;
    // The outer part is added only when there is a soft zone and the Gaussian reaches it within 4
    // sigma; otherwise filter stays 0 and the outer integrals stay zero.
    if (soft < 1.0 && soft - x < 4.0 * sigma) {
        const double omega = (1.0 - soft) / options.nf;
        const T d = omega * omega + sigma2;
        filter = exp(-(soft - x) * (soft - x) / (2.0 * d));
        const T x_f = (omega * omega * x + sigma2 * soft) / d;
        const T sigma_f = sigma * omega / sqrt(d);
        const T sigma_f2 = sigma_f * sigma_f;
        const T root2_sigma_f = kSqrt2 * sigma_f;
        const T f0_f = kSqrtHalfPi * sigma_f * (erf((1.0 - x_f) / root2_sigma_f) - erf((soft - x_f) / root2_sigma_f));
        const T edge_f = -sigma_f2 * exp(-(soft - x_f) * (soft - x_f) / (2.0 * sigma_f2));
        // Outer integral over [soft, 1]: soft is now the lower limit, hence the negative edge, and
        // there is no origin term.
        polynomial_moments(polynomials + 3, f0_f, x_f, sigma_f2, edge_f, 1.0 - soft, T(0.0), moments);
        polynomial_integrals(polynomials, moments, outer);
    }

    if (basis.has_gaussian) {
        const double width = basis.gaussian_width;
        const T combined = sqrt(width * width + sigma2);
        // The Gaussian function's projection has a closed form, and only the inner part counts for
        // it.
        inner[alpha - 1] = kSqrtHalfPi * (width * sigma / combined) * exp(-x * x / (2.0 * combined * combined)) *
                           (1.0 + erf(width * x / (kSqrt2 * sigma * combined))) * std::sqrt(2.0 / width) *
                           kPiToMinusQuarter;
        outer[alpha - 1] = 0.0;
    }

    T projections[16];
    // Each projection combines the filtered outer part and the inner part, times the amplitude.
    // out[n] is transform row n applied to the projections, times sqrt(rcut_hard).
    for (int j = 0; j < alpha; ++j) projections[j] = (filter * outer[j] + inner[j]) * amplitude;
    const double scale = std::sqrt(rc);
    for (int n = 0; n < alpha; ++n) {
        const double* row = basis.transform.data() + static_cast<size_t>(n) * alpha;
        T sum = 0.0;
        for (int j = 0; j < alpha; ++j) sum += row[j] * projections[j];
        out[n] = scale * sum;
    }
}

}  // namespace

void exp_scaled_bessel(int l_max, double u, double* out) { exp_scaled_bessel_of(l_max, u, out); }

void soapturbo_radial_coefficients(const SoapTurboBasis& basis, const SoapTurboOptions& options, int species,
                                   double r, bool central, double* out) {
    radial_coefficients_of(basis, options, species, r, central, out);
}

// Seeding Sloped with slope 1 makes each slope the derivative in r of its coefficient. The
// centre's own term is never differentiated here, since central is passed as false.
void soapturbo_radial_slopes(const SoapTurboBasis& basis, const SoapTurboOptions& options, int species, double r,
                             double* values, double* slopes) {
    Sloped sloped[16];
    radial_coefficients_of(basis, options, species, Sloped(r, 1.0), false, sloped);
    for (int n = 0; n < basis.function_count; ++n) {
        values[n] = sloped[n].value;
        slopes[n] = sloped[n].slope;
    }
}

// columns_ counts the (l, m) pairs with m >= 0, e.g. 6 for l_max 2. The m > 0 columns carry 1/sqrt
// 2, so in power_spectrum the factor 2 for m > 0 meets a 1/2 from two such columns.
SoapTurboExpansion::SoapTurboExpansion(const SoapTurboOptions& options, const std::vector<SoapTurboBasis>& bases,
                                       const std::vector<int32_t>& block_offsets)
    : options_(options), bases_(bases), block_offsets_(block_offsets) {
    l_max_ = options.l_max;
    rows_ = block_offsets.back();
    columns_ = (l_max_ + 1) * (l_max_ + 2) / 2;
    harmonic_tables_ = make_harmonic_tables(l_max_);
    harmonic_to_column_.resize(columns_);
    for (int l = 0; l <= l_max_; ++l)
        for (int m = 0; m <= l; ++m) harmonic_to_column_[l * (l + 1) / 2 + m] = m == 0 ? 1.0 : kInverseSqrt2;
    real_.assign(static_cast<size_t>(rows_) * columns_, 0.0);
    imag_.assign(static_cast<size_t>(rows_) * columns_, 0.0);
    angular_real_.resize(columns_);
    angular_imag_.resize(columns_);
    radial_.resize(16);
    bessel_.resize(l_max_ + 1);
}

// Real harmonics sit at l*l + l - m (cosine) and l*l + l + m (sine), stride apart; for l = 1, m =
// 1 the indices read are 1 and 3. The radial factor is rcut_hard^2 / sigma_t^2 times the Bessel
// value, where sigma_t grows linearly with r.
void SoapTurboExpansion::fill_angular(int species, double r, const double* harmonics, int64_t stride, double* real,
                                      double* imag) {
    const double sigma_t = options_.atom_sigma_t[species] + options_.atom_sigma_t_scaling[species] * r;
    const double u = r / sigma_t;
    const double k = options_.rcut_hard * options_.rcut_hard / (sigma_t * sigma_t);
    exp_scaled_bessel(l_max_, u, bessel_.data());
    for (int l = 0; l <= l_max_; ++l) {
        const double radial = k * bessel_[l];
        const int centre = l * l + l;
        for (int m = 0; m <= l; ++m) {
            const int column = l * (l + 1) / 2 + m;
            const double factor = radial * harmonic_to_column_[column];
            real[column] = factor * harmonics[(centre - m) * stride];
            imag[column] = m == 0 ? 0.0 : -factor * harmonics[(centre + m) * stride];
        }
    }
}

// Handles one direction at a time and is used for the centre. At or beyond rcut_hard everything is
// zero. A displacement shorter than 1e-14 is taken as +z, where only l = 0 survives because the
// higher Bessel values are 0.
void SoapTurboExpansion::angular_factors(int species, const double* displacement, double* real, double* imag) {
    const double r = std::sqrt(displacement[0] * displacement[0] + displacement[1] * displacement[1] +
                               displacement[2] * displacement[2]);
    if (r >= options_.rcut_hard) {
        std::fill(real, real + columns_, 0.0);
        std::fill(imag, imag + columns_, 0.0);
        return;
    }
    double x = 0.0, y = 0.0, z = 1.0;
    if (r >= 1e-14) x = displacement[0] / r, y = displacement[1] / r, z = displacement[2] / r;
    const double r2 = x * x + y * y + z * z;
    harmonics_.resize(static_cast<size_t>(l_max_ + 1) * (l_max_ + 1));
    solid_harmonic_rows(harmonic_tables_, &x, &y, &z, &r2, 1, harmonics_.data(), 1);
    fill_angular(species, r, harmonics_.data(), 1, real, imag);
}

// Fills the harmonics and their gradients for count directions, stored with stride count.
// direction_count_ records that stride for angular_slopes, so both calls must refer to the same
// set of directions.
void SoapTurboExpansion::direction_harmonics(int64_t count, const double* x, const double* y, const double* z) {
    const size_t harmonic_count = static_cast<size_t>(l_max_ + 1) * (l_max_ + 1);
    unit_r2_.resize(static_cast<size_t>(count));
    for (int64_t k = 0; k < count; ++k) unit_r2_[k] = x[k] * x[k] + y[k] * y[k] + z[k] * z[k];
    harmonics_.resize(harmonic_count * count);
    harmonic_gradients_.resize(3 * harmonic_count * count);
    solid_harmonic_gradient_rows(harmonic_tables_, x, y, z, unit_r2_.data(), count, harmonics_.data(),
                                 harmonic_gradients_.data(), count);
    direction_count_ = count;
}

// Values and d/dr slopes come from the Sloped radial factor. across holds that factor times the
// harmonic's gradient along axis a, read at (a * harmonic_count + index) * stride.
void SoapTurboExpansion::angular_slopes(int species, double r, int64_t direction, AngularSlopes& out) {
    const int64_t harmonic_count = static_cast<int64_t>(l_max_ + 1) * (l_max_ + 1);
    const int64_t stride = direction_count_;
    out.real.resize(columns_);
    out.imag.resize(columns_);
    out.slope_real.resize(columns_);
    out.slope_imag.resize(columns_);
    out.across_real.resize(3 * static_cast<size_t>(columns_));
    out.across_imag.resize(3 * static_cast<size_t>(columns_));

    const Sloped distance(r, 1.0);
    const Sloped sigma_t = options_.atom_sigma_t[species] + options_.atom_sigma_t_scaling[species] * distance;
    const Sloped u = distance / sigma_t;
    const Sloped k = options_.rcut_hard * options_.rcut_hard / (sigma_t * sigma_t);
    Sloped bessel[21];
    exp_scaled_bessel_of(l_max_, u, bessel);
    const double* y = harmonics_.data() + direction;
    const double* gradient = harmonic_gradients_.data() + direction;
    for (int l = 0; l <= l_max_; ++l) {
        const Sloped radial = k * bessel[l];
        const int centre = l * l + l;
        for (int m = 0; m <= l; ++m) {
            const int column = l * (l + 1) / 2 + m;
            const double factor = radial.value * harmonic_to_column_[column];
            const double slope = radial.slope * harmonic_to_column_[column];
            // The imaginary part is minus the sine harmonic; at m = 0 it vanishes.
            const int sine = centre + m;
            const double sign = m == 0 ? 0.0 : -1.0;
            const double cosine_part = y[(centre - m) * stride], sine_part = y[sine * stride];
            out.real[column] = factor * cosine_part;
            out.imag[column] = sign * factor * sine_part;
            out.slope_real[column] = slope * cosine_part;
            out.slope_imag[column] = sign * slope * sine_part;
            for (int a = 0; a < 3; ++a) {
                out.across_real[3 * column + a] = factor * gradient[(a * harmonic_count + centre - m) * stride];
                out.across_imag[3 * column + a] = sign * factor * gradient[(a * harmonic_count + sine) * stride];
            }
        }
    }
}

// Adds 4 pi times each radial coefficient times the angular factors into the species' block of
// rows. Zero coefficients are skipped, so a neighbour beyond the cutoff changes nothing.
void SoapTurboExpansion::add_gaussian(int species, double r, const double* angular_real, const double* angular_imag,
                                      bool central) {
    const SoapTurboBasis& basis = bases_[species];
    soapturbo_radial_coefficients(basis, options_, species, r, central, radial_.data());
    for (int n = 0; n < basis.function_count; ++n) {
        const double weight = kFourPi * radial_[n];
        if (weight == 0.0) continue;
        const size_t row = static_cast<size_t>(block_offsets_[species] + n) * columns_;
        double* real = real_.data() + row;
        double* imag = imag_.data() + row;
        for (int c = 0; c < columns_; ++c) {
            real[c] += weight * angular_real[c];
            imag[c] += weight * angular_imag[c];
        }
    }
}

// Contribution of the centre for a Gaussian basis: only real column 0 (l = 0, m = 0) receives the
// Gaussian's overlap vector carried through the transform, scaled by a closed-form factor. Nothing
// is added without the Gaussian or with a zero central weight.
void SoapTurboExpansion::add_central_gaussian_term(int species) {
    const SoapTurboBasis& basis = bases_[species];
    const double weight = options_.central_weight[species];
    if (!basis.has_gaussian || weight == 0.0) return;
    const double rc = options_.rcut_hard;
    const double sigma_r = options_.atom_sigma_r[species];
    const double sigma_t = options_.atom_sigma_t[species];
    double enhancement = 1.0;
    if (options_.radial_enhancement == 1) enhancement = kSqrtTwoOverPi * sigma_r / rc;
    if (options_.radial_enhancement == 2) enhancement = sigma_r * sigma_r / (rc * rc);
    const double factor = kPiToQuarter * enhancement * weight * kTwoSqrtPi * std::sqrt(sigma_r / 2.0) * rc * rc * rc /
                          (sigma_t * sigma_t * sigma_r);
    const int alpha = basis.function_count;
    for (int n = 0; n < alpha; ++n) {
        double projected = 0.0;
        for (int j = 0; j < alpha; ++j) projected += basis.transform[static_cast<size_t>(n) * alpha + j] * basis.overlap[j];
        real_[static_cast<size_t>(block_offsets_[species] + n) * columns_] += projected * factor;
    }
}

// Order per centre: zero both matrices, add the centre's own Gaussian, add every neighbour inside
// rcut_hard, then add the Gaussian-basis centre term.
void SoapTurboExpansion::expand(int species, int64_t neighbor_count, const double* vectors,
                                const double* squared_distances, const int32_t* neighbor_species) {
    std::fill(real_.begin(), real_.end(), 0.0);
    std::fill(imag_.begin(), imag_.end(), 0.0);

    // The centre's own Gaussian: at r = 0 only l = 0 survives (B_l(0) = 0 for l >= 1).
    const double origin[3] = {0.0, 0.0, 0.0};
    angular_factors(species, origin, angular_real_.data(), angular_imag_.data());
    add_gaussian(species, 0.0, angular_real_.data(), angular_imag_.data(), true);

    // Harmonics of a block of neighbour directions at once; a neighbour on the centre takes the +z direction.
    // Blocks keep the table's size independent of the neighbour count.
    constexpr int64_t kBlock = 1024;
    // Kept at least 1 so the buffers are sized even with no neighbours. Harmonics are written with
    // stride count, so neighbour k of a block reads them from harmonics_.data() + k.
    const size_t capacity = static_cast<size_t>(std::max<int64_t>(std::min(neighbor_count, kBlock), 1));
    unit_x_.resize(capacity);
    unit_y_.resize(capacity);
    unit_z_.resize(capacity);
    unit_r2_.resize(capacity);
    harmonics_.resize(static_cast<size_t>(l_max_ + 1) * (l_max_ + 1) * capacity);
    for (int64_t first = 0; first < neighbor_count; first += kBlock) {
        const int64_t count = std::min(kBlock, neighbor_count - first);
        for (int64_t k = 0; k < count; ++k) {
            // Negative squared distances are clamped to 0 before the square root.
            const double r = std::sqrt(std::max(squared_distances[first + k], 0.0));
            const double* d = vectors + 3 * (first + k);
            if (r >= 1e-14) {
                unit_x_[k] = d[0] / r, unit_y_[k] = d[1] / r, unit_z_[k] = d[2] / r;
            } else {
                unit_x_[k] = 0.0, unit_y_[k] = 0.0, unit_z_[k] = 1.0;
            }
            unit_r2_[k] = unit_x_[k] * unit_x_[k] + unit_y_[k] * unit_y_[k] + unit_z_[k] * unit_z_[k];
        }
        solid_harmonic_rows(harmonic_tables_, unit_x_.data(), unit_y_.data(), unit_z_.data(), unit_r2_.data(), count,
                            harmonics_.data(), count);
        for (int64_t k = 0; k < count; ++k) {
            const double r = std::sqrt(std::max(squared_distances[first + k], 0.0));
            if (r >= options_.rcut_hard) continue;
            const int s = neighbor_species[first + k];
            fill_angular(s, r, harmonics_.data() + k, count, angular_real_.data(), angular_imag_.data());
            add_gaussian(s, r, angular_real_.data(), angular_imag_.data(), false);
        }
    }

    add_central_gaussian_term(species);
}

}  // namespace korvex
