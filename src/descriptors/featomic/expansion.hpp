#pragma once
// The density expansion of a set of neighbour entries, shared by the per-atom expansion and the
// expansion by pair: target[(l^2 + l + m) N + n] += f Y_lm(d) R_nl(r) for each entry. Entries are taken
// in blocks of at most kBlockEntries, so scratch does not grow with an atom's neighbour count.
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

    DensityExpansion(const FeatomicRadialTable& radial, int l_max)
        : radial_table_(radial), l_max_(l_max), n_(radial.n_count()), harmonics_(l_max) {}

    int64_t width() const { return static_cast<int64_t>(l_max_ + 1) * (l_max_ + 1) * n_; }

    // visit(k) for every entry of [begin, end) of `list` that the cutoff factor keeps, in list order, with k
    // its index in the current block (for entry() and add()). Between blocks a cancel stops the atom.
    template <class Visit>
    void expand(const NeighborList& list, int64_t begin, int64_t end, double cutoff, const ComputeControl* control,
                Visit&& visit) {
        for (int64_t block = begin; block < end; block += kBlockEntries) {
            if (block != begin) throw_if_cancelled(control);
            const int64_t count = gather(list, block, std::min(block + kBlockEntries, end), cutoff);
            for (int64_t k = 0; k < count; ++k) visit(k);
        }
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

private:
    // Gathers the entries [begin, end) that the cutoff factor keeps, with their harmonics and radial
    // integrals; returns how many.
    int64_t gather(const NeighborList& list, int64_t begin, int64_t end, double cutoff) {
        const size_t capacity = static_cast<size_t>(end - begin);
        if (x_.size() < capacity) {
            for (auto* v : {&x_, &y_, &z_, &r_, &weight_}) v->resize(capacity);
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
            entry_[count] = e;
            ++count;
        }
        count_ = count;
        const size_t size = static_cast<size_t>((l_max_ + 1) * (l_max_ + 1)) * static_cast<size_t>(count);
        if (harmonic_rows_.size() < size) harmonic_rows_.resize(size);
        harmonics_.evaluate(x_.data(), y_.data(), z_.data(), count, harmonic_rows_.data(), count);
        const size_t radial_size = static_cast<size_t>(l_max_ + 1) * static_cast<size_t>(count) * n_;
        if (radial_.size() < radial_size) radial_.resize(radial_size);
        radial_table_.evaluate(r_.data(), count, l_max_, radial_.data());
        return count;
    }

    const FeatomicRadialTable& radial_table_;
    int l_max_;
    int n_;
    FeatomicHarmonics harmonics_;
    std::vector<double> radial_;  // gathered entry, l, n
    std::vector<double> x_, y_, z_, r_, weight_, harmonic_rows_;
    std::vector<int64_t> entry_;
    int64_t count_ = 0;
};

}  // namespace korvex
