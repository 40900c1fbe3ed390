#pragma once
// Spherical-Bessel radial basis: zeros of j_l, the per-degree function counts, numerical normalisation
// on [0, r_cut] and the four cutoff functions.
#include <cstdint>
#include <vector>

namespace korvex {

// The first `count` positive zeros of j_l, found by a scan in steps of pi/8 and 64 bisections per
// bracket. Fewer are returned when the scan ends before `count` zeros are found.
std::vector<double> spherical_bessel_zeros(int l, int count);

// f_c(r) for cutoff code 0 (cosine), 1 (cubic on [r_cut/2, r_cut]), 2 (smooth polynomial over the last
// 0.5 length units) or 3 (as 2, damped by 1 + (r/2)^7); zero beyond r_cut. Throws
// "unknown C00PS-MLFF cutoff function" for any other code.
double c00ps_cutoff(int code, double r, double r_cut);

// d f_c / dr for a valid code (0 ... 3); zero beyond r_cut.
double c00ps_cutoff_slope(int code, double r, double r_cut);

struct C00psRadialBasis {
    double r_cut = 0.0;
    int cutoff_function = 0;
    int l_max = 0;
    std::vector<std::vector<double>> zeros;  // per degree, the first n_radial zeros of j_l
    std::vector<int32_t> counts;             // functions kept per degree, >= 1
    std::vector<int64_t> first;              // index of g(l, 1) among all kept functions, l_max + 2 values
    std::vector<double> wave_numbers;        // z(l, n) / r_cut, kept functions only
    std::vector<double> inverse_norms;       // 1 / N(l, n), same layout

    int64_t function_count(int l_end) const { return first[l_end]; }
};

// Throws "could not construct C00PS-MLFF radial basis zeros" (runtime error) when a zero search falls short.
C00psRadialBasis build_c00ps_radial_basis(double r_cut, int n_radial, int l_max, int cutoff_function);

// g(l, n, r) of every kept function of degrees 0 .. l_last at distance r, into out[first[l] + n]:
// f_c(r) * j_l(r z(l, n) / r_cut) / N(l, n). `bessel` holds l_last + 1 doubles of scratch.
void c00ps_radial_values(const C00psRadialBasis& basis, int l_last, double r, double* bessel, double* out);

// The same values, bit for bit, with their derivatives d/dr in `slopes` (same layout); `bessel` holds
// max(l_last, 1) + 1 doubles of scratch.
void c00ps_radial_values_and_slopes(const C00psRadialBasis& basis, int l_last, double r, double* bessel, double* out,
                                    double* slopes);

}  // namespace korvex
