#include "descriptors/soap/mean_gradients.hpp"

#include <algorithm>

#include "descriptors/soap/simd.hpp"

namespace korvex {

namespace {

// The backward pass's second visit of every centre reads its primitive rows from the first where a structure's
// rows fit in this many values (16 MiB), instead of evaluating their exponentials again.
constexpr int64_t kKeptRowsBudget = int64_t{1} << 21;

// Centres expanded at once when a structure has the team to itself; they are then added in centre order, so
// the sums are those of one centre at a time.
constexpr int64_t kTeamWindow = 16;

// Where one centre's coefficient derivatives go: null where not requested.
struct MeanTangents {
    double* positions;  // [atom][alpha][coefficient]
    double* strain;     // [alpha][beta][coefficient], alpha <= beta only
};

// The rows turn with their structure and do not change: their strain derivatives are symmetric (the
// antisymmetric part of a strain is a rotation), so only the components alpha <= beta are summed.
constexpr int kStrainPairs = 6;
constexpr int kStrainPair[kStrainPairs][2] = {{0, 0}, {0, 1}, {0, 2}, {1, 1}, {1, 2}, {2, 2}};

// The entries of one channel that move, with their g and q of one degree side by side.
struct MovingEntries {
    int64_t count = 0;
    const int64_t* slot;    // in the centre's workspace
    const int64_t* atom;    // structure-local; -1 for an image of the centre, or without positions
    const double* radial;   // [entry][g, q][n]
};

// Lanes [n, n + width of V) of one order's rows k: t_a = dS_k/d d_a g + S_k d_a q of every moving entry added to
// its atom, their sum taken from the centre, and sum t_a d_b (a <= b) added to the strain; the sums over the
// entries stay in registers.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpsabi"  // always inlined: the vectors never cross a call
template <class V>
inline __attribute__((always_inline)) void add_order_lanes(int n, int k, int64_t row, int64_t local,
                                                           const SoapContext& context, const SoapWorkspace& ws,
                                                           const EntryDerivatives& d, const MovingEntries& moving,
                                                           const MeanTangents& out) {
    const int n_max = context.n_max, harmonics = context.harmonics;
    const int64_t slots = d.slots, length = context.coefficient_count;
    V own[3] = {}, strain[kStrainPairs] = {};
    for (int64_t i = 0; i < moving.count; ++i) {
        const int64_t p = moving.slot[i], atom = moving.atom[i];
        const V value = load_lanes<V>(moving.radial + 2 * i * n_max + n);
        const V slope = load_lanes<V>(moving.radial + (2 * i + 1) * n_max + n);
        const double harmonic = ws.harmonics[k * slots + p];
        const double displacement[3] = {ws.x[p], ws.y[p], ws.z[p]};
        V t[3];
        for (int a = 0; a < 3; ++a) {
            t[a] = (V{} + ws.harmonic_gradients[(a * harmonics + k) * slots + p]) * value +
                   (V{} + harmonic * displacement[a]) * slope;
            if (atom >= 0) {
                double* target = out.positions + (3 * atom + a) * length + row + n;
                store_lanes(target, load_lanes<V>(target) + t[a]);
                own[a] += t[a];
            }
        }
        if (out.strain != nullptr)
            for (int e = 0; e < kStrainPairs; ++e)
                strain[e] += t[kStrainPair[e][0]] * (V{} + displacement[kStrainPair[e][1]]);
    }
    if (out.positions != nullptr)
        for (int a = 0; a < 3; ++a) {
            double* centre = out.positions + (3 * local + a) * length + row + n;
            store_lanes(centre, load_lanes<V>(centre) - own[a]);
        }
    if (out.strain != nullptr)
        for (int e = 0; e < kStrainPairs; ++e) {
            double* target = out.strain + (3 * kStrainPair[e][0] + kStrainPair[e][1]) * length + row + n;
            store_lanes(target, load_lanes<V>(target) + strain[e]);
        }
}
#pragma GCC diagnostic pop

// Adds the derivatives of one centre's coefficients of `channel` and degree `l` (already scaled by the centre's
// share of the mean) to the tangents: d c / d d_k[a] = dS_k/d d_a g + S_k d_a q of every entry k to its atom,
// minus their sum to the centre (images of the centre cancel), and d_k[b] times them to the strain (a <= b).
__attribute__((target_clones("avx512f", "avx2", "default")))
void add_centre_tangents(const SoapContext& context, const SoapWorkspace& ws, const EntryDerivatives& d,
                         const NeighborList& list, int64_t local, int64_t first_atom, int channel, int l,
                         const MeanTangents& out, CentreTangentScratch& scratch) {
    const int n_max = context.n_max;
    const int64_t slots = d.slots;
    const int64_t begin = ws.channel_begin[channel], end = ws.channel_begin[channel + 1];
    scratch.slot.resize(static_cast<size_t>(end - begin));
    scratch.atom.resize(static_cast<size_t>(end - begin));
    scratch.radial.resize(static_cast<size_t>((2 * (end - begin) + 1) * n_max));
    MovingEntries moving{0, scratch.slot.data(), scratch.atom.data(), scratch.radial.data()};
    const bool primitive = d.functions == RadialFunctions::primitive;
    double* exponent_slopes = scratch.radial.data() + 2 * (end - begin) * n_max;
    if (primitive) primitive_exponent_slopes(context, l, exponent_slopes);
    for (int64_t p = begin; p < end; ++p) {
        if (fixed_slot(ws, p)) continue;
        const int64_t atom = list.neighbors[list.begin(local) + ws.origin[p]] - first_atom;
        scratch.slot[moving.count] = p;
        scratch.atom[moving.count] = out.positions != nullptr && atom != local ? atom : -1;
        double* radial = scratch.radial.data() + 2 * moving.count * n_max;
        if (primitive) {
            for (int n = 0; n < n_max; ++n) {
                radial[n] = d.slot_scale[p] * d.primitives[(static_cast<int64_t>(l) * n_max + n) * slots + p];
                radial[n_max + n] = (d.relative_weight_slope[p] + exponent_slopes[n]) * radial[n];
            }
        } else {
            for (int n = 0; n < n_max; ++n) {
                radial[n] = d.value[(static_cast<int64_t>(l) * n_max + n) * slots + p];
                radial[n_max + n] = d.slope[(static_cast<int64_t>(l) * n_max + n) * slots + p];
            }
        }
        ++moving.count;
    }
    const int64_t first_row = (static_cast<int64_t>(channel) * context.harmonics + l * l) * n_max;
    for (int m = 0; m < 2 * l + 1; ++m) {
        const int64_t row = first_row + m * n_max;
        int n = 0;
        for (; n + 8 <= n_max; n += 8) add_order_lanes<Double8>(n, l * l + m, row, local, context, ws, d, moving, out);
        for (; n + 4 <= n_max; n += 4) add_order_lanes<Double4>(n, l * l + m, row, local, context, ws, d, moving, out);
        for (; n < n_max; ++n) add_order_lanes<double>(n, l * l + m, row, local, context, ws, d, moving, out);
    }
}

}  // namespace

SoapMeanGradients::SoapMeanGradients(const SoapOptions& options, const StructureBatch& batch,
                                     ComputeControl& control)
    : batch_(batch), context_(options, batch), ladder_(make_harmonic_ladder(context_.harmonic_tables)),
      control_(control) {}

void SoapMeanGradients::reserve_slots(int slots) {
    slots_.resize(static_cast<size_t>(slots));
    structures_.resize(static_cast<size_t>(slots));
    for (Slot& slot : slots_) slot.centre.ws.prepare(context_);
}

NeighborList SoapMeanGradients::structure_list(const GradientStructure& structure) const {
    return build_structure_neighbor_list(batch_, structure.index, context_.neighbor_cutoff, &control_,
                                         NeighborOptions{structure.items.num_threads()});
}

void SoapMeanGradients::plan_kept_rows(const GradientStructure& structure, const NeighborList& list,
                                       StructureScratch& scratch) const {
    scratch.kept_offset.clear();
    if (context_.polynomial) return;
    // A centre has at most one padding entry per channel.
    std::vector<int64_t>& offset = scratch.kept_offset;
    offset.assign(static_cast<size_t>(structure.atom_count + 1), 0);
    for (int64_t a = 0; a < structure.atom_count; ++a) {
        offset[a + 1] = offset[a] + primitive_row_count(context_, list.end(a) - list.begin(a) + context_.channels);
        if (offset[a + 1] > kKeptRowsBudget) {
            offset.clear();
            return;
        }
    }
    scratch.kept_rows.resize(static_cast<size_t>(offset.back()));
}

// The mean as the values call forms it: sums over fixed blocks of atoms, added in block order; the centres'
// primitive rows kept where planned.
void SoapMeanGradients::structure_mean(const GradientStructure& structure, const NeighborList& list,
                                       StructureScratch& scratch) {
    const int64_t atoms = structure.atom_count, length = context_.coefficient_count;
    const AtomBlocks blocks(atoms);
    const bool keep = !scratch.kept_offset.empty();
    scratch.partial.assign(static_cast<size_t>(blocks.count * length), 0.0);
    structure.items.for_each(blocks.count, [&](int64_t b, int slot) {
        SoapWorkspace& ws = slots_[slot].centre.ws;
        double* sum = scratch.partial.data() + b * length;
        for (int64_t a = b * blocks.size; a < std::min(atoms, (b + 1) * blocks.size); ++a) {
            expand_centre(context_, list, a, structure.first_atom + a, ws);
            for (int64_t v = 0; v < length; ++v) sum[v] += ws.coefficients[v];
            if (keep) primitive_rows(context_, ws, scratch.kept_rows.data() + scratch.kept_offset[a]);
        }
    });
    scratch.mean.assign(static_cast<size_t>(length + kCoefficientPadding), 0.0);
    for (int64_t b = 0; b < blocks.count; ++b)
        for (int64_t v = 0; v < length; ++v) scratch.mean[v] += scratch.partial[b * length + v];
    const double inverse = 1.0 / static_cast<double>(atoms);
    for (double& value : scratch.mean) value *= inverse;
}

void SoapMeanGradients::jacobian(const GradientStructure& structure, double* values, double* positions,
                                 double* strain) {
    const int64_t atoms = structure.atom_count, length = context_.coefficient_count;
    if (atoms == 0) return;
    const StructureItems& items = structure.items;
    StructureScratch& scratch = structures_[items.slot()];
    const NeighborList list = structure_list(structure);
    const double share = 1.0 / static_cast<double>(atoms);
    const bool differentiate = positions != nullptr || strain != nullptr;
    if (positions) scratch.tangents.assign(static_cast<size_t>(3 * atoms * length), 0.0);
    if (strain) scratch.strain.assign(static_cast<size_t>(9 * length), 0.0);
    const MeanTangents tangents{positions ? scratch.tangents.data() : nullptr,
                                strain ? scratch.strain.data() : nullptr};
    scratch.mean.assign(static_cast<size_t>(length + kCoefficientPadding), 0.0);
    scratch.partial.assign(static_cast<size_t>(length), 0.0);

    const int64_t window = items.num_threads() == 1 ? 1 : kTeamWindow;
    if (static_cast<int64_t>(scratch.window.size()) < window) {
        scratch.window.resize(static_cast<size_t>(window));
        for (Centre& centre : scratch.window) centre.ws.prepare(context_);
    }
    const AtomBlocks blocks(atoms);
    const int64_t degrees = context_.degrees;
    for (int64_t start = 0; start < atoms; start += window) {
        const int64_t count = std::min(window, atoms - start);
        items.for_each(count, [&](int64_t member, int) {
            Centre& centre = scratch.window[member];
            gather_centre(context_, list, start + member, structure.first_atom + start + member, centre.ws,
                          differentiate);
            if (!context_.polynomial) gto_radial_rows(context_, centre.ws);
            project_centre(context_, centre.ws);
            if (differentiate)
                differentiate_entries(context_, centre.ws, share, RadialFunctions::primitive, centre.derivatives);
        });
        // Each (channel, degree) is a range of coefficients of its own: the team adds the window into them,
        // centre after centre, and sums the mean's blocks as the values call does. Highest degrees first: the
        // largest items are handed out before the small ones that even out the team's end.
        items.for_each(context_.channels * degrees, [&](int64_t item, int slot) {
            const int channel = static_cast<int>(item % context_.channels);
            const int l = static_cast<int>(degrees - 1 - item / context_.channels);
            const int64_t begin = (static_cast<int64_t>(channel) * context_.harmonics + l * l) * context_.n_max;
            const int64_t end = begin + (2 * l + 1) * context_.n_max;
            for (int64_t member = 0; member < count; ++member) {
                const Centre& centre = scratch.window[member];
                const int64_t local = start + member;
                for (int64_t v = begin; v < end; ++v) scratch.partial[v] += centre.ws.coefficients[v];
                if ((local + 1) % blocks.size == 0 || local + 1 == atoms)
                    for (int64_t v = begin; v < end; ++v) {
                        scratch.mean[v] += scratch.partial[v];
                        scratch.partial[v] = 0.0;
                    }
                if (differentiate)
                    add_centre_tangents(context_, centre.ws, centre.derivatives, list, local, structure.first_atom,
                                        channel, l, tangents, slots_[slot].tangents);
            }
        });
    }
    for (double& value : scratch.mean) value *= share;

    Slot& mine = slots_[items.slot()];
    write_power_spectrum(context_.shape, context_.prefactors, scratch.mean.data(),
                         mine.centre.ws.spectrum_scratch.data(), values);
    const int64_t features = context_.shape.feature_count;
    const int64_t position_tangents = positions ? 3 * atoms : 0;
    items.for_each(position_tangents + (strain ? kStrainPairs : 0), [&](int64_t tangent, int slot) {
        const bool moved = tangent < position_tangents;
        const int64_t component = moved ? 0 : 3 * kStrainPair[tangent - position_tangents][0] +
                                                  kStrainPair[tangent - position_tangents][1];
        const double* along = moved ? scratch.tangents.data() + tangent * length
                                    : scratch.strain.data() + component * length;
        double* out = moved ? positions + tangent * features : strain + component * features;
        if (!context_.polynomial) {
            Slot& mine = slots_[slot];
            mine.orthonormal.resize(static_cast<size_t>(length));
            carry_tangent_to_orthonormal(context_, along, mine.orthonormal.data(), mine.spectrum.species_sum);
            along = mine.orthonormal.data();
        }
        write_spectrum_tangent(context_, scratch.mean.data(), along, slots_[slot].spectrum, out);
    });
    if (strain == nullptr) return;
    for (int a = 0; a < 3; ++a)
        for (int b = a + 1; b < 3; ++b)
            std::copy(strain + (3 * a + b) * features, strain + (3 * a + b + 1) * features,
                      strain + (3 * b + a) * features);
}

void SoapMeanGradients::backward(const GradientStructure& structure, const double* dl_dx, double* dl_dr,
                                 double* dl_deps) {
    const int64_t atoms = structure.atom_count;
    if (atoms == 0) return;
    const StructureItems& items = structure.items;
    StructureScratch& scratch = structures_[items.slot()];
    const NeighborList list = structure_list(structure);
    plan_kept_rows(structure, list, scratch);
    structure_mean(structure, list, scratch);
    // Every centre meets the same dL/dc_bar, scaled by its share.
    Slot& mine = slots_[items.slot()];
    scratch.adjoint.resize(static_cast<size_t>(context_.coefficient_count));
    power_spectrum_adjoint(context_, scratch.mean.data(), dl_dx, 1.0 / static_cast<double>(atoms), mine.spectrum,
                           scratch.adjoint.data());
    if (!context_.polynomial) carry_adjoint_to_primitives(context_, scratch.adjoint.data(), mine.spectrum.species_sum);

    scratch.pair_gradients.assign(static_cast<size_t>(3 * list.entry_count()), 0.0);
    items.for_each(atoms, [&](int64_t local, int slot) {
        Slot& centre = slots_[slot];
        // The coefficients themselves are not needed again: only what their derivatives are made of.
        gather_centre(context_, list, local, structure.first_atom + local, centre.centre.ws, false);
        const bool kept = !scratch.kept_offset.empty();
        if (!kept && !context_.polynomial) gto_radial_rows(context_, centre.centre.ws);
        differentiate_entries(context_, centre.centre.ws, 1.0, RadialFunctions::primitive, centre.centre.derivatives,
                              kept ? scratch.kept_rows.data() + scratch.kept_offset[local] : nullptr);
        add_entry_gradients(context_, centre.centre.ws, centre.centre.derivatives, ladder_, scratch.adjoint.data(),
                            centre.spectrum, scratch.pair_gradients.data() + 3 * list.begin(local));
    });
    add_pair_gradients(list, structure.first_atom, atoms, scratch.pair_gradients.data(), dl_dr, dl_deps);
}

}  // namespace korvex
