/*
 * Exposes the MBTR descriptor as compute_mbtr. The entry moves the arrays into a structure batch
 * and packs the keywords into MbtrParameters through mbtr_parameters. It then checks both without
 * the interpreter lock to learn the result's rows and columns. Only then does
 * compute_into_new_array allocate the array and let the descriptor fill it, with a
 * FiniteResultCheck that names the parameters to suspect.
 */
#include <utility>

#include "bindings/entry.hpp"
#include "bindings/mbtr_arguments.hpp"
#include "bindings/registry.hpp"
#include "descriptors/mbtr/mbtr.hpp"

namespace korvex::bindings {

namespace {

py::array_t<double> compute_mbtr(AtomicNumberArray numbers, DoubleArray positions, DoubleArray cells, IntArray pbc,
                                 LongArray offsets, std::vector<int32_t> species, int32_t geometry,
                                 int32_t weighting, int32_t normalization, double grid_min, double grid_max,
                                 double grid_sigma, int32_t grid_n, bool normalize_gaussians, double scale,
                                 double threshold, double r_cut, double sharpness, bool local,
                                 const ControlPtr& control) {
    const BatchArrays arrays{std::move(numbers), std::move(positions), std::move(cells), std::move(pbc),
                             std::move(offsets)};
    const StructureBatch batch = make_structure_batch(arrays);
    const MbtrParameters params =
        mbtr_parameters(std::move(species), geometry, weighting, normalization, grid_min, grid_max, grid_sigma, grid_n,
                        normalize_gaussians, scale, threshold, r_cut, sharpness, local);
    // Everything that sizes the result is validated before the result is allocated.
    const MbtrShape shape = without_gil([&] { return validate_mbtr(batch, params); });
    return compute_into_new_array({shape.rows, shape.columns}, true, control,
                                  FiniteResultCheck{"MBTR", "grid_sigma, scale, r_cut and sharpness"},
                                  [&](double* out, ComputeControl& resolved) {
                                      // The korvex:: qualifier selects the descriptor's
                                      // compute_mbtr rather than this binding, which has the same
                                      // name.
                                      korvex::compute_mbtr(batch, params, out, resolved);
                                  });
}

}  // namespace

void register_mbtr(py::module_& m) {
    m.def("compute_mbtr", &compute_mbtr, KORVEX_BATCH_ARGS, KORVEX_MBTR_ARGS, py::arg("control") = py::none());
}

}  // namespace korvex::bindings
