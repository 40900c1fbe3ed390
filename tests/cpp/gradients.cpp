// The gradient road's per-structure rows, blocks handed over an entry axis at a time, mirrored strain and
// whole-structure kernels, through small families checked against central differences, their backward against
// the contracted Jacobian, their sample layouts and their independence of the thread count; the blocked layout
// against the dense one.
#include <cmath>
#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <utility>
#include <string>
#include <tuple>
#include <vector>

#include "core/gradients.hpp"

#include "check.hpp"

namespace {

using korvex::testing::expect;
using korvex::testing::OwnedBatch;

// Cutoff of the toy weight and the value every per-centre family's cutoff() returns. With c = 3, t
// = 1 - q / 9 reaches zero at q = 9, so both the weight t^3 and its slope -6 t^2 / 9 vanish there,
// and values and derivatives stay continuous as neighbours cross the cutoff.
constexpr double kCutoff = 3.0;

// fn(entry, k, d, q, w, slope) for the centre's entries other than its own, k counted from its first: the toy
// weight w = (1 - q / c^2)^3 of q = |d|^2, with dw/dd = slope * d.
template <class Fn>
void each_weighted_entry(const korvex::GradientCentre& centre, Fn&& fn) {
    // begin is read once so that k is the entry's offset inside the centre's row. Because k is
    // taken from entry - begin, it still counts any entry skipped below; it is not the number of
    // entries visited.
    const int64_t begin = centre.list.begin(centre.row);
    for (int64_t entry = begin; entry < centre.list.end(centre.row); ++entry) {
        const double q = centre.list.squared_distances[entry];
        // A zero squared distance marks the entry that is skipped: it contributes no weight and no
        // derivative, although it keeps its place in k.
        if (q == 0.0) continue;
        const double t = 1.0 - q / (kCutoff * kCutoff);
        // Vectors hold three doubles per entry. Example: q = 4.5 gives t = 0.5, w = 0.125 and
        // slope = -6 * 0.25 / 9 = -1/6. The slope is dw/dq * 2 = 3 t^2 * (-2 / c^2), so dw/dd =
        // slope * d.
        fn(entry, entry - begin, &centre.list.vectors[3 * entry], q, t * t * t, -6.0 * t * t / (kCutoff * kCutoff));
    }
}

// Per structure the centre average of sum_k w(r_k) * (1, x_k^2), w(r) = (1 - r^2/c^2)^3: smooth at the
// cutoff, and the second feature turns with the cell, so strain has off-diagonal terms. `copies` repeats
// the pair of features, copy j scaled by j + 1, so that rows can span several feature ranges.
class AveragedPairs : public korvex::GradientKernels {
public:
    // Holds the batch by reference, so the batch must outlive the family. copies defaults to 1,
    // giving the plain two features.
    explicit AveragedPairs(const korvex::StructureBatch& batch, int copies = 1) : batch_(batch), copies_(copies) {}

    // Two features per copy. For example, 70 copies give 140 features, the row width the copy test
    // indexes with n * 140.
    int64_t feature_count() const override { return 2 * copies_; }
    korvex::GradientRows rows() const override { return korvex::GradientRows::structures; }
    double cutoff() const override { return kCutoff; }
    // Ignores the slot count because these kernels keep no per-slot scratch of their own.
    void reserve_slots(int) override {}

    // Adds with += into both buffers, so it sums onto whatever they already hold. The derivative
    // of x^2 w along alpha is x^2 dw[alpha], plus 2 x w when alpha is 0, because only d[0] appears
    // squared.
    void jacobian(const korvex::GradientCentre& centre, double* values, double* pair_derivatives) override {
        const int64_t f = feature_count();
        each_entry(centre, [&](int64_t k, const double* d, double w, const double* dw) {
            for (int copy = 0; copy < copies_; ++copy) {
                const double scale = copy + 1.0;
                values[2 * copy] += scale * w;
                values[2 * copy + 1] += scale * d[0] * d[0] * w;
                for (int alpha = 0; alpha < 3; ++alpha) {
                    // Layout (entry k, axis alpha, feature). For example, k = 2, alpha = 1, f = 4
                    // and copy = 1 give offset (2 * 3 + 1) * 4 + 2 = 30, which is the copy's first
                    // feature.
                    double* block = pair_derivatives + (k * 3 + alpha) * f + 2 * copy;
                    block[0] += scale * dw[alpha];
                    block[1] += scale * (d[0] * d[0] * dw[alpha] + (alpha == 0 ? 2 * d[0] * w : 0.0));
                }
            }
        });
    }

    // Writes dL/dd_k[alpha] into pair_gradients[3k + alpha], contracting dl_dx[0] and dl_dx[1]
    // with the same two derivatives that jacobian writes for copy 0. It reads only those two
    // entries of dl_dx.
    void backward(const korvex::GradientCentre& centre, const double* dl_dx, double* pair_gradients) override {
        each_entry(centre, [&](int64_t k, const double* d, double w, const double* dw) {
            for (int alpha = 0; alpha < 3; ++alpha)
                pair_gradients[3 * k + alpha] +=
                    dl_dx[0] * dw[alpha] + dl_dx[1] * (d[0] * d[0] * dw[alpha] + (alpha == 0 ? 2 * d[0] * w : 0.0));
        });
    }

protected:
    // fn(k, d, w / N, dw / N) for the centre's entries other than its own.
    template <class Fn>
    void each_entry(const korvex::GradientCentre& centre, Fn&& fn) const {
        // Divides by the structure's atom count N so that the centres' sums add up to the centre
        // average. For the 5-atom structure, each centre's weights are scaled by 0.2.
        const double share = 1.0 / static_cast<double>(batch_.atoms_in(centre.structure));
        each_weighted_entry(centre, [&](int64_t, int64_t k, const double* d, double, double w, double slope) {
            // The slope gets the same 1/N share as w, so dw stays the derivative of the scaled
            // weight that fn receives.
            const double shared_slope = slope * share;
            const double dw[3] = {shared_slope * d[0], shared_slope * d[1], shared_slope * d[2]};
            fn(k, d, w * share, dw);
        });
    }

    // Reference to the caller's batch; it is used only to read atoms_in for the share.
    const korvex::StructureBatch& batch_;
    // Number of repeated feature pairs; copy j is scaled by j + 1.
    int copies_;
};

// The same rows, their blocks handed over one entry axis at a time: the road collects them for its windows.
class StreamedAveragedPairs final : public AveragedPairs {
public:
    using AveragedPairs::AveragedPairs;

    // Returning true makes the road call jacobian_streamed and collect the blocks itself.
    bool streams_blocks() const override { return true; }
    void jacobian(const korvex::GradientCentre& centre, double* values, double* pair_derivatives) override {
        // Bypasses AveragedPairs::jacobian and calls the GradientKernels base version instead, so
        // this family's per-entry derivatives come only through the streamed path.
        korvex::GradientKernels::jacobian(centre, values, pair_derivatives);
    }
    void jacobian_streamed(const korvex::GradientCentre& centre, double* values,
                           korvex::EntryBlockSink& sink) override {
        // One entry axis's derivatives across all features. It is rewritten for each (k, alpha)
        // before sink.add receives it.
        std::vector<double> axis(static_cast<size_t>(feature_count()));
        each_entry(centre, [&](int64_t k, const double* d, double w, const double* dw) {
            for (int copy = 0; copy < copies_; ++copy) {
                // Values are accumulated once per entry, outside the axis loop, so they match
                // AveragedPairs::jacobian exactly.
                values[2 * copy] += (copy + 1.0) * w;
                values[2 * copy + 1] += (copy + 1.0) * d[0] * d[0] * w;
            }
            for (int alpha = 0; alpha < 3; ++alpha) {
                for (int copy = 0; copy < copies_; ++copy) {
                    axis[2 * copy] = (copy + 1.0) * dw[alpha];
                    // Fills the same numbers that AveragedPairs::jacobian adds at (k * 3 + alpha)
                    // * f + feature, so streamed and buffered results can be compared bit for bit.
                    axis[2 * copy + 1] = (copy + 1.0) * (d[0] * d[0] * dw[alpha] + (alpha == 0 ? 2 * d[0] * w : 0.0));
                }
                // Passes a pointer into axis. The buffer is overwritten on the next alpha, so add
                // must take what it needs before returning.
                sink.add(k, alpha, axis.data());
            }
        });
    }
};

// Per atom, sum_k w(r_k) (1, r_k^2) over its entries, w as above: unchanged when the atom's environment turns,
// while a sheared cell gives off-diagonal strain terms. Streamed hands the blocks over one entry axis at a
// time; Invariant lets the road mirror the strain's upper triangle.
template <bool Streamed, bool Invariant>
class AtomPairs final : public korvex::GradientKernels {
public:
    // Takes the batch only so that jacobian_of can construct every family as Family(view, ...); it
    // keeps nothing from it.
    explicit AtomPairs(const korvex::StructureBatch&) {}

    int64_t feature_count() const override { return 2; }
    korvex::GradientRows rows() const override { return korvex::GradientRows::atoms; }
    double cutoff() const override { return kCutoff; }
    void reserve_slots(int) override {}
    // Passes the template flag through. When it is true, the road may mirror the upper triangle of
    // the strain.
    bool rotation_invariant() const override { return Invariant; }
    bool streams_blocks() const override { return Streamed; }

    // Dense path: copies each axis block into pair_derivatives at (3k + alpha) * 2, where the
    // feature count is 2.
    void jacobian(const korvex::GradientCentre& centre, double* values, double* pair_derivatives) override {
        each_axis(centre, values, [&](int64_t k, int alpha, const double* block) {
            for (int i = 0; i < 2; ++i) pair_derivatives[(3 * k + alpha) * 2 + i] += block[i];
        });
    }

    void jacobian_streamed(const korvex::GradientCentre& centre, double* values,
                           korvex::EntryBlockSink& sink) override {
        // Streamed path: hands each block to the sink as soon as each_axis produces it, one (k,
        // alpha) at a time.
        each_axis(centre, values, [&](int64_t k, int alpha, const double* block) { sink.add(k, alpha, block); });
    }

    void backward(const korvex::GradientCentre& centre, const double* dl_dx, double* pair_gradients) override {
        // Scratch row: each_axis must add values somewhere, but backward has no values output, so
        // the sums are thrown away.
        double row[2] = {0.0, 0.0};
        each_axis(centre, row, [&](int64_t k, int alpha, const double* block) {
            // Contracts the two features' derivatives with dl_dx, giving dL/dd_k[alpha].
            pair_gradients[3 * k + alpha] += dl_dx[0] * block[0] + dl_dx[1] * block[1];
        });
    }

private:
    // Adds the row to `values` and calls fn(k, alpha, d row / d d_k[alpha]) for the entries other than the
    // centre's own, in entry order.
    template <class Fn>
    static void each_axis(const korvex::GradientCentre& centre, double* values, Fn&& fn) {
        // Visits entries in row order, skipping zero distances, and passes w together with its
        // slope for the derivative.
        each_weighted_entry(centre, [&](int64_t, int64_t k, const double* d, double q, double w, double slope) {
            values[0] += w;
            // The second feature is q w, with q = |d|^2.
            values[1] += q * w;
            for (int alpha = 0; alpha < 3; ++alpha) {
                // d(q w)/dd = (q slope + 2 w) d. Example: q = 4.5, w = 0.125, slope = -1/6 gives q
                // slope + 2w = -0.75 + 0.25 = -0.5, so the block is (-d[alpha] / 6, -0.5
                // d[alpha]).
                const double block[2] = {slope * d[alpha], (q * slope + 2.0 * w) * d[alpha]};
                fn(k, alpha, block);
            }
        });
    }
};

// Per atom i of a structure, (sum over the structure's other atoms j of exp(-|r_j - r_i|^2 / 4), cell volume):
// every atom moves every row, whatever the distance, and the volume moves with the cell only.
class AllPairsAndVolume final : public korvex::StructureGradientKernels {
public:
    // Keeps a reference to the batch for its positions and cells; the batch must outlive the
    // family.
    explicit AllPairsAndVolume(const korvex::StructureBatch& batch) : batch_(batch) {}

    int64_t feature_count() const override { return 2; }
    korvex::GradientRows rows() const override { return korvex::GradientRows::atoms; }
    void reserve_slots(int) override {}

    // positions has layout (row i, atom j, axis, feature) and strain has (row i, 3x3, feature).
    // Either pointer may be null, and then that part is skipped. Each i writes only to row i's
    // slots.
    void jacobian(const korvex::GradientStructure& structure, double* values, double* positions,
                  double* strain) override {
        const int64_t n = structure.atom_count;
        // The volume depends only on the cell, so it is computed once per structure.
        const double volume = volume_of(structure.index);
        // Hands out rows i in [0, n). The int argument the lambda receives is not used.
        structure.items.for_each(n, [&](int64_t i, int) {
            // Assigned rather than accumulated. Feature 1 of every row is the cell volume.
            values[2 * i + 1] = volume;
            if (strain)
                for (int alpha = 0; alpha < 3; ++alpha) strain[(i * 9 + 4 * alpha) * 2 + 1] = volume;
            each_pair(structure, i, [&](int64_t j, const double* d, double g, const double* dg) {
                values[2 * i] += g;
                for (int alpha = 0; alpha < 3; ++alpha) {
                    if (positions) {
                        // d = r_j - r_i, so moving atom j adds dg, and moving atom i below
                        // subtracts the same amount from the row's own atom.
                        positions[((i * n + j) * 3 + alpha) * 2] += dg[alpha];
                        positions[((i * n + i) * 3 + alpha) * 2] -= dg[alpha];
                    }
                    if (strain)
                        for (int beta = 0; beta < 3; ++beta) strain[(i * 9 + 3 * alpha + beta) * 2] += dg[alpha] * d[beta];
                }
            });
        });
    }

    // Accumulates into dl_dr and dl_deps with +=. It contracts the same derivatives as jacobian,
    // row by row in order.
    void backward(const korvex::GradientStructure& structure, const double* dl_dx, double* dl_dr,
                  double* dl_deps) override {
        const double volume = volume_of(structure.index);
        for (int64_t i = 0; i < structure.atom_count; ++i) {
            // The volume feature reaches only the strain diagonal, once per row, weighted by that
            // row's dl_dx for feature 1.
            for (int alpha = 0; alpha < 3; ++alpha) dl_deps[4 * alpha] += dl_dx[2 * i + 1] * volume;
            each_pair(structure, i, [&](int64_t j, const double* d, double, const double* dg) {
                for (int alpha = 0; alpha < 3; ++alpha) {
                    dl_dr[3 * j + alpha] += dl_dx[2 * i] * dg[alpha];
                    dl_dr[3 * i + alpha] -= dl_dx[2 * i] * dg[alpha];
                    for (int beta = 0; beta < 3; ++beta) dl_deps[3 * alpha + beta] += dl_dx[2 * i] * dg[alpha] * d[beta];
                }
            });
        }
    }

private:
    // Signed determinant of the structure's 3x3 cell, stored row-major, 9 doubles per structure.
    // Example: the first test cell has zeros above the diagonal, giving 4.0 * 3.7 * 3.9 = 57.72.
    double volume_of(int64_t s) const {
        const double* c = batch_.cells + 9 * s;
        return c[0] * (c[4] * c[8] - c[5] * c[7]) - c[1] * (c[3] * c[8] - c[5] * c[6]) +
               c[2] * (c[3] * c[7] - c[4] * c[6]);
    }

    // fn(j, d, g, dg/dd) for the structure's atoms j other than i, d = r_j - r_i.
    template <class Fn>
    void each_pair(const korvex::GradientStructure& structure, int64_t i, Fn&& fn) const {
        // Uses raw positions with no periodic images, so each pair (i, j) appears exactly once,
        // whatever its distance.
        const double* r = batch_.positions + 3 * structure.first_atom;
        for (int64_t j = 0; j < structure.atom_count; ++j) {
            if (j == i) continue;
            const double d[3] = {r[3 * j] - r[3 * i], r[3 * j + 1] - r[3 * i + 1], r[3 * j + 2] - r[3 * i + 2]};
            const double g = std::exp(-(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]) / 4.0);
            // dg = dg/dd = -d/2 * g. Example: d = (2, 0, 0) gives g = e^-1, about 0.368, and dg =
            // (-0.368, 0, 0).
            const double dg[3] = {-0.5 * d[0] * g, -0.5 * d[1] * g, -0.5 * d[2] * g};
            fn(j, d, g, dg);
        }
    }

    const korvex::StructureBatch& batch_;
};

// Passed unchanged to every compute_jacobian and compute_backward call in this file.
const korvex::GradientChecks kChecks{{"test", "nothing"}, {"test", "nothing", "gradients"}};

template <class Family = AveragedPairs, class... Arguments>
korvex::JacobianResult jacobian_of(const OwnedBatch& batch, int threads, Arguments... arguments) {
    const korvex::StructureBatch view = batch.view();
    Family family(view, arguments...);
    korvex::ComputeControl control;
    control.reset(view.structure_count);
    return korvex::compute_jacobian(view, family, {}, threads, control, kChecks);
}

template <class Family>
std::vector<double> values_of(const OwnedBatch& batch) {
    const korvex::JacobianResult result = jacobian_of<Family>(batch, 1);
    return std::vector<double>(result.values.data.get(), result.values.data.get() + result.values.size);
}

// A 5-atom cell with images within the cutoff and a 3-atom cell smaller than it, both sheared.
OwnedBatch two_structures() {
    // 8 atoms; offsets {0, 5, 8} place atoms 0-4 in structure 0 and atoms 5-7 in structure 1.
    OwnedBatch b;
    b.numbers = {1, 1, 1, 1, 1, 1, 1, 1};
    b.positions = {0.1, 0.2, 0.3, 1.4, 0.3, 0.2, 0.5, 1.7, 0.9, 2.2, 2.1, 0.4, 0.7, 0.9, 2.6,
                   0.0, 0.1, 0.0, 1.1, 0.6, 0.4, 0.3, 1.2, 1.0};
    // Nine numbers per structure. The second cell has edges of about 2.1 to 2.4, shorter than the
    // cutoff of 3, so atoms meet their own periodic images.
    b.cells = {4.0, 0.0, 0.0, 0.6, 3.7, 0.0, 0.4, 0.5, 3.9, 2.2, 0.0, 0.0, 0.5, 2.1, 0.0, 0.3, 0.4, 2.4};
    b.pbc = {1, 1, 1, 1, 1, 1};
    b.offsets = {0, 5, 8};
    return b;
}

// 40 atoms on a jittered grid in a 6 A cell: several windows of centres.
OwnedBatch forty_atoms() {
    OwnedBatch b;
    // Four columns in x, four rows in y and layers at z = 0, 2 and 4 (i / 16 runs from 0 to 2),
    // each jittered slightly. Example: i = 5 gives (1.6, 1.5, 0.15).
    for (int i = 0; i < 40; ++i) {
        b.numbers.push_back(1);
        b.positions.push_back(1.5 * (i % 4) + 0.05 * (i % 3));
        b.positions.push_back(1.5 * ((i / 4) % 4) + 0.04 * (i % 5));
        b.positions.push_back(2.0 * (i / 16) + 0.03 * (i % 7));
    }
    b.cells = {6.0, 0.0, 0.0, 0.3, 6.0, 0.0, 0.2, 0.1, 6.0};
    b.pbc = {1, 1, 1};
    b.offsets = {0, 40};
    return b;
}

// Largest absolute value, or 0 when count is 0. Used to scale tolerances, so an all-zero Jacobian
// leaves a tolerance of zero.
double largest_magnitude(const double* values, int64_t count) {
    double largest = 0.0;
    for (int64_t i = 0; i < count; ++i) largest = std::max(largest, std::fabs(values[i]));
    return largest;
}

}  // namespace

namespace {

// Every sample's block and every row's strain derivatives against central differences of the values.
template <class Family>
void expect_central_differences(const OwnedBatch& batch, const std::string& label) {
    // The Jacobian under test is computed on one thread. Every perturbed evaluation below also
    // recomputes all values on one thread.
    const korvex::JacobianResult result = jacobian_of<Family>(batch, 1);
    const int64_t f = result.feature_count;
    // Central differences have error of order step^2, about 1e-10 times the third derivative,
    // which stays well inside the 1e-7 relative bound.
    const double step = 1e-5;
    const double position_scale = largest_magnitude(result.positions.data.get(), result.positions.size);
    double position_error = 0.0;
    // Only the listed samples are checked; each gets both directions on all three axes, two full
    // evaluations per axis.
    for (int64_t n = 0; n < result.sample_count; ++n) {
        const int64_t row = result.samples.data[2 * n], atom = result.samples.data[2 * n + 1];
        for (int alpha = 0; alpha < 3; ++alpha) {
            OwnedBatch plus = batch, minus = batch;
            plus.positions[3 * atom + alpha] += step;
            minus.positions[3 * atom + alpha] -= step;
            const std::vector<double> up = values_of<Family>(plus), down = values_of<Family>(minus);
            for (int64_t i = 0; i < f; ++i) {
                // Values are laid out as rows * f, so row * f + i selects the sample's row and
                // feature.
                const double central = (up[row * f + i] - down[row * f + i]) / (2 * step);
                position_error =
                    std::max(position_error, std::fabs(central - result.positions.data[(n * 3 + alpha) * f + i]));
            }
        }
    }
    expect(position_error <= 1e-7 * position_scale, label + " positions gradient within 1e-7 of central "
                                                            "differences, off by " +
                                                        std::to_string(position_error / position_scale));

    const double strain_scale = largest_magnitude(result.strain.data.get(), result.strain.size);
    double strain_error = 0.0;
    // One structure at a time, because each structure's cell and atoms take their own strain.
    for (int64_t s = 0; s + 1 < static_cast<int64_t>(batch.offsets.size()); ++s)
        for (int alpha = 0; alpha < 3; ++alpha)
            for (int beta = 0; beta < 3; ++beta) {
                std::vector<double> moved[2];
                for (int sign = 0; sign < 2; ++sign) {
                    OwnedBatch strained = batch;
                    const double eps = sign == 0 ? step : -step;
                    for (int64_t atom = batch.offsets[s]; atom < batch.offsets[s + 1]; ++atom)
                        strained.positions[3 * atom + alpha] += eps * batch.positions[3 * atom + beta];
                    for (int vector = 0; vector < 3; ++vector)
                        strained.cells[9 * s + 3 * vector + alpha] += eps * batch.cells[9 * s + 3 * vector + beta];
                    moved[sign] = values_of<Family>(strained);
                }
                // The rows of structure s: its atoms' or its own.
                const bool atom_rows = result.row_count == static_cast<int64_t>(batch.numbers.size());
                const int64_t first = atom_rows ? batch.offsets[s] : s, last = atom_rows ? batch.offsets[s + 1] : s + 1;
                for (int64_t row = first; row < last; ++row)
                    for (int64_t i = 0; i < f; ++i) {
                        const double central = (moved[0][row * f + i] - moved[1][row * f + i]) / (2 * step);
                        strain_error = std::max(strain_error,
                                                std::fabs(central - result.strain.data[((row * 3 + alpha) * 3 + beta) * f + i]));
                    }
            }
    expect(strain_error <= 1e-7 * strain_scale, label + " strain gradient within 1e-7 of central differences, "
                                                        "off by " + std::to_string(strain_error / strain_scale));
}

// dL/dr and dL/deps of the backward pass against the Jacobian contracted with the same dL/dX.
template <class Family>
void expect_backward_equals_contracted_jacobian(const OwnedBatch& batch, const std::string& label) {
    const korvex::StructureBatch view = batch.view();
    const korvex::JacobianResult result = jacobian_of<Family>(batch, 1);
    const int64_t f = result.feature_count, atoms = view.atom_count;
    std::vector<double> dl_dx(static_cast<size_t>(result.row_count * f));
    // Deterministic, varied weights so that no feature's contribution cancels by symmetry, and the
    // runs repeat exactly.
    for (size_t i = 0; i < dl_dx.size(); ++i) dl_dx[i] = std::sin(1.7 * static_cast<double>(i) + 0.3);
    std::vector<double> expected_dr(static_cast<size_t>(3 * atoms), 0.0);
    std::vector<double> expected_deps(static_cast<size_t>(9 * view.structure_count), 0.0);
    // The expected dL/dr sums dl_dx times the position block over every sample of that atom.
    for (int64_t n = 0; n < result.sample_count; ++n) {
        const int64_t row = result.samples.data[2 * n], atom = result.samples.data[2 * n + 1];
        for (int alpha = 0; alpha < 3; ++alpha)
            for (int64_t i = 0; i < f; ++i)
                expected_dr[3 * atom + alpha] += dl_dx[row * f + i] * result.positions.data[(n * 3 + alpha) * f + i];
    }
    const bool atom_rows = result.row_count == atoms;
    for (int64_t row = 0; row < result.row_count; ++row) {
        int64_t s = row;
        if (atom_rows)
            for (s = 0; batch.offsets[s + 1] <= row;) ++s;
        for (int ab = 0; ab < 9; ++ab)
            for (int64_t i = 0; i < f; ++i)
                expected_deps[9 * s + ab] += dl_dx[row * f + i] * result.strain.data[(row * 9 + ab) * f + i];
    }
    // A new family and control for each thread count. dl_dr and dl_deps start zeroed because the
    // vectors are value-initialised.
    for (const int threads : {1, 2}) {
        Family family(view);
        korvex::ComputeControl control;
        std::vector<double> dl_dr(expected_dr.size()), dl_deps(expected_deps.size());
        korvex::compute_backward(view, family, dl_dx.data(), threads, control, kChecks, dl_dr.data(), dl_deps.data());
        double error = 0.0;
        for (size_t i = 0; i < dl_dr.size(); ++i) error = std::max(error, std::fabs(dl_dr[i] - expected_dr[i]));
        for (size_t i = 0; i < dl_deps.size(); ++i) error = std::max(error, std::fabs(dl_deps[i] - expected_deps[i]));
        const double scale = std::max(largest_magnitude(expected_dr.data(), 3 * atoms),
                                      largest_magnitude(expected_deps.data(), 9 * view.structure_count));
        // The tolerance is relative to the largest expected gradient, which allows for differences
        // in summation order.
        expect(error <= 1e-12 * scale,
               label + " backward equals the contracted Jacobian on " + std::to_string(threads) + " threads");
    }
}

template <class Family>
void expect_thread_identity(const OwnedBatch& batch, const std::string& label) {
    // Both runs use the dense layout. memcmp demands identical bits, not closeness, including
    // identical sample lists.
    const korvex::JacobianResult one = jacobian_of<Family>(batch, 1), two = jacobian_of<Family>(batch, 2);
    expect(std::memcmp(one.positions.data.get(), two.positions.data.get(), sizeof(double) * one.positions.size) == 0 &&
               std::memcmp(one.strain.data.get(), two.strain.data.get(), sizeof(double) * one.strain.size) == 0 &&
               std::memcmp(one.values.data.get(), two.values.data.get(), sizeof(double) * one.values.size) == 0 &&
               std::memcmp(one.samples.data.get(), two.samples.data.get(), sizeof(int64_t) * one.samples.size) == 0,
           label + " bit-identical on 1 and 2 threads");
}

}  // namespace

void structure_rows_follow_finite_differences() {
    const OwnedBatch batch = two_structures();
    const korvex::JacobianResult result = jacobian_of(batch, 1);
    // Structure rows: 2 rows, and all 8 atoms are samples, because the toy weights reach every
    // atom.
    expect(result.row_count == 2 && result.sample_count == 8, "one row per structure, every atom a sample");
    for (int64_t n = 0; n < result.sample_count; ++n)
        expect(result.samples.data[2 * n] == (n < 5 ? 0 : 1) && result.samples.data[2 * n + 1] == n,
               "structure samples in atom order");
    expect_central_differences<AveragedPairs>(batch, "structure-row");
}

void whole_structure_kernels() {
    const OwnedBatch batch = two_structures();
    const korvex::JacobianResult result = jacobian_of<AllPairsAndVolume>(batch, 1);
    // Each row depends on every atom of its structure: 5 * 5 + 3 * 3 = 34 samples.
    expect(result.row_count == 8 && result.sample_count == 5 * 5 + 3 * 3, "every (row, atom) of a structure a sample");
    int64_t n = 0;
    for (int64_t s = 0; s < 2; ++s)
        for (int64_t row = batch.offsets[s]; row < batch.offsets[s + 1]; ++row)
            for (int64_t atom = batch.offsets[s]; atom < batch.offsets[s + 1]; ++atom, ++n)
                expect(result.samples.data[2 * n] == row && result.samples.data[2 * n + 1] == atom,
                       "whole-structure samples by row, then atom");
    expect_central_differences<AllPairsAndVolume>(batch, "whole-structure");
    expect_backward_equals_contracted_jacobian<AllPairsAndVolume>(batch, "whole-structure");
    // Two structures let the threads split the work by structure.
    expect_thread_identity<AllPairsAndVolume>(batch, "whole-structure, structures on the team");
    // A single structure of 40 atoms forces its rows to be shared across threads.
    expect_thread_identity<AllPairsAndVolume>(forty_atoms(), "whole-structure, one structure's rows on the team");
}

void structure_rows_backward_and_threads() {
    const OwnedBatch batch = two_structures();
    const korvex::StructureBatch view = batch.view();
    const korvex::JacobianResult result = jacobian_of(batch, 1);
    // Two structure rows times two features.
    const double dl_dx[4] = {0.7, -1.3, 0.4, 2.1};

    for (const int threads : {1, 2}) {
        AveragedPairs family(view);
        korvex::ComputeControl control;
        // 8 atoms * 3 coordinates and 2 structures * 9 strain entries.
        std::vector<double> dl_dr(24), dl_deps(18);
        korvex::compute_backward(view, family, dl_dx, threads, control, kChecks, dl_dr.data(), dl_deps.data());
        double error = 0.0;
        for (int64_t n = 0; n < result.sample_count; ++n) {
            const int64_t row = result.samples.data[2 * n], atom = result.samples.data[2 * n + 1];
            for (int alpha = 0; alpha < 3; ++alpha) {
                // With structure rows, the block for sample n is its two feature derivatives on
                // axis alpha.
                const double* block = &result.positions.data[(n * 3 + alpha) * 2];
                error = std::max(error, std::fabs(dl_dr[3 * atom + alpha] -
                                                  (dl_dx[2 * row] * block[0] + dl_dx[2 * row + 1] * block[1])));
            }
        }
        for (int64_t s = 0; s < 2; ++s)
            for (int ab = 0; ab < 9; ++ab) {
                // With structure rows, row s is structure s, so the strain block is indexed by s.
                const double* block = &result.strain.data[(s * 9 + ab) * 2];
                error = std::max(error, std::fabs(dl_deps[9 * s + ab] - (dl_dx[2 * s] * block[0] + dl_dx[2 * s + 1] * block[1])));
            }
        expect(error <= 1e-12 * largest_magnitude(dl_dr.data(), 24),
               "structure-row backward equals the contracted Jacobian on " + std::to_string(threads) + " threads");
    }

    // Structures on the team; one structure's windows of centres and, with 70 copies, three ranges of features.
    const OwnedBatch large = forty_atoms();
    // Each tuple copies its batch. 70 copies give 140 features, so a structure row spans several
    // ranges of features.
    for (const auto& [name, case_batch, copies] : {std::tuple{"two structures", batch, 1},
                                                   std::tuple{"40 atoms", large, 1}, std::tuple{"40 atoms", large, 70}}) {
        const korvex::JacobianResult one = jacobian_of(case_batch, 1, copies), two = jacobian_of(case_batch, 2, copies);
        expect(std::memcmp(one.positions.data.get(), two.positions.data.get(), sizeof(double) * one.positions.size) == 0 &&
                   std::memcmp(one.strain.data.get(), two.strain.data.get(), sizeof(double) * one.strain.size) == 0 &&
                   std::memcmp(one.values.data.get(), two.values.data.get(), sizeof(double) * one.values.size) == 0,
               std::string("structure rows bit-identical on 1 and 2 threads (") + name + ", " +
                   std::to_string(copies) + " copies)");
    }
    // Both runs use 2 threads. Copy j's features are (j + 1) times copy 0's, so the 70-copy
    // Jacobian must be the single one scaled per copy.
    const korvex::JacobianResult single = jacobian_of(large, 2), copied = jacobian_of(large, 2, 70);
    double error = 0.0;
    // 40 samples (one row, every atom) times 3 axes.
    for (int64_t n = 0; n < 40 * 3; ++n)
        for (int copy = 0; copy < 70; ++copy)
            for (int i = 0; i < 2; ++i)
                error = std::max(error, std::fabs(copied.positions.data[n * 140 + 2 * copy + i] -
                                                  (copy + 1.0) * single.positions.data[n * 2 + i]));
    // The bound grows by the largest scale factor, 70.
    expect(error <= 1e-12 * 70 * largest_magnitude(single.positions.data.get(), single.positions.size),
           "every range of features of a structure row is accumulated");
}

namespace {

// Per atom, three feature blocks of two, scattered over the row: even neighbours' (w, x^2 w) in features 0
// and 3, odd neighbours' in 1 and 4, every neighbour's in 2 and 5. An entry reaches two blocks.
class ParityBlocks final : public korvex::GradientKernels {
public:
    explicit ParityBlocks(const korvex::StructureBatch& batch) : batch_(batch) {}

    int64_t feature_count() const override { return 6; }
    korvex::GradientRows rows() const override { return korvex::GradientRows::atoms; }
    double cutoff() const override { return kCutoff; }
    void reserve_slots(int) override {}
    // Three blocks of width 2: block 0 holds features {0, 3}, block 1 holds {1, 4} and block 2
    // holds {2, 5}.
    korvex::FeatureBlocks feature_blocks() const override { return {3, 2, {0, 3, 1, 4, 2, 5}}; }
    int64_t blocks_per_entry(const korvex::GradientCentre&) const override { return 2; }
    // Writes two block ids per entry, including any zero-distance entry: the entry's parity block,
    // then block 2.
    void entry_blocks(const korvex::GradientCentre& centre, int64_t* blocks) const override {
        for (int64_t entry = centre.list.begin(centre.row); entry < centre.list.end(centre.row); ++entry, blocks += 2) {
            blocks[0] = parity(centre, entry);
            blocks[1] = 2;
        }
    }

    void jacobian(const korvex::GradientCentre& centre, double* values, double* pair_derivatives) override {
        each_entry(centre, values, [&](int64_t k, int64_t block, int alpha, const double* derivative) {
            // Feature b takes the w derivative and feature b + 3 takes the x^2 w derivative, both
            // in the parity block and in block 2.
            for (const int64_t b : {block, int64_t{2}})
                for (int i = 0; i < 2; ++i) pair_derivatives[(k * 3 + alpha) * 6 + b + 3 * i] += derivative[i];
        });
    }

    void blocked_jacobian(const korvex::GradientCentre& centre, double* values, double* entry_derivatives) override {
        each_entry(centre, values, [&](int64_t k, int64_t, int alpha, const double* derivative) {
            // Layout (entry k, block slot t, axis, place in block). Both slots get the same two
            // derivatives, because blocks 0, 1 and 2 order their features alike.
            for (int t = 0; t < 2; ++t)
                for (int i = 0; i < 2; ++i) entry_derivatives[((k * 2 + t) * 3 + alpha) * 2 + i] += derivative[i];
        });
    }

    void backward(const korvex::GradientCentre&, const double*, double*) override {}

private:
    int64_t parity(const korvex::GradientCentre& centre, int64_t entry) const {
        // The neighbour's index counted from its structure's first atom, taken mod 2: 0 for even
        // atoms and 1 for odd ones.
        return (centre.list.neighbors[entry] - batch_.first_atom(centre.structure)) % 2;
    }

    // Adds the entries to the row's values and hands out fn(k, block, alpha, d(w, x^2 w)/d d_k[alpha]).
    template <class Fn>
    void each_entry(const korvex::GradientCentre& centre, double* values, Fn&& fn) const {
        each_weighted_entry(centre, [&](int64_t entry, int64_t k, const double* d, double, double w, double slope) {
            const int64_t block = parity(centre, entry);
            for (const int64_t b : {block, int64_t{2}}) {
                // Values go to features b and b + 3 of both blocks, so feature 2 collects every
                // neighbour.
                values[b] += w;
                values[b + 3] += d[0] * d[0] * w;
            }
            for (int alpha = 0; alpha < 3; ++alpha) {
                const double derivative[2] = {slope * d[alpha],
                                              d[0] * d[0] * slope * d[alpha] + (alpha == 0 ? 2 * d[0] * w : 0.0)};
                fn(k, block, alpha, derivative);
            }
        });
    }

    const korvex::StructureBatch& batch_;
};

// One row per structure: entry [p][q] = exp(-|r_q - r_p|^2 / 4) of its atoms p != q (kPlaces places, the
// rest zero). An atom moves only its row and its column: block p is row p, then column p without the diagonal.
class PairTable final : public korvex::StructureGradientKernels {
public:
    // Block p holds row p (5 places) and column p without the diagonal (4 places), so kWidth = 9.
    static constexpr int64_t kPlaces = 5, kWidth = 2 * kPlaces - 1;

    explicit PairTable(const korvex::StructureBatch& batch) : batch_(batch) {}

    int64_t feature_count() const override { return kPlaces * kPlaces; }
    korvex::GradientRows rows() const override { return korvex::GradientRows::structures; }
    void reserve_slots(int) override {}
    // Each block lists 9 pairs (i, j) with i == p or j == p. The first pass sizes features to
    // kPlaces * kWidth; the second pass fills each slot at place(p, i, j).
    korvex::FeatureBlocks feature_blocks() const override {
        korvex::FeatureBlocks blocks{kPlaces, kWidth, {}};
        for (int64_t p = 0; p < kPlaces; ++p)
            for (int64_t i = 0; i < kPlaces; ++i)
                for (int64_t j = 0; j < kPlaces; ++j)
                    if (i == p || j == p) blocks.features.push_back(0);
        for (int64_t p = 0; p < kPlaces; ++p)
            for (int64_t i = 0; i < kPlaces; ++i)
                for (int64_t j = 0; j < kPlaces; ++j)
                    if (i == p || j == p) blocks.features[p * kWidth + place(p, i, j)] = i * kPlaces + j;
        return blocks;
    }

    void jacobian(const korvex::GradientStructure& structure, double* values, double* positions,
                  double* strain) override {
        // Here positions has layout (atom, axis, feature) and strain has (3x3, feature). Each
        // structure is one row.
        const int64_t f = feature_count();
        each_entry(structure, [&](int64_t p, int64_t q, const double* delta, double g, const double* dg) {
            // Entry [p][q] is assigned its own value, so the values of unused places beyond the
            // atom count are left as they are.
            values[p * kPlaces + q] = g;
            for (int a = 0; a < 3; ++a) {
                if (positions) {
                    positions[(q * 3 + a) * f + p * kPlaces + q] += dg[a];
                    // delta = r_q - r_p, so atom q adds dg and atom p subtracts it, both in
                    // feature [p][q].
                    positions[(p * 3 + a) * f + p * kPlaces + q] -= dg[a];
                }
                if (strain)
                    for (int b = 0; b < 3; ++b) strain[(3 * a + b) * f + p * kPlaces + q] += dg[a] * delta[b];
            }
        });
    }

    void blocked_jacobian(const korvex::GradientStructure& structure, double* values, int64_t* atom_blocks,
                          double* positions, double* strain) override {
        // Atom m's derivatives use block m.
        for (int64_t m = 0; m < structure.atom_count; ++m) atom_blocks[m] = m;
        each_entry(structure, [&](int64_t p, int64_t q, const double* delta, double g, const double* dg) {
            values[p * kPlaces + q] = g;
            // Entry [p][q] lies in both block p and block q. Its strain goes only to the
            // lower-numbered block, so scattering adds it once.
            const int64_t low = std::min(p, q);
            for (int a = 0; a < 3; ++a) {
                if (positions) {
                    // Atom q reaches [p][q] through column q of block q; atom p reaches it through
                    // row p of block p.
                    positions[(q * 3 + a) * kWidth + place(q, p, q)] += dg[a];
                    positions[(p * 3 + a) * kWidth + place(p, p, q)] -= dg[a];
                }
                if (strain)
                    for (int b = 0; b < 3; ++b)
                        strain[(low * 9 + 3 * a + b) * kWidth + place(low, p, q)] += dg[a] * delta[b];
            }
        });
    }

    void backward(const korvex::GradientStructure&, const double*, double*, double*) override {}

private:
    // Where block p holds entry [i][j] (i == p or j == p).
    static int64_t place(int64_t p, int64_t i, int64_t j) { return i == p ? j : kPlaces + (i < p ? i : i - 1); }

    // fn(p, q, delta = r_q - r_p, g, dg/d delta) for the structure's atoms p != q.
    template <class Fn>
    void each_entry(const korvex::GradientStructure& structure, Fn&& fn) const {
        const double* r = batch_.positions + 3 * structure.first_atom;
        // Every ordered pair p != q, using raw positions. values is indexed by p * kPlaces + q, so
        // a structure must have at most kPlaces atoms.
        for (int64_t p = 0; p < structure.atom_count; ++p)
            for (int64_t q = 0; q < structure.atom_count; ++q) {
                if (p == q) continue;
                const double delta[3] = {r[3 * q] - r[3 * p], r[3 * q + 1] - r[3 * p + 1], r[3 * q + 2] - r[3 * p + 2]};
                const double g = std::exp(-(delta[0] * delta[0] + delta[1] * delta[1] + delta[2] * delta[2]) / 4.0);
                // Same Gaussian as AllPairsAndVolume: dg = -delta / 2 * g.
                const double dg[3] = {-0.5 * delta[0] * g, -0.5 * delta[1] * g, -0.5 * delta[2] * g};
                fn(p, q, delta, g, dg);
            }
    }

    const korvex::StructureBatch& batch_;
};

template <class Family>
korvex::JacobianResult blocked_jacobian_of(const OwnedBatch& batch, int threads) {
    // Like jacobian_of, but it requests the blocked layout, with both leading options set to true.
    const korvex::StructureBatch view = batch.view();
    Family family(view);
    korvex::ComputeControl control;
    control.reset(view.structure_count);
    return korvex::compute_jacobian(view, family, {true, true, korvex::JacobianLayout::blocks}, threads, control,
                                    kChecks);
}

// True when each width-long tuple is strictly greater than the one before it. Equal neighbours
// fail, and counts of 0 or 1 pass.
bool lexicographically_increasing(const int64_t* rows, int64_t count, int width) {
    for (int64_t n = 1; n < count; ++n)
        if (!std::lexicographical_compare(rows + (n - 1) * width, rows + n * width, rows + n * width,
                                          rows + (n + 1) * width))
            return false;
    return true;
}

// The blocked result scattered into (rows, atoms, 3, F) positions and (rows, 3, 3, F) strain.
std::pair<std::vector<double>, std::vector<double>> scattered(const korvex::JacobianResult& blocked, int64_t atoms) {
    // Each blocked sample is (row, atom, block), and each strain sample is (row, block). width is
    // the block's feature count.
    const int64_t f = blocked.feature_count, width = blocked.blocks.width;
    std::vector<double> positions(static_cast<size_t>(blocked.row_count * atoms * 3 * f), 0.0);
    std::vector<double> strain(static_cast<size_t>(blocked.row_count * 9 * f), 0.0);
    for (int64_t n = 0; n < blocked.sample_count; ++n) {
        const int64_t* sample = blocked.samples.data.get() + 3 * n;
        const int64_t* features = blocked.blocks.features.data() + sample[2] * width;
        for (int alpha = 0; alpha < 3; ++alpha)
            for (int64_t w = 0; w < width; ++w)
                positions[((sample[0] * atoms + sample[1]) * 3 + alpha) * f + features[w]] +=
                    blocked.positions.data[(n * 3 + alpha) * width + w];
    }
    for (int64_t n = 0; n < blocked.strain_sample_count; ++n) {
        const int64_t* sample = blocked.strain_samples.data.get() + 2 * n;
        const int64_t* features = blocked.blocks.features.data() + sample[1] * width;
        for (int ab = 0; ab < 9; ++ab)
            for (int64_t w = 0; w < width; ++w)
                strain[(sample[0] * 9 + ab) * f + features[w]] += blocked.strain.data[(n * 9 + ab) * width + w];
    }
    // Both buffers cover every row and feature, zero where no sample lies, so they can be compared
    // with a zero-padded dense result.
    return {positions, strain};
}

template <class Family>
void expect_blocked_expands_to_dense(const OwnedBatch& batch, const std::string& label) {
    const int64_t atoms = static_cast<int64_t>(batch.numbers.size());
    // A temporary family, used only for its feature count.
    const int64_t f = Family(batch.view()).feature_count();
    const korvex::JacobianResult dense = jacobian_of<Family>(batch, 1);
    const korvex::JacobianResult blocked = blocked_jacobian_of<Family>(batch, 1);
    expect(blocked.layout == korvex::JacobianLayout::blocks && blocked.blocks.count > 0 &&
               blocked.gradient_width() == blocked.blocks.width,
           label + ": the family's blocks");
    expect(lexicographically_increasing(blocked.samples.data.get(), blocked.sample_count, 3),
           label + ": samples strictly sorted by row, atom, block");
    expect(lexicographically_increasing(blocked.strain_samples.data.get(), blocked.strain_sample_count, 2),
           label + ": strain samples strictly sorted by row, block");
    // Expands the dense samples into the full (rows, atoms, 3, F) grid with zeros elsewhere, to
    // match scattered.
    std::vector<double> dense_positions(static_cast<size_t>(dense.row_count * atoms * 3 * f), 0.0);
    for (int64_t n = 0; n < dense.sample_count; ++n) {
        const int64_t row = dense.samples.data[2 * n], atom = dense.samples.data[2 * n + 1];
        // One sample's dense block is 3 * f doubles, copied whole.
        std::copy_n(dense.positions.data.get() + n * 3 * f, 3 * f,
                    dense_positions.data() + (row * atoms + atom) * 3 * f);
    }
    const auto [positions, strain] = scattered(blocked, atoms);
    expect(std::memcmp(dense.values.data.get(), blocked.values.data.get(), sizeof(double) * dense.values.size) == 0,
           label + ": values as the dense layout's");
    // Vector equality compares values, not bits. The strain below uses memcmp.
    expect(positions == dense_positions, label + ": positions scatter to the dense layout's, bit for bit");
    expect(std::memcmp(strain.data(), dense.strain.data.get(), sizeof(double) * strain.size()) == 0,
           label + ": strain scatters to the dense layout's, bit for bit");
    const korvex::JacobianResult two = blocked_jacobian_of<Family>(batch, 2);
    expect(std::memcmp(blocked.positions.data.get(), two.positions.data.get(),
                       sizeof(double) * blocked.positions.size) == 0 &&
               std::memcmp(blocked.strain.data.get(), two.strain.data.get(), sizeof(double) * blocked.strain.size) == 0 &&
               std::memcmp(blocked.samples.data.get(), two.samples.data.get(),
                           sizeof(int64_t) * blocked.samples.size) == 0,
           label + ": bit-identical on 1 and 2 threads");
}

}  // namespace

void blocked_layout_expands_to_the_dense_one() {
    // ParityBlocks runs on both batches, so its windows also cover 40 atoms.
    for (const auto& [name, batch] : {std::pair{"two structures", two_structures()}, std::pair{"40 atoms", forty_atoms()}})
        expect_blocked_expands_to_dense<ParityBlocks>(batch, std::string("per-centre blocked layout (") + name + ")");
    // PairTable indexes at most kPlaces atoms per structure, so it runs only on the 8-atom batch.
    expect_blocked_expands_to_dense<PairTable>(two_structures(), "whole-structure blocked layout");
    const OwnedBatch batch = two_structures();
    const korvex::StructureBatch view = batch.view();
    AveragedPairs dense_only(view);
    korvex::ComputeControl control;
    // AveragedPairs declares no feature blocks, so asking for the blocked layout must fail with
    // exactly this message.
    expect(korvex::testing::message_of([&] {
               korvex::compute_jacobian(view, dense_only, {true, true, korvex::JacobianLayout::blocks}, 1, control,
                                        kChecks);
           }) == "this descriptor has no feature blocks: its gradients have the dense layout only",
           "a family without blocks refuses the blocked layout");
}

namespace {

// The values, positions and strain of two Jacobians, bit for bit.
bool same_jacobian(const korvex::JacobianResult& one, const korvex::JacobianResult& two) {
    // Sizes come from the second result, and samples are not compared.
    return std::memcmp(one.positions.data.get(), two.positions.data.get(), sizeof(double) * two.positions.size) == 0 &&
           std::memcmp(one.strain.data.get(), two.strain.data.get(), sizeof(double) * two.strain.size) == 0 &&
           std::memcmp(one.values.data.get(), two.values.data.get(), sizeof(double) * two.values.size) == 0;
}

}  // namespace

void streamed_blocks_and_mirrored_strain() {
    const OwnedBatch batch = two_structures(), large = forty_atoms();
    // The same per-atom kernels, streamed and buffered, must agree bit for bit.
    expect(same_jacobian(jacobian_of<AtomPairs<true, false>>(batch, 1), jacobian_of<AtomPairs<false, false>>(batch, 1)),
           "per-atom blocks handed over an entry axis at a time give the buffered Jacobian bit for bit");
    // Structure rows: the road collects the streamed blocks for its windows and feature ranges.
    expect(same_jacobian(jacobian_of<StreamedAveragedPairs>(large, 2, 70), jacobian_of<AveragedPairs>(large, 2, 70)),
           "streamed structure rows give the buffered Jacobian bit for bit");
    // With Invariant set, the road may mirror the strain. Central differences check every one of
    // the nine entries, including the mirrored ones.
    expect_central_differences<AtomPairs<true, true>>(batch, "streamed, mirrored per-atom");
    expect_backward_equals_contracted_jacobian<AtomPairs<true, true>>(batch, "streamed, mirrored per-atom");
    // Run on the 40-atom batch so that streaming and mirroring are exercised across threads.
    expect_thread_identity<AtomPairs<true, true>>(large, "streamed, mirrored per-atom");
}
