#include "descriptors/matrix/matrices.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "descriptors/matrix/ewald_lattice.hpp"

namespace korvex {

namespace {

constexpr double kPi = kEwaldPi;

double cell_volume(const double* c) {
    return std::fabs((c[8] * c[4] - c[7] * c[5]) * c[0] - (c[8] * c[3] - c[6] * c[5]) * c[1] +
                     (c[7] * c[3] - c[6] * c[4]) * c[2]);
}

// Euclidean length of column k of a row-major 3 x 3 matrix.
double column_norm(const Matrix3& m, int k) {
    return std::sqrt(m[k] * m[k] + m[3 + k] * m[3 + k] + m[6 + k] * m[6 + k]);
}

// Reciprocal vectors per block, whose phases are computed once for every atom and then serve every row, and
// rows or columns per item of a structure that has the team to itself.
constexpr int64_t kVectorBlock = 16, kRowChunk = 16, kColumnChunk = 16;

// P[l][c] = sum over kept G of f_G (cos(θc - θl) + sin(θc - θl)) / sqrt 2, θ = G . r. Every entry sums its
// vectors in the order of the lattice scan, whichever thread takes its row.
void reciprocal_pair_sums(const double* positions, int64_t n, const EwaldSplit& split, double* pairs,
                          const StructureItems& items) {
    const double four_alpha_squared = 4.0 * split.alpha * split.alpha;
    const double inv_sqrt2 = 1.0 / std::sqrt(2.0);
    std::vector<double> block_vectors;  // G and f_G of the block, four values per vector
    block_vectors.reserve(static_cast<size_t>(4 * kVectorBlock));
    const size_t block_values = static_cast<size_t>(kVectorBlock * n);
    std::vector<double> sines(block_values), cosines(block_values), plus(block_values), minus(block_values);
    auto add_block = [&] {
        const int64_t block = static_cast<int64_t>(block_vectors.size()) / 4;
        items.for_each(n, [&](int64_t i, int) {
            const double* r = positions + 3 * i;
            for (int64_t b = 0; b < block; ++b) {
                const double* g = block_vectors.data() + 4 * b;
                const double theta = g[0] * r[0] + g[1] * r[1] + g[2] * r[2];
                const int64_t at = b * n + i;
                sines[at] = std::sin(theta);
                cosines[at] = std::cos(theta);
                plus[at] = cosines[at] + sines[at];
                minus[at] = sines[at] - cosines[at];
            }
        });
        items.for_each((n + kRowChunk - 1) / kRowChunk, [&](int64_t chunk, int) {
            for (int64_t l = chunk * kRowChunk; l < std::min(n, (chunk + 1) * kRowChunk); ++l) {
                double* row = pairs + l * n;
                for (int64_t b = 0; b < block; ++b) {
                    const double weight = block_vectors[4 * b + 3];
                    const double c_l = cosines[b * n + l];
                    const double s_l = sines[b * n + l];
                    const double* plus_b = plus.data() + b * n;
                    const double* minus_b = minus.data() + b * n;
                    for (int64_t c = 0; c < n; ++c) row[c] += weight * (c_l * plus_b[c] + s_l * minus_b[c]) * inv_sqrt2;
                }
            }
        });
        block_vectors.clear();
    };
    // The items poll the control; the scan alone is cheap, as its lattice box is bounded.
    for_each_reciprocal_vector(split, nullptr, [&](const double* g, double g_squared) {
        const double weight = std::exp(-g_squared / four_alpha_squared) / g_squared;
        block_vectors.insert(block_vectors.end(), {g[0], g[1], g[2], weight});
        if (block_vectors.size() == static_cast<size_t>(4 * kVectorBlock)) add_block();
    });
    if (!block_vectors.empty()) add_block();
}

}  // namespace

EwaldSplit make_ewald_split(const StructureBatch& batch, int64_t structure, const EwaldParameters& p) {
    EwaldSplit split;
    split.inverse = invert_cell(batch.cell(structure));
    split.volume = cell_volume(batch.cell(structure));
    const int64_t n = batch.atoms_in(structure);
    if (n == 0 && !(p.a > 0.0))
        throw std::invalid_argument("Ewald sum of a structure without atoms needs the splitting parameter a");
    const double squared_volume = split.volume * split.volume;
    // Cells so large or small that V^2 leaves the double range take the same value in a form that
    // keeps its digits: the sum scales with the cell, so such cells are no reason to fail.
    const double alpha_power = std::isnormal(squared_volume)
                                   ? std::pow(static_cast<double>(n) * p.w / squared_volume, 1.0 / 6.0)
                                   : std::pow(static_cast<double>(n) * p.w, 1.0 / 6.0) / std::cbrt(split.volume);
    split.alpha_from_volume = !(p.a > 0.0);
    split.alpha = split.alpha_from_volume ? alpha_power * std::sqrt(kPi) : p.a;
    if (p.r_cut <= 0.0 && p.g_cut <= 0.0) {
        const double q = std::sqrt(-std::log(p.accuracy));
        split.r_cut = q / split.alpha;
        split.g_cut = 2.0 * split.alpha * q;
    } else {
        split.r_cut = p.r_cut;
        split.g_cut = p.g_cut;
    }
    if (split.r_cut <= 0.0 || split.g_cut <= 0.0) throw std::invalid_argument("r_cut and g_cut must be provided together");
    // An overflowing or vanishing split (extreme w against the volume) would turn every entry into inf or NaN.
    if (n > 0 && !(std::isfinite(split.alpha) && split.alpha > 0.0))
        throw std::invalid_argument("invalid matrix descriptor parameters");

    // Box sizes in floating point first: non-finite or huge cutoffs must fail before any integer conversion.
    double reciprocal_box = 1.0;
    double real_box = 1.0;
    double extents[3];
    const double* cell = batch.cell(structure);
    for (int k = 0; k < 3; ++k) {
        // G = sum_k j_k b_k has j_k = G . a_k / 2 pi, so |G| <= g_cut bounds |j_k| by g_cut |a_k| / 2 pi
        // in any basis; the real-space reach bounds fractional offsets by r_cut |column k of the inverse|.
        const double inverse_norm = column_norm(split.inverse, k);
        const double lattice_norm = std::sqrt(cell[3 * k] * cell[3 * k] + cell[3 * k + 1] * cell[3 * k + 1] +
                                              cell[3 * k + 2] * cell[3 * k + 2]);
        extents[k] = std::ceil(split.g_cut * lattice_norm / (2.0 * kPi)) + 1.0;
        reciprocal_box *= 2.0 * extents[k] + 1.0;
        split.real_reach[k] = inverse_norm * split.r_cut + 0.01;
        real_box *= 2.0 * split.real_reach[k] + 2.0;
    }
    if (!(reciprocal_box <= kMaxEwaldLatticeVectors) || !(real_box <= kMaxEwaldLatticeVectors))
        throw std::invalid_argument("Ewald cutoffs need too many lattice vectors");
    for (int k = 0; k < 3; ++k) split.reciprocal_extent[k] = static_cast<int64_t>(extents[k]);
    return split;
}

MatrixEntries coulomb_matrix(const StructureBatch& batch, int64_t structure, double exponent,
                                   const StructureItems& items) {
    const int64_t n = batch.atoms_in(structure);
    const int32_t* z = batch.numbers + batch.first_atom(structure);
    const double* r = batch.position(batch.first_atom(structure));
    MatrixEntries matrix(static_cast<size_t>(n * n));
    items.for_each(n, [&](int64_t i, int) {
        const double z_i = z[i];
        matrix[i * n + i] = 0.5 * std::pow(z_i, exponent);
        for (int64_t j = i + 1; j < n; ++j) {
            const double dx = r[3 * i] - r[3 * j];
            const double dy = r[3 * i + 1] - r[3 * j + 1];
            const double dz = r[3 * i + 2] - r[3 * j + 2];
            const double value = z_i * static_cast<double>(z[j]) / std::sqrt(dx * dx + dy * dy + dz * dz);
            matrix[i * n + j] = value;
            matrix[j * n + i] = value;
        }
    });
    return matrix;
}

MatrixEntries sine_matrix(const StructureBatch& batch, int64_t structure, double exponent,
                                const StructureItems& items) {
    const int64_t n = batch.atoms_in(structure);
    const int32_t* z = batch.numbers + batch.first_atom(structure);
    const double* r = batch.position(batch.first_atom(structure));
    const double* cell = batch.cell(structure);
    const Matrix3 inverse = invert_cell(cell);
    MatrixEntries matrix(static_cast<size_t>(n * n));
    // sin^2 is even and Δ_ji = -Δ_ij exactly, so one triangle gives both.
    items.for_each(n, [&](int64_t i, int) {
        matrix[i * n + i] = 0.5 * std::pow(static_cast<double>(z[i]), exponent);
        for (int64_t j = i + 1; j < n; ++j) {
            const double delta[3] = {r[3 * i] - r[3 * j], r[3 * i + 1] - r[3 * j + 1], r[3 * i + 2] - r[3 * j + 2]};
            double e[3];
            for (int k = 0; k < 3; ++k) {
                const double s = delta[0] * inverse[k] + delta[1] * inverse[3 + k] + delta[2] * inverse[6 + k];
                const double sine = std::sin(kPi * s);
                e[k] = sine * sine;
            }
            double v[3];
            for (int m = 0; m < 3; ++m) v[m] = e[0] * cell[m] + e[1] * cell[3 + m] + e[2] * cell[6 + m];
            const double length = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
            const double value = length > 1e-14 ? static_cast<double>(z[i]) * static_cast<double>(z[j]) / length : 0.0;
            matrix[i * n + j] = value;
            matrix[j * n + i] = value;
        }
    });
    return matrix;
}

void check_ewald_split(const StructureBatch& batch, int64_t structure, const EwaldParameters& parameters) {
    make_ewald_split(batch, structure, parameters);
}

MatrixEntries ewald_matrix(const StructureBatch& batch, int64_t structure, const EwaldParameters& parameters,
                                 const StructureItems& items) {
    const EwaldSplit split = make_ewald_split(batch, structure, parameters);
    const int64_t n = batch.atoms_in(structure);
    MatrixEntries matrix(static_cast<size_t>(n * n), 0.0);
    if (n == 0) return matrix;
    const int32_t* z = batch.numbers + batch.first_atom(structure);
    const double* r = batch.position(batch.first_atom(structure));
    const double* cell = batch.cell(structure);

    std::vector<double> fractional(3 * n), wrapped(3 * n);
    wrap_into_cell(r, n, cell, split.inverse, fractional.data(), wrapped.data());
    reciprocal_pair_sums(wrapped.data(), n, split, matrix.data(), items);

    const double alpha = split.alpha;
    const double volume = split.volume;
    const double r_cut_squared = split.r_cut * split.r_cut;
    const double k_factor = 4.0 * kPi / volume * std::sqrt(2.0);
    const double background = kPi / (volume * alpha * alpha);
    const double self_factor = alpha / std::sqrt(kPi);
    // Column c takes the real-space sums over the images of every atom around atom c.
    items.for_each((n + kColumnChunk - 1) / kColumnChunk, [&](int64_t chunk, int) {
        std::vector<double> image_sums(n), offset(3 * n);
        for (int64_t c = chunk * kColumnChunk; c < std::min(n, (chunk + 1) * kColumnChunk); ++c) {
            for (int64_t l = 0; l < n; ++l) {
                image_sums[l] = 0.0;
                for (int m = 0; m < 3; ++m) offset[3 * l + m] = wrapped[3 * l + m] - wrapped[3 * c + m];
            }
            for_each_image_shift(split, &fractional[3 * c], cell, [&](const double* shift) {
                for (int64_t l = 0; l < n; ++l) {
                    const double d[3] = {offset[3 * l] + shift[0], offset[3 * l + 1] + shift[1],
                                         offset[3 * l + 2] + shift[2]};
                    const double d_squared = d[0] * d[0] + d[1] * d[1] + d[2] * d[2];
                    if (d_squared > 1e-16 && d_squared <= r_cut_squared) {
                        const double distance = std::sqrt(d_squared);
                        image_sums[l] += std::erfc(alpha * distance) / distance;
                    }
                }
            });
            const double z_c = z[c];
            for (int64_t l = 0; l < n; ++l) {
                const double z_l = z[l];
                double& entry = matrix[l * n + c];  // holds P[l][c]
                const double real_space = z_l * z_c * image_sums[l];
                if (l == c) {
                    entry = 0.5 * (k_factor * z_l * z_l * entry + real_space) - self_factor * z_l * z_l -
                            background * z_l * z_l / 2.0;
                } else {
                    entry = k_factor * z_l * z_c * entry + real_space - background * z_l * z_c;
                }
            }
        }
    });
    return matrix;
}

}  // namespace korvex
