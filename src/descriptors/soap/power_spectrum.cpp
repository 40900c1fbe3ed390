#include "descriptors/soap/power_spectrum.hpp"

#include <cmath>
#include <stdexcept>

#include "core/checked_size.hpp"
#include "descriptors/soap/soap_options.hpp"

namespace korvex {

namespace {

constexpr const char* kCountOverflow = "SOAP feature count overflows";

// Sequential sum of a[k] b[k] over the 2l + 1 orders of one degree.
inline double degree_dot(const double* a, const double* b, int count) {
    double sum = 0.0;
    for (int k = 0; k < count; ++k) sum += a[k] * b[k];
    return sum;
}

}  // namespace

int64_t soap_feature_count(const SoapOptions& options) {
    if (options.n_max < 1 || options.l_max < 0 || options.compression < 0 || options.compression > 3) return 0;
    const int64_t degrees = options.l_max + 1;
    const int64_t n = options.n_max;
    const int64_t species = static_cast<int64_t>(options.species.size());
    switch (options.compression) {
        case 0: {
            const int64_t ns = checked_mul(n, species, kCountOverflow);
            const int64_t pairs = checked_mul(ns, checked_add(ns, 1, kCountOverflow), kCountOverflow) / 2;
            return checked_mul(degrees, pairs, kCountOverflow);
        }
        case 1:
            return checked_mul(degrees, n * (n + 1) / 2, kCountOverflow);
        case 2:
            return checked_mul(checked_mul(n * n, degrees, kCountOverflow), species, kCountOverflow);
        default:
            return checked_mul(checked_mul(degrees, species, kCountOverflow), n * (n + 1) / 2, kCountOverflow);
    }
}

std::vector<double> power_spectrum_prefactors(int l_max) {
    std::vector<double> prefactors(l_max + 1);
    for (int l = 0; l <= l_max; ++l) prefactors[l] = 3.141592653589793 * std::sqrt(8.0 / (2.0 * l + 1.0));
    return prefactors;
}

void write_power_spectrum(const SpectrumShape& shape, const std::vector<double>& prefactors, const double* coefficients,
                          double* summed, double* out) {
    const int n_max = shape.n_max;
    const int degrees = shape.l_max + 1;
    const int64_t harmonics = static_cast<int64_t>(degrees) * degrees;
    const int64_t channel_stride = n_max * harmonics;
    auto row = [&](const double* base, int channel, int n) { return base + channel * channel_stride + n * harmonics; };
    int64_t written = 0;

    auto pair_block = [&](const double* a_base, int a_channel, const double* b_base, int b_channel, bool triangle) {
        for (int l = 0; l < degrees; ++l) {
            const int first = l * l;
            for (int n = 0; n < n_max; ++n)
                for (int n2 = triangle ? n : 0; n2 < n_max; ++n2)
                    out[written++] = prefactors[l] * degree_dot(row(a_base, a_channel, n) + first,
                                                                row(b_base, b_channel, n2) + first, 2 * l + 1);
        }
    };

    switch (shape.compression) {
        case 0:
            for (int i = 0; i < shape.species; ++i)
                for (int j = i; j < shape.species; ++j) pair_block(coefficients, i, coefficients, j, j == i);
            break;
        case 1:
            pair_block(coefficients, 0, coefficients, 0, true);
            break;
        case 2:
            for (int64_t k = 0; k < channel_stride; ++k) summed[k] = 0.0;
            for (int s = 0; s < shape.species; ++s)
                for (int64_t k = 0; k < channel_stride; ++k) summed[k] += coefficients[s * channel_stride + k];
            for (int i = 0; i < shape.species; ++i) pair_block(coefficients, i, summed, 0, false);
            break;
        default:
            for (int i = 0; i < shape.species; ++i) pair_block(coefficients, i, coefficients, i, true);
            break;
    }
    if (written != shape.feature_count) throw std::logic_error("internal SOAP feature layout mismatch");
}

}  // namespace korvex
