#include "descriptors/soapturbo/gradient_kernels.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "math/direction_gradient.hpp"

namespace korvex {

namespace {

constexpr double kFourPi = 12.566370614359172;
constexpr double kSqrt2 = 1.4142135623730951;
// Below this distance the expansion takes a neighbour's direction as +z (see SoapTurboExpansion::expand).
constexpr double kSmallestDistance = 1e-14;

struct Neighbour {
    double r = 0.0;
    double unit[3] = {0.0, 0.0, 1.0};
    int species = 0;
};

Neighbour neighbour_of(const TurboWorkspace& ws, size_t i) {
    Neighbour neighbour;
    neighbour.r = std::sqrt(std::max(ws.squared_distances[i], 0.0));
    neighbour.species = ws.neighbor_species[i];
    const double* d = ws.vectors.data() + 3 * i;
    if (neighbour.r >= kSmallestDistance)
        for (int a = 0; a < 3; ++a) neighbour.unit[a] = d[a] / neighbour.r;
    return neighbour;
}

// A neighbour at or beyond the cutoff contributes nothing; one on top of the centre has no direction between
// them, and contributes no derivative.
bool has_derivative(const Neighbour& neighbour, double cutoff) {
    return neighbour.r < cutoff && neighbour.r >= kSmallestDistance;
}

// Calls visit(i, neighbour) for every gathered neighbour i of the expanded centre that has a derivative, with its
// R_n, dR_n/dr and angular factors with their slopes in the scratch. The harmonics are taken a chunk of
// neighbours at a time, which keeps their table small whatever the neighbour count.
template <class Visit>
inline __attribute__((always_inline)) void for_each_moving_neighbour(const TurboContext& context,
                                                                     TurboGradientScratch& s, Visit&& visit) {
    constexpr size_t kChunk = 256;
    TurboWorkspace& ws = s.workspace;
    const size_t total = ws.entries.size();
    for (size_t first = 0; first < total; first += kChunk) {
        const size_t count = std::min(kChunk, total - first);
        s.unit_x.resize(count);
        s.unit_y.resize(count);
        s.unit_z.resize(count);
        for (size_t k = 0; k < count; ++k) {
            const Neighbour neighbour = neighbour_of(ws, first + k);
            s.unit_x[k] = neighbour.unit[0], s.unit_y[k] = neighbour.unit[1], s.unit_z[k] = neighbour.unit[2];
        }
        ws.expansion.direction_harmonics(static_cast<int64_t>(count), s.unit_x.data(), s.unit_y.data(),
                                         s.unit_z.data());
        for (size_t k = 0; k < count; ++k) {
            const Neighbour neighbour = neighbour_of(ws, first + k);
            if (!has_derivative(neighbour, context.options.rcut_hard)) continue;
            const SoapTurboBasis& basis = context.bases[neighbour.species];
            s.radial.resize(static_cast<size_t>(basis.function_count));
            s.radial_slopes.resize(static_cast<size_t>(basis.function_count));
            soapturbo_radial_slopes(basis, context.options, neighbour.species, neighbour.r, s.radial.data(),
                                    s.radial_slopes.data());
            ws.expansion.angular_slopes(neighbour.species, neighbour.r, static_cast<int64_t>(k), s.angular);
            visit(first + k, neighbour);
        }
    }
}

// Four partial sums in a fixed pattern: one running sum would wait on every addition. Held in one vector, as a
// compiler left to itself interleaves four scalar chains.
inline __attribute__((always_inline)) double dot(const double* a, const double* b, size_t count) {
    using Double4 = double __attribute__((vector_size(32)));
    Double4 partial = {0.0, 0.0, 0.0, 0.0};
    size_t i = 0;
    for (; i + 4 <= count; i += 4) {
        Double4 x, y;
        std::memcpy(&x, a + i, sizeof x);
        std::memcpy(&y, b + i, sizeof y);
        partial += x * y;
    }
    for (; i < count; ++i) partial[0] += a[i] * b[i];
    return (partial[0] + partial[1]) + (partial[2] + partial[3]);
}

// Rows are normalised by their norm: d(y / |y|) = (dy - x (x . dy)) / |y| with x = y / |y|. `norm` 0 means the
// row was left unnormalised, and so is its derivative.
void project_normalised(const double* row, double norm, int64_t features, double* derivative) {
    if (norm == 0.0) return;
    double along = 0.0;
    for (int64_t f = 0; f < features; ++f) along += row[f] * derivative[f];
    for (int64_t f = 0; f < features; ++f) derivative[f] = (derivative[f] - row[f] * along) / norm;
}

// A vector over the output features taken back to the full layout through the compression's transpose (itself
// without compression).
const double* to_full_layout(const CompressionMap& map, const double* output, std::vector<double>& full) {
    if (map.identity) return output;
    full.assign(static_cast<size_t>(map.full_count), 0.0);
    for (int64_t k = 0; k < map.output_count; ++k)
        for (int64_t e = map.starts[k]; e < map.starts[k + 1]; ++e) full[map.indices[e]] += map.weights[e] * output[k];
    return full.data();
}

// weights[n][n'][l] for a vector g over the full layout, such that the sum of g[f] dp[f] over the power spectrum
// is the sum over n, n', l of weights[n][n'][l] times the pairing of d(row n) with row n': a pair is counted
// once from each side, twice on the diagonal, where both factors are the same row.
void spread_pair_weights(const double* full, int rows, int degrees, std::vector<double>& weights) {
    weights.assign(static_cast<size_t>(rows) * rows * degrees, 0.0);
    int64_t f = 0;
    for (int n = 0; n < rows; ++n)
        for (int np = n; np < rows; ++np)
            for (int l = 0; l < degrees; ++l, ++f) {
                if (n == np) {
                    weights[(static_cast<size_t>(n) * rows + n) * degrees + l] = 2.0 * full[f];
                } else {
                    const double weight = kSqrt2 * full[f];
                    weights[(static_cast<size_t>(n) * rows + np) * degrees + l] = weight;
                    weights[(static_cast<size_t>(np) * rows + n) * degrees + l] = weight;
                }
            }
}

// Sum over m of w_m (a_re c_re + a_im c_im) for every row of coefficients and degree l, w_0 = 1, w_m = 2:
// the power spectrum's pairing of a set of angular values with the coefficients, for kSets sets at once,
// interleaved in re and im ([column][set]) and written to out + set * rows * (l_max + 1); every coefficient is
// read once, and the sets' sums run side by side.
constexpr int kSets = 4;

inline __attribute__((always_inline)) void pair_with_coefficients(const SoapTurboExpansion& expansion, int l_max,
                                                                  const double* re, const double* im, double* out) {
    const int columns = expansion.columns(), degrees = l_max + 1;
    const size_t per_set = static_cast<size_t>(expansion.rows()) * degrees;
    for (int n = 0; n < expansion.rows(); ++n) {
        const double* c_re = expansion.real() + static_cast<size_t>(n) * columns;
        const double* c_im = expansion.imag() + static_cast<size_t>(n) * columns;
        for (int l = 0; l <= l_max; ++l) {
            const int first = l * (l + 1) / 2;
            double sum[kSets] = {};
            for (int m = 1; m <= l; ++m) {
                const double coefficient_re = c_re[first + m], coefficient_im = c_im[first + m];
                const double* set_re = re + (first + m) * kSets;
                const double* set_im = im + (first + m) * kSets;
                for (int set = 0; set < kSets; ++set)
                    sum[set] += set_re[set] * coefficient_re + set_im[set] * coefficient_im;
            }
            const double* set_re = re + first * kSets;
            const double* set_im = im + first * kSets;
            for (int set = 0; set < kSets; ++set)
                out[set * per_set + n * degrees + l] =
                    set_re[set] * c_re[first] + set_im[set] * c_im[first] + 2.0 * sum[set];
        }
    }
}

// (d p / d d_alpha - row * along) * scale over the full layout, from block[a][n'][l] = d (coefficient row
// offset + a) paired with row n' (the neighbour moves only the rows of its species block, offset .. offset +
// alpha - 1): the spectrum's derivative and, without compression, the normalisation's projection in one pass
// (`row` null: the derivative alone).
inline __attribute__((always_inline)) void spectrum_slope(const double* block, int offset, int alpha, int rows,
                                                          int degrees, const double* row, double along, double scale,
                                                          double* out) {
    int64_t f = 0;
    for (int n = 0; n < rows; ++n) {
        const bool n_moves = n >= offset && n < offset + alpha;
        for (int np = n; np < rows; ++np) {
            const bool np_moves = np >= offset && np < offset + alpha;
            if (!n_moves && !np_moves) {
                for (int l = 0; l < degrees; ++l, ++f) out[f] = row ? -row[f] * along * scale : 0.0;
                continue;
            }
            const double pair_factor = n == np ? 1.0 : kSqrt2;
            const double* from_n = block + (static_cast<size_t>(n - offset) * rows + np) * degrees;
            const double* from_np = block + (static_cast<size_t>(np - offset) * rows + n) * degrees;
            for (int l = 0; l < degrees; ++l, ++f) {
                double value = 0.0;
                if (n_moves) value += from_n[l];
                if (np_moves) value += from_np[l];
                out[f] = (pair_factor * value - (row ? row[f] * along : 0.0)) * scale;
            }
        }
    }
}

}  // namespace

SoapTurboGradientKernels::SoapTurboGradientKernels(const TurboContext& context, const StructureBatch& batch)
    : context_(context), atom_species_(soapturbo_atom_species(context, batch)) {}

TurboGradientScratch& SoapTurboGradientKernels::scratch(int slot) {
    auto& s = scratch_[static_cast<size_t>(slot)];
    if (!s) s = std::make_unique<TurboGradientScratch>(context_);
    return *s;
}

void SoapTurboGradientKernels::jacobian_streamed(const GradientCentre& centre, double* values, EntryBlockSink& sink) {
    stream_blocks(centre, values, sink);
}

// Compiled for the widest vectors of the processor, its helpers inlined: without contraction into FMA and
// without reordered sums every width rounds alike.
__attribute__((target_clones("avx512f", "avx2", "default"))) void SoapTurboGradientKernels::stream_blocks(
    const GradientCentre& centre, double* values, EntryBlockSink& sink) {
    TurboGradientScratch& s = scratch(centre.slot);
    TurboWorkspace& ws = s.workspace;
    if (!expand_centre(context_, centre.list, centre.row, centre.atom, atom_species_.data(), ws)) return;
    const SoapTurboExpansion& expansion = ws.expansion;
    const CompressionMap& map = context_.compression;
    const int l_max = context_.options.l_max, degrees = l_max + 1;
    const int rows = expansion.rows(), columns = expansion.columns();
    const int64_t features = context_.columns;
    power_spectrum(expansion, l_max, ws.full.data());
    const double norm = compress_and_normalise(map, ws.full.data(), values);

    // The normalisation's projection needs x . dy = (W^T x) . dp per neighbour and axis, taken from the small
    // per-neighbour blocks through the pair weights of W^T x; without compression it then joins the one pass
    // that writes the block.
    if (norm > 0.0)
        spread_pair_weights(to_full_layout(map, values, s.full_gradient), rows, degrees, s.pair_weights);
    const double scale = norm > 0.0 ? 1.0 / norm : 1.0;
    s.angular_sets.resize(2 * kSets * static_cast<size_t>(columns));
    s.overlaps.resize(kSets * static_cast<size_t>(rows) * degrees);
    s.full_slope.resize(static_cast<size_t>(map.full_count));
    s.entry_axis.resize(static_cast<size_t>(features));
    for_each_moving_neighbour(context_, s, [&](size_t i, const Neighbour& neighbour) __attribute__((always_inline)) {
        const AngularSlopes& angular = s.angular;
        const double* unit = neighbour.unit;
        // Per column: the factor, then its gradient along x, y, z; real parts, then imaginary.
        double* sets_re = s.angular_sets.data();
        double* sets_im = sets_re + kSets * columns;
        for (int c = 0; c < columns; ++c) {
            sets_re[kSets * c] = angular.real[c];
            sets_im[kSets * c] = angular.imag[c];
            direction_gradient(angular.slope_real[c], &angular.across_real[3 * c], unit, neighbour.r,
                               sets_re + kSets * c + 1);
            direction_gradient(angular.slope_imag[c], &angular.across_imag[3 * c], unit, neighbour.r,
                               sets_im + kSets * c + 1);
        }
        // overlaps[0]: the factors themselves, overlaps[1 + a]: their gradients along axis a.
        const size_t per_set = static_cast<size_t>(rows) * degrees;
        pair_with_coefficients(expansion, l_max, sets_re, sets_im, s.overlaps.data());

        const int alpha = context_.bases[neighbour.species].function_count;
        const int offset = context_.block_offsets[neighbour.species];
        const size_t block_size = static_cast<size_t>(alpha) * per_set;
        s.spectrum_slopes.resize(block_size);
        for (int a = 0; a < 3; ++a) {
            const double* along_axis = s.overlaps.data() + (1 + a) * per_set;
            for (int k = 0; k < alpha; ++k) {
                const double radial = kFourPi * s.radial_slopes[k] * neighbour.unit[a];
                const double angular_part = kFourPi * s.radial[k];
                double* out = s.spectrum_slopes.data() + k * per_set;
                for (size_t e = 0; e < per_set; ++e) out[e] = radial * s.overlaps[e] + angular_part * along_axis[e];
            }
            const double along =
                norm > 0.0 ? dot(s.pair_weights.data() + static_cast<size_t>(offset) * per_set,
                                 s.spectrum_slopes.data(), block_size)
                           : 0.0;
            double* derivative = s.entry_axis.data();
            if (map.identity) {
                spectrum_slope(s.spectrum_slopes.data(), offset, alpha, rows, degrees, values, along, scale,
                               derivative);
            } else {
                spectrum_slope(s.spectrum_slopes.data(), offset, alpha, rows, degrees, nullptr, 0.0, 1.0,
                               s.full_slope.data());
                compress_row(map, s.full_slope.data(), derivative);
                for (int64_t f = 0; f < features; ++f) derivative[f] = (derivative[f] - values[f] * along) * scale;
            }
            sink.add(ws.entries[i], a, derivative);
        }
    });
}

void SoapTurboGradientKernels::backward(const GradientCentre& centre, const double* dl_dx, double* pair_gradients) {
    TurboGradientScratch& s = scratch(centre.slot);
    TurboWorkspace& ws = s.workspace;
    if (!expand_centre(context_, centre.list, centre.row, centre.atom, atom_species_.data(), ws)) return;
    const SoapTurboExpansion& expansion = ws.expansion;
    const CompressionMap& map = context_.compression;
    const int l_max = context_.options.l_max, degrees = l_max + 1;
    const int rows = expansion.rows(), columns = expansion.columns();
    const int64_t features = context_.columns;
    power_spectrum(expansion, l_max, ws.full.data());
    s.row.resize(static_cast<size_t>(features));
    const double norm = compress_and_normalise(map, ws.full.data(), s.row.data());

    // dL/dX back through the normalisation and the compression to the full power spectrum, then to weights of
    // the pairings of rows: dL/dc[n][lm] = w_m sum_n' weights[n][n'][l] c[n'][lm].
    s.row_gradient.assign(dl_dx, dl_dx + features);
    project_normalised(s.row.data(), norm, features, s.row_gradient.data());
    spread_pair_weights(to_full_layout(map, s.row_gradient.data(), s.full_gradient), rows, degrees, s.pair_weights);
    const size_t table = static_cast<size_t>(rows) * columns;
    s.coefficient_gradient.assign(2 * table, 0.0);
    double* gradient_re = s.coefficient_gradient.data();
    double* gradient_im = gradient_re + table;
    for (int n = 0; n < rows; ++n)
        for (int np = 0; np < rows; ++np) {
            const double* weights = &s.pair_weights[(static_cast<size_t>(n) * rows + np) * degrees];
            const double* c_re = expansion.real() + static_cast<size_t>(np) * columns;
            const double* c_im = expansion.imag() + static_cast<size_t>(np) * columns;
            double* g_re = gradient_re + static_cast<size_t>(n) * columns;
            double* g_im = gradient_im + static_cast<size_t>(n) * columns;
            for (int l = 0; l < degrees; ++l) {
                const double weight = weights[l];
                if (weight == 0.0) continue;
                const int first = l * (l + 1) / 2;
                for (int m = 0; m <= l; ++m) {
                    g_re[first + m] += weight * c_re[first + m];
                    g_im[first + m] += weight * c_im[first + m];
                }
            }
        }
    for (int l = 1; l < degrees; ++l)
        for (int m = 1; m <= l; ++m)
            for (int n = 0; n < rows; ++n) {
                gradient_re[static_cast<size_t>(n) * columns + l * (l + 1) / 2 + m] *= 2.0;
                gradient_im[static_cast<size_t>(n) * columns + l * (l + 1) / 2 + m] *= 2.0;
            }

    // Finally to each pair vector: one scalar slope and one across vector per neighbour.
    for_each_moving_neighbour(context_, s, [&](size_t i, const Neighbour& neighbour) {
        const AngularSlopes& angular = s.angular;
        const int alpha = context_.bases[neighbour.species].function_count;
        const int offset = context_.block_offsets[neighbour.species];
        double slope = 0.0, across[3] = {0.0, 0.0, 0.0};
        for (int c = 0; c < columns; ++c) {
            double value_re = 0.0, value_im = 0.0, slope_re = 0.0, slope_im = 0.0;
            for (int k = 0; k < alpha; ++k) {
                const size_t at = static_cast<size_t>(offset + k) * columns + c;
                value_re += s.radial[k] * gradient_re[at];
                value_im += s.radial[k] * gradient_im[at];
                slope_re += s.radial_slopes[k] * gradient_re[at];
                slope_im += s.radial_slopes[k] * gradient_im[at];
            }
            slope += slope_re * angular.real[c] + slope_im * angular.imag[c] + value_re * angular.slope_real[c] +
                     value_im * angular.slope_imag[c];
            for (int a = 0; a < 3; ++a)
                across[a] += value_re * angular.across_real[3 * c + a] + value_im * angular.across_imag[3 * c + a];
        }
        double gradient[3];
        direction_gradient(slope, across, neighbour.unit, neighbour.r, gradient);
        double* out = pair_gradients + 3 * ws.entries[i];
        for (int a = 0; a < 3; ++a) out[a] += kFourPi * gradient[a];
    });
}

}  // namespace korvex
