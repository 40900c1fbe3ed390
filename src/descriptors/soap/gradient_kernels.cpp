#include "descriptors/soap/gradient_kernels.hpp"

#include <algorithm>

namespace korvex {

SoapGradientKernels::SoapGradientKernels(const SoapOptions& options, const StructureBatch& batch,
                                         SoapAveraging averaging)
    : batch_(batch), context_(options, batch), averaging_(averaging) {}

void SoapGradientKernels::reserve_slots(int slots) {
    if (static_cast<int>(slots_.size()) < slots) slots_.resize(static_cast<size_t>(slots));
    for (Slot& slot : slots_) {
        slot.ws.prepare(context_);
        slot.adjoint.resize(static_cast<size_t>(context_.coefficient_count));
    }
}

double SoapGradientKernels::share(const GradientCentre& centre) const {
    return averaging_ == SoapAveraging::none ? 1.0 : 1.0 / static_cast<double>(batch_.atoms_in(centre.structure));
}

const double* SoapGradientKernels::structure_mean(const GradientCentre& centre, Slot& slot) {
    if (slot.mean_structure == centre.structure) return slot.mean.data();
    const int64_t atoms = batch_.atoms_in(centre.structure);
    const int64_t first = batch_.first_atom(centre.structure);
    const int64_t length = context_.coefficient_count;
    // Padded like a coefficient vector, for the power spectrum.
    slot.mean.assign(static_cast<size_t>(length + kCoefficientPadding), 0.0);
    std::vector<double>& partial = slot.ws.partial;
    const AtomBlocks blocks(atoms);
    for (int64_t b = 0; b < blocks.count; ++b) {
        partial.assign(static_cast<size_t>(length), 0.0);
        for (int64_t a = b * blocks.size; a < std::min(atoms, (b + 1) * blocks.size); ++a) {
            expand_centre(context_, centre.list, a, first + a, slot.ws);
            for (int64_t v = 0; v < length; ++v) partial[v] += slot.ws.coefficients[v];
        }
        for (int64_t v = 0; v < length; ++v) slot.mean[v] += partial[v];
    }
    const double inverse = 1.0 / static_cast<double>(atoms);
    for (int64_t v = 0; v < length; ++v) slot.mean[v] *= inverse;
    slot.mean_structure = centre.structure;
    return slot.mean.data();
}

const double* SoapGradientKernels::expand(const GradientCentre& centre, Slot& slot) {
    const double* mean = averaging_ == SoapAveraging::inner ? structure_mean(centre, slot) : nullptr;
    expand_centre(context_, centre.list, centre.row, centre.atom, slot.ws);
    return mean != nullptr ? mean : slot.ws.coefficients.data();
}

void SoapGradientKernels::jacobian(const GradientCentre& centre, double* values, double* pair_derivatives) {
    Slot& slot = slots_[static_cast<size_t>(centre.slot)];
    const double* partner = expand(centre, slot);
    const int64_t features = context_.shape.feature_count;
    // The structure's inner-averaged row comes whole from its first centre, so that it equals the value
    // path's bit for bit; per-atom and outer-averaged rows come from every centre.
    if (averaging_ != SoapAveraging::inner || centre.row == 0) {
        write_power_spectrum(context_.shape, context_.prefactors, partner, slot.ws.spectrum_scratch.data(),
                             slot.ws.spectrum.data());
        const double weight = averaging_ == SoapAveraging::outer ? share(centre) : 1.0;
        for (int64_t f = 0; f < features; ++f) values[f] += weight * slot.ws.spectrum[f];
    }
    differentiate_entries(context_, slot.ws, share(centre), RadialFunctions::orthonormal, slot.derivatives);
    const SoapWorkspace& ws = slot.ws;
    for (int64_t p = 0; p < slot.derivatives.slots; ++p) {
        if (ws.origin[p] < 0) continue;
        write_feature_derivatives(context_, ws, slot.derivatives, p, partner, slot.scratch,
                                  pair_derivatives + ws.origin[p] * 3 * features);
    }
}

void SoapGradientKernels::backward(const GradientCentre& centre, const double* dl_dx, double* pair_gradients) {
    Slot& slot = slots_[static_cast<size_t>(centre.slot)];
    const double* partner = expand(centre, slot);
    // Every centre of an inner-averaged structure meets the same adjoint: made once per row and slot.
    const bool inner = averaging_ == SoapAveraging::inner;
    if (!inner || slot.adjoint_structure != centre.structure || slot.adjoint_row != dl_dx) {
        power_spectrum_adjoint(context_, partner, dl_dx, share(centre), slot.scratch, slot.adjoint.data());
        if (!context_.polynomial) carry_adjoint_to_primitives(context_, slot.adjoint.data(), slot.scratch.species_sum);
        slot.adjoint_structure = inner ? centre.structure : -1;
        slot.adjoint_row = inner ? dl_dx : nullptr;
    }
    differentiate_entries(context_, slot.ws, 1.0, RadialFunctions::primitive, slot.derivatives);
    add_entry_gradients(context_, slot.ws, slot.derivatives, slot.adjoint.data(), slot.scratch, pair_gradients);
}

}  // namespace korvex
