/*
 * Exposes MtpCalculator and MtpOptions to Python. The calculator is built from the options with
 * the interpreter lock released and is held through a shared_ptr. Its official_* properties read a
 * field of the loaded official model when official() returns one, and a fixed fallback otherwise.
 * official_property produces one such lambda per field. compute goes through compute_atom_rows,
 * with output_columns as the row width and kMtpFinite as the finite-result check.
 */
#include <memory>
#include <utility>
#include <string>

#include "bindings/entry.hpp"
#include "bindings/registry.hpp"
#include "descriptors/mtp/mtp.hpp"

namespace korvex::bindings {

namespace {

// Model name and the parameters to suspect, handed to compute_atom_rows as its finite-result
// check.
constexpr FiniteResultCheck kMtpFinite{"MTP", "the radial basis and its coefficients"};

// Reads a field of the loaded potential, or `fallback` without one.
template <class T, class Get>
auto official_property(Get get, T fallback) {
    // get and fallback are captured by value, so the returned lambda can outlive this call; the
    // cast makes both branches yield T.
    return [get, fallback](const MtpCalculator& calculator) -> T {
        const OfficialMtpModel* model = calculator.official();
        // Without a model, the fallbacks cannot be told apart from real zeros or empty strings, so
        // official_model is what says which case applies.
        return model ? static_cast<T>(get(*model)) : fallback;
    };
}

}  // namespace

void register_mtp_calculator(py::module_& m) {
    py::class_<MtpCalculator, std::shared_ptr<MtpCalculator>>(m, "MtpCalculator")
        // Loading a potential can take seconds (an MLIP-4 compile, a large file): other Python threads
        // run meanwhile. The options are the caller's copy, taken while the lock was held.
        .def(py::init([](MtpOptions options) {
            return without_gil([&] { return std::make_shared<MtpCalculator>(std::move(options)); });
        }))
        .def_property_readonly("feature_count", &MtpCalculator::feature_count)
        .def_property_readonly("species", &MtpCalculator::species)
        .def_property_readonly("official_model",
                               [](const MtpCalculator& calculator) { return calculator.official() != nullptr; })
        .def_property_readonly("official_mlip4", official_property([](const OfficialMtpModel& model) {
                                   return model.is_mlip4;
                               }, false))
        .def_property_readonly("official_format", official_property([](const OfficialMtpModel& model) {
                                   // The format is derived rather than stored: "MLIP-4" when
                                   // is_mlip4 is set, "MLIP-2" otherwise.
                                   return std::string(model.is_mlip4 ? "MLIP-4" : "MLIP-2");
                               }, std::string()))
        .def_property_readonly("official_alpha_moment_mapping",
                               official_property([](const OfficialMtpModel& model) {
                                   return model.alpha_moment_mapping;
                               }, std::vector<int32_t>()))
        .def_property_readonly("official_min_dist", official_property([](const OfficialMtpModel& model) {
                                   return model.min_dist;
                               }, 0.0))
        .def_property_readonly("official_max_dist", official_property([](const OfficialMtpModel& model) {
                                   return model.max_dist;
                               }, 0.0))
        .def_property_readonly("official_radial_basis_size", official_property([](const OfficialMtpModel& model) {
                                   return model.radial_basis_size;
                               }, int32_t{0}))
        .def_property_readonly("official_radial_funcs_count", official_property([](const OfficialMtpModel& model) {
                                   return model.radial_funcs_count;
                               }, int32_t{0}))
        .def_property_readonly("official_radial_basis_type", official_property([](const OfficialMtpModel& model) {
                                   return model.radial_basis_type;
                               }, std::string()))
        .def("close", &MtpCalculator::close)
        .def("closed", &MtpCalculator::closed)
        .def("compute", &compute_atom_rows<MtpCalculator, &MtpCalculator::output_columns, kMtpFinite>,
             KORVEX_BATCH_ARGS, py::arg("control") = py::none());
}

void register_mtp_options(py::module_& m) {
    py::class_<MtpOptions>(m, "MtpOptions")
        .def(py::init<>())
        .def_readwrite("species", &MtpOptions::species)
        .def_readwrite("potential_path", &MtpOptions::potential_path)
        .def_readwrite("min_dist", &MtpOptions::min_dist)
        .def_readwrite("max_dist", &MtpOptions::max_dist)
        .def_readwrite("radial_basis_size", &MtpOptions::radial_basis_size)
        .def_readwrite("radial_funcs_count", &MtpOptions::radial_funcs_count)
        .def_readwrite("max_rank", &MtpOptions::max_rank)
        .def_readwrite("num_threads", &MtpOptions::num_threads);
}

}  // namespace korvex::bindings
