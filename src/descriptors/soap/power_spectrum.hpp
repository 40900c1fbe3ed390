#pragma once
// Rotation-invariant contractions of SOAP coefficient vectors [channel][n][l^2 + l + m].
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

// Writes the features of one coefficient vector into `out`; `transposed` is scratch of
// max(species, 1) * N * L^2 values.
// Throws std::logic_error("internal SOAP feature layout mismatch") if the layout and the count disagree.
void write_power_spectrum(const SpectrumShape& shape, const std::vector<double>& prefactors, const double* coefficients,
                          double* transposed, double* out);

}  // namespace korvex
