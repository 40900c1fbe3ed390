// Positions and strain gradients of MBTR rows. A contribution adds w * bin_k(x) to the bins of its block,
// so its derivative by a displacement d is bin_k(x) dw/dd + w bin_k'(x) dx/dd: the value kernel's
// traversal hands over x, w and their slopes, and the Gaussian profile the bins and their slopes.
//
// Local rows depend only on their centre's neighbour displacements and go through the per-centre road;
// a global row depends on every atom of its structure (and, normalised by Valle-Oganov, on the cell's
// volume), so it is differentiated a whole structure at a time.
#include <algorithm>
#include <cmath>
#include <vector>

#include "core/gradients.hpp"
#include "core/wrapped_structure.hpp"
#include "descriptors/mbtr/mbtr.hpp"
#include "descriptors/mbtr/mbtr_kernel.hpp"

namespace korvex {

namespace {

using namespace mbtr;

// Most doubles the team's copies of one structure's outputs may hold.
constexpr int64_t kCopyBudget = int64_t{1} << 22;

// Radius of the per-centre search of one-body rows, which use no neighbours: short, so that it lists
// little beyond the centre, and valid whatever the weighting's parameters.
constexpr double kOneBodyRadius = 1.0;

// One contribution with the bins it fills: its values, its derivatives by its entries' displacements, and
// their contractions with dL/dX.
struct ProfiledContribution {
    const Contribution& c;
    const BinProfile& bins;
    double bin_factor;

    // values[k] of the contribution's block (the same sum, bit for bit, as the value kernel's).
    void add_values(double* block) const {
        const double scale = c.w * bin_factor;
        for (int32_t k = bins.first; k < bins.last; ++k) block[k] += scale * bins.difference[k - bins.first];
    }

    // sum_k g[k] bin_k and sum_k g[k] bin_k' over the block's dL/dX.
    void contract(const double* gradient, double& by_weight, double& by_x) const {
        by_weight = by_x = 0.0;
        for (int32_t k = bins.first; k < bins.last; ++k) {
            by_weight += gradient[k] * bins.difference[k - bins.first];
            by_x += gradient[k] * bins.slope[k - bins.first];
        }
        by_weight *= bin_factor;
    }

    // dL/dd of entry d for the contracted sums.
    void entry_gradient(int d, double by_weight, double by_x, double* out) const {
        for (int alpha = 0; alpha < 3; ++alpha)
            out[alpha] = by_weight * c.dw[d][alpha] + c.w * by_x * c.dx[d][alpha];
    }

    // block[k] += d bin_k / d d[alpha] for the slopes (a_w, a_x) of w and x along one direction.
    void add_slope(double* block, double a_w, double a_x) const {
        a_w *= bin_factor;
        a_x *= c.w;
        for (int32_t k = bins.first; k < bins.last; ++k)
            block[k] += a_w * bins.difference[k - bins.first] + a_x * bins.slope[k - bins.first];
    }
};

// L2: y = x / |x| has dy = (dx - y (y . dx)) / |x|; applied to `count` derivative vectors of F values.
void project_l2(const double* y, double inverse_norm, double* vectors, int64_t count, int64_t f) {
    for (int64_t n = 0; n < count; ++n) {
        double* v = vectors + n * f;
        double dot = 0.0;
        for (int64_t k = 0; k < f; ++k) dot += y[k] * v[k];
        for (int64_t k = 0; k < f; ++k) v[k] = (v[k] - y[k] * dot) * inverse_norm;
    }
}

void scale_all(double* values, int64_t count, double factor) {
    for (int64_t k = 0; k < count; ++k) values[k] *= factor;
}

double squared_norm(const double* row, int64_t f) {
    double sum = 0.0;
    for (int64_t k = 0; k < f; ++k) sum += row[k] * row[k];
    return sum;
}

bool needs_neighbors(const MbtrParameters& params) {
    return static_cast<MbtrGeometry>(params.geometry) != MbtrGeometry::AtomicNumber;
}

// dL/dX through the L2 normalisation of `row`, the unnormalised row (normalised here in place), into `out`;
// dl_dx itself for a zero row, which stays unnormalised.
const double* through_l2_norm(std::vector<double>& row, const double* dl_dx, int64_t f, std::vector<double>& out) {
    const double norm = std::sqrt(squared_norm(row.data(), f));
    if (!(norm > 0.0)) return dl_dx;
    std::copy(dl_dx, dl_dx + f, out.begin());
    scale_all(row.data(), f, 1.0 / norm);
    project_l2(row.data(), 1.0 / norm, out.data(), 1, f);
    return out.data();
}

// fn(entry, dL/d(its displacement)) for every neighbour entry of the centre's contributions, given dL/dX of its
// unnormalised row.
template <class Fn>
void for_each_entry_gradient(const MbtrKernel& kernel, const CentreInList& where, const double* gradient,
                             MbtrScratch& scratch, Fn&& fn) {
    kernel.contributions<true>(where, scratch.around, [&](const Contribution& c) {
        if (c.count == 0 || c.w == 0.0 || !kernel.grid().profile(c.x, scratch.bins)) return;
        const ProfiledContribution profiled{c, scratch.bins, kernel.grid().bin_factor()};
        double by_weight, by_x;
        profiled.contract(gradient + c.block * kernel.grid_points(), by_weight, by_x);
        for (int d = 0; d < c.count; ++d) {
            double entry_gradient[3];
            profiled.entry_gradient(d, by_weight, by_x, entry_gradient);
            fn(c.entry[d], static_cast<const double*>(entry_gradient));
        }
    });
}

// Local rows: one per atom, from its own neighbour entries.
class MbtrCentreGradients final : public GradientKernels {
public:
    MbtrCentreGradients(const StructureBatch& batch, const MbtrParameters& params)
        : kernel_(batch, params),
          radius_(needs_neighbors(params) ? mbtr_neighbor_radius(params) : kOneBodyRadius) {}

    int64_t feature_count() const override { return kernel_.columns(); }
    GradientRows rows() const override { return GradientRows::atoms; }
    double cutoff() const override { return radius_; }
    NeighborOptions neighbor_options() const override { return mbtr_search_options(); }
    void reserve_slots(int slots) override { scratch_.resize(static_cast<size_t>(slots)); }

    void jacobian(const GradientCentre& centre, double* values, double* pair_derivatives) override {
        MbtrScratch& scratch = scratch_of(centre.slot);
        const CentreInList where = centre_in_list(centre);
        const int64_t f = kernel_.columns(), begin = where.begin();
        kernel_.contributions<true>(where, scratch.around, [&](const Contribution& c) {
            if (c.w == 0.0 || !kernel_.grid().profile(c.x, scratch.bins)) return;
            const ProfiledContribution profiled{c, scratch.bins, kernel_.grid().bin_factor()};
            const int64_t offset = c.block * kernel_.grid_points();
            profiled.add_values(values + offset);
            for (int d = 0; d < c.count; ++d) {
                double* entry_block = pair_derivatives + (c.entry[d] - begin) * 3 * f + offset;
                for (int alpha = 0; alpha < 3; ++alpha)
                    profiled.add_slope(entry_block + alpha * f, c.dw[d][alpha], c.dx[d][alpha]);
            }
        });
        const int64_t derivative_count = 3 * f * (where.end() - begin);
        const int64_t atoms = kernel_.batch().atoms_in(centre.structure);
        switch (kernel_.normalization()) {
            case MbtrNormalization::NAtoms:
                if (atoms > 0) {
                    const double factor = 1.0 / static_cast<double>(atoms);
                    scale_all(values, f, factor);
                    scale_all(pair_derivatives, derivative_count, factor);
                }
                break;
            case MbtrNormalization::L2: {
                const double norm = std::sqrt(squared_norm(values, f));
                if (norm > 0.0) {
                    scale_all(values, f, 1.0 / norm);
                    project_l2(values, 1.0 / norm, pair_derivatives, derivative_count / f, f);
                }
                break;
            }
            default: break;  // Valle-Oganov leaves local rows alone
        }
    }

    void backward(const GradientCentre& centre, const double* dl_dx, double* pair_gradients) override {
        MbtrScratch& scratch = scratch_of(centre.slot);
        const CentreInList where = centre_in_list(centre);
        const double* gradient = effective_gradient(where, centre.structure, dl_dx, scratch);
        const int64_t begin = where.begin();
        for_each_entry_gradient(kernel_, where, gradient, scratch, [&](int64_t entry, const double* entry_gradient) {
            double* out = pair_gradients + 3 * (entry - begin);
            for (int alpha = 0; alpha < 3; ++alpha) out[alpha] += entry_gradient[alpha];
        });
    }

private:
    CentreInList centre_in_list(const GradientCentre& centre) const {
        // The road's lists number neighbours within the batch.
        return CentreInList{centre.list, centre.atom, kernel_.batch().first_atom(centre.structure), 0};
    }

    // dL/dX through the row's normalisation: dL/d(unnormalised row), in scratch when it differs.
    const double* effective_gradient(const CentreInList& where, int64_t structure, const double* dl_dx,
                                     MbtrScratch& scratch) const {
        const int64_t f = kernel_.columns();
        const int64_t atoms = kernel_.batch().atoms_in(structure);
        std::vector<double>& out = scratch.gradient;
        if (kernel_.normalization() == MbtrNormalization::NAtoms && atoms > 0) {
            for (int64_t k = 0; k < f; ++k) out[k] = dl_dx[k] / static_cast<double>(atoms);
            return out.data();
        }
        if (kernel_.normalization() != MbtrNormalization::L2) return dl_dx;
        std::vector<double>& row = scratch.row;
        std::fill(row.begin(), row.end(), 0.0);
        kernel_.contributions<false>(where, scratch.around, [&](const Contribution& c) {
            kernel_.grid().add(row.data() + c.block * kernel_.grid_points(), c.x, c.w);
        });
        return through_l2_norm(row, dl_dx, f, out);
    }

    MbtrScratch& scratch_of(int slot) {
        if (scratch_[slot].row.empty()) scratch_[slot] = kernel_.make_scratch();
        return scratch_[slot];
    }

    MbtrKernel kernel_;
    double radius_;
    std::vector<MbtrScratch> scratch_;
};

// Global rows: one per structure, from every atom of it; the structure's own search, as for the values.
class MbtrStructureGradients final : public StructureGradientKernels {
public:
    MbtrStructureGradients(const StructureBatch& batch, const MbtrParameters& params, ComputeControl& control)
        : kernel_(batch, params), params_(params), control_(control) {}

    int64_t feature_count() const override { return kernel_.columns(); }
    GradientRows rows() const override { return GradientRows::structures; }
    void reserve_slots(int slots) override {
        scratch_.resize(static_cast<size_t>(slots));
        partial_.resize(static_cast<size_t>(slots));
    }

    void jacobian(const GradientStructure& structure, double* values, double* positions, double* strain) override {
        const NeighborList list = structure_list(structure);
        const int64_t f = kernel_.columns(), n = structure.atom_count;
        const int64_t copy_size = (positions ? 3 * n * f : 0) + (strain ? 9 * f : 0);
        const Split split = split_structure(n, copy_size);
        // The values go to the partial rows of their chunks, summed as the values call sums them; each task's
        // derivatives to its own copy of the outputs (the first task's: the outputs), added in task order.
        std::vector<double>& storage = partial_[structure.items.slot()];
        const int64_t partial_size = split.chunks > 1 ? split.chunks * f : 0;
        storage.assign(static_cast<size_t>(partial_size + (split.tasks - 1) * copy_size), 0.0);
        double* copies = storage.data() + partial_size;
        structure.items.for_each(split.tasks, [&](int64_t task, int slot) {
            MbtrScratch& scratch = scratch_of(slot);
            double* copy = task > 0 ? copies + (task - 1) * copy_size : nullptr;
            double* task_positions = positions && copy ? copy : positions;
            double* task_strain = strain && copy ? copy + (positions ? 3 * n * f : 0) : strain;
            for (int64_t chunk = split.first_chunk(task); chunk < split.first_chunk(task + 1); ++chunk) {
                double* row = split.chunks > 1 ? storage.data() + chunk * f : values;
                for (int64_t local = split.first_atom(chunk); local < split.first_atom(chunk + 1); ++local) {
                    throw_if_cancelled(&control_);
                    add_centre_jacobian(structure, list, structure.first_atom + local, scratch, row, task_positions,
                                        task_strain);
                }
            }
        });
        if (split.chunks > 1)
            for (int64_t chunk = 0; chunk < split.chunks; ++chunk)
                for (int64_t k = 0; k < f; ++k) values[k] += storage[chunk * f + k];
        for (int64_t task = 1; task < split.tasks; ++task) {
            const double* copy = copies + (task - 1) * copy_size;
            if (positions) add_to(positions, copy, 3 * n * f);
            if (strain) add_to(strain, copy + (positions ? 3 * n * f : 0), 9 * f);
        }
        normalize(structure, values, positions, n * 3, strain);
    }

    void backward(const GradientStructure& structure, const double* dl_dx, double* dl_dr, double* dl_deps) override {
        const NeighborList list = structure_list(structure);
        const double* gradient = effective_gradient(structure, list, dl_dx, scratch_of(structure.items.slot()), dl_deps);
        const int64_t n = structure.atom_count, copy_size = 3 * n + 9;
        const Split split = split_structure(n, copy_size);
        std::vector<double>& copies = partial_[structure.items.slot()];
        copies.assign(static_cast<size_t>((split.tasks - 1) * copy_size), 0.0);
        structure.items.for_each(split.tasks, [&](int64_t task, int slot) {
            MbtrScratch& scratch = scratch_of(slot);
            double* task_dl_dr = task > 0 ? copies.data() + (task - 1) * copy_size : dl_dr;
            double* task_dl_deps = task > 0 ? task_dl_dr + 3 * n : dl_deps;
            for (int64_t local = split.first_atom(split.first_chunk(task));
                 local < split.first_atom(split.first_chunk(task + 1)); ++local) {
                throw_if_cancelled(&control_);
                add_centre_backward(structure, list, structure.first_atom + local, gradient, scratch, task_dl_dr,
                                    task_dl_deps);
            }
        });
        for (int64_t task = 1; task < split.tasks; ++task) {
            add_to(dl_dr, copies.data() + (task - 1) * copy_size, 3 * n);
            add_to(dl_deps, copies.data() + (task - 1) * copy_size + 3 * n, 9);
        }
    }

private:
    // A structure's atoms (structure-local indices) in the values' chunks, and the chunks in tasks for the team: as many as the chunks,
    // at most, and as the memory budget of the tasks' copies of the outputs allows. Both depend only on the
    // structure and the output sizes, so the sums are the same on any number of threads.
    struct Split {
        int64_t atoms, chunk_atoms, chunks, tasks;

        int64_t first_chunk(int64_t task) const { return task * chunks / tasks; }
        int64_t first_atom(int64_t chunk) const { return std::min(atoms, chunk * chunk_atoms); }
    };

    Split split_structure(int64_t atoms, int64_t copy_size) const {
        const int64_t chunk_atoms = kernel_.chunk_size(atoms);
        const int64_t chunks = (atoms + chunk_atoms - 1) / chunk_atoms;
        const int64_t tasks = std::clamp<int64_t>(kCopyBudget / std::max<int64_t>(copy_size, 1), 1,
                                                  std::max<int64_t>(chunks, 1));
        return Split{atoms, chunk_atoms, chunks, tasks};
    }

    static void add_to(double* target, const double* source, int64_t count) {
        for (int64_t k = 0; k < count; ++k) target[k] += source[k];
    }

    // One centre's contributions: values into `row`, positions derivatives into the dense [atom][alpha][f]
    // block of the structure, strain derivatives into [alpha][beta][f] (either null when not asked for).
    void add_centre_jacobian(const GradientStructure& structure, const NeighborList& list, int64_t atom,
                             MbtrScratch& scratch, double* row, double* positions, double* strain) const {
        const int64_t f = kernel_.columns(), centre = atom - structure.first_atom;
        const CentreInList where{list, atom, structure.first_atom, structure.first_atom};
        kernel_.contributions<true>(where, scratch.around, [&](const Contribution& c) {
            if (c.w == 0.0 || !kernel_.grid().profile(c.x, scratch.bins)) return;
            const ProfiledContribution profiled{c, scratch.bins, kernel_.grid().bin_factor()};
            const int64_t offset = c.block * kernel_.grid_points();
            profiled.add_values(row + offset);
            if (c.count == 0) return;
            if (positions) {
                double centre_w[3] = {0.0, 0.0, 0.0}, centre_x[3] = {0.0, 0.0, 0.0};
                for (int d = 0; d < c.count; ++d) {
                    double* atom_block = positions + list.neighbors[c.entry[d]] * 3 * f + offset;
                    for (int alpha = 0; alpha < 3; ++alpha) {
                        profiled.add_slope(atom_block + alpha * f, c.dw[d][alpha], c.dx[d][alpha]);
                        centre_w[alpha] -= c.dw[d][alpha];
                        centre_x[alpha] -= c.dx[d][alpha];
                    }
                }
                double* centre_block = positions + centre * 3 * f + offset;
                for (int alpha = 0; alpha < 3; ++alpha)
                    profiled.add_slope(centre_block + alpha * f, centre_w[alpha], centre_x[alpha]);
            }
            if (strain) {
                for (int alpha = 0; alpha < 3; ++alpha)
                    for (int beta = 0; beta < 3; ++beta) {
                        double by_w = 0.0, by_x = 0.0;
                        for (int d = 0; d < c.count; ++d) {
                            const double component = list.vectors[3 * c.entry[d] + beta];
                            by_w += c.dw[d][alpha] * component;
                            by_x += c.dx[d][alpha] * component;
                        }
                        profiled.add_slope(strain + (3 * alpha + beta) * f + offset, by_w, by_x);
                    }
            }
        });
    }

    // One centre's contributions contracted with dL/d(unnormalised row) into dL/dr and dL/deps.
    void add_centre_backward(const GradientStructure& structure, const NeighborList& list, int64_t atom,
                             const double* gradient, MbtrScratch& scratch, double* dl_dr, double* dl_deps) const {
        const CentreInList where{list, atom, structure.first_atom, structure.first_atom};
        double* centre_gradient = dl_dr + 3 * (atom - structure.first_atom);
        for_each_entry_gradient(kernel_, where, gradient, scratch, [&](int64_t entry, const double* entry_gradient) {
            double* neighbour_gradient = dl_dr + 3 * list.neighbors[entry];
            const double* vector = list.vectors.data() + 3 * entry;
            for (int alpha = 0; alpha < 3; ++alpha) {
                neighbour_gradient[alpha] += entry_gradient[alpha];
                centre_gradient[alpha] -= entry_gradient[alpha];
                for (int beta = 0; beta < 3; ++beta) dl_deps[3 * alpha + beta] += entry_gradient[alpha] * vector[beta];
            }
        });
    }

    NeighborList structure_list(const GradientStructure& structure) const {
        if (!needs_neighbors(params_)) return NeighborList();
        NeighborOptions options = mbtr_search_options();
        options.num_threads = structure.items.num_threads();
        return build_structure_neighbor_list(WrappedStructure(kernel_.batch(), structure.index).batch(), 0,
                                             mbtr_neighbor_radius(params_), &control_, options);
    }

    // The normalisation of the row applied to the values (as the values call does) and to the `vectors`
    // positions derivatives and the strain derivatives of the unnormalised row.
    void normalize(const GradientStructure& structure, double* values, double* positions, int64_t vectors,
                   double* strain) const {
        const int64_t f = kernel_.columns(), n = structure.atom_count;
        const double volume = cell_volume(kernel_.batch().cell(structure.index));
        const double norm = std::sqrt(squared_norm(values, f));
        kernel_.normalize_row(values, n, volume, structure.index);
        switch (kernel_.normalization()) {
            case MbtrNormalization::NAtoms:
                if (n > 0) {
                    if (positions) scale_all(positions, vectors * f, 1.0 / static_cast<double>(n));
                    if (strain) scale_all(strain, 9 * f, 1.0 / static_cast<double>(n));
                }
                break;
            case MbtrNormalization::L2:
                if (norm > 0.0) {
                    if (positions) project_l2(values, 1.0 / norm, positions, vectors, f);
                    if (strain) project_l2(values, 1.0 / norm, strain, 9, f);
                }
                break;
            case MbtrNormalization::ValleOganov: {
                if (kernel_.geometry() == MbtrGeometry::AtomicNumber) break;
                const std::vector<double> factors = kernel_.valle_oganov_factors(structure.index, volume);
                const int64_t g = kernel_.grid_points();
                for (size_t b = 0; b < factors.size(); ++b) {
                    if (positions)
                        for (int64_t v = 0; v < vectors; ++v) scale_all(positions + v * f + b * g, g, factors[b]);
                    if (!strain) continue;
                    // The factor grows with the volume, whose strain derivative is V delta_ab.
                    for (int alpha = 0; alpha < 3; ++alpha)
                        for (int beta = 0; beta < 3; ++beta) {
                            double* block = strain + (3 * alpha + beta) * f + b * g;
                            scale_all(block, g, factors[b]);
                            if (alpha == beta)
                                for (int64_t k = 0; k < g; ++k) block[k] += values[b * g + k];
                        }
                }
                break;
            }
            default: break;
        }
    }

    // dL/d(unnormalised row) for dL/dX; Valle-Oganov adds the volume's share of dL/deps here.
    const double* effective_gradient(const GradientStructure& structure, const NeighborList& list,
                                     const double* dl_dx, MbtrScratch& scratch, double* dl_deps) {
        const int64_t f = kernel_.columns(), n = structure.atom_count;
        std::vector<double>& out = scratch.gradient;
        const MbtrNormalization normalization = kernel_.normalization();
        if (normalization == MbtrNormalization::NAtoms && n > 0) {
            for (int64_t k = 0; k < f; ++k) out[k] = dl_dx[k] / static_cast<double>(n);
            return out.data();
        }
        const bool valle_oganov =
            normalization == MbtrNormalization::ValleOganov && kernel_.geometry() != MbtrGeometry::AtomicNumber;
        if (normalization != MbtrNormalization::L2 && !valle_oganov) return dl_dx;
        std::vector<double>& row = scratch.row;
        std::fill(row.begin(), row.end(), 0.0);
        kernel_.sum_global_row(structure.index, partial_[structure.items.slot()], row.data(), &control_,
                               [&](int64_t atom, double* target) {
                                   kernel_.add_centre(
                                       CentreInList{list, atom, structure.first_atom, structure.first_atom},
                                       scratch.around, target);
                               });
        if (valle_oganov) {
            const std::vector<double> factors =
                kernel_.valle_oganov_factors(structure.index, cell_volume(kernel_.batch().cell(structure.index)));
            const int64_t g = kernel_.grid_points();
            double volume_share = 0.0;
            for (size_t b = 0; b < factors.size(); ++b)
                for (int64_t k = 0; k < g; ++k) {
                    out[b * g + k] = dl_dx[b * g + k] * factors[b];
                    volume_share += out[b * g + k] * row[b * g + k];
                }
            for (int alpha = 0; alpha < 3; ++alpha) dl_deps[4 * alpha] += volume_share;
            return out.data();
        }
        return through_l2_norm(row, dl_dx, f, out);
    }

    MbtrScratch& scratch_of(int slot) {
        if (scratch_[slot].row.empty()) scratch_[slot] = kernel_.make_scratch();
        return scratch_[slot];
    }

    MbtrKernel kernel_;
    const MbtrParameters& params_;
    ComputeControl& control_;
    std::vector<MbtrScratch> scratch_;
    std::vector<std::vector<double>> partial_;
};

// Validation and the radius check of the values, in their order.
MbtrShape check_gradient_call(const StructureBatch& batch, const MbtrParameters& params) {
    const MbtrShape shape = validate_mbtr(batch, params);
    if (needs_neighbors(params)) check_neighbor_cutoff(mbtr_neighbor_radius(params));
    return shape;
}

// As for the values: a cancelled control is refused, then its progress reset.
void start(const StructureBatch& batch, ComputeControl& control) {
    throw_if_cancelled(&control);
    control.start(batch.structure_count);
}

}  // namespace

JacobianResult mbtr_jacobian(const StructureBatch& batch, const MbtrParameters& params, GradientRequest request,
                             ComputeControl& control, const GradientChecks& checks) {
    check_gradient_call(batch, params);
    start(batch, control);
    if (params.local) {
        MbtrCentreGradients kernels(batch, params);
        return compute_jacobian(batch, kernels, request, 0, control, checks);
    }
    MbtrStructureGradients kernels(batch, params, control);
    return compute_jacobian(batch, kernels, request, 0, control, checks);
}

void mbtr_backward(const StructureBatch& batch, const MbtrParameters& params, const double* dl_dx,
                   int64_t dl_dx_rows, int64_t dl_dx_columns, double* dl_dr, double* dl_deps, ComputeControl& control,
                   const GradientChecks& checks) {
    const MbtrShape shape = check_gradient_call(batch, params);
    check_backward_input(dl_dx, dl_dx_rows, dl_dx_columns, shape.rows, shape.columns);
    start(batch, control);
    if (params.local) {
        MbtrCentreGradients kernels(batch, params);
        compute_backward(batch, kernels, dl_dx, 0, control, checks, dl_dr, dl_deps);
        return;
    }
    MbtrStructureGradients kernels(batch, params, control);
    compute_backward(batch, kernels, dl_dx, 0, control, checks, dl_dr, dl_deps);
}

}  // namespace korvex
