#pragma once
// Rotation-invariant contractions of SOAP coefficient vectors [channel][l^2 + l + m][n].
#include <cstdint>
#include <vector>

namespace korvex {

struct SoapOptions;

// Features per row for the options' compression, species count, n_max and l_max (64-bit, checked).
// Options that fail validation give 0 here rather than a meaningless count.
int64_t soap_feature_count(const SoapOptions& options);

// pi sqrt(8 / (2l + 1)) for l = 0 ... l_max.
std::vector<double> power_spectrum_prefactors(int l_max);

struct SpectrumShape {
    int compression = 0;
    int species = 1;
    int n_max = 1;
    int l_max = 0;
    int64_t feature_count = 0;
};

// Values the power spectrum reads past the end of a coefficient vector (a whole vector of n2 from the
// last n): the caller's buffer holds them, with any content.
constexpr int64_t kCoefficientPadding = 8;

// Scratch write_power_spectrum needs: for compression 2, the sum of the species channels, padded.
inline int64_t spectrum_scratch_size(int n_max, int l_max) {
    return static_cast<int64_t>(l_max + 1) * (l_max + 1) * n_max + kCoefficientPadding;
}

// Writes the features of one coefficient vector (followed by kCoefficientPadding readable values) into
// `out`, using `scratch` of spectrum_scratch_size(n_max, l_max) values.
// Throws std::logic_error("internal SOAP feature layout mismatch") if the layout and the count disagree.
void write_power_spectrum(const SpectrumShape& shape, const std::vector<double>& prefactors, const double* coefficients,
                          double* scratch, double* out);

}  // namespace korvex
