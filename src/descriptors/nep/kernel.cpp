#include "descriptors/nep/kernel.hpp"

#include <algorithm>
#include <cmath>

#include "math/polynomials.hpp"

namespace korvex {

namespace {

constexpr double kPi = 3.14159265358979323846;

// b_0 = f_c and b_k = (T_k(x) + 1) f_c / 2 with x = 2 (r / rc - 1)^2 - 1: one cosine per call.
void radial_basis(double r, double rc, int basis_size, double* b) {
    const double fc = 0.5 * std::cos(kPi * r / rc) + 0.5;
    const double t = r / rc - 1.0;
    chebyshev_first_kind(basis_size + 1, 2.0 * t * t - 1.0, b, nullptr);
    b[0] = fc;
    for (int k = 1; k <= basis_size; ++k) b[k] = (b[k] + 1.0) * 0.5 * fc;
}

double dot(const double* a, const double* b, int64_t count) {
    double sum = 0.0;
    for (int64_t i = 0; i < count; ++i) sum += a[i] * b[i];
    return sum;
}

// sums[k] = scale[k] * sum_j g[j] rows[k][j] for k in [first, last). Four sums at a time keep the pipeline
// full; each one still adds its terms in neighbour order, so it equals the plain dot product.
void harmonic_sums(const double* g, const double* rows, int64_t stride, int64_t count, const double* scale,
                   int64_t first, int64_t last, double* sums) {
    int64_t k = first;
    for (; k + 4 <= last; k += 4) {
        const double* y0 = rows + k * stride;
        const double* y1 = y0 + stride;
        const double* y2 = y1 + stride;
        const double* y3 = y2 + stride;
        double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
        for (int64_t j = 0; j < count; ++j) {
            s0 += g[j] * y0[j];
            s1 += g[j] * y1[j];
            s2 += g[j] * y2[j];
            s3 += g[j] * y3[j];
        }
        sums[k] = scale[k] * s0;
        sums[k + 1] = scale[k + 1] * s1;
        sums[k + 2] = scale[k + 2] * s2;
        sums[k + 3] = scale[k + 3] * s3;
    }
    for (; k < last; ++k) sums[k] = scale[k] * dot(g, rows + k * stride, count);
}

void fit_scratch(const NepKernel& kernel, NepScratch& scratch, int64_t entries) {
    const NepModel& model = kernel.model;
    const size_t descriptors = static_cast<size_t>(model.n_max_angular) + 1;
    if (scratch.values.size() != static_cast<size_t>(model.dim)) {
        scratch.basis.assign(static_cast<size_t>(std::max(model.basis_size_radial, model.basis_size_angular)) + 1, 0.0);
        scratch.values.assign(static_cast<size_t>(model.dim), 0.0);
        scratch.sums.assign(descriptors * static_cast<size_t>(kernel.angular.sum_count), 0.0);
    }
    if (entries <= scratch.capacity) return;
    const int64_t capacity = std::max(entries, 2 * scratch.capacity);
    const auto size = static_cast<size_t>(capacity);
    scratch.x.resize(size);
    scratch.y.resize(size);
    scratch.z.resize(size);
    scratch.ones.assign(size, 1.0);
    scratch.radial_parts.resize(descriptors * size);
    scratch.harmonics.resize(kernel.angular.harmonics.scale.size() * size);
    scratch.capacity = capacity;
}

}  // namespace

NepKernel::NepKernel(const NepModel& model_) : model(model_), angular(model_.l_max) {}

void compute_nep_centre(const NepKernel& kernel, const NeighborList& list, int64_t row, int64_t centre,
                        const int32_t* atom_types, NepScratch& scratch, double* out_row) {
    const NepModel& model = kernel.model;
    const NepAngularTables& angular = kernel.angular;
    const int64_t begin = list.begin(row), end = list.end(row);
    fit_scratch(kernel, scratch, end - begin);

    const int64_t radial_count = int64_t{model.n_max_radial} + 1;
    const int64_t angular_count = int64_t{model.n_max_angular} + 1;
    const int64_t radial_basis_count = int64_t{model.basis_size_radial} + 1;
    const int64_t angular_basis_count = int64_t{model.basis_size_angular} + 1;
    const int64_t capacity = scratch.capacity;
    double* basis = scratch.basis.data();
    double* values = scratch.values.data();
    double* radial_parts = scratch.radial_parts.data();
    std::fill(values, values + radial_count, 0.0);

    const int64_t types = model.num_types;
    const int64_t centre_pairs = atom_types[centre] * types;
    int64_t angular_neighbors = 0;
    for (int64_t e = begin; e < end; ++e) {
        const double q = list.squared_distances[e];
        if (!(q > 0.0)) continue;  // the centre's own image, or a coincident atom
        const int64_t pair = centre_pairs + atom_types[list.neighbors[e]];
        const double r = std::sqrt(q);
        if (r < model.pair_radial_cutoff[pair]) {
            radial_basis(r, model.pair_radial_cutoff[pair], model.basis_size_radial, basis);
            const double* c = model.pair_radial_coefficients.data() + pair * radial_count * radial_basis_count;
            for (int64_t n = 0; n < radial_count; ++n)
                values[n] += dot(c + n * radial_basis_count, basis, radial_basis_count);
        }
        if (model.l_max > 0 && r < model.pair_angular_cutoff[pair]) {
            radial_basis(r, model.pair_angular_cutoff[pair], model.basis_size_angular, basis);
            const double* c = model.pair_angular_coefficients.data() + pair * angular_count * angular_basis_count;
            for (int64_t n = 0; n < angular_count; ++n)
                radial_parts[n * capacity + angular_neighbors] =
                    dot(c + n * angular_basis_count, basis, angular_basis_count);
            const double* v = list.vectors.data() + 3 * e;
            scratch.x[angular_neighbors] = v[0] / r;
            scratch.y[angular_neighbors] = v[1] / r;
            scratch.z[angular_neighbors] = v[2] / r;
            ++angular_neighbors;
        }
    }

    // S[n] = sum_j g_n(j) Y(j), a small product of the radial parts and the harmonics, then NEP's scale.
    double* sums = scratch.sums.data();
    std::fill(scratch.sums.begin(), scratch.sums.end(), 0.0);
    if (angular_neighbors > 0) {
        const int64_t harmonic_count = static_cast<int64_t>(angular.nep_scale.size());
        solid_harmonic_rows(angular.harmonics, scratch.x.data(), scratch.y.data(), scratch.z.data(),
                            scratch.ones.data(), angular_neighbors, scratch.harmonics.data(), capacity);
        for (int64_t n = 0; n < angular_count; ++n)
            harmonic_sums(radial_parts + n * capacity, scratch.harmonics.data(), capacity, angular_neighbors,
                          angular.nep_scale.data(), 1, harmonic_count, sums + n * angular.sum_count);
    }

    for (int64_t n = 0; n < angular_count; ++n) {
        const double* s = sums + n * angular.sum_count;
        double* block = values + radial_count + n;  // block b of n at b * angular_count
        for (int l = 1; l <= model.l_max; ++l, block += angular_count) *block = nep_three_body(s, l);
        for (int flag = 0; flag < kNepFlagCount; ++flag)
            if (model.angular_flags[flag]) {
                *block = nep_angular_invariant(flag, s);
                block += angular_count;
            }
    }

    for (int32_t e = 0; e < model.dim; ++e) out_row[e] = model.descriptor_scale[e] * values[e];
}

}  // namespace korvex
