#include <utility>

#include "bindings/entry.hpp"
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
    MbtrParameters params;
    params.species = std::move(species);
    params.geometry = geometry;
    params.weighting = weighting;
    params.normalization = normalization;
    params.grid_min = grid_min;
    params.grid_max = grid_max;
    params.grid_sigma = grid_sigma;
    params.grid_n = grid_n;
    params.normalize_gaussians = normalize_gaussians;
    params.scale = scale;
    params.threshold = threshold;
    params.r_cut = r_cut;
    params.sharpness = sharpness;
    params.local = local;
    // Everything that sizes the result is validated before the result is allocated.
    const MbtrShape shape = without_gil([&] { return validate_mbtr(batch, params); });
    return compute_into_new_array({shape.rows, shape.columns}, true, control,
                                  FiniteResultCheck{"MBTR", "grid_sigma, scale, r_cut and sharpness"},
                                  [&](double* out, ComputeControl& resolved) {
                                      korvex::compute_mbtr(batch, params, out, resolved);
                                  });
}

}  // namespace

void register_mbtr(py::module_& m) {
    m.def("compute_mbtr", &compute_mbtr, KORVEX_BATCH_ARGS, py::arg("species"), py::arg("geometry") = 1,
          py::arg("weighting") = 1, py::arg("normalization") = 0, py::arg("grid_min") = 0.0,
          py::arg("grid_max") = 6.0, py::arg("grid_sigma") = 0.1, py::arg("grid_n") = 50,
          py::arg("normalize_gaussians") = true, py::arg("scale") = 0.5, py::arg("threshold") = 0.001,
          py::arg("r_cut") = 6.0, py::arg("sharpness") = 2.0, py::arg("local") = false,
          py::arg("control") = py::none());
}

}  // namespace korvex::bindings
