/*
 * Builds the C00PS-MLFF descriptor calculator and its three entry points. The constructor checks
 * the options, builds the radial basis and fixes the feature count. Each call first takes the
 * calculator state's lock through lock_then_check, then checks the batch and its species, then
 * starts the control with the structure count. compute sends each centre to the row kernel.
 * jacobian and backward wrap the gradient kernels in C00psGradientKernels and pass them to the
 * shared gradient drivers. Per-thread scratch is one entry per loop slot, picked by the slot the
 * loop passes in.
 */
#include "descriptors/c00ps_mlff/c00ps_mlff.hpp"

#include <cmath>
#include <stdexcept>
#include <utility>

#include "core/neighbor_list.hpp"
#include "core/structure_loop.hpp"
#include "core/species.hpp"
#include "descriptors/c00ps_mlff/kernel.hpp"

namespace korvex {

namespace {

// NaN, infinities and negatives are refused, but zero passes, so a block's weight may be zero.
bool usable_weight(double weight) { return std::isfinite(weight) && weight >= 0.0; }

void validate_options(const C00PSMlffOptions& o) {
    if (o.species.empty()) throw std::invalid_argument("C00PS-MLFF species must not be empty");
    // The caps keep the zero search and the normalisation quadrature (both run here, with the
    // interpreter lock held) well under a second.
    if (!std::isfinite(o.r_cut) || !(o.r_cut > 0.0) || o.n_radial <= 0 || o.n_radial > kC00psMaxRadial ||
        o.l_max < 0 || o.l_max > kC00psMaxDegree)
        throw std::invalid_argument("invalid C00PS-MLFF radial or angular parameters");
    // Codes 0 to 3 map to cosine, cubic, polynomial and damped polynomial.
    if (o.cutoff_function < 0 || o.cutoff_function > 3)
        throw std::invalid_argument("invalid C00PS-MLFF cutoff function");
    if (!usable_weight(o.radial_weight) || !usable_weight(o.angular_weight))
        throw std::invalid_argument("C00PS-MLFF weights must be finite and non-negative");
    for (const int32_t number : o.species)
        if (number <= 0) throw std::invalid_argument("C00PS-MLFF species must be positive");
    // The returned index is discarded; the call is made only so that it can throw.
    build_species_index(o.species);  // "species must not contain duplicates"
    if (!o.include_radial && !o.include_angular)
        throw std::invalid_argument("at least one C00PS-MLFF descriptor block must be enabled");
}

// The road of core/gradients.hpp over the kernels of kernel.cpp, for one call.
class C00psGradientKernels final : public GradientKernels {
public:
    // A fresh context and atom-to-species map are built for each call from the options, basis and
    // batch.
    C00psGradientKernels(const C00PSMlffOptions& options, const C00psRadialBasis& basis, const StructureBatch& batch)
        : context_(options, basis), atom_species_(species_of_atoms(batch, options.species)) {}

    int64_t feature_count() const override { return context_.feature_count; }
    GradientRows rows() const override { return GradientRows::atoms; }
    double cutoff() const override { return context_.options.r_cut; }
    // jacobian and backward index scratch_ by centre.slot, so slots must be reserved for every
    // slot index the driver will pass before either runs.
    void reserve_slots(int slots) override { scratch_.resize(static_cast<size_t>(slots)); }

    void jacobian(const GradientCentre& centre, double* values, double* pair_derivatives) override {
        c00ps_centre_jacobian(context_, centre.list, centre.row, atom_species_.data(), scratch_[centre.slot], values,
                              pair_derivatives);
    }

    void backward(const GradientCentre& centre, const double* dl_dx, double* pair_gradients) override {
        c00ps_centre_backward(context_, centre.list, centre.row, atom_species_.data(), scratch_[centre.slot], dl_dx,
                              pair_gradients);
    }

private:
    C00psContext context_;
    std::vector<int32_t> atom_species_;
    std::vector<C00psScratch> scratch_;
};

}  // namespace

C00PSMlffCalculator::C00PSMlffCalculator(C00PSMlffOptions options) : options_(std::move(options)) {
    validate_options(options_);
    basis_ = build_c00ps_radial_basis(options_.r_cut, options_.n_radial, options_.l_max, options_.cutoff_function);
    // The count is species × counts[0] for the radial block plus a(a+1)/2 for each degree, with a
    // = species × counts[l]. For example, 2 species, l_max 0 and counts {8} give 16 + 16·17/2 =
    // 152.
    feature_count_ = c00ps_feature_count(options_, basis_.counts);
}

void C00PSMlffCalculator::compute(const StructureBatch& batch, double* out, ComputeControl& control) {
    const auto lock = state_.lock_then_check();
    // This is checked after the lock is taken and before the batch checks.
    if (out == nullptr) throw std::invalid_argument("C00PS-MLFF output must not be null");
    check_call(batch);
    control.start(batch.structure_count);

    const C00psContext context(options_, basis_);
    const std::vector<int32_t> atom_species = species_of_atoms(batch, options_.species);
    const int threads = options_.num_threads;
    // Each slot gets its own scratch, so concurrent centres never share buffers.
    std::vector<C00psScratch> scratch(static_cast<size_t>(structure_loop_slots(threads)));
    // Inclusive, no pruning, shifts stored: the kernel skips the self image.
    for_each_centre(batch, options_.r_cut, NeighborOptions{}, threads, control,
                    [&](const NeighborList& list, int64_t local, int64_t atom, int slot) {
                        // Rows are atom-major at atom × feature_count, so out must hold atom_count
                        // × feature_count values.
                        compute_c00ps_centre(context, list, local, atom_species.data(), scratch[slot],
                                             out + atom * context.feature_count);
                    });
}

void C00PSMlffCalculator::check_call(const StructureBatch& batch) const {
    validate_batch(batch);
    check_batch_species(batch, options_.species);
}

JacobianResult C00PSMlffCalculator::jacobian(const StructureBatch& batch, GradientRequest request,
                                             ComputeControl& control, const GradientChecks& checks) {
    const auto lock = state_.lock_then_check();
    check_call(batch);
    control.start(batch.structure_count);
    // The kernels own their scratch and context for this call only and are dropped when it
    // returns.
    C00psGradientKernels kernels(options_, basis_, batch);
    return compute_jacobian(batch, kernels, request, options_.num_threads, control, checks);
}

void C00PSMlffCalculator::backward(const StructureBatch& batch, const double* dl_dx, int64_t dl_dx_rows,
                                   int64_t dl_dx_columns, double* dl_dr, double* dl_deps, ComputeControl& control,
                                   const GradientChecks& checks) {
    const auto lock = state_.lock_then_check();
    check_call(batch);
    // dL/dX must match atom_count × feature_count; this is checked before the control starts, so a
    // bad shape throws without starting progress.
    check_backward_input(dl_dx, dl_dx_rows, dl_dx_columns, batch.atom_count, feature_count_);
    control.start(batch.structure_count);
    C00psGradientKernels kernels(options_, basis_, batch);
    compute_backward(batch, kernels, dl_dx, options_.num_threads, control, checks, dl_dr, dl_deps);
}

}  // namespace korvex
