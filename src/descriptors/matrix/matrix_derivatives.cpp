// Derivatives of the whole-structure matrices, entry by entry, with respect to the positions and to a strain
// of the structure (positions and cell vectors both mapped by r -> (1 + eps) r).
#include <algorithm>
#include <cmath>

#include "descriptors/matrix/ewald_lattice.hpp"
#include "descriptors/matrix/matrices.hpp"

namespace korvex {

namespace {

double* pair_of(double* pair, int64_t n, int64_t l, int64_t c) { return pair + (l * n + c) * 3; }
double* strain_of(double* strain, int64_t n, int64_t l, int64_t c) { return strain + (l * n + c) * 9; }

void clear_entry(double* pair, double* strain) {
    for (int a = 0; a < 3; ++a) pair[a] = 0.0;
    for (int ab = 0; ab < 9; ++ab) strain[ab] = 0.0;
}

}  // namespace

void coulomb_matrix_derivatives(const StructureBatch& batch, int64_t structure, const StructureItems& items,
                                double* pair, double* strain) {
    const int64_t n = batch.atoms_in(structure);
    const int32_t* z = batch.numbers + batch.first_atom(structure);
    const double* r = batch.position(batch.first_atom(structure));
    // Entry [c][l] has delta negated, exactly: the negated position derivatives and the same strain derivatives.
    items.for_each(n, [&](int64_t l, int) {
        double* diagonal = pair_of(pair, n, l, l);  // 0.5 Z^exponent: no geometry
        for (int a = 0; a < 3; ++a) diagonal[a] = 0.0;
        if (strain) std::fill_n(strain_of(strain, n, l, l), 9, 0.0);
        for (int64_t c = l + 1; c < n; ++c) {
            // M = Q / |delta| with delta = r_l - r_c: dM/dr_c = Q delta / |delta|^3, and a strain maps delta.
            const double delta[3] = {r[3 * l] - r[3 * c], r[3 * l + 1] - r[3 * c + 1], r[3 * l + 2] - r[3 * c + 2]};
            const double squared = delta[0] * delta[0] + delta[1] * delta[1] + delta[2] * delta[2];
            const double factor = static_cast<double>(z[l]) * static_cast<double>(z[c]) / (squared * std::sqrt(squared));
            double* upper = pair_of(pair, n, l, c);
            double* lower = pair_of(pair, n, c, l);
            for (int a = 0; a < 3; ++a) {
                upper[a] = factor * delta[a];
                lower[a] = -upper[a];
            }
            if (!strain) continue;
            double* e = strain_of(strain, n, l, c);
            for (int a = 0; a < 3; ++a)
                for (int b = 0; b < 3; ++b) e[3 * a + b] = -factor * delta[a] * delta[b];
            std::copy_n(e, 9, strain_of(strain, n, c, l));
        }
    });
}

void sine_matrix_derivatives(const StructureBatch& batch, int64_t structure, const StructureItems& items,
                             double* pair, double* strain) {
    const int64_t n = batch.atoms_in(structure);
    const int32_t* z = batch.numbers + batch.first_atom(structure);
    const double* r = batch.position(batch.first_atom(structure));
    const double* cell = batch.cell(structure);
    const Matrix3 inverse = invert_cell(cell);
    items.for_each(n, [&](int64_t l, int) {
        for (int64_t c = 0; c < n; ++c) {
            double* p = pair_of(pair, n, l, c);
            double* e = strain_of(strain, n, l, c);
            clear_entry(p, e);
            if (c == l) continue;
            const double delta[3] = {r[3 * l] - r[3 * c], r[3 * l + 1] - r[3 * c + 1], r[3 * l + 2] - r[3 * c + 2]};
            double sine[3], cosine[3];
            double v[3] = {0.0, 0.0, 0.0};
            for (int k = 0; k < 3; ++k) {
                const double s = delta[0] * inverse[k] + delta[1] * inverse[3 + k] + delta[2] * inverse[6 + k];
                sine[k] = std::sin(kEwaldPi * s);
                cosine[k] = std::cos(kEwaldPi * s);
                for (int m = 0; m < 3; ++m) v[m] += sine[k] * sine[k] * cell[3 * k + m];
            }
            const double length = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
            if (!(length > 1e-14)) continue;  // the entry is held at 0 there
            const double value = static_cast<double>(z[l]) * static_cast<double>(z[c]) / length;
            // L = |v|, v = sum_k sin^2(pi s_k) a_k, s = delta C^-1: dL/ds_k = (v . a_k) pi sin(2 pi s_k) / L.
            // A strain keeps s and maps v, so dL/d eps_ab = v_a v_b / L.
            const double scale = value / (length * length);
            for (int k = 0; k < 3; ++k) {
                const double along = v[0] * cell[3 * k] + v[1] * cell[3 * k + 1] + v[2] * cell[3 * k + 2];
                const double d_length = along * kEwaldPi * 2.0 * sine[k] * cosine[k];
                for (int a = 0; a < 3; ++a) p[a] += scale * d_length * inverse[3 * a + k];
            }
            for (int a = 0; a < 3; ++a)
                for (int b = 0; b < 3; ++b) e[3 * a + b] = -scale * v[a] * v[b];
        }
    });
}

void ewald_matrix_derivatives(const StructureBatch& batch, int64_t structure, const EwaldParameters& parameters,
                              const StructureItems& items, std::vector<double>& tables, double* pair, double* strain) {
    const EwaldSplit split = make_ewald_split(batch, structure, parameters);
    const int64_t n = batch.atoms_in(structure);
    if (n == 0) return;
    const int32_t* z = batch.numbers + batch.first_atom(structure);
    const double* cell = batch.cell(structure);
    const double alpha = split.alpha;
    // d alpha / d eps_ab = alpha_strain delta_ab: the volume grows by tr(eps) and alpha ~ V^(-1/3).
    const double alpha_strain = split.alpha_from_volume ? -alpha / 3.0 : 0.0;
    const double root_pi = std::sqrt(kEwaldPi);

    // Reciprocal vectors as columns G_x, G_y, G_z, f_G, df_G/d|G|^2, df_G/d alpha (f_G = exp(-|G|^2/4 alpha^2) / |G|^2),
    // then every atom's sin and cos of G . r (one row of all G per atom), then the wrapped geometry.
    int64_t count = 0;
    for_each_reciprocal_vector(split, nullptr, [&](const double*, double) { ++count; });
    tables.resize(static_cast<size_t>(6 * count + 2 * n * count + 6 * n));
    double* gx = tables.data();
    double* weight = gx + 3 * count;
    double* weight_x = weight + count;
    double* weight_alpha = weight_x + count;
    double* sines = weight_alpha + count;
    double* cosines = sines + n * count;
    double* fractional = cosines + n * count;
    double* wrapped = fractional + 3 * n;
    wrap_into_cell(batch.position(batch.first_atom(structure)), n, cell, split.inverse, fractional, wrapped);
    const double four_alpha_squared = 4.0 * alpha * alpha;
    int64_t index = 0;
    for_each_reciprocal_vector(split, nullptr, [&](const double* vector, double g_squared) {
        for (int a = 0; a < 3; ++a) gx[a * count + index] = vector[a];
        const double f = std::exp(-g_squared / four_alpha_squared) / g_squared;
        weight[index] = f;
        weight_x[index] = -f * (1.0 / four_alpha_squared + 1.0 / g_squared);
        weight_alpha[index] = f * g_squared / (2.0 * alpha * alpha * alpha);
        ++index;
    });
    items.for_each(n, [&](int64_t i, int) {
        const double* w = wrapped + 3 * i;
        for (int64_t k = 0; k < count; ++k) {
            const double theta = gx[k] * w[0] + gx[count + k] * w[1] + gx[2 * count + k] * w[2];
            sines[i * count + k] = std::sin(theta);
            cosines[i * count + k] = std::cos(theta);
        }
    });

    // Real space, column by column as the values: S[l][c] = sum over images of erfc(alpha rho) / rho with
    // d = w_l - w_c + shift, so dS/dr_c = -sum u'(rho) d / rho and a strain maps d.
    const double r_cut_squared = split.r_cut * split.r_cut;
    items.for_each(n, [&](int64_t c, int) {
        for (int64_t l = 0; l < n; ++l) clear_entry(pair_of(pair, n, l, c), strain_of(strain, n, l, c));
        for_each_image_shift(split, fractional + 3 * c, cell, [&](const double* shift) {
            for (int64_t l = 0; l < n; ++l) {
                double d[3];
                for (int a = 0; a < 3; ++a) d[a] = wrapped[3 * l + a] - wrapped[3 * c + a] + shift[a];
                const double d_squared = d[0] * d[0] + d[1] * d[1] + d[2] * d[2];
                if (!(d_squared > 1e-16 && d_squared <= r_cut_squared)) continue;
                const double rho = std::sqrt(d_squared);
                const double gauss = std::exp(-alpha * alpha * d_squared);
                const double d_rho = -std::erfc(alpha * rho) / d_squared - 2.0 * alpha / root_pi * gauss / rho;
                double* p = pair_of(pair, n, l, c);
                double* e = strain_of(strain, n, l, c);
                for (int a = 0; a < 3; ++a) {
                    if (l != c) p[a] -= d_rho * d[a] / rho;
                    for (int b = 0; b < 3; ++b) e[3 * a + b] += d_rho * d[a] * d[b] / rho;
                    e[4 * a] += -2.0 / root_pi * gauss * alpha_strain;
                }
            }
        });
    });

    // Reciprocal space row by row, then the whole entry: R = (4 pi / V) sum_G f_G cos(G . (r_c - r_l)) (the sine
    // parts of G and -G cancel). A strain keeps G . d, maps G -> (1 - eps^T) G and the volume to V (1 + tr eps).
    const double k_factor = 4.0 * kEwaldPi / split.volume;
    const double background = kEwaldPi / (split.volume * alpha * alpha);
    const double background_strain = background * (1.0 + 2.0 * alpha_strain / alpha);
    items.for_each(n, [&](int64_t l, int) {
        const double* s_l = sines + l * count;
        const double* c_l = cosines + l * count;
        for (int64_t c = 0; c < n; ++c) {
            const double* s_c = sines + c * count;
            const double* c_c = cosines + c * count;
            double sum = 0.0, sum_alpha = 0.0;
            double sum_g[3] = {0.0, 0.0, 0.0};
            double sum_gg[6] = {0.0, 0.0, 0.0, 0.0, 0.0, 0.0};  // xx yy zz xy xz yz
            for (int64_t k = 0; k < count; ++k) {
                const double cos_d = c_c[k] * c_l[k] + s_c[k] * s_l[k];
                const double sin_d = s_c[k] * c_l[k] - c_c[k] * s_l[k];
                const double g0 = gx[k], g1 = gx[count + k], g2 = gx[2 * count + k];
                sum += weight[k] * cos_d;
                sum_alpha += weight_alpha[k] * cos_d;
                const double along = weight[k] * sin_d;
                sum_g[0] += along * g0;
                sum_g[1] += along * g1;
                sum_g[2] += along * g2;
                const double bend = weight_x[k] * cos_d;
                sum_gg[0] += bend * g0 * g0;
                sum_gg[1] += bend * g1 * g1;
                sum_gg[2] += bend * g2 * g2;
                sum_gg[3] += bend * g0 * g1;
                sum_gg[4] += bend * g0 * g2;
                sum_gg[5] += bend * g1 * g2;
            }
            const int slot_of[3][3] = {{0, 3, 4}, {3, 1, 5}, {4, 5, 2}};
            const double charge = static_cast<double>(z[l]) * static_cast<double>(z[c]);
            const double half = l == c ? 0.5 * charge : charge;  // pair sums are halved on the diagonal
            double* p = pair_of(pair, n, l, c);
            double* e = strain_of(strain, n, l, c);
            for (int a = 0; a < 3; ++a) {
                p[a] = l == c ? 0.0 : charge * (p[a] - k_factor * sum_g[a]);
                for (int b = 0; b < 3; ++b) {
                    double reciprocal = -2.0 * k_factor * sum_gg[slot_of[a][b]];
                    if (a == b) reciprocal += k_factor * (alpha_strain * sum_alpha - sum) + background_strain;
                    e[3 * a + b] = half * (e[3 * a + b] + reciprocal);
                }
                if (l == c) e[4 * a] -= static_cast<double>(z[l]) * static_cast<double>(z[l]) / root_pi * alpha_strain;
            }
        }
    });
}

}  // namespace korvex
