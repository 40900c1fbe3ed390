#pragma once
// The Gaussian-type expansion of one species channel, degree by degree: harmonics against paired radial
// rows (see radial.hpp), then the orthonormalising transform of the primitives.
#include <cstdint>

namespace korvex {

// One degree l of one channel: its 2l + 1 harmonic rows and its paired radial rows, both starting at the
// channel's first entry (an even one), over `pairs` complete pairs plus one entry more if `odd`.
struct DegreeRows {
    const double* harmonics;  // the degree's first order row
    int64_t harmonic_stride;  // entries per harmonic row
    int orders;
    const double* paired;     // the degree's first group of paired rows
    int64_t group_stride;     // values per group of paired rows
    int n_max;
    int64_t pairs;
    bool odd;
};

// sums[m * n_max + n] = sum over the channel's entries of harmonic m times radial factor n. Even and odd
// entries are summed apart and then added, and a last unpaired entry after that, at every vector width.
void contract_degree(const DegreeRows& rows, double* sums);

// coefficients[m * n_max + n2] += sum over n, in order, of beta[n][n2] * sums[m * n_max + n], for the
// degree's orders m; `beta` is the degree's transform transposed, rows padded to `beta_stride` values
// (a multiple of eight, zero past n_max).
void transform_degree(const double* beta, int64_t beta_stride, const double* sums, int orders, int n_max,
                      double* coefficients);

}  // namespace korvex
