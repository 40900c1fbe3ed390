#include "descriptors/soap/spectrum_derivatives.hpp"

#include <algorithm>

#include "descriptors/soap/simd.hpp"

// The kernels have one clone per vector width; without contraction into FMA the clones round alike.
namespace korvex {

namespace {

int channel_of(const SoapContext& context, const SoapWorkspace& ws, int64_t slot) {
    return context.shape.compression == 1 ? 0 : ws.species[slot];
}

// The blocks of features in the power spectrum's order (power_spectrum.cpp): visit(a, b, triangle) with
// channel indices, b == channels standing for the species sum of compression 2.
template <class Visit>
void for_each_block(const SoapContext& context, Visit&& visit) {
    const int species = context.shape.species;
    switch (context.shape.compression) {
        case 0:
            for (int i = 0; i < species; ++i)
                for (int j = i; j < species; ++j) visit(i, j, j == i);
            break;
        case 1:
            visit(0, 0, true);
            break;
        case 2:
            for (int i = 0; i < species; ++i) visit(i, species, false);
            break;
        default:
            for (int i = 0; i < species; ++i) visit(i, i, true);
            break;
    }
}

void sum_species(const SoapContext& context, const double* coefficients, std::vector<double>& sum) {
    const int64_t stride = context.coefficient_count / context.channels;
    sum.assign(static_cast<size_t>(stride), 0.0);
    for (int s = 0; s < context.channels; ++s)
        for (int64_t v = 0; v < stride; ++v) sum[v] += coefficients[s * stride + v];
}

}  // namespace

__attribute__((target_clones("avx512f", "avx2", "default")))
void write_feature_derivatives(const SoapContext& context, const SoapWorkspace& ws, const EntryDerivatives& d,
                               int64_t slot, const double* partner, SpectrumDerivativeScratch& scratch, double* out) {
    const int64_t features = context.shape.feature_count;
    if (fixed_slot(ws, slot)) return;
    const int n_max = context.n_max, degrees = context.degrees, harmonics = context.harmonics;
    const bool summed = context.shape.compression == 2;
    const int partners = context.channels + (summed ? 1 : 0);
    const int64_t channel_stride = static_cast<int64_t>(harmonics) * n_max;
    const int64_t side = 3 * static_cast<int64_t>(degrees) * n_max;  // X or Y of one partner
    if (summed) sum_species(context, partner, scratch.species_sum);

    // X[a][l][n] = sum_m dS_lm/d d_a c[lm][n] and Y[a][l][n] = d_a sum_m S_lm c[lm][n], per partner.
    scratch.projections.assign(static_cast<size_t>(partners * 2 * side), 0.0);
    const double displacement[3] = {ws.x[slot], ws.y[slot], ws.z[slot]};
    const int64_t slots = d.slots;
    for (int c = 0; c < partners; ++c) {
        const double* coefficients = c < context.channels ? partner + c * channel_stride : scratch.species_sum.data();
        double* x_side = scratch.projections.data() + 2 * c * side;
        double* y_side = x_side + side;
        for (int l = 0; l < degrees; ++l) {
            double* along = y_side + l * n_max;  // Y of axis 0 holds the plain sum until scaled below
            for (int k = l * l; k < (l + 1) * (l + 1); ++k) {
                const double* row = coefficients + static_cast<int64_t>(k) * n_max;
                const double harmonic = d.harmonics[k * slots + slot];
                for (int n = 0; n < n_max; ++n) along[n] += harmonic * row[n];
                for (int a = 0; a < 3; ++a) {
                    const double gradient = d.gradients[(a * harmonics + k) * slots + slot];
                    double* x_row = x_side + (static_cast<int64_t>(a) * degrees + l) * n_max;
                    for (int n = 0; n < n_max; ++n) x_row[n] += gradient * row[n];
                }
            }
            for (int a = 2; a >= 0; --a)
                for (int n = 0; n < n_max; ++n)
                    y_side[(static_cast<int64_t>(a) * degrees + l) * n_max + n] = displacement[a] * along[n];
        }
    }

    const int moving = channel_of(context, ws, slot);
    const int64_t radial = static_cast<int64_t>(degrees) * n_max;
    scratch.entry.resize(static_cast<size_t>(2 * radial));
    double* value = scratch.entry.data();
    double* slope = value + radial;
    for (int64_t i = 0; i < radial; ++i) {
        value[i] = d.value[i * slots + slot];
        slope[i] = d.slope[i * slots + slot];
    }
    int64_t written = 0;
    for_each_block(context, [&](int a_channel, int b_channel, bool triangle) {
        const bool a_moves = a_channel == moving;
        const bool b_moves = b_channel == moving || b_channel == context.channels;
        const int64_t per_degree = triangle ? static_cast<int64_t>(n_max) * (n_max + 1) / 2
                                            : static_cast<int64_t>(n_max) * n_max;
        const int64_t block = per_degree * degrees;
        if (!a_moves && !b_moves) {
            written += block;
            return;
        }
        const double* a_x = scratch.projections.data() + 2 * a_channel * side;
        const double* b_x = scratch.projections.data() + 2 * b_channel * side;
        for (int a = 0; a < 3; ++a) {
            double* row = out + a * features + written;
            for (int l = 0; l < degrees; ++l) {
                const double prefactor = context.prefactors[l];
                const double* g = value + l * n_max;
                const double* q = slope + l * n_max;
                const int64_t offset = (static_cast<int64_t>(a) * degrees + l) * n_max;
                const double *ax = a_x + offset, *ay = a_x + side + offset;
                const double *bx = b_x + offset, *by = b_x + side + offset;
                for (int n = 0; n < n_max; ++n) {
                    const int from = triangle ? n : 0;
                    const double gn = a_moves ? g[n] : 0.0, qn = a_moves ? q[n] : 0.0;
                    const double axn = b_moves ? ax[n] : 0.0, ayn = b_moves ? ay[n] : 0.0;
                    for (int n2 = from; n2 < n_max; ++n2)
                        *row++ = prefactor * ((gn * bx[n2] + qn * by[n2]) + (axn * g[n2] + ayn * q[n2]));
                }
            }
        }
        written += block;
    });
}

__attribute__((target_clones("avx512f", "avx2", "default")))
void write_spectrum_tangent(const SoapContext& context, const double* coefficients, const double* tangent,
                            SpectrumDerivativeScratch& scratch, double* out) {
    const int n_max = context.n_max, degrees = context.degrees;
    const int64_t channel_stride = static_cast<int64_t>(context.harmonics) * n_max;
    std::vector<double>& tangent_sum = scratch.projections;
    if (context.shape.compression == 2) {
        sum_species(context, coefficients, scratch.species_sum);
        sum_species(context, tangent, tangent_sum);
    }
    // Per block and degree, d/dt sum_m a[lm][n] b[lm][n2] = sum_m (ta[lm][n] b[lm][n2] + a[lm][n] tb[lm][n2])
    // as an N x N matrix, then written in the spectrum's order.
    std::vector<double>& sums = scratch.entry;
    sums.resize(static_cast<size_t>(n_max) * n_max);
    int64_t f = 0;
    for_each_block(context, [&](int a_channel, int b_channel, bool triangle) {
        const bool b_sum = b_channel == context.channels;
        const double* a_values = coefficients + a_channel * channel_stride;
        const double* a_tangent = tangent + a_channel * channel_stride;
        const double* b_values = b_sum ? scratch.species_sum.data() : coefficients + b_channel * channel_stride;
        const double* b_tangent = b_sum ? tangent_sum.data() : tangent + b_channel * channel_stride;
        for (int l = 0; l < degrees; ++l) {
            std::fill(sums.begin(), sums.end(), 0.0);
            for (int k = l * l; k < (l + 1) * (l + 1); ++k) {
                const double *a_row = a_values + k * n_max, *ta_row = a_tangent + k * n_max;
                const double *b_row = b_values + k * n_max, *tb_row = b_tangent + k * n_max;
                for (int n = 0; n < n_max; ++n) {
                    double* row = sums.data() + n * n_max;
                    const double ta = ta_row[n], a = a_row[n];
                    for (int n2 = 0; n2 < n_max; ++n2) row[n2] += ta * b_row[n2] + a * tb_row[n2];
                }
            }
            const double prefactor = context.prefactors[l];
            for (int n = 0; n < n_max; ++n)
                for (int n2 = triangle ? n : 0; n2 < n_max; ++n2) out[f++] = prefactor * sums[n * n_max + n2];
        }
    });
}

__attribute__((target_clones("avx512f", "avx2", "default")))
void power_spectrum_adjoint(const SoapContext& context, const double* coefficients, const double* dl_dx, double scale,
                            SpectrumDerivativeScratch& scratch, double* adjoint) {
    const int n_max = context.n_max, degrees = context.degrees;
    const int64_t channel_stride = static_cast<int64_t>(context.harmonics) * n_max;
    const bool summed = context.shape.compression == 2;
    if (summed) sum_species(context, coefficients, scratch.species_sum);
    std::fill(adjoint, adjoint + context.coefficient_count, 0.0);
    std::vector<double>& sum_adjoint = scratch.projections;
    if (summed) sum_adjoint.assign(static_cast<size_t>(channel_stride), 0.0);

    // Per block and degree, the weights dL/dX P(l) scale as an N x N matrix (zero below the diagonal of
    // a triangle), met by whole rows of coefficients.
    std::vector<double>& weights = scratch.entry;
    weights.resize(static_cast<size_t>(n_max) * n_max);
    int64_t f = 0;
    for_each_block(context, [&](int a_channel, int b_channel, bool triangle) {
        const bool b_sum = b_channel == context.channels;
        const double* a_values = coefficients + a_channel * channel_stride;
        const double* b_values = b_sum ? scratch.species_sum.data() : coefficients + b_channel * channel_stride;
        double* a_adjoint = adjoint + a_channel * channel_stride;
        double* b_adjoint = b_sum ? sum_adjoint.data() : adjoint + b_channel * channel_stride;
        for (int l = 0; l < degrees; ++l) {
            const double prefactor = context.prefactors[l] * scale;
            std::fill(weights.begin(), weights.end(), 0.0);
            for (int n = 0; n < n_max; ++n)
                for (int n2 = triangle ? n : 0; n2 < n_max; ++n2) weights[n * n_max + n2] = prefactor * dl_dx[f++];
            for (int k = l * l; k < (l + 1) * (l + 1); ++k) {
                const double* a_row = a_values + k * n_max;
                const double* b_row = b_values + k * n_max;
                double* a_out = a_adjoint + k * n_max;
                double* b_out = b_adjoint + k * n_max;
                for (int n = 0; n < n_max; ++n) {
                    const double* w = weights.data() + n * n_max;
                    double sum = 0.0;
                    for (int n2 = 0; n2 < n_max; ++n2) {
                        sum += w[n2] * b_row[n2];
                        b_out[n2] += w[n2] * a_row[n];
                    }
                    a_out[n] += sum;
                }
            }
        }
    });
    if (summed)
        for (int s = 0; s < context.channels; ++s)
            for (int64_t v = 0; v < channel_stride; ++v) adjoint[s * channel_stride + v] += sum_adjoint[v];
}

namespace {

// Eight slots p ... p + 7 of one harmonic index k: the adjoint row against g and q in registers, then into
// the sums along the harmonics' gradients and along the displacement.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpsabi"  // always inlined: the vectors never cross a call
inline __attribute__((always_inline)) void entry_gradient_lanes(const EntryDerivatives& d, int l, int k, int n_max,
                                                                 const double* adjoint_row, int64_t p,
                                                                 double* along_gradients, double* along_displacement) {
    const int64_t slots = d.slots, harmonics = static_cast<int64_t>(d.harmonics.size()) / slots;
    Double4 value_low{}, value_high{}, slope_low{}, slope_high{};
    for (int n = 0; n < n_max; ++n) {
        const Double4 weight = Double4{} + adjoint_row[n];
        const double* g = d.value.data() + (static_cast<int64_t>(l) * n_max + n) * slots + p;
        const double* q = d.slope.data() + (static_cast<int64_t>(l) * n_max + n) * slots + p;
        value_low += weight * load_lanes<Double4>(g);
        value_high += weight * load_lanes<Double4>(g + 4);
        slope_low += weight * load_lanes<Double4>(q);
        slope_high += weight * load_lanes<Double4>(q + 4);
    }
    for (int a = 0; a < 3; ++a) {
        const double* gradient = d.gradients.data() + (a * harmonics + k) * slots + p;
        double* along = along_gradients + a * slots + p;
        store_lanes(along, load_lanes<Double4>(along) + load_lanes<Double4>(gradient) * value_low);
        store_lanes(along + 4, load_lanes<Double4>(along + 4) + load_lanes<Double4>(gradient + 4) * value_high);
    }
    const double* harmonic = d.harmonics.data() + k * slots + p;
    double* along = along_displacement + p;
    store_lanes(along, load_lanes<Double4>(along) + load_lanes<Double4>(harmonic) * slope_low);
    store_lanes(along + 4, load_lanes<Double4>(along + 4) + load_lanes<Double4>(harmonic + 4) * slope_high);
}
#pragma GCC diagnostic pop

// The same for one slot.
inline void entry_gradient_slot(const EntryDerivatives& d, int l, int k, int n_max, const double* adjoint_row,
                                int64_t p, double* along_gradients, double* along_displacement) {
    const int64_t slots = d.slots, harmonics = static_cast<int64_t>(d.harmonics.size()) / slots;
    double on_value = 0.0, on_slope = 0.0;
    for (int n = 0; n < n_max; ++n) {
        on_value += adjoint_row[n] * d.value[(static_cast<int64_t>(l) * n_max + n) * slots + p];
        on_slope += adjoint_row[n] * d.slope[(static_cast<int64_t>(l) * n_max + n) * slots + p];
    }
    for (int a = 0; a < 3; ++a)
        along_gradients[a * slots + p] += d.gradients[(a * harmonics + k) * slots + p] * on_value;
    along_displacement[p] += d.harmonics[k * slots + p] * on_slope;
}

}  // namespace

__attribute__((target_clones("avx512f", "avx2", "default")))
void add_entry_gradients(const SoapContext& context, const SoapWorkspace& ws, const EntryDerivatives& d,
                         const double* adjoint, SpectrumDerivativeScratch& scratch, double* pair_gradients) {
    constexpr int kLanes = 8;
    const int n_max = context.n_max, harmonics = context.harmonics;
    const int64_t slots = d.slots;
    // Per slot: the sums along the harmonics' gradients (3 rows) and along the displacement (1 row).
    scratch.projections.assign(static_cast<size_t>(4 * slots), 0.0);
    double* along_gradients = scratch.projections.data();
    double* along_displacement = along_gradients + 3 * slots;
    for (int c = 0; c < context.channels; ++c) {
        const int64_t first = ws.channel_begin[c], last = ws.channel_begin[c + 1];
        const double* channel = adjoint + static_cast<int64_t>(c) * harmonics * n_max;
        for (int l = 0; l < context.degrees; ++l)
            for (int k = l * l; k < (l + 1) * (l + 1); ++k) {
                const double* row = channel + static_cast<int64_t>(k) * n_max;
                int64_t p = first;
                for (; p + kLanes <= last; p += kLanes)
                    entry_gradient_lanes(d, l, k, n_max, row, p, along_gradients, along_displacement);
                for (; p < last; ++p) entry_gradient_slot(d, l, k, n_max, row, p, along_gradients, along_displacement);
            }
    }
    const double* displacement[3] = {ws.x.data(), ws.y.data(), ws.z.data()};
    for (int64_t p = 0; p < slots; ++p) {
        if (fixed_slot(ws, p)) continue;
        double* out = pair_gradients + 3 * ws.origin[p];
        for (int a = 0; a < 3; ++a)
            out[a] += along_gradients[a * slots + p] + displacement[a][p] * along_displacement[p];
    }
}

}  // namespace korvex
