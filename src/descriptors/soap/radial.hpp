#pragma once
// The two SOAP radial bases: Gaussian-type primitives projected in closed form, and a tabulated
// polynomial basis projected by quadrature of the Gaussian / modified-spherical-Bessel kernel.
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <vector>

namespace korvex {

// Paired rows hold radial factors of entries (neighbours) two by two, four radial functions side by
// side: [l][group of four n][pair of entries][n in group][entry in pair], so that one load brings the
// two-lane partial sums of four functions and rows past n_max (zero) fill the last group.
constexpr int kRowGroup = 4;
constexpr int kPairBlock = 2 * kRowGroup;  // values per pair of entries in one group

inline int row_groups(int n_max) { return (n_max + kRowGroup - 1) / kRowGroup; }

// Gaussian-type basis: the overlap of primitive (l, n) with a Gaussian of width sigma at squared distance
// d2 is c^l (alpha + c)^(-l-3/2) exp(-alpha c / (alpha + c) d2). Per (l, group), laid out as one
// block of paired rows: the negated exponents and the prefactors, zero past n_max.
struct GtoTables {
    int groups = 0;
    std::vector<double> lane_exponent;   // [l][group][kPairBlock]
    std::vector<double> lane_prefactor;  // [l][group][kPairBlock]
};

GtoTables prepare_gto_tables(double sigma, int l_max, int n_max, const std::vector<double>& alphas);

// The paired rows of `pairs` pairs of entries (squared distances d2, weights w; 2 * pairs of each):
// w * prefactor * exp(-exponent * d2).
void gto_paired_rows(const double* d2, const double* weights, int64_t pairs, const GtoTables& tables, double* rows);

// Grid points at or below this are treated as the origin; J = 1 / (4 a r r_g) would overflow there.
constexpr double kRadialOrigin = 1e-14;

// Polynomial basis: the projector R_n(r_g) r_g^2 w_g, stored [n][g] so that projections are unit-stride
// dot products over the grid. Rows of grid points at the origin are zero.
struct PolynomialProjector {
    int grid_size = 0;
    std::vector<double> projector;
    // The same values as [g][n], rows padded with zeros to `point_stride` (whole vectors), so that all
    // functions are projected at once, a vector of them per grid point.
    int64_t point_stride = 0;
    std::vector<double> by_point;
};

PolynomialProjector prepare_polynomial_projector(int n_max, const std::vector<double>& grid,
                                                 const std::vector<double>& weights,
                                                 const std::vector<double>& values);

// K(l, g) = exp(-a (r^2 + r_g^2)) i_l(2 a r r_g) in [l][g] order (L * G values), a = 1 / (2 sigma^2).
// Evaluated several grid points at a time; each point sees the same operations at every vector width.
void bessel_gaussian_kernel(double r, const std::vector<double>& grid, double a, int l_max, double* out);

// values[n] = sum over g of projector[n][g] value_profile[g], and slopes[n] likewise of slope_profile,
// each summed in increasing g as one function at a time would be.
void project_profiles(const PolynomialProjector& projector, int n_max, const double* value_profile,
                      const double* slope_profile, double* values, double* slopes);

// rows[o][g] += factors[o] * kernel[g] for the `orders` rows of one degree (each element rounds as in
// the plain loop).
void accumulate_density(const double* factors, int orders, const double* kernel, int64_t points, double* rows);

// The same for two entries, the first's term added to each element before the second's.
void accumulate_density_pair(const double* first_factors, const double* first_kernel, const double* second_factors,
                             const double* second_kernel, int orders, int64_t points, double* rows);

// 64-bit fingerprint of a radial basis: sigma, l_max, n_max and the arrays that define it.
uint64_t radial_basis_fingerprint(double sigma, int l_max, int n_max,
                                  std::initializer_list<const std::vector<double>*> arrays);

// Per-thread memo of radial blocks keyed by the exact bit pattern of a distance. Direct-mapped with a
// fixed number of slots, so its memory is bounded and a lookup never allocates; a slot is simply
// overwritten by the next distance that maps to it. The memo remembers the exact basis it was filled
// under (not only a fingerprint), so it can never hand back a block of another basis or size.
class RadialMemo {
public:
    // Empties the memo unless it already holds blocks of exactly this basis.
    void prepare(uint64_t fingerprint, const std::vector<double>& basis_key, size_t block_size);

    // The block of `key`, or nullptr; `slot_out` receives the slot to fill on a miss.
    const double* find(double key, size_t& slot_out) const;
    // Marks `slot` as holding `key` and returns its block for the caller to fill.
    double* claim(size_t slot, double key);

private:
    uint64_t fingerprint_ = 0;
    std::vector<double> basis_key_;
    size_t block_size_ = 0;
    std::vector<uint64_t> keys_;
    std::vector<unsigned char> filled_;
    std::vector<double> blocks_;
};

}  // namespace korvex
