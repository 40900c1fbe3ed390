/*
 * Computes derivatives of the SOAP power spectrum in each vector-width clone.
 * write_feature_derivatives gives one entry's feature derivatives with respect to its
 * displacement. write_spectrum_tangent gives the spectrum's derivative along a tangent of the
 * coefficients. power_spectrum_adjoint turns per-feature weights into a coefficient adjoint, and
 * add_entry_gradients carries such an adjoint back through each entry's radial functions and
 * harmonics into pair_gradients. All four walk the feature blocks through for_each_block, so their
 * feature indices follow one order, with coefficients laid out [channel][k = l*l + m][n]. They
 * borrow the SpectrumDerivativeScratch vectors as working storage, so one scratch serves one call
 * at a time.
 */
#include "descriptors/soap/spectrum_derivatives.hpp"

#include <algorithm>

#include "descriptors/soap/simd.hpp"

// The kernels have one clone per vector width; without contraction into FMA the clones round alike.
namespace korvex {

namespace {

// Compression 1 folds every species into channel 0, so the moving entry's channel is 0; otherwise
// it is the slot's species.
int channel_of(const SoapContext& context, const SoapWorkspace& ws, int64_t slot) {
    return context.shape.compression == 1 ? 0 : ws.species[slot];
}

// The blocks of features in the power spectrum's order (power_spectrum.cpp): visit(a, b, triangle) with
// channel indices, b == channels standing for the species sum of compression 2. Visitors are always
// inlined too, so that they take the vector width of the kernel's clone.
template <class Visit>
inline __attribute__((always_inline)) void for_each_block(const SoapContext& context, Visit&& visit) {
    const int species = context.shape.species;
    // Block order per compression. 0 walks species pairs i <= j, so 3 species give (0,0) (0,1)
    // (0,2) (1,1) (1,2) (2,2), with the diagonal blocks triangular. 1 is a single triangular
    // block. 2 pairs each species with the sum as a full square. Any other value pairs each
    // species with itself.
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

// With coefficient_count spread evenly over the channels, sum[v] is the sum over s of
// coefficients[s][v]; assign clears any earlier sum before adding.
void sum_species(const SoapContext& context, const double* coefficients, std::vector<double>& sum) {
    const int64_t stride = context.coefficient_count / context.channels;
    sum.assign(static_cast<size_t>(stride), 0.0);
    for (int s = 0; s < context.channels; ++s)
        for (int64_t v = 0; v < stride; ++v) sum[v] += coefficients[s * stride + v];
}

}  // namespace

// Writes three rows of feature_count values (axis a at out + a * features). Blocks in which
// neither channel holds the entry are not written, so their values in out stay as they were. A
// fixed slot writes nothing at all.
__attribute__((target_clones("avx512f", "avx2", "default")))
void write_feature_derivatives(const SoapContext& context, const SoapWorkspace& ws, const EntryDerivatives& d,
                               int64_t slot, const double* partner, SpectrumDerivativeScratch& scratch, double* out) {
    const int64_t features = context.shape.feature_count;
    if (fixed_slot(ws, slot)) return;
    const int n_max = context.n_max, degrees = context.degrees, harmonics = context.harmonics;
    const bool summed = context.shape.compression == 2;
    // Compression 2 adds one partner, index channels, for the species sum; its projections follow
    // the channels'.
    const int partners = context.channels + (summed ? 1 : 0);
    const int64_t channel_stride = static_cast<int64_t>(harmonics) * n_max;
    const int64_t side = 3 * static_cast<int64_t>(degrees) * n_max;  // X or Y of one partner
    if (summed) sum_species(context, partner, scratch.species_sum);

    // X[a][l][n] = sum_m dS_lm/d d_a c[lm][n] and Y[a][l][n] = d_a sum_m S_lm c[lm][n], per partner.
    scratch.projections.assign(static_cast<size_t>(partners * 2 * side), 0.0);
    const double displacement[3] = {ws.x[slot], ws.y[slot], ws.z[slot]};
    const int64_t slots = d.slots;
    for (int c = 0; c < partners; ++c) {
        // The species-sum partner reads the sum computed above; the others read their channel's
        // rows of `partner`.
        const double* coefficients = c < context.channels ? partner + c * channel_stride : scratch.species_sum.data();
        double* x_side = scratch.projections.data() + 2 * c * side;
        double* y_side = x_side + side;
        for (int l = 0; l < degrees; ++l) {
            double* along = y_side + l * n_max;  // Y of axis 0 holds the plain sum until scaled below
            for (int k = l * l; k < (l + 1) * (l + 1); ++k) {
                const double* row = coefficients + static_cast<int64_t>(k) * n_max;
                const double harmonic = ws.harmonics[k * slots + slot];
                for (int n = 0; n < n_max; ++n) along[n] += harmonic * row[n];
                for (int a = 0; a < 3; ++a) {
                    const double gradient = ws.harmonic_gradients[(a * harmonics + k) * slots + slot];
                    double* x_row = x_side + (static_cast<int64_t>(a) * degrees + l) * n_max;
                    for (int n = 0; n < n_max; ++n) x_row[n] += gradient * row[n];
                }
            }
            // Axes 2 and 1 are written first because axis 0's Y row is `along` itself; scaling it
            // first would corrupt the sum the other axes still read.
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
    // Gathers this slot's radial values g and slopes q, stored [l * n_max + n][slot], into
    // contiguous [l][n] rows.
    for (int64_t i = 0; i < radial; ++i) {
        value[i] = d.value[i * slots + slot];
        slope[i] = d.slope[i * slots + slot];
    }
    int64_t written = 0;
    for_each_block(context, [&](int a_channel, int b_channel, bool triangle) __attribute__((always_inline)) {
        const bool a_moves = a_channel == moving;
        // The species sum of compression 2 contains every entry, so that partner always moves.
        const bool b_moves = b_channel == moving || b_channel == context.channels;
        // Features per degree: with n_max = 3, a triangle has 6 (n2 >= n) and a square 9.
        const int64_t per_degree = triangle ? static_cast<int64_t>(n_max) * (n_max + 1) / 2
                                            : static_cast<int64_t>(n_max) * n_max;
        const int64_t block = per_degree * degrees;
        // Neither side depends on this entry; only the feature index advances past the block.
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
                // Product rule on prefactor * sum_m a[lm][n] b[lm][n2]. a's change, g[n] X_b +
                // q[n] Y_b, counts only if a holds the entry. b's change, X_a[n] g[n2] + Y_a[n]
                // q[n2], counts only if b does. A block pairing the entry's channel with itself
                // takes both.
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

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpsabi"  // eight-lane values stay inside each clone
// Writes the derivative of every feature along `tangent`, an array laid out like the coefficients.
// f runs over all blocks in for_each_block order, so out receives feature_count values.
__attribute__((target_clones("avx512f", "avx2", "default")))
void write_spectrum_tangent(const SoapContext& context, const double* coefficients, const double* tangent,
                            SpectrumDerivativeScratch& scratch, double* out) {
    const int n_max = context.n_max, degrees = context.degrees;
    const int64_t channel_stride = static_cast<int64_t>(context.harmonics) * n_max;
    // The tangent's species sum borrows projections, which is otherwise unused here; it is filled
    // only under compression 2, the only case with a sum partner.
    std::vector<double>& tangent_sum = scratch.projections;
    if (context.shape.compression == 2) {
        sum_species(context, coefficients, scratch.species_sum);
        sum_species(context, tangent, tangent_sum);
    }
    // Per block and degree, d/dt sum_m a[lm][n] b[lm][n2] = sum_m (ta[lm][n] b[lm][n2] + a[lm][n] tb[lm][n2]): a
    // row of n2 at a time, summed over m in registers against the degree's rows of b and tb, copied into rows
    // padded to whole vectors.
    const int64_t stride = whole_vectors(n_max);
    const int largest_orders = 2 * degrees - 1;
    std::vector<double>& rows = scratch.entry;
    // Sized for the largest degree, 2 * degrees - 1 orders. The zero fill keeps lanes past n_max
    // at zero, since the copies below write only the first n_max of each row.
    rows.assign(static_cast<size_t>(2 * largest_orders * stride), 0.0);
    double* b_rows = rows.data();
    double* tb_rows = b_rows + largest_orders * stride;
    int64_t f = 0;
    for_each_block(context, [&](int a_channel, int b_channel, bool triangle) __attribute__((always_inline)) {
        const bool b_sum = b_channel == context.channels;
        const double* a_values = coefficients + a_channel * channel_stride;
        const double* a_tangent = tangent + a_channel * channel_stride;
        const double* b_values = b_sum ? scratch.species_sum.data() : coefficients + b_channel * channel_stride;
        const double* b_tangent = b_sum ? tangent_sum.data() : tangent + b_channel * channel_stride;
        for (int l = 0; l < degrees; ++l) {
            const int orders = 2 * l + 1;
            for (int m = 0; m < orders; ++m) {
                std::copy(b_values + (l * l + m) * n_max, b_values + (l * l + m + 1) * n_max, b_rows + m * stride);
                std::copy(b_tangent + (l * l + m) * n_max, b_tangent + (l * l + m + 1) * n_max, tb_rows + m * stride);
            }
            const double prefactor = context.prefactors[l];
            const double* a_rows = a_values + l * l * n_max;
            const double* ta_rows = a_tangent + l * l * n_max;
            for (int n = 0; n < n_max; ++n) {
                const int from = triangle ? n : 0;
                for (int64_t v = 0; v < stride; v += kMaxLanes) {
                    // A vector lying wholly left of the triangle's first column is skipped: with
                    // from = 10, lanes 0 to 7 hold only n2 < from.
                    if (v + kMaxLanes <= from) continue;
                    Double8 sum{};
                    for (int m = 0; m < orders; ++m)
                        sum += ta_rows[m * n_max + n] * load_lanes<Double8>(b_rows + m * stride + v) +
                               a_rows[m * n_max + n] * load_lanes<Double8>(tb_rows + m * stride + v);
                    // Only n2 in [max(from, v), min(n_max, v + 8)) are features; padding lanes and
                    // lanes below the diagonal are dropped.
                    const int64_t first = std::max<int64_t>(from, v), last = std::min<int64_t>(n_max, v + kMaxLanes);
                    for (int64_t n2 = first; n2 < last; ++n2) out[f++] = prefactor * sum[n2 - v];
                }
            }
        }
    });
}
#pragma GCC diagnostic pop

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpsabi"  // eight-lane values stay inside each clone
namespace {

// One block's coefficients, its degree's weights and the padded sums of its two channels.
struct AdjointRows {
    int n_max;
    int64_t stride;
    const double* a_values;
    const double* b_values;
    const double* forward;     // [n2][n] = W[n][n2]
    const double* transposed;  // [n][n2] = W[n][n2]
    double* a_out;             // [k][stride]
    double* b_out;
};

// dL/da[k] += W b[k] and dL/db[k] += W^T a[k] for kOrders orders k, k + 1, ... at once: each row of weights is
// loaded once for all of them, and their sums form independent chains.
template <int kOrders>
inline __attribute__((always_inline)) void add_adjoint_orders(const AdjointRows& rows, int k) {
    const int n_max = rows.n_max;
    for (int64_t v = 0; v < rows.stride; v += kMaxLanes) {
        Double8 to_a[kOrders] = {}, to_b[kOrders] = {};
        for (int n = 0; n < n_max; ++n) {
            // Lane i of vector v accumulates (W b[k])[v + i] from forward[n][v + i] = W[v + i][n],
            // and (W^T a[k])[v + i] from transposed[n][v + i] = W[n][v + i].
            const Double8 forward = load_lanes<Double8>(rows.forward + n * rows.stride + v);
            const Double8 transposed = load_lanes<Double8>(rows.transposed + n * rows.stride + v);
            for (int o = 0; o < kOrders; ++o) {
                to_a[o] += rows.b_values[(k + o) * n_max + n] * forward;
                to_b[o] += rows.a_values[(k + o) * n_max + n] * transposed;
            }
        }
        for (int o = 0; o < kOrders; ++o) {
            double* a_out = rows.a_out + (k + o) * rows.stride + v;
            // When a block pairs a channel with itself, a_out and b_out are the same rows. The two
            // read-add-stores run one after the other, so both terms land.
            store_lanes(a_out, load_lanes<Double8>(a_out) + to_a[o]);
            double* b_out = rows.b_out + (k + o) * rows.stride + v;
            store_lanes(b_out, load_lanes<Double8>(b_out) + to_b[o]);
        }
    }
}

}  // namespace

// Turns dl_dx, one weight per feature in block order, into the adjoint of the coefficients, scaled
// by `scale`. The result is written (not added) in [channel][k][n] layout. Each feature is
// bilinear in its two channels, so its weight reaches both of them.
__attribute__((target_clones("avx512f", "avx2", "default")))
void power_spectrum_adjoint(const SoapContext& context, const double* coefficients, const double* dl_dx, double scale,
                            SpectrumDerivativeScratch& scratch, double* adjoint) {
    const int n_max = context.n_max, degrees = context.degrees, harmonics = context.harmonics;
    const int64_t channel_stride = static_cast<int64_t>(harmonics) * n_max;
    const bool summed = context.shape.compression == 2;
    if (summed) sum_species(context, coefficients, scratch.species_sum);
    // Sums in rows padded to whole vectors, [channel][k][n], the species sum of compression 2 as one channel
    // more; the adjoint is taken from them at the end.
    const int64_t stride = whole_vectors(n_max);
    std::vector<double>& padded = scratch.projections;
    // Holds channels + 1 rows: the extra channel collects the adjoint of the species sum under
    // compression 2 and stays zero otherwise.
    padded.assign(static_cast<size_t>((context.channels + 1) * harmonics * stride), 0.0);

    // Per block and degree, the weights W = dL/dX P(l) scale as an N x N matrix (zero below the diagonal of a
    // triangle) and its transpose, rows padded likewise: dL/da[k] = W b[k] and dL/db[k] = W^T a[k], whole
    // rows of weights against broadcast coefficients.
    std::vector<double>& weights = scratch.entry;
    weights.resize(static_cast<size_t>(2 * n_max * stride));
    double* forward = weights.data();               // [n2][n] = W[n][n2]
    double* transposed = forward + n_max * stride;  // [n][n2] = W[n][n2]
    int64_t f = 0;
    for_each_block(context, [&](int a_channel, int b_channel, bool triangle) __attribute__((always_inline)) {
        const bool b_sum = b_channel == context.channels;
        const double* a_values = coefficients + a_channel * channel_stride;
        const double* b_values = b_sum ? scratch.species_sum.data() : coefficients + b_channel * channel_stride;
        for (int l = 0; l < degrees; ++l) {
            const double prefactor = context.prefactors[l] * scale;
            // Cleared per degree, so entries below a triangle's diagonal and the padding lanes
            // weigh zero.
            std::fill(weights.begin(), weights.end(), 0.0);
            for (int n = 0; n < n_max; ++n)
                for (int n2 = triangle ? n : 0; n2 < n_max; ++n2) {
                    // f follows dl_dx in the features' order: block, degree, n, then n2.
                    const double weight = prefactor * dl_dx[f++];
                    forward[n2 * stride + n] = weight;
                    transposed[n * stride + n2] = weight;
                }
            double* a_out = padded.data() + static_cast<int64_t>(a_channel) * harmonics * stride;
            double* b_out = padded.data() + static_cast<int64_t>(b_channel) * harmonics * stride;
            const AdjointRows rows{n_max, stride, a_values, b_values, forward, transposed, a_out, b_out};
            const int end = (l + 1) * (l + 1);
            int k = l * l;
            // Orders go four at a time, then singly. Degree 2 (k = 4 to 8) runs 4 to 7 together
            // and 8 alone; degree 1's three orders run singly.
            for (; k + 4 <= end; k += 4) add_adjoint_orders<4>(rows, k);
            for (; k < end; ++k) add_adjoint_orders<1>(rows, k);
        }
    });
    const double* species_sum = padded.data() + static_cast<int64_t>(context.channels) * harmonics * stride;
    for (int c = 0; c < context.channels; ++c)
        for (int k = 0; k < harmonics; ++k) {
            const double* row = padded.data() + (static_cast<int64_t>(c) * harmonics + k) * stride;
            double* out = adjoint + (static_cast<int64_t>(c) * harmonics + k) * n_max;
            // The species sum is the sum of all channels, so its adjoint is added to every
            // channel's.
            for (int n = 0; n < n_max; ++n) out[n] = summed ? row[n] + species_sum[k * stride + n] : row[n];
        }
}
#pragma GCC diagnostic pop

namespace {

// One channel's sums over its harmonics k for the slots [p, p + 8), each lane a slot of its own: along the
// harmonics' gradients, sum_k dS_k/d d_a u_k = sum_j S_j sum_k C(a, k, j) u_k (3), and along the displacement,
// sum_k S_k u_k and sum_k S_k v_k, where u_k = adjoint_k . g and v_k = slope_adjoint_k . q (the primitives: q is g).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpsabi"  // always inlined: the vectors never cross a call
struct SlotSums {
    Double8 gradient[3] = {};
    // value is accumulated only for primitive functions; slope for both kinds.
    Double8 value = {};
    Double8 slope = {};
};

// kOrders harmonics k, k + 1, ... of one degree at once: each row of g (and q) is loaded once for all of them,
// and their sums form independent chains.
template <bool kPrimitive, int kOrders>
inline __attribute__((always_inline)) void order_sums(int n_max, int64_t slots, const double* g, const double* q,
                                                      const double* adjoint, const double* slope_adjoint,
                                                      const double* harmonics, int k, int first_order,
                                                      double* orders, SlotSums& sums) {
    // Per lane (one slot each), u and v are the radial projections for each of the kOrders
    // harmonics; rows of g and q are [n][slot] with stride slots.
    Double8 u[kOrders] = {}, v[kOrders] = {};
    for (int n = 0; n < n_max; ++n) {
        const Double8 value = load_lanes<Double8>(g + n * slots);
        const Double8 slope = kPrimitive ? value : load_lanes<Double8>(q + n * slots);
        for (int o = 0; o < kOrders; ++o) {
            u[o] += adjoint[(k + o) * n_max + n] * value;
            v[o] += slope_adjoint[(k + o) * n_max + n] * slope;
        }
    }
    for (int o = 0; o < kOrders; ++o) {
        // u is kept in `orders`, indexed from the degree's first harmonic, for the ladder pass
        // that entry_sums runs after all of the degree's orders.
        store_lanes(orders + (k + o - first_order) * kMaxLanes, u[o]);
        const Double8 harmonic = load_lanes<Double8>(harmonics + (k + o) * slots);
        if (kPrimitive) sums.value += harmonic * u[o];
        sums.slope += harmonic * v[o];
    }
}

// Walks the degrees in turn. `orders` is reused per degree, so degree l's ladder pass must follow
// its order_sums and come before the next degree's.
template <bool kPrimitive>
inline __attribute__((always_inline)) void entry_sums(const SoapContext& context, const SoapWorkspace& ws,
                                                      const EntryDerivatives& d, const HarmonicLadder& ladder,
                                                      const double* adjoint, const double* slope_adjoint, int64_t p,
                                                      double* orders, SlotSums& sums) {
    const int n_max = context.n_max;
    const int64_t slots = d.slots;
    const double* harmonics = ws.harmonics.data() + p;
    for (int l = 0; l < context.degrees; ++l) {
        const double* g = (kPrimitive ? d.primitives : d.value.data()) + static_cast<int64_t>(l) * n_max * slots + p;
        const double* q = kPrimitive ? g : d.slope.data() + static_cast<int64_t>(l) * n_max * slots + p;
        const int first = l * l, end = (l + 1) * (l + 1);
        int k = first;
        for (; k + 4 <= end; k += 4)
            order_sums<kPrimitive, 4>(n_max, slots, g, q, adjoint, slope_adjoint, harmonics, k, first, orders, sums);
        // Orders go 4, then 2, then 1: degree 3's seven orders run 4 + 2 + 1, and degree 1's three
        // run 2 + 1.
        for (; k + 2 <= end; k += 2)
            order_sums<kPrimitive, 2>(n_max, slots, g, q, adjoint, slope_adjoint, harmonics, k, first, orders, sums);
        for (; k < end; ++k)
            order_sums<kPrimitive, 1>(n_max, slots, g, q, adjoint, slope_adjoint, harmonics, k, first, orders, sums);
        // Gradients of degree-l harmonics combine the degree l - 1 harmonics S_j. For l = 0 the
        // range is empty, since (l - 1)^2 = 1 > 0. Each (j, axis) uses two ladder terms, at t and
        // t + 1, whose sources are degree-l harmonics.
        for (int j = (l - 1) * (l - 1); j < l * l; ++j) {
            const Double8 harmonic = load_lanes<Double8>(harmonics + j * slots);
            for (int axis = 0; axis < 3; ++axis) {
                const int64_t t = HarmonicLadder::kTerms * (3 * j + axis);
                const Double8 combined =
                    ladder.factor[t] * load_lanes<Double8>(orders + (ladder.source[t] - first) * kMaxLanes) +
                    ladder.factor[t + 1] * load_lanes<Double8>(orders + (ladder.source[t + 1] - first) * kMaxLanes);
                sums.gradient[axis] += harmonic * combined;
            }
        }
    }
}

// Takes the channel's slots eight at a time; lanes at or past `last` are computed but never
// stored. Each non-fixed slot adds its three components at 3 * origin, so slots sharing an origin
// accumulate.
template <bool kPrimitive>
inline __attribute__((always_inline)) void add_channel_gradients(const SoapContext& context, const SoapWorkspace& ws,
                                                                 const EntryDerivatives& d,
                                                                 const HarmonicLadder& ladder, int channel,
                                                                 const double* adjoint, const double* slope_adjoint,
                                                                 double* orders, double* pair_gradients) {
    const int64_t first = ws.channel_begin[channel], last = ws.channel_begin[channel + 1];
    const double* displacement[3] = {ws.x.data(), ws.y.data(), ws.z.data()};
    for (int64_t p = first; p < last; p += kMaxLanes) {
        SlotSums sums;
        entry_sums<kPrimitive>(context, ws, d, ladder, adjoint, slope_adjoint, p, orders, sums);
        for (int lane = 0; lane < kMaxLanes && p + lane < last; ++lane) {
            const int64_t slot = p + lane;
            if (fixed_slot(ws, slot)) continue;
            double* out = pair_gradients + 3 * ws.origin[slot];
            if (kPrimitive) {
                const double scale = d.slot_scale[slot];
                // For primitives, the value sum meets the relative weight slope and the whole term
                // is scaled by slot_scale. Other functions use their slope sum directly along the
                // displacement.
                const double along = d.relative_weight_slope[slot] * sums.value[lane] + sums.slope[lane];
                for (int a = 0; a < 3; ++a)
                    out[a] += scale * (sums.gradient[a][lane] + displacement[a][slot] * along);
            } else {
                for (int a = 0; a < 3; ++a)
                    out[a] += sums.gradient[a][lane] + displacement[a][slot] * sums.slope[lane];
            }
        }
    }
}
#pragma GCC diagnostic pop

}  // namespace

// Adds to pair_gradients the displacement gradient implied by a coefficient adjoint in the layout
// power_spectrum_adjoint writes. It runs channel by channel through each entry's radial functions
// and harmonics.
__attribute__((target_clones("avx512f", "avx2", "default")))
void add_entry_gradients(const SoapContext& context, const SoapWorkspace& ws, const EntryDerivatives& d,
                         const HarmonicLadder& ladder, const double* adjoint, SpectrumDerivativeScratch& scratch,
                         double* pair_gradients) {
    const int n_max = context.n_max, harmonics = context.harmonics;
    const bool primitive = d.functions == RadialFunctions::primitive;
    // The primitives' q is g (w'/r) / w - 2 E(l, n) g: the adjoint times -2 E meets g for the second term.
    std::vector<double>& slope_adjoint = scratch.projections;
    // Only primitives need a separate slope adjoint: per degree, each coefficient's adjoint is
    // multiplied by that degree's n-th exponent slope.
    if (primitive) {
        slope_adjoint.resize(static_cast<size_t>(context.coefficient_count));
        scratch.entry.resize(static_cast<size_t>(n_max));
        for (int l = 0; l < context.degrees; ++l) {
            primitive_exponent_slopes(context, l, scratch.entry.data());
            for (int c = 0; c < context.channels; ++c)
                for (int k = l * l; k < (l + 1) * (l + 1); ++k)
                    for (int n = 0; n < n_max; ++n) {
                        const int64_t v = (static_cast<int64_t>(c) * harmonics + k) * n_max + n;
                        slope_adjoint[v] = scratch.entry[n] * adjoint[v];
                    }
        }
    }
    // `orders` holds one degree's u vectors: up to 2 * degrees - 1 harmonics of eight lanes each.
    scratch.orders.resize(static_cast<size_t>(2 * context.degrees - 1) * kMaxLanes);
    for (int c = 0; c < context.channels; ++c) {
        const double* channel = adjoint + static_cast<int64_t>(c) * harmonics * n_max;
        if (primitive)
            add_channel_gradients<true>(context, ws, d, ladder, c, channel,
                                        slope_adjoint.data() + static_cast<int64_t>(c) * harmonics * n_max,
                                        scratch.orders.data(), pair_gradients);
        else
            add_channel_gradients<false>(context, ws, d, ladder, c, channel, channel, scratch.orders.data(),
                                         pair_gradients);
    }
}

}  // namespace korvex
