#pragma once
// The density expansion of a set of neighbour entries, shared by the per-atom expansion and the
// expansion by pair: target[(l^2 + l + m) N + n] += f Y_lm(d) R_nl(r) for each entry. Entries are taken
// in blocks of at most kBlockEntries, so scratch does not grow with an atom's neighbour count. With
// gradients, the derivatives of each entry's contribution with respect to its vector d come with it.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "core/control.hpp"
#include "core/neighbor_list.hpp"
#include "descriptors/featomic/basis.hpp"
#include "descriptors/featomic/radial_table.hpp"

namespace korvex {

class DensityExpansion {
public:
    static constexpr int64_t kBlockEntries = 1024;

    DensityExpansion(const FeatomicRadialTable& radial, int l_max, bool gradients = false)
        : radial_table_(radial), l_max_(l_max), n_(radial.n_count()), gradients_(gradients), harmonics_(l_max),
          along_(static_cast<size_t>(n_)), across_(static_cast<size_t>(n_)) {}

    int64_t width() const { return static_cast<int64_t>(l_max_ + 1) * (l_max_ + 1) * n_; }

    // visit(k) for every entry of [begin, end) of `list` that the cutoff factor keeps, in list order, with k
    // its index in the current block (for entry() and add()). Between blocks a cancel stops the atom.
    template <class Visit>
    void expand(const NeighborList& list, int64_t begin, int64_t end, double cutoff, const ComputeControl* control,
                Visit&& visit) {
        gathered_ = Gathered{};
        for (int64_t block = begin; block < end; block += kBlockEntries) {
            if (block != begin) throw_if_cancelled(control);
            const int64_t count = gather(list, block, std::min(block + kBlockEntries, end), cutoff);
            for (int64_t k = 0; k < count; ++k) visit(k);
        }
        gathered_ = Gathered{&list, begin, end};
    }

    // As expand, without gathering again when the last call covered [begin, end) in one block.
    template <class Visit>
    void revisit(const NeighborList& list, int64_t begin, int64_t end, double cutoff, const ComputeControl* control,
                 Visit&& visit) {
        if (gathered_.list == &list && gathered_.begin == begin && gathered_.end == end &&
            end - begin <= kBlockEntries) {
            for (int64_t k = 0; k < count_; ++k) visit(k);
            return;
        }
        expand(list, begin, end, cutoff, control, visit);
    }

    // Neighbour-list entry of gathered entry k.
    int64_t entry(int64_t k) const { return entry_[k]; }

    // Adds gathered entry k to target (width() values).
    void add(int64_t k, double* target) const {
        const double f = weight_[k];
        for (int l = 0; l <= l_max_; ++l) {
            const double* radial = radial_.data() + (static_cast<size_t>(k) * (l_max_ + 1) + l) * n_;
            for (int m = -l; m <= l; ++m) {
                const int64_t index = l * l + l + m;
                const double y = f * harmonic_rows_[index * count_ + k];
                double* out = target + index * n_;
                for (int n = 0; n < n_; ++n) out[n] += y * radial[n];
            }
        }
    }

    // d (contribution of gathered entry k) / d d[a] into target[a width() + (l^2 + l + m) N + n]; zero at the
    // centre itself, which does not move relative to itself. Needs gradients.
    void gradient(int64_t k, double* target) {
        const int64_t w = width();
        if (r_[k] == 0.0) {
            std::fill(target, target + 3 * w, 0.0);
            return;
        }
        const double u[3] = {x_[k], y_[k], z_[k]};
        for (int l = 0; l <= l_max_; ++l) {
            radial_parts(k, l);
            for (int m = -l; m <= l; ++m) {
                const int64_t index = l * l + l + m;
                const double y = harmonic_rows_[index * count_ + k];
                for (int a = 0; a < 3; ++a) {
                    const double radial = y * u[a];
                    const double angular = harmonic_gradients_[(a * harmonic_count() + index) * count_ + k];
                    double* out = target + a * w + index * n_;
                    for (int n = 0; n < n_; ++n) out[n] = along_[n] * radial + across_[n] * angular;
                }
            }
        }
    }

    // sum_j weights[j] gradient(k)[a width() + j] into g[a]: the gradient contracted without forming it.
    void contract_gradient(int64_t k, const double* weights, double* g) {
        g[0] = g[1] = g[2] = 0.0;
        if (r_[k] == 0.0) return;
        double radial = 0.0;
        for (int l = 0; l <= l_max_; ++l) {
            radial_parts(k, l);
            for (int m = -l; m <= l; ++m) {
                const int64_t index = l * l + l + m;
                const double* w = weights + index * n_;
                double along = 0.0, across = 0.0;
                for (int n = 0; n < n_; ++n) {
                    along += w[n] * along_[n];
                    across += w[n] * across_[n];
                }
                radial += along * harmonic_rows_[index * count_ + k];
                for (int a = 0; a < 3; ++a)
                    g[a] += across * harmonic_gradients_[(a * harmonic_count() + index) * count_ + k];
            }
        }
        g[0] += radial * x_[k];
        g[1] += radial * y_[k];
        g[2] += radial * z_[k];
    }

    // The factors of gradient(k): every (l, m, n, a) value is along(k, l)[n] Y_lm u_a + across(k, l)[n] dY_lm/d_a,
    // with u the entry's vector; an entry at the centre itself has none (moves() is false).
    bool moves(int64_t k) const { return r_[k] != 0.0; }
    const double* along() const { return along_.data(); }
    const double* across() const { return across_.data(); }
    double harmonic(int64_t k, int64_t index) const { return harmonic_rows_[index * count_ + k]; }
    double harmonic_gradient(int64_t k, int a, int64_t index) const {
        return harmonic_gradients_[(a * harmonic_count() + index) * count_ + k];
    }
    void vector(int64_t k, double* u) const {
        u[0] = x_[k];
        u[1] = y_[k];
        u[2] = z_[k];
    }

    // along()[n] = d (f R_nl) / dr and across()[n] = f R_nl of gathered entry k: the parts of the gradient
    // along the entry's direction (times Y_lm) and across it (times grad Y_lm).
    void radial_parts(int64_t k, int l) {
        const size_t at = (static_cast<size_t>(k) * (l_max_ + 1) + l) * n_;
        const double f = weight_[k], slope = weight_slopes_[k];
        for (int n = 0; n < n_; ++n) {
            along_[n] = slope * radial_[at + n] + f * radial_slopes_[at + n];
            across_[n] = f * radial_[at + n];
        }
    }

private:
    int64_t harmonic_count() const { return static_cast<int64_t>(l_max_ + 1) * (l_max_ + 1); }

    // Gathers the entries [begin, end) that the cutoff factor keeps, with their harmonics and radial
    // integrals; returns how many.
    int64_t gather(const NeighborList& list, int64_t begin, int64_t end, double cutoff) {
        const size_t capacity = static_cast<size_t>(end - begin);
        if (x_.size() < capacity) {
            for (auto* v : {&x_, &y_, &z_, &r_, &weight_, &weight_slopes_}) v->resize(capacity);
            entry_.resize(capacity);
        }
        int64_t count = 0;
        for (int64_t e = begin; e < end; ++e) {
            const double r = std::sqrt(std::max(list.squared_distances[e], 0.0));
            const double f = featomic_cutoff_factor(r, cutoff);
            if (f == 0.0) continue;
            const double* d = list.vectors.data() + 3 * e;
            x_[count] = d[0];
            y_[count] = d[1];
            z_[count] = d[2];
            r_[count] = r;
            weight_[count] = f;
            if (gradients_) weight_slopes_[count] = featomic_cutoff_derivative(r, cutoff);
            entry_[count] = e;
            ++count;
        }
        count_ = count;
        const size_t size = static_cast<size_t>(harmonic_count()) * static_cast<size_t>(count);
        if (harmonic_rows_.size() < size) harmonic_rows_.resize(size);
        const size_t radial_size = static_cast<size_t>(l_max_ + 1) * static_cast<size_t>(count) * n_;
        if (radial_.size() < radial_size) radial_.resize(radial_size);
        if (gradients_) {
            if (harmonic_gradients_.size() < 3 * size) harmonic_gradients_.resize(3 * size);
            if (radial_slopes_.size() < radial_size) radial_slopes_.resize(radial_size);
            harmonics_.evaluate_with_gradients(x_.data(), y_.data(), z_.data(), count, harmonic_rows_.data(),
                                               harmonic_gradients_.data(), count);
            radial_table_.evaluate_with_derivatives(r_.data(), count, l_max_, radial_.data(), radial_slopes_.data());
        } else {
            harmonics_.evaluate(x_.data(), y_.data(), z_.data(), count, harmonic_rows_.data(), count);
            radial_table_.evaluate(r_.data(), count, l_max_, radial_.data());
        }
        return count;
    }

    const FeatomicRadialTable& radial_table_;
    int l_max_;
    int n_;
    bool gradients_;
    FeatomicHarmonics harmonics_;
    std::vector<double> radial_, radial_slopes_;  // gathered entry, l, n
    std::vector<double> x_, y_, z_, r_, weight_, weight_slopes_, harmonic_rows_, harmonic_gradients_;
    std::vector<double> along_, across_;
    std::vector<int64_t> entry_;
    int64_t count_ = 0;
    struct Gathered {
        const NeighborList* list = nullptr;
        int64_t begin = -1, end = -1;
    } gathered_;  // the entries of the last complete expand
};

}  // namespace korvex
