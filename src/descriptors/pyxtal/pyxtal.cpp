/*
 * Computes PyXtal-compatible per-atom rows (the SO3 power spectrum or an SO4 bispectrum) and their
 * position and strain gradients. validate_pyxtal checks the batch and parameters and returns the
 * output shape. compute_pyxtal relies on that shape and fills one row per atom through per-slot
 * workspaces built on first use. The gradient entry points validate for themselves and hand a
 * kernel adapter to the shared Jacobian or backward road. The SO3 kind shares one radial table
 * across all workspaces, and the SO4 kinds share one plan, each built once per call.
 */
#include "descriptors/pyxtal/pyxtal.hpp"

#include <algorithm>
#include <cmath>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

#include "core/checked_size.hpp"
#include "core/neighbor_list.hpp"
#include "core/structure_loop.hpp"
#include "descriptors/pyxtal/so3.hpp"
#include "descriptors/pyxtal/so4.hpp"

namespace korvex {

namespace {

// Range failures and overflowing size products both report this same message.
constexpr const char* kInvalidParameters = "invalid PyXtal descriptor parameters";

// Non-finite reals are rejected first, because a NaN would pass every comparison below. Then come
// the lower bounds, then the per-kind caps. Example: kind 0 with l_max 86 fails on kMaxSo3Degree.
// The element-weighted and weighted SO4 kinds cap l_max at 24 / 2 = 12, and only the explicit kind
// reads twojmax.
bool parameters_valid(const PyxtalParameters& p, PyxtalKind kind) {
    for (double value : {p.cutoff, p.alpha, p.weight_scale, p.rfac0, p.rmin0, p.rcutfac})
        if (!std::isfinite(value)) return false;
    if (p.cutoff <= 0.0 || p.l_max < 0 || p.n_max < 1 || p.alpha <= 0.0 || p.rfac0 <= 0.0 || p.rmin0 < 0.0 ||
        p.rcutfac <= 0.0)
        return false;
    if (kind == PyxtalKind::So4Explicit && p.twojmax < 0) return false;
    // The degree that sizes this kind's rows, capped before anything is sized from it.
    switch (kind) {
        case PyxtalKind::So3PowerSpectrum:
            return p.l_max <= kMaxSo3Degree && p.n_max <= kMaxSo3RadialFunctions;
        case PyxtalKind::So4Explicit:
            return p.twojmax <= kMaxSo4DoubledDegree;
        default:
            return p.l_max <= kMaxSo4DoubledDegree / 2;
    }
}

// Every atom's row on the shared loop over structures (or over the atoms of a lone structure), with one
// structure's neighbour list at a time and one workspace per thread.
template <class Workspace, class MakeWorkspace>
void run_atoms(const StructureBatch& batch, double radius, int64_t columns, double* out, ComputeControl& control,
               MakeWorkspace&& make_workspace) {
    // There is one entry per slot the shared loop may use. Each workspace is made by the first
    // centre its slot handles, so a slot that never runs allocates nothing.
    std::vector<std::unique_ptr<Workspace>> workspaces(static_cast<size_t>(structure_loop_slots(0)));
    // Inclusive cutoff, every image, shifts kept (the defaults).
    for_each_centre(batch, radius, NeighborOptions{}, 0, control,
                    [&](const NeighborList& list, int64_t local, int64_t atom, int slot) {
                        auto& ws = workspaces[slot];
                        if (!ws) ws = make_workspace();
                        // Each atom writes only its own row, which starts atom * columns into out,
                        // so a row does not depend on which slot computed it.
                        ws->compute_atom(batch, list, local, atom, out + atom * columns, &control);
                    });
}

constexpr int32_t kLastElement = 118;

// With per-atom radii an SO4 pair reaches (r_i + r_j) rcutfac, which may exceed the cutoff.
double neighbor_radius(const PyxtalParameters& p) {
    // SO3 pairs stop at the cutoff, while SO4 with per-atom radii searches out to the largest
    // possible pair reach. Example: cutoff 3.5, largest radius 1.5 and rcutfac 1.2 give max(3.5, 2
    // * 1.5 * 1.2) = 3.6.
    if (pyxtal_kind(p.kind) == PyxtalKind::So3PowerSpectrum || p.neighbor_radii.empty()) return p.cutoff;
    return std::max(p.cutoff, 2.0 * *std::max_element(p.neighbor_radii.begin(), p.neighbor_radii.end()) * p.rcutfac);
}

// The road of core/gradients.hpp over the value kernels' workspaces, one per slot, for one call.
template <class Workspace, class Tables>
class PyxtalGradientKernels final : public GradientKernels {
public:
    // batch and params are held by reference and must outlive the kernels. The radial table or SO4
    // plan is moved in and read by every workspace.
    PyxtalGradientKernels(const StructureBatch& batch, const PyxtalParameters& params, Tables tables, int64_t columns)
        : batch_(batch), params_(params), tables_(std::move(tables)), columns_(columns) {}

    int64_t feature_count() const override { return columns_; }
    GradientRows rows() const override { return GradientRows::atoms; }
    double cutoff() const override { return neighbor_radius(params_); }
    // Only the slot vector is sized here, and workspaces are built on first use. workspace()
    // indexes this vector directly, so every slot passed to it must be below the count given here.
    void reserve_slots(int slots) override { workspaces_.resize(static_cast<size_t>(slots)); }

    void jacobian(const GradientCentre& centre, double* values, double* pair_derivatives) override {
        workspace(centre.slot).jacobian(batch_, centre, values, pair_derivatives);
    }

    void backward(const GradientCentre& centre, const double* dl_dx, double* pair_gradients) override {
        workspace(centre.slot).backward(batch_, centre, dl_dx, pair_gradients);
    }

private:
    Workspace& workspace(int slot) {
        auto& ws = workspaces_[slot];
        if (!ws) ws = std::make_unique<Workspace>(params_, tables_);
        return *ws;
    }

    const StructureBatch& batch_;
    const PyxtalParameters& params_;
    const Tables tables_;
    const int64_t columns_;
    std::vector<std::unique_ptr<Workspace>> workspaces_;
};

// Runs `road` on the kernels of the parameters' kind; as for the values, a cancelled control is refused first,
// then its progress started.
template <class Road>
void with_gradient_kernels(const StructureBatch& batch, const PyxtalParameters& p, const PyxtalShape& shape,
                           ComputeControl& control, Road&& road) {
    // Cancellation is checked before progress starts, so a control cancelled in advance never has
    // start called.
    throw_if_cancelled(&control);
    control.start(batch.structure_count);
    if (pyxtal_kind(p.kind) == PyxtalKind::So3PowerSpectrum) {
        // The kernels' type differs by kind, so the road is a generic callable invoked inside each
        // branch rather than a returned object.
        PyxtalGradientKernels<So3Workspace, So3RadialTable> kernels(
            batch, p, so3_radial_table(p.n_max, p.l_max, p.cutoff), shape.columns);
        road(kernels);
    } else {
        PyxtalGradientKernels<So4Workspace, So4Plan> kernels(batch, p, make_so4_plan(p), shape.columns);
        road(kernels);
    }
}

}  // namespace

PyxtalShape validate_pyxtal(const StructureBatch& batch, const PyxtalParameters& p) {
    // Checks run in a fixed order, so the first rule that fails decides the error: batch shape,
    // element range, parameters, then the per-atom vectors.
    validate_matrix_batch(batch);
    // Atomic numbers weigh neighbours (SO4) and tell elements apart (SO3): only real elements are taken.
    for (int64_t atom = 0; atom < batch.atom_count; ++atom)
        if (batch.numbers[atom] > kLastElement) throw std::invalid_argument("atomic numbers must be at most 118");
    const PyxtalKind kind = pyxtal_kind(p.kind);
    if (!parameters_valid(p, kind)) throw std::invalid_argument(kInvalidParameters);
    const auto atoms = static_cast<size_t>(batch.atom_count);
    if (!p.neighbor_weights.empty() && p.neighbor_weights.size() != atoms)
        throw std::invalid_argument("neighbor_weights must contain one value per atom");
    if (!p.neighbor_radii.empty()) {
        if (p.neighbor_radii.size() != atoms)
            throw std::invalid_argument("neighbor_radii must contain one value per atom");
        for (double radius : p.neighbor_radii)
            if (!std::isfinite(radius) || radius <= 0.0)
                throw std::invalid_argument("neighbor_radii must be finite and positive");
        const double smallest = *std::min_element(p.neighbor_radii.begin(), p.neighbor_radii.end());
        // The smallest pair reach, 2 * smallest radius * rcutfac, must exceed rmin0. With radii
        // 1.0 and 1.5 and rcutfac 1, rmin0 must stay below 2.0.
        if (p.rmin0 >= 2.0 * smallest * p.rcutfac)
            throw std::invalid_argument("neighbor radii and rcutfac must define a cutoff larger than rmin0");
    } else if (p.rmin0 >= p.cutoff) {
        throw std::invalid_argument("cutoff must be larger than rmin0");
    }
    // Weights are checked only for finiteness, so zero and negative weights pass.
    for (double weight : p.neighbor_weights)
        if (!std::isfinite(weight)) throw std::invalid_argument("neighbor_weights must be finite");

    PyxtalShape shape;
    shape.rows = batch.atom_count;
    if (kind == PyxtalKind::So3PowerSpectrum) {
        // SO3 columns count the unordered radial pairs n1 >= n2, times the l_max + 1 degrees.
        // n_max 3 and l_max 3 give 6 * 4 = 24.
        const int64_t pairs = static_cast<int64_t>(p.n_max) * (p.n_max + 1) / 2;
        shape.columns = checked_mul(static_cast<int64_t>(p.l_max) + 1, pairs, kInvalidParameters);
    } else {
        shape.columns =
            static_cast<int64_t>(so4_triples(so4_twojmax(p), p.diagonal, kind == PyxtalKind::So4Explicit).size());
    }
    // The product is discarded. The call only throws when rows * columns overflows 64 bits, so the
    // output size the caller derives from the shape fits.
    checked_mul(shape.rows, shape.columns, kInvalidParameters);
    return shape;
}

void compute_pyxtal(const StructureBatch& batch, const PyxtalParameters& p, double* out, ComputeControl& control) {
    // Nothing is validated here: the batch and parameters must already have passed
    // validate_pyxtal, whose shape sizes out.
    control.start(batch.structure_count);
    const PyxtalKind kind = pyxtal_kind(p.kind);
    const double radius = neighbor_radius(p);
    if (kind == PyxtalKind::So3PowerSpectrum) {
        const So3RadialTable radial = so3_radial_table(p.n_max, p.l_max, p.cutoff);
        // This is the same count as validate_pyxtal's SO3 columns. For SO4, the plan's triple
        // count must match the shape the caller used.
        const int64_t columns = static_cast<int64_t>(p.l_max + 1) * p.n_max * (p.n_max + 1) / 2;
        run_atoms<So3Workspace>(batch, radius, columns, out, control,
                                [&] { return std::make_unique<So3Workspace>(p, radial); });
    } else {
        const So4Plan plan = make_so4_plan(p);
        const auto columns = static_cast<int64_t>(plan.triples.size());
        run_atoms<So4Workspace>(batch, radius, columns, out, control,
                                [&] { return std::make_unique<So4Workspace>(p, plan); });
    }
}

JacobianResult pyxtal_jacobian(const StructureBatch& batch, const PyxtalParameters& params, GradientRequest request,
                               ComputeControl& control, const GradientChecks& checks) {
    const PyxtalShape shape = validate_pyxtal(batch, params);
    JacobianResult result;
    with_gradient_kernels(batch, params, shape, control, [&](GradientKernels& kernels) {
        result = compute_jacobian(batch, kernels, request, 0, control, checks);
    });
    return result;
}

void pyxtal_backward(const StructureBatch& batch, const PyxtalParameters& params, const double* dl_dx,
                     int64_t dl_dx_rows, int64_t dl_dx_columns, double* dl_dr, double* dl_deps, ComputeControl& control,
                     const GradientChecks& checks) {
    const PyxtalShape shape = validate_pyxtal(batch, params);
    // The shape of dL/dX is checked against the validated shape before progress starts or any
    // table is built.
    check_backward_input(dl_dx, dl_dx_rows, dl_dx_columns, shape.rows, shape.columns);
    with_gradient_kernels(batch, params, shape, control, [&](GradientKernels& kernels) {
        compute_backward(batch, kernels, dl_dx, 0, control, checks, dl_dr, dl_deps);
    });
}

}  // namespace korvex
