/*
 * Runs the SOAP Jacobian and backward passes one centre at a time, for per-atom rows or rows
 * averaged over each structure's atoms. Each call works in the slot named by the centre, which
 * reserve_slots must first prepare for this context. jacobian expands the centre with harmonic
 * gradients, adds its share of the power spectrum to values and writes feature derivatives for
 * each neighbour pair. backward expands it without gradients, takes the spectrum adjoint of dl_dx
 * scaled by the same share and turns it into gradients per neighbour pair.
 */
#include "descriptors/soap/gradient_kernels.hpp"

#include <stdexcept>

namespace korvex {

SoapGradientKernels::SoapGradientKernels(const SoapOptions& options, const StructureBatch& batch,
                                         SoapAveraging averaging)
    : batch_(batch), context_(options, batch), ladder_(make_harmonic_ladder(context_.harmonic_tables)),
      averaging_(averaging) {
    if (averaging == SoapAveraging::inner) throw std::logic_error("inner-averaged SOAP rows have kernels of their own");
}

void SoapGradientKernels::reserve_slots(int slots) {
    // Slots are only ever added, and every slot, old or new, is prepared again for this context.
    if (static_cast<int>(slots_.size()) < slots) slots_.resize(static_cast<size_t>(slots));
    for (Slot& slot : slots_) {
        slot.ws.prepare(context_);
        slot.adjoint.resize(static_cast<size_t>(context_.coefficient_count));
    }
}

double SoapGradientKernels::share(const GradientCentre& centre) const {
    // With outer averaging a centre contributes 1 / atoms of its structure's row, so 4 atoms give
    // each centre 0.25.
    return averaging_ == SoapAveraging::none ? 1.0 : 1.0 / static_cast<double>(batch_.atoms_in(centre.structure));
}

void SoapGradientKernels::jacobian(const GradientCentre& centre, double* values, double* pair_derivatives) {
    Slot& slot = slots_[static_cast<size_t>(centre.slot)];
    gather_centre(context_, centre.list, centre.row, centre.atom, slot.ws, true);
    if (!context_.polynomial) gto_radial_rows(context_, slot.ws);
    project_centre(context_, slot.ws);
    const double* coefficients = slot.ws.coefficients.data();
    const int64_t features = context_.shape.feature_count;
    write_power_spectrum(context_.shape, context_.prefactors, coefficients, slot.ws.spectrum_scratch.data(),
                         slot.ws.spectrum.data());
    const double weight = share(centre);
    // values is added to, so a structure's row collects each of its centres' shares.
    for (int64_t f = 0; f < features; ++f) values[f] += weight * slot.ws.spectrum[f];
    differentiate_entries(context_, slot.ws, weight, RadialFunctions::orthonormal, slot.derivatives);
    const SoapWorkspace& ws = slot.ws;
    for (int64_t p = 0; p < slot.derivatives.slots; ++p) {
        // Padding slots (origin -1) have no neighbour-list entry; each real one writes 3 *
        // features derivatives at its pair's offset.
        if (ws.origin[p] < 0) continue;
        write_feature_derivatives(context_, ws, slot.derivatives, p, coefficients, slot.scratch,
                                  pair_derivatives + ws.origin[p] * 3 * features);
    }
}

void SoapGradientKernels::backward(const GradientCentre& centre, const double* dl_dx, double* pair_gradients) {
    Slot& slot = slots_[static_cast<size_t>(centre.slot)];
    expand_centre(context_, centre.list, centre.row, centre.atom, slot.ws);
    power_spectrum_adjoint(context_, slot.ws.coefficients.data(), dl_dx, share(centre), slot.scratch,
                           slot.adjoint.data());
    // For Gaussian-type bases the adjoint is carried back through the betas to the primitive
    // radial functions that differentiate_entries then uses.
    if (!context_.polynomial) carry_adjoint_to_primitives(context_, slot.adjoint.data(), slot.scratch.species_sum);
    differentiate_entries(context_, slot.ws, 1.0, RadialFunctions::primitive, slot.derivatives);
    add_entry_gradients(context_, slot.ws, slot.derivatives, ladder_, slot.adjoint.data(), slot.scratch,
                        pair_gradients);
}

}  // namespace korvex
