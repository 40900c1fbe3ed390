/*
 * Validates ACSF options, counts the features they give and drives the calculator's three entry
 * points. compute checks the batch and options, then builds one AcsfContext and a per-atom species
 * table. It then runs compute_acsf_centre for every atom through for_each_centre, with scratch
 * chosen by slot. jacobian and backward do the same checks and hand an AcsfGradientKernels adapter
 * to the generic gradient routines, which call back into the centre kernels with a neighbour list,
 * row and slot. Each entry point calls state_.lock_then_check() first and resets the control only
 * after the checks pass.
 */
#include "descriptors/acsf/acsf.hpp"

#include <cmath>
#include <stdexcept>
#include <utility>

#include "core/checked_size.hpp"
#include "core/neighbor_list.hpp"
#include "core/structure_loop.hpp"
#include "core/species.hpp"
#include "descriptors/acsf/acsf_kernel.hpp"

namespace korvex {

namespace {

constexpr const char* kInvalidParameters = "invalid ACSF parameters";
constexpr const char* kNotFinite = "ACSF parameters must be finite";

// Compared by division: `count * width` can wrap for huge counts and match a short list.
bool holds_terms(const std::vector<double>& values, int64_t count, int64_t width) {
    const auto size = static_cast<uint64_t>(values.size());
    const auto per_term = static_cast<uint64_t>(width);
    // For example, 6 values of width 3 hold 2 terms, while 7 values fail the modulus test whatever
    // the count.
    return size % per_term == 0 && size / per_term == static_cast<uint64_t>(count);
}

bool all_finite(const std::vector<double>& values) {
    for (double value : values)
        if (!std::isfinite(value)) return false;
    return true;
}

// Every term's eta (and zeta, when `check_zeta`) is > 0; terms are `width` values long.
bool positive_terms(const std::vector<double>& values, size_t width, bool check_zeta) {
    // Written as !(x > 0.0) so that NaN fails as well. values[t + 1] stays in range only because
    // sizes_valid has already made the length a multiple of `width`.
    for (size_t t = 0; t < values.size(); t += width)
        if (!(values[t] > 0.0) || (check_zeta && !(values[t + 1] > 0.0))) return false;
    return true;
}

// (1 + lambda cos theta) goes negative for |lambda| > 1, and its non-integer powers are NaN.
bool real_angular_factors(const std::vector<double>& terms) {
    // Triples are (eta, zeta, lambda). lambda = 2 with zeta = 1.5 is rejected, while lambda = 2
    // with zeta = 2 passes, since a whole power of a negative base is real.
    for (size_t t = 0; t + 2 < terms.size(); t += 3)
        if (std::fabs(terms[t + 2]) > 1.0 && terms[t + 1] != std::floor(terms[t + 1])) return false;
    return true;
}

bool sizes_valid(const AcsfOptions& o) {
    // The non-negative count tests come first, so && keeps any negative count from reaching the
    // uint64_t cast inside holds_terms. num_threads must not be negative.
    return std::isfinite(o.r_cut) && o.r_cut > 0.0 && o.n_g2 >= 0 && o.n_g3 >= 0 && o.n_g4 >= 0 && o.n_g5 >= 0 &&
           holds_terms(o.g2_params, o.n_g2, 2) && holds_terms(o.g3_params, o.n_g3, 1) &&
           holds_terms(o.g4_params, o.n_g4, 3) && holds_terms(o.g5_params, o.n_g5, 3) && o.num_threads >= 0;
}

// The road of core/gradients.hpp over the kernels of acsf_kernel.cpp, for one call.
class AcsfGradientKernels final : public GradientKernels {
public:
    // Builds its own context and species table for this batch; scratch_ stays empty until
    // reserve_slots.
    AcsfGradientKernels(const AcsfOptions& options, const StructureBatch& batch)
        : context_(options), atom_species_(species_of_atoms(batch, options.species)) {}

    int64_t feature_count() const override { return context_.feature_count; }
    GradientRows rows() const override { return GradientRows::atoms; }
    double cutoff() const override { return context_.r_cut; }
    // jacobian and backward index scratch_ by centre.slot without a bounds check, so this has to
    // cover every slot the caller will use.
    void reserve_slots(int slots) override { scratch_.resize(static_cast<size_t>(slots)); }

    void jacobian(const GradientCentre& centre, double* values, double* pair_derivatives) override {
        acsf_centre_jacobian(context_, centre.list, centre.row, centre.atom, atom_species_.data(),
                             scratch_[centre.slot], values, pair_derivatives);
    }

    void backward(const GradientCentre& centre, const double* dl_dx, double* pair_gradients) override {
        acsf_centre_backward(context_, centre.list, centre.row, centre.atom, atom_species_.data(),
                             scratch_[centre.slot], dl_dx, pair_gradients);
    }

private:
    AcsfContext context_;
    std::vector<int32_t> atom_species_;
    std::vector<AcsfScratch> scratch_;
};

}  // namespace

const char* acsf_options_error(const AcsfOptions& o) {
    // Sizes come first, so the later positive_terms calls only read lists whose lengths are
    // already multiples of the term width.
    if (!sizes_valid(o)) return kInvalidParameters;
    try {
        // Called only to see whether the feature count overflows; the value is discarded.
        acsf_feature_count(o);
    } catch (const std::invalid_argument&) {
        return kInvalidParameters;
    }
    // Each list is tested for finiteness before positivity, so +inf or NaN reports kNotFinite
    // rather than a positivity message. G3 kappas have no sign rule.
    if (!all_finite(o.g2_params)) return kNotFinite;
    if (!positive_terms(o.g2_params, 2, false)) return "ACSF G2 eta parameters must be positive";
    if (!all_finite(o.g4_params)) return kNotFinite;
    if (!positive_terms(o.g4_params, 3, true)) return "ACSF G4 eta and zeta parameters must be positive";
    if (!all_finite(o.g3_params) || !all_finite(o.g5_params)) return kNotFinite;
    if (!positive_terms(o.g5_params, 3, true)) return "ACSF G5 eta and zeta parameters must be positive";
    if (!real_angular_factors(o.g4_params) || !real_angular_factors(o.g5_params))
        return "ACSF lambda outside [-1, 1] needs an integer zeta";
    return nullptr;
}

int64_t acsf_feature_count(const AcsfOptions& o) {
    const auto species = static_cast<int64_t>(o.species.size());
    // For S = 2, n_g2 = 2, n_g3 = 1 and n_g4 = n_g5 = 1, radial = 4, angular = 2 and pairs = 3,
    // giving 2 * 4 + 3 * 2 = 14 features.
    const int64_t radial = checked_add(checked_add(1, o.n_g2, kInvalidParameters), o.n_g3, kInvalidParameters);
    const int64_t angular = checked_add(o.n_g4, o.n_g5, kInvalidParameters);
    // S*(S+1) is even, so halving the product is exact.
    const int64_t pairs = checked_mul(species, species + 1, kInvalidParameters) / 2;
    return checked_add(checked_mul(species, radial, kInvalidParameters),
                       checked_mul(pairs, angular, kInvalidParameters), kInvalidParameters);
}

AcsfCalculator::AcsfCalculator(AcsfOptions options) : options_(std::move(options)) {}

int64_t AcsfCalculator::output_columns() const {
    return acsf_options_error(options_) == nullptr ? acsf_feature_count(options_) : 0;
}

void AcsfCalculator::check_call(const StructureBatch& batch) const {
    validate_batch(batch);
    check_batch_species(batch, options_.species);
    if (const char* message = acsf_options_error(options_)) throw std::invalid_argument(message);
}

void AcsfCalculator::compute(const StructureBatch& batch, double* out, ComputeControl& control) {
    const auto lock = state_.lock_then_check();
    check_call(batch);
    // Reset only once the checks pass, with the number of structures that for_each_structure will
    // count as finished.
    control.reset(batch.structure_count);

    const AcsfContext context(options_);
    const std::vector<int32_t> atom_species = species_of_atoms(batch, options_.species);
    const int threads = options_.num_threads;
    // One scratch per slot that for_each_structure can hand out, whether whole structures or a
    // lone structure's atoms run on the team.
    std::vector<AcsfScratch> scratch(static_cast<size_t>(structure_loop_slots(threads)));
    // Inclusive, no pruning, shifts stored: the kernel skips the self image.
    for_each_centre(batch, context.r_cut, NeighborOptions{}, threads, control,
                    [&](const NeighborList& list, int64_t local, int64_t atom, int slot) {
                        // Row `atom` of `out` belongs to this centre alone, so concurrent centres
                        // never write the same memory. The kernel zeroes the row before adding
                        // into it.
                        compute_acsf_centre(context, list, local, atom, atom_species.data(), scratch[slot],
                                            out + atom * context.feature_count);
                    });
}

JacobianResult AcsfCalculator::jacobian(const StructureBatch& batch, GradientRequest request, ComputeControl& control,
                                        const GradientChecks& checks) {
    const auto lock = state_.lock_then_check();
    check_call(batch);
    control.reset(batch.structure_count);
    // Built per call, because its species table depends on the batch.
    AcsfGradientKernels kernels(options_, batch);
    return compute_jacobian(batch, kernels, request, options_.num_threads, control, checks);
}

void AcsfCalculator::backward(const StructureBatch& batch, const double* dl_dx, int64_t dl_dx_rows,
                              int64_t dl_dx_columns, double* dl_dr, double* dl_deps, ComputeControl& control,
                              const GradientChecks& checks) {
    const auto lock = state_.lock_then_check();
    check_call(batch);
    // Runs after check_call, so the options are known to be valid and acsf_feature_count cannot
    // throw here. dL/dX is checked against atom_count rows and the feature count.
    check_backward_input(dl_dx, dl_dx_rows, dl_dx_columns, batch.atom_count, acsf_feature_count(options_));
    control.reset(batch.structure_count);
    AcsfGradientKernels kernels(options_, batch);
    compute_backward(batch, kernels, dl_dx, options_.num_threads, control, checks, dl_dr, dl_deps);
}

}  // namespace korvex
