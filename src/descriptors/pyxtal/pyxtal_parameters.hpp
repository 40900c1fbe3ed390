#pragma once
// The parameters of the PyXtal-compatible kinds and their limits, shared by the family and its SO3 and SO4
// kernels.
#include <cstdint>
#include <vector>

namespace korvex {

enum class PyxtalKind : int32_t { So3PowerSpectrum = 0, So4ElementWeighted = 1, So4Weighted = 2, So4Explicit = 3 };

struct PyxtalParameters {
    int32_t kind = 0;
    int32_t n_max = 3;
    int32_t l_max = 3;
    double cutoff = 3.5;
    double alpha = 2.0;
    bool weight_on = false;
    bool normalize_u = false;
    double weight_scale = 1.0;
    double rfac0 = 1.0;
    double rmin0 = 0.0;
    double rcutfac = 1.0;
    std::vector<double> neighbor_weights;
    std::vector<double> neighbor_radii;
    int32_t twojmax = 3;
    int32_t diagonal = 3;
};

// Every code other than 0, 1 and 3 is the weighted SO4 kind.
inline PyxtalKind pyxtal_kind(int32_t code) {
    switch (code) {
        case 0:
            return PyxtalKind::So3PowerSpectrum;
        case 1:
            return PyxtalKind::So4ElementWeighted;
        case 3:
            return PyxtalKind::So4Explicit;
        default:
            return PyxtalKind::So4Weighted;
    }
}

// Largest degrees accepted. Beyond them the SO4 work per atom (about J^5 / 2 products) grows past anything
// a descriptor needs; the harmonics' normalisation sqrt((l - m)! / (l + m)!) leaves the normal doubles
// once (2 l)! does (l > 85); and the SO3 radial overlap matrix is no longer positive definite in double
// precision (n_max > 11).
constexpr int32_t kMaxSo3Degree = 85;
constexpr int32_t kMaxSo4DoubledDegree = 24;
constexpr int32_t kMaxSo3RadialFunctions = 11;
// Neighbours of one atom between two looks at the cancel flag: an atom may have millions.
constexpr int64_t kNeighborsBetweenPolls = 256;

}  // namespace korvex
