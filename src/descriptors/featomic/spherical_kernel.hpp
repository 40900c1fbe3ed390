#pragma once
// One centre of the spherical expansion and its spectra: its row, and for the gradients the derivatives
// of the row with respect to the vectors of its neighbour entries (all of them, or contracted with dL/dX).
// The values and their gradients share the gathered harmonics and radial integrals.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "core/checked_size.hpp"
#include "core/neighbor_list.hpp"
#include "descriptors/featomic/expansion.hpp"
#include "descriptors/featomic/featomic.hpp"

namespace korvex {

inline int32_t effective_kind(int32_t kind) {
    return (kind == kRadialSpectrum || kind == kPowerSpectrum || kind == kLode) ? kind : kSphericalExpansion;
}

// Columns of one centre-species block.
inline int64_t block_width(const FeatomicParameters& p, int32_t kind) {
    const int64_t s = static_cast<int64_t>(p.species.size());
    const int64_t n = static_cast<int64_t>(p.max_radial) + 1;
    const int64_t l1 = static_cast<int64_t>(p.max_angular) + 1;
    if (kind == kRadialSpectrum) return checked_mul(s, n, kFeatomicInvalid);
    if (kind == kPowerSpectrum) {
        const int64_t pairs = checked_mul(s, s + 1, kFeatomicInvalid) / 2;
        return checked_mul(checked_mul(pairs, l1, kFeatomicInvalid), checked_mul(n, n, kFeatomicInvalid),
                           kFeatomicInvalid);
    }
    return checked_mul(checked_mul(s, checked_mul(l1, l1, kFeatomicInvalid), kFeatomicInvalid), n, kFeatomicInvalid);
}

// Columns of one neighbour-species block (expansion, radial spectrum) or species-pair block (power spectrum):
// the feature blocks of the gradients' blocked layout.
inline int64_t sub_block_width(const FeatomicParameters& p, int32_t kind) {
    const int64_t n = static_cast<int64_t>(p.max_radial) + 1, l1 = static_cast<int64_t>(p.max_angular) + 1;
    if (kind == kRadialSpectrum) return n;
    if (kind == kPowerSpectrum) return l1 * n * n;
    return l1 * l1 * n;
}

// The rank of each species among those of a centre's entries (its own entry included), -1 for the others;
// returns how many there are. A power spectrum pair with an absent species is zero, and so are its derivatives.
inline int64_t rank_present_species(const NeighborList& list, int64_t local, const std::vector<int32_t>& species_of,
                                    std::vector<int64_t>& rank) {
    std::fill(rank.begin(), rank.end(), -1);
    for (int64_t e = list.begin(local); e < list.end(local); ++e) rank[species_of[list.neighbors[e]]] = 0;
    int64_t present = 0;
    for (int64_t& r : rank)
        if (r == 0) r = present++;
    return present;
}

// The calling thread's radial integrals of the expansion kinds, brought up to date.
const FeatomicRadialTable& expansion_table(const FeatomicParameters& p);

class SphericalKernel {
public:
    SphericalKernel(const FeatomicRadialTable& radial, const FeatomicParameters& p, int32_t kind,
                    bool gradients = false)
        : p_(p), kind_(kind), species_(static_cast<int64_t>(p.species.size())), n_(p.max_radial + 1),
          l_max_(p.max_angular), expansion_(radial, kind == kRadialSpectrum ? 0 : p.max_angular, gradients),
          block_(expansion_.width()), buffer_(static_cast<size_t>(species_ * block_)),
          columns_(block_width(p, kind)), sums_(static_cast<size_t>(n_)) {
        for (int l = 0; l <= l_max_; ++l) power_weight_.push_back((l % 2 ? -1.0 : 1.0) / std::sqrt(2.0 * l + 1.0));
        if (gradients) {
            entry_gradient_.resize(static_cast<size_t>(3 * block_));
            if (kind == kPowerSpectrum) {
                coefficient_weights_.resize(buffer_.size());
                projections_.resize(static_cast<size_t>(species_ * (l_max_ + 1) * 4 * n_));
            }
        }
    }

    // Row of batch atom `atom`, whose entries are those of row `local` of its structure's list.
    void compute_atom(const NeighborList& list, int64_t local, int64_t atom, const std::vector<int32_t>& species_of,
                      double* row, const ComputeControl* control) {
        expand(list, local, species_of, control);
        // Rows are zeroed here rather than before the loop: the pages are then first touched by the
        // worker that owns them, in parallel.
        double* out = row + species_of[atom] * columns_;
        std::fill(row, out, 0.0);
        std::fill(out + columns_, row + species_ * columns_, 0.0);
        if (kind_ == kRadialSpectrum) {
            for (int64_t s = 0; s < species_; ++s) std::copy_n(buffer_.data() + s * block_, n_, out + s * n_);
        } else if (kind_ == kPowerSpectrum) {
            write_power_spectrum(out);
        } else {
            std::copy(buffer_.begin(), buffer_.end(), out);
        }
    }

    // compute_atom, then ADDS d row / d d_e[a] at pair_derivatives[((e - begin) 3 + a) F + f] for the centre's
    // entries e (F the row width); other blocks are left alone. With `blocked`, only the sub-blocks an entry
    // moves, at pair_derivatives[(((e - begin) B + b) 3 + a) W + w]: its neighbour species' (B = 1), or for the
    // power spectrum the species pairs holding it whose other species is among the centre's entries, b that
    // species' rank there (B = their count, see rank_present_species).
    void jacobian(const NeighborList& list, int64_t local, int64_t atom, const std::vector<int32_t>& species_of,
                  double* row, double* pair_derivatives, const ComputeControl* control, bool blocked = false) {
        compute_atom(list, local, atom, species_of, row, control);
        const int64_t begin = list.begin(local), row_width = species_ * columns_;
        const int64_t centre_block = species_of[atom] * columns_;
        const int64_t width = sub_block_width(p_, kind_);
        const bool pairs_by_rank = blocked && kind_ == kPowerSpectrum;
        const int64_t per_entry = pairs_by_rank ? rank_present_species(list, local, species_of, species_rank_) : 1;
        const int64_t entry_size = blocked ? per_entry * 3 * width : 3 * row_width;
        const int64_t stride = blocked ? width : row_width;
        double* g = entry_gradient_.data();
        expansion_.revisit(list, begin, list.end(local), p_.cutoff, control, [&](int64_t k) {
            const int64_t e = expansion_.entry(k);
            const int64_t s = species_of[list.neighbors[e]];
            double* blocks = pair_derivatives + (e - begin) * entry_size + (blocked ? 0 : centre_block);
            if (kind_ == kPowerSpectrum) return add_power_spectrum_derivative(k, s, blocks, stride, blocked);
            expansion_.gradient(k, g);
            const int64_t at = blocked ? 0 : s * width;
            for (int a = 0; a < 3; ++a) std::copy_n(g + a * block_, width, blocks + a * stride + at);
        });
    }

    // pair_gradients[(e - begin) 3 + a] = sum_f dl_dx[f] d row[f] / d d_e[a] for the centre's entries e.
    void backward(const NeighborList& list, int64_t local, int64_t atom, const std::vector<int32_t>& species_of,
                  const double* dl_dx, double* pair_gradients, const ComputeControl* control) {
        const int64_t begin = list.begin(local);
        const double* weights = dl_dx + species_of[atom] * columns_;
        if (kind_ == kPowerSpectrum) {
            expand(list, local, species_of, control);
            power_spectrum_coefficient_weights(weights);
            weights = coefficient_weights_.data();
        } else {
            expansion_.expand(list, begin, list.end(local), p_.cutoff, control, [](int64_t) {});
        }
        // Per neighbour species: dL/d coefficient (l, m, n); the radial spectrum's only coefficients are l = 0.
        const int64_t species_stride = kind_ == kRadialSpectrum ? n_ : block_;
        expansion_.revisit(list, begin, list.end(local), p_.cutoff, control, [&](int64_t k) {
            const int64_t e = expansion_.entry(k);
            expansion_.contract_gradient(k, weights + species_of[list.neighbors[e]] * species_stride,
                                         pair_gradients + 3 * (e - begin));
        });
    }

private:
    // The coefficients of the centre by neighbour species, into buffer_.
    void expand(const NeighborList& list, int64_t local, const std::vector<int32_t>& species_of,
                const ComputeControl* control) {
        std::fill(buffer_.begin(), buffer_.end(), 0.0);
        expansion_.expand(list, list.begin(local), list.end(local), p_.cutoff, control, [&](int64_t k) {
            const int32_t s = species_of[list.neighbors[expansion_.entry(k)]];
            expansion_.add(k, buffer_.data() + s * block_);
        });
    }

    // Visits the species pairs (s1 <= s2) with their first column and factor.
    template <class Visit>
    void for_each_pair(Visit&& visit) const {
        const int64_t pair_width = static_cast<int64_t>(l_max_ + 1) * n_ * n_;
        int64_t column = 0;
        for (int64_t s1 = 0; s1 < species_; ++s1)
            for (int64_t s2 = s1; s2 < species_; ++s2, column += pair_width)
                visit(s1, s2, column, s1 == s2 ? 1.0 : std::sqrt(2.0));
    }

    void write_power_spectrum(double* out) {
        for (int64_t s1 = 0; s1 < species_; ++s1)
            for (int64_t s2 = s1; s2 < species_; ++s2) {
                const double* a = buffer_.data() + s1 * block_;
                const double* b = buffer_.data() + s2 * block_;
                const double pair_factor = s1 == s2 ? 1.0 : std::sqrt(2.0);
                for (int l = 0; l <= l_max_; ++l) {
                    const double factor = pair_factor * power_weight_[l];
                    for (int n1 = 0; n1 < n_; ++n1) {
                        // All n2 at once (contiguous, vectorised); each sum still runs over m in order.
                        std::fill(sums_.begin(), sums_.end(), 0.0);
                        for (int m = -l; m <= l; ++m) {
                            const int64_t index = static_cast<int64_t>(l * l + l + m) * n_;
                            const double left = a[index + n1];
                            const double* right = b + index;
                            for (int n2 = 0; n2 < n_; ++n2) sums_[n2] += left * right[n2];
                        }
                        for (int n2 = 0; n2 < n_; ++n2) *out++ = factor * sums_[n2];
                    }
                }
            }
    }

    // Adds the derivatives of the power spectrum block with respect to the vector of gathered entry k (of
    // neighbour species s) along the three axes, into out + a * stride; with `blocked`, each pair's into its own
    // block at out + (rank of its other species) 3 stride, skipping the pairs of absent species.
    // The entry changes its species' coefficients by along[n] Y_lm u_a + across[n] dY_lm/d_a (expansion.hpp),
    // so a pair's sum over m needs the partner's coefficients projected on Y_lm and on dY_lm/d_a once, not
    // their product with every (m, n) of the change.
    void add_power_spectrum_derivative(int64_t k, int64_t s, double* out, int64_t stride, bool blocked) {
        if (!expansion_.moves(k)) return;
        double u[3];
        expansion_.vector(k, u);
        project_on_entry(k);
        for (int l = 0; l <= l_max_; ++l) {
            expansion_.radial_parts(k, l);
            const double* along = expansion_.along();
            const double* across = expansion_.across();
            const int64_t first = static_cast<int64_t>(l) * n_ * n_;
            for_each_pair([&](int64_t s1, int64_t s2, int64_t column, double pair_factor) {
                if (s1 != s && s2 != s) return;
                const int64_t other_rank = blocked ? species_rank_[s1 == s ? s2 : s1] : 0;
                if (other_rank < 0) return;
                double* pair_out = (blocked ? out + other_rank * 3 * stride : out + column) + first;
                const double factor = pair_factor * power_weight_[l];
                for (int axis = 0; axis < 3; ++axis) {
                    double* target = pair_out + axis * stride;
                    const double radial = factor * u[axis];
                    // The changed side's radial factors against the other side's projections, (n1, n2) or (n2, n1).
                    if (s1 == s)
                        add_rank_two(target, along, projection(s2, l, 0), radial, across, projection(s2, l, 1 + axis),
                                     factor);
                    if (s2 == s)
                        add_rank_two(target, projection(s1, l, 0), along, radial, projection(s1, l, 1 + axis), across,
                                     factor);
                }
            });
        }
    }

    // target[n1][n2] += x a[n1] p[n2] + z b[n1] q[n2].
    void add_rank_two(double* target, const double* a, const double* p, double x, const double* b, const double* q,
                      double z) const {
        for (int n1 = 0; n1 < n_; ++n1) {
            const double left = x * a[n1], right = z * b[n1];
            double* t = target + n1 * n_;
            for (int n2 = 0; n2 < n_; ++n2) t[n2] += left * p[n2] + right * q[n2];
        }
    }

    // Every species' coefficients projected on gathered entry k's Y_lm (index 0) and dY_lm/d_a (index 1 + a):
    // sum over m of the harmonic times coefficient (l, m, n), for each l and n.
    void project_on_entry(int64_t k) {
        std::fill(projections_.begin(), projections_.end(), 0.0);
        for (int64_t s = 0; s < species_; ++s) {
            const double* coefficients = buffer_.data() + s * block_;
            for (int l = 0; l <= l_max_; ++l) {
                double* parts[4] = {projection(s, l, 0), projection(s, l, 1), projection(s, l, 2), projection(s, l, 3)};
                for (int m = -l; m <= l; ++m) {
                    const int64_t index = static_cast<int64_t>(l * l + l + m);
                    const double* c = coefficients + index * n_;
                    const double weights[4] = {expansion_.harmonic(k, index), expansion_.harmonic_gradient(k, 0, index),
                                               expansion_.harmonic_gradient(k, 1, index),
                                               expansion_.harmonic_gradient(k, 2, index)};
                    for (int part = 0; part < 4; ++part)
                        for (int n = 0; n < n_; ++n) parts[part][n] += weights[part] * c[n];
                }
            }
        }
    }

    double* projection(int64_t s, int l, int part) {
        return projections_.data() + ((s * (l_max_ + 1) + l) * 4 + part) * n_;
    }

    // dL/d coefficient by neighbour species (l, m, n) into coefficient_weights_, for dL/dX `weights` of the
    // centre's power spectrum block.
    void power_spectrum_coefficient_weights(const double* weights) {
        std::fill(coefficient_weights_.begin(), coefficient_weights_.end(), 0.0);
        for_each_pair([&](int64_t s1, int64_t s2, int64_t column, double pair_factor) {
            const double* a = buffer_.data() + s1 * block_;
            const double* b = buffer_.data() + s2 * block_;
            double* da = coefficient_weights_.data() + s1 * block_;
            double* db = coefficient_weights_.data() + s2 * block_;
            for (int l = 0; l <= l_max_; ++l) {
                const double factor = pair_factor * power_weight_[l];
                const double* w = weights + column + static_cast<int64_t>(l) * n_ * n_;  // [n1][n2]
                for (int m = -l; m <= l; ++m) {
                    const int64_t index = static_cast<int64_t>(l * l + l + m) * n_;
                    for (int n1 = 0; n1 < n_; ++n1) {
                        const double* w1 = w + n1 * n_;
                        double toward_a = 0.0;
                        const double left = factor * a[index + n1];
                        for (int n2 = 0; n2 < n_; ++n2) {
                            toward_a += w1[n2] * b[index + n2];
                            db[index + n2] += left * w1[n2];
                        }
                        da[index + n1] += factor * toward_a;
                    }
                }
            }
        });
    }

    const FeatomicParameters& p_;
    int32_t kind_;
    int64_t species_;
    int n_, l_max_;
    DensityExpansion expansion_;
    int64_t block_;
    std::vector<double> buffer_;  // neighbour species, (l, m), n
    int64_t columns_;
    std::vector<double> power_weight_;
    std::vector<double> sums_;                 // one (n1, l) row of the power spectrum
    std::vector<double> entry_gradient_;       // 3 x block_: one entry's d coefficients / d d
    std::vector<double> coefficient_weights_;  // as buffer_: dL/d coefficient (power spectrum)
    std::vector<double> projections_;          // species, l, (Y, dY/dx, dY/dy, dY/dz), n: see project_on_entry
    std::vector<int64_t> species_rank_ = std::vector<int64_t>(static_cast<size_t>(species_));
};

}  // namespace korvex
