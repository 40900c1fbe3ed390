#pragma once
// The common road of every gradient entry point, beside bindings/entry.hpp: batch view, control, the
// family's call without the GIL, and the results handed to NumPy without copying.
#include <string>
#include <utility>
#include <vector>

#include "bindings/entry.hpp"
#include "core/gradients.hpp"

namespace korvex::bindings {

// "positions" and/or "strain"; anything else, or neither, is refused. `layout` is "dense" or "blocks".
GradientRequest gradient_request(const std::vector<std::string>& names, const std::string& layout = "dense");

// (values, samples, positions, strain): positions and strain None unless requested; the blocked layout adds
// (strain_samples, block_features).
py::tuple jacobian_to_python(JacobianResult&& result);

// Throws unless dL/dX is a 2-D array.
void check_dl_dx_dimensions(const DoubleArray& dl_dx);

// jacobian(batch, request, control) -> JacobianResult, run without the GIL.
template <class Jacobian>
py::tuple jacobian_entry(const BatchArrays& arrays, const std::vector<std::string>& gradients,
                         const std::string& layout, const ControlPtr& control_arg, Jacobian&& jacobian) {
    const StructureBatch batch = make_structure_batch(arrays);
    const GradientRequest request = gradient_request(gradients, layout);
    ControlPtr control = resolve_control(control_arg);
    JacobianResult result = without_gil([&] { return jacobian(batch, request, *control); });
    return jacobian_to_python(std::move(result));
}

// The docstring of the Jacobian entries after the family's name.
constexpr const char* kJacobianDoc =
    " rows with their gradients: (values, samples, positions, strain), and with layout='blocks' (where the rows "
    "have feature blocks) also (strain_samples, block_features); see korvex.gradients.";

// backward(batch, dl_dx, rows, columns, dl_dr, dl_deps, values, control) fills dL/dr (atoms x 3),
// dL/deps (structures x 3 x 3) and, when `with_values`, the rows (null otherwise; the shape of dL/dX, which
// the family checks), all allocated here with the GIL held; returned as (dl_dr, dl_deps[, values]).
template <class Backward>
py::tuple backward_entry(const BatchArrays& arrays, const DoubleArray& dl_dx, bool with_values,
                         const ControlPtr& control_arg, Backward&& backward) {
    const StructureBatch batch = make_structure_batch(arrays);
    check_dl_dx_dimensions(dl_dx);
    py::array_t<double> dl_deps({static_cast<py::ssize_t>(batch.structure_count), py::ssize_t{3}, py::ssize_t{3}});
    double* strain = dl_deps.mutable_data();
    py::array_t<double> values;
    if (with_values) values = py::array_t<double>({dl_dx.shape(0), dl_dx.shape(1)});
    double* rows = with_values ? values.mutable_data() : nullptr;
    py::array_t<double> dl_dr = compute_into_new_array(
        {static_cast<py::ssize_t>(batch.atom_count), py::ssize_t{3}}, false, control_arg,
        [&](double* positions, ComputeControl& control) {
            backward(batch, dl_dx.data(), static_cast<int64_t>(dl_dx.shape(0)), static_cast<int64_t>(dl_dx.shape(1)),
                     positions, strain, rows, control);
        });
    if (with_values) return py::make_tuple(std::move(dl_dr), std::move(dl_deps), std::move(values));
    return py::make_tuple(std::move(dl_dr), std::move(dl_deps));
}

// The same for a backward(batch, dl_dx, rows, columns, dl_dr, dl_deps, control) without the rows.
template <class Backward>
py::tuple backward_entry(const BatchArrays& arrays, const DoubleArray& dl_dx, const ControlPtr& control_arg,
                         Backward&& backward) {
    return backward_entry(arrays, dl_dx, false, control_arg,
                          [&](const StructureBatch& batch, const double* dl_dx_data, int64_t rows, int64_t columns,
                              double* dl_dr, double* dl_deps, double*, ComputeControl& control) {
                              backward(batch, dl_dx_data, rows, columns, dl_dr, dl_deps, control);
                          });
}

// Whether a calculator's backward can hand out the rows it computes on its way: its backward entry then
// takes `values=True` and returns them third.
enum class BackwardRows { not_offered, offered };

// `<prefix>_jacobian` and `<prefix>_backward` for a per-atom calculator with jacobian and backward members
// of AcsfCalculator's signatures (with BackwardRows::offered, a backward taking the rows' output last);
// `family` names it in the docstrings.
template <class Calculator, BackwardRows backward_rows = BackwardRows::not_offered>
void def_gradient_entries(py::module_& m, const std::string& prefix, const std::string& family,
                          const GradientChecks& checks) {
    m.def(
        (prefix + "_jacobian").c_str(),
        [checks](Calculator& calculator, AtomicNumberArray numbers, DoubleArray positions, DoubleArray cells,
                 IntArray pbc, LongArray offsets, const std::vector<std::string>& gradients,
                 const std::string& layout, const ControlPtr& control) {
            const BatchArrays arrays{std::move(numbers), std::move(positions), std::move(cells), std::move(pbc),
                                     std::move(offsets)};
            return jacobian_entry(arrays, gradients, layout, control,
                                  [&](const StructureBatch& batch, GradientRequest request, ComputeControl& resolved) {
                                      return calculator.jacobian(batch, request, resolved, checks);
                                  });
        },
        py::arg("calculator"), KORVEX_BATCH_ARGS,
        py::arg("gradients") = std::vector<std::string>{"positions", "strain"}, py::arg("layout") = "dense",
        py::arg("control") = py::none(), (family + kJacobianDoc).c_str());
    const std::string backward_doc =
        "(dL/dr, dL/deps) of " + family + " rows for dL/dX (atoms x features), without storing the Jacobian.";
    if constexpr (backward_rows == BackwardRows::offered) {
        m.def(
            (prefix + "_backward").c_str(),
            [checks](Calculator& calculator, AtomicNumberArray numbers, DoubleArray positions, DoubleArray cells,
                     IntArray pbc, LongArray offsets, const DoubleArray& dl_dx, bool values,
                     const ControlPtr& control) {
                const BatchArrays arrays{std::move(numbers), std::move(positions), std::move(cells), std::move(pbc),
                                         std::move(offsets)};
                return backward_entry(arrays, dl_dx, values, control,
                                      [&](const StructureBatch& batch, const double* dl_dx_data, int64_t rows,
                                          int64_t columns, double* dl_dr, double* dl_deps, double* row_values,
                                          ComputeControl& resolved) {
                                          calculator.backward(batch, dl_dx_data, rows, columns, dl_dr, dl_deps,
                                                              resolved, checks, row_values);
                                      });
            },
            py::arg("calculator"), KORVEX_BATCH_ARGS, py::arg("dL_dX"), py::arg("values") = false,
            py::arg("control") = py::none(),
            (backward_doc + " With values=True, (dL/dr, dL/deps, rows): the rows of the values call, from the "
                            "same pass.")
                .c_str());
    } else {
        m.def(
            (prefix + "_backward").c_str(),
            [checks](Calculator& calculator, AtomicNumberArray numbers, DoubleArray positions, DoubleArray cells,
                     IntArray pbc, LongArray offsets, const DoubleArray& dl_dx, const ControlPtr& control) {
                const BatchArrays arrays{std::move(numbers), std::move(positions), std::move(cells), std::move(pbc),
                                         std::move(offsets)};
                return backward_entry(arrays, dl_dx, control,
                                      [&](const StructureBatch& batch, const double* values, int64_t rows,
                                          int64_t columns, double* dl_dr, double* dl_deps, ComputeControl& resolved) {
                                          calculator.backward(batch, values, rows, columns, dl_dr, dl_deps, resolved,
                                                              checks);
                                      });
            },
            py::arg("calculator"), KORVEX_BATCH_ARGS, py::arg("dL_dX"), py::arg("control") = py::none(),
            backward_doc.c_str());
    }
}

// `<prefix>_jacobian` and `<prefix>_backward` of a family computed by functions: the batch, then the values
// call's own keywords, named by `names` and gathered by `gather` (whose parameter types they take) before the
// batch is checked; then jacobian(batch, parameters, request, control) or
// backward(batch, parameters, dl_dx, rows, columns, dl_dr, dl_deps, control). `rows` names the rows in the
// docstrings ("atoms" or "structures").
template <class Parameters, class... Keywords, class Jacobian, class Backward, class... Names>
void def_function_gradient_entries(py::module_& m, const std::string& prefix, const std::string& family,
                                   const std::string& rows, Parameters (*gather)(Keywords...), Jacobian jacobian,
                                   Backward backward, Names... names) {
    m.def(
        (prefix + "_jacobian").c_str(),
        [gather, jacobian](AtomicNumberArray numbers, DoubleArray positions, DoubleArray cells, IntArray pbc,
                           LongArray offsets, Keywords... keywords, const std::vector<std::string>& gradients,
                           const std::string& layout, const ControlPtr& control) {
            const BatchArrays arrays{std::move(numbers), std::move(positions), std::move(cells), std::move(pbc),
                                     std::move(offsets)};
            Parameters parameters = gather(std::forward<Keywords>(keywords)...);
            return jacobian_entry(arrays, gradients, layout, control,
                                  [&](const StructureBatch& batch, GradientRequest request, ComputeControl& resolved) {
                                      return jacobian(batch, parameters, request, resolved);
                                  });
        },
        KORVEX_BATCH_ARGS, names..., py::arg("gradients") = std::vector<std::string>{"positions", "strain"},
        py::arg("layout") = "dense", py::arg("control") = py::none(), (family + kJacobianDoc).c_str());
    m.def(
        (prefix + "_backward").c_str(),
        [gather, backward](AtomicNumberArray numbers, DoubleArray positions, DoubleArray cells, IntArray pbc,
                           LongArray offsets, Keywords... keywords, const DoubleArray& dl_dx,
                           const ControlPtr& control) {
            const BatchArrays arrays{std::move(numbers), std::move(positions), std::move(cells), std::move(pbc),
                                     std::move(offsets)};
            Parameters parameters = gather(std::forward<Keywords>(keywords)...);
            return backward_entry(arrays, dl_dx, control,
                                  [&](const StructureBatch& batch, const double* values, int64_t row_count,
                                      int64_t columns, double* dl_dr, double* dl_deps, ComputeControl& resolved) {
                                      backward(batch, parameters, values, row_count, columns, dl_dr, dl_deps, resolved);
                                  });
        },
        KORVEX_BATCH_ARGS, names..., py::arg("dL_dX"), py::arg("control") = py::none(),
        ("(dL/dr, dL/deps) of " + family + " rows for dL/dX (" + rows +
         " x features), without storing the Jacobian.")
            .c_str());
}

}  // namespace korvex::bindings
