#include "descriptors/nep/nep.hpp"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <utility>

#include "core/neighbor_list.hpp"
#include "core/parallel.hpp"

namespace korvex {

namespace {

// Structures go to the threads whole unless there are too few of them to keep every thread busy and they
// are large enough to pay for parallel regions of their own; those are shared out atom by atom.
constexpr int64_t kStructuresPerThread = 4;
constexpr int64_t kAtomsPerSharedStructure = 256;

// Model type of every atom, all mapped before any descriptor is computed.
std::vector<int32_t> types_of_atoms(const StructureBatch& batch, const NepModel& model) {
    std::vector<int32_t> types(static_cast<size_t>(batch.atom_count));
    for (int64_t atom = 0; atom < batch.atom_count; ++atom) {
        const auto found = model.type_of_element.find(batch.numbers[atom]);
        if (found == model.type_of_element.end())
            throw std::invalid_argument("structure contains an element not present in the NEP model: " +
                                        std::to_string(batch.numbers[atom]));
        types[atom] = found->second;
    }
    return types;
}

// The list the values use, for the gradient road as for compute.
NeighborOptions nep_neighbor_options() {
    NeighborOptions options;
    options.inclusive_cutoff = true;
    options.prune_images = false;
    options.store_shifts = false;
    return options;
}

double nep_cutoff(const NepModel& model) { return std::max(model.radial_cutoff, model.angular_cutoff); }

// The road of core/gradients.hpp over the kernels of kernel.cpp, for one call.
class NepGradientKernels final : public GradientKernels {
public:
    NepGradientKernels(const NepKernel& kernel, std::vector<int32_t> atom_types)
        : kernel_(kernel), atom_types_(std::move(atom_types)) {}

    int64_t feature_count() const override { return kernel_.model.dim; }
    GradientRows rows() const override { return GradientRows::atoms; }
    double cutoff() const override { return nep_cutoff(kernel_.model); }
    NeighborOptions neighbor_options() const override { return nep_neighbor_options(); }
    void reserve_slots(int slots) override { scratch_.resize(static_cast<size_t>(slots)); }

    void jacobian(const GradientCentre& centre, double* values, double* pair_derivatives) override {
        nep_centre_jacobian(kernel_, centre.list, centre.row, centre.atom, atom_types_.data(), scratch_[centre.slot],
                            values, pair_derivatives);
    }

    void backward(const GradientCentre& centre, const double* dl_dx, double* pair_gradients) override {
        nep_centre_backward(kernel_, centre.list, centre.row, centre.atom, atom_types_.data(), scratch_[centre.slot],
                            dl_dx, pair_gradients);
    }

private:
    const NepKernel& kernel_;
    std::vector<int32_t> atom_types_;
    std::vector<NepScratch> scratch_;
};

}  // namespace

NepCalculator::NepCalculator(const NepOptions& options)
    : model_(load_nep_model(options.model_path)), kernel_(*model_), num_threads_(options.num_threads) {
    if (num_threads_ < 0) throw std::invalid_argument("NEP num_threads must be non-negative");
}

void NepCalculator::compute(const StructureBatch& batch, double* out, ComputeControl& control) {
    const auto lock = state_.check_then_lock();
    // The neighbour search indexes through the offsets and treats every structure as periodic, so the
    // batch gets the calculators' full validation.
    validate_batch(batch);
    if (batch.atom_count == 0) return;
    const std::vector<int32_t> atom_types = types_of_atoms(batch, *model_);
    const double cutoff = nep_cutoff(*model_);
    NeighborOptions neighbor_options = nep_neighbor_options();
    const int64_t dim = model_->dim;

    // The control is neither reset nor advanced: NEP only polls it. Every path builds one structure's
    // neighbour list at a time, used while it is still in cache: a list for a whole batch would hold tens
    // of bytes per neighbour of every atom at once (gigabytes for a million atoms) for the same rows.
    const int threads = team_size(num_threads_, batch.atom_count);
    auto compute_structure_rows = [&](const NeighborList& list, int64_t s, int64_t local, NepScratch& scratch) {
        const int64_t atom = batch.first_atom(s) + local;
        compute_nep_centre(kernel_, list, local, atom, atom_types.data(), scratch, out + atom * dim);
    };
    if (threads == 1 || batch.structure_count >= kStructuresPerThread * threads ||
        batch.atom_count < kAtomsPerSharedStructure * batch.structure_count) {
        neighbor_options.num_threads = 1;
        std::vector<NepScratch> scratch(static_cast<size_t>(team_size(threads, batch.structure_count)));
        parallel_for(
            batch.structure_count, threads, &control,
            [&](int64_t s, int thread) {
                const NeighborList list = build_structure_neighbor_list(batch, s, cutoff, &control, neighbor_options);
                for (int64_t local = 0; local < batch.atoms_in(s); ++local)
                    compute_structure_rows(list, s, local, scratch[thread]);
            },
            Progress::poll_only);
        return;
    }

    neighbor_options.num_threads = threads;
    std::vector<NepScratch> scratch(static_cast<size_t>(threads));
    for (int64_t s = 0; s < batch.structure_count; ++s) {
        throw_if_cancelled(&control);
        const NeighborList list = build_structure_neighbor_list(batch, s, cutoff, &control, neighbor_options);
        parallel_for(
            batch.atoms_in(s), threads, &control,
            [&](int64_t local, int thread) { compute_structure_rows(list, s, local, scratch[thread]); },
            Progress::poll_only);
    }
}

JacobianResult NepCalculator::jacobian(const StructureBatch& batch, GradientRequest request, ComputeControl& control,
                                       const GradientChecks& checks) {
    const auto lock = state_.check_then_lock();
    validate_batch(batch);
    NepGradientKernels kernels(kernel_, types_of_atoms(batch, *model_));
    control.start(batch.structure_count);
    return compute_jacobian(batch, kernels, request, num_threads_, control, checks);
}

void NepCalculator::backward(const StructureBatch& batch, const double* dl_dx, int64_t dl_dx_rows,
                             int64_t dl_dx_columns, double* dl_dr, double* dl_deps, ComputeControl& control,
                             const GradientChecks& checks) {
    const auto lock = state_.check_then_lock();
    validate_batch(batch);
    NepGradientKernels kernels(kernel_, types_of_atoms(batch, *model_));
    check_backward_input(dl_dx, dl_dx_rows, dl_dx_columns, batch.atom_count, model_->dim);
    control.start(batch.structure_count);
    compute_backward(batch, kernels, dl_dx, num_threads_, control, checks, dl_dr, dl_deps);
}

}  // namespace korvex
