/*
 * Exposes the PyXtal descriptor as compute_pyxtal. The arrays and keywords are moved into a
 * structure batch and into PyxtalParameters. validate_pyxtal checks them without the interpreter
 * lock and returns the result's rows and columns. Only then is the array allocated by
 * compute_into_new_array and filled by the descriptor.
 */
#include <utility>

#include "bindings/entry.hpp"
#include "bindings/pyxtal_parameters.hpp"
#include "bindings/registry.hpp"
#include "descriptors/pyxtal/pyxtal.hpp"

namespace korvex::bindings {

namespace {

constexpr FiniteResultCheck kPyxtalFinite{"PyXtal descriptor", "alpha, the weights and the radii"};

// control sits after diagonal, as in the keyword list, so rfac0 and the neighbor keywords come
// after it in both the parameters and the keywords.
py::array_t<double> compute_pyxtal(AtomicNumberArray numbers, DoubleArray positions, DoubleArray cells, IntArray pbc,
                                   LongArray offsets, int32_t kind, int32_t n_max, int32_t l_max, double cutoff,
                                   double alpha, bool weight_on, bool normalize_u, double weight_scale,
                                   int32_t twojmax, int32_t diagonal, const ControlPtr& control, double rfac0,
                                   std::vector<double> neighbor_weights, double rmin0, double rcutfac,
                                   std::vector<double> neighbor_radii) {
    const BatchArrays arrays{std::move(numbers), std::move(positions), std::move(cells), std::move(pbc),
                             std::move(offsets)};
    const StructureBatch batch = make_structure_batch(arrays);
    const PyxtalParameters params =
        pyxtal_parameters(kind, n_max, l_max, cutoff, alpha, weight_on, normalize_u, weight_scale, twojmax, diagonal,
                          rfac0, std::move(neighbor_weights), rmin0, rcutfac, std::move(neighbor_radii));
    // Everything that sizes the result is validated before the result is allocated.
    const PyxtalShape shape = without_gil([&] { return validate_pyxtal(batch, params); });
    return compute_into_new_array({shape.rows, shape.columns}, true, control, kPyxtalFinite,
                                  [&](double* out, ComputeControl& resolved) {
                                      // The korvex:: qualifier selects the descriptor's
                                      // compute_pyxtal rather than this binding, which has the
                                      // same name.
                                      korvex::compute_pyxtal(batch, params, out, resolved);
                                  });
}

}  // namespace

void register_pyxtal(py::module_& m) {
    // neighbor_weights and neighbor_radii default to empty lists; this binding passes them on
    // without reading them.
    m.def("compute_pyxtal", &compute_pyxtal, KORVEX_BATCH_ARGS, py::arg("kind") = 0, py::arg("n_max") = 3,
          py::arg("l_max") = 3, py::arg("cutoff") = 3.5, py::arg("alpha") = 2.0, py::arg("weight_on") = false,
          py::arg("normalize_u") = false, py::arg("weight_scale") = 1.0, py::arg("twojmax") = 3,
          py::arg("diagonal") = 3, py::arg("control") = py::none(), py::arg("rfac0") = 1.0,
          py::arg("neighbor_weights") = std::vector<double>{}, py::arg("rmin0") = 0.0, py::arg("rcutfac") = 1.0,
          py::arg("neighbor_radii") = std::vector<double>{});
}

}  // namespace korvex::bindings
