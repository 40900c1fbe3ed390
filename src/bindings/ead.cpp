/*
 * Python entry point for the EAD descriptor. It wraps the arrays into a batch view and builds
 * EadParameters from the keyword arguments. It then validates everything with the GIL released to
 * learn the result shape, allocates a zero-filled result and fills it without the GIL. A result
 * holding a NaN or infinity is refused.
 */
#include <utility>

#include "bindings/entry.hpp"
#include "bindings/registry.hpp"
#include "descriptors/ead/ead.hpp"

namespace korvex::bindings {

namespace {

py::array_t<double> compute_ead(AtomicNumberArray numbers, DoubleArray positions, DoubleArray cells, IntArray pbc,
                                LongArray offsets, int32_t max_degree, double cutoff, std::vector<double> eta,
                                std::vector<double> rs, const ControlPtr& control) {
    // The arrays stay in `arrays` for the whole call, because the batch only points into their
    // buffers.
    const BatchArrays arrays{std::move(numbers), std::move(positions), std::move(cells), std::move(pbc),
                             std::move(offsets)};
    const StructureBatch batch = make_structure_batch(arrays);
    EadParameters params;
    params.max_degree = max_degree;
    params.cutoff = cutoff;
    params.eta = std::move(eta);
    params.rs = std::move(rs);
    // Everything that sizes the result is validated before the result is allocated.
    const EadShape shape = without_gil([&] { return validate_ead(batch, params); });
    // The result is zero-filled; a control of None is resolved before the GIL is released.
    return compute_into_new_array({shape.rows, shape.columns}, true, control,
                                  FiniteResultCheck{"EAD", "eta, rs, cutoff and max_degree"},
                                  [&](double* out, ComputeControl& resolved) {
                                      // Qualified with korvex:: because the unqualified name would
                                      // find this binding function of the same name.
                                      korvex::compute_ead(batch, params, out, resolved);
                                  });
}

}  // namespace

// Defaults are a max_degree of 3 and a cutoff of 6.0.
void register_ead(py::module_& m) {
    // eta and rs are required although they follow defaulted parameters: give them by keyword.
    m.def("compute_ead", &compute_ead, KORVEX_BATCH_ARGS, py::arg("max_degree") = 3, py::arg("cutoff") = 6.0,
          py::arg("eta"), py::arg("rs"), py::arg("control") = py::none());
}

}  // namespace korvex::bindings
