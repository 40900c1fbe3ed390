#include "descriptors/acsf/acsf_kernel.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <utility>

namespace korvex {

namespace {

constexpr double kPi = 3.141592653589793;

inline double cutoff_function(double r, double r_cut) { return 0.5 * (std::cos(kPi * r / r_cut) + 1.0); }

// g^zeta with g = (1 + lambda cos)/2; the common exponents 1 and 2 avoid pow.
inline double angular_factor(double cos_theta, double zeta, double lambda) {
    const double g = 0.5 * (1.0 + lambda * cos_theta);
    if (zeta == 1.0) return g;
    if (zeta == 2.0 && g >= 0.0) return g * g;
    return std::pow(g, zeta);
}

// Block of the unordered species pair (a, b): (0,0), (0,1), (1,1), (0,2), ...
inline int64_t species_pair_index(int32_t a, int32_t b) {
    if (a > b) std::swap(a, b);
    return a + static_cast<int64_t>(b) * (b + 1) / 2;
}

// Index of `value` among the distinct values met so far (exact equality), appending it when new.
template <class T>
class DistinctValues {
public:
    int32_t slot_of(const T& value) {
        const auto [position, inserted] = slots_.emplace(value, static_cast<int32_t>(values_.size()));
        if (inserted) values_.push_back(value);
        return position->second;
    }
    const std::vector<T>& values() const { return values_; }

private:
    std::map<T, int32_t> slots_;
    std::vector<T> values_;  // first-occurrence order
};

void gather_neighbors(const AcsfContext& context, const NeighborList& list, int64_t row, int64_t centre,
                      const int32_t* atom_species, bool keep_records, AcsfScratch& scratch, double* out_row) {
    scratch.neighbors.clear();
    for (int64_t entry = list.begin(row); entry < list.end(row); ++entry) {
        const int32_t neighbor = list.neighbors[entry];
        const int32_t* shift = &list.shifts[3 * entry];
        if (neighbor == centre && shift[0] == 0 && shift[1] == 0 && shift[2] == 0) continue;

        const int32_t species = atom_species[neighbor];
        const double squared_distance = list.squared_distances[entry];
        const double r = std::sqrt(squared_distance);
        const double f = cutoff_function(r, context.r_cut);

        double* block = out_row + species * context.radial_block;
        block[0] += f;
        double* g2 = block + 1;
        for (int64_t k = 0; k < context.n_g2; ++k) {
            const double eta = context.g2_params[2 * k];
            const double shifted = r - context.g2_params[2 * k + 1];
            g2[k] += std::exp(-eta * (shifted * shifted)) * f;
        }
        double* g3 = g2 + context.n_g2;
        for (int64_t k = 0; k < context.n_g3; ++k) g3[k] += std::cos(context.g3_params[k] * r) * f;

        if (keep_records) {
            const double* d = &list.vectors[3 * entry];
            scratch.neighbors.push_back({d[0], d[1], d[2], squared_distance, r, f, species});
        }
    }
}

// One kind of angular term (G4 or G5) as plain pointers, taken out of the pair loop so that writes
// to the row do not make the compiler reload the tables for every pair.
struct AngularTerms {
    // `exponential_table` is the thread's scratch for this kind, grown to one slot per distinct eta.
    AngularTerms(const std::vector<double>& distinct_etas, const std::vector<int32_t>& eta_slots,
                 const std::vector<int32_t>& angle_slots, std::vector<double>& exponential_table)
        : etas(distinct_etas.data()),
          eta_count(distinct_etas.size()),
          eta_slot(eta_slots.data()),
          angle_slot(angle_slots.data()),
          count(eta_slots.size()) {
        exponential_table.resize(eta_count);
        exponentials = exponential_table.data();
    }

    // exp(-eta * exponent) for every distinct eta, then each term's contribution to `block`.
    void accumulate(double exponent, const double* angle_factors, double cutoffs, double* block) const {
        for (size_t e = 0; e < eta_count; ++e) exponentials[e] = std::exp(-etas[e] * exponent);
        for (size_t t = 0; t < count; ++t)
            block[t] += 2.0 * angle_factors[angle_slot[t]] * exponentials[eta_slot[t]] * cutoffs;
    }

    const double* etas;
    size_t eta_count;
    const int32_t* eta_slot;
    const int32_t* angle_slot;
    size_t count;
    double* exponentials = nullptr;
};

void accumulate_pairs(const AcsfContext& context, AcsfScratch& scratch, double* out_row) {
    const AcsfNeighbor* records = scratch.neighbors.data();
    const size_t record_count = scratch.neighbors.size();
    const double r_cut = context.r_cut;
    const AngularTerms g4(context.g4_etas, context.g4_eta_slot, context.g4_angle_slot, scratch.g4_exponentials);
    const AngularTerms g5(context.g5_etas, context.g5_eta_slot, context.g5_angle_slot, scratch.g5_exponentials);
    const double* zetas = context.zetas.data();
    const double* lambdas = context.lambdas.data();
    const size_t all_angles = context.zetas.size();
    const size_t g5_angles = context.g5_angle_count;
    scratch.angle_factors.resize(all_angles);
    double* angle_factors = scratch.angle_factors.data();
    double* angular = out_row + context.angular_start;
    const int64_t angular_block = context.angular_block;

    for (size_t j = 0; j < record_count; ++j) {
        const AcsfNeighbor& nj = records[j];
        if (nj.distance == 0.0) continue;
        for (size_t k = 0; k < j; ++k) {
            const AcsfNeighbor& nk = records[k];
            if (nk.distance == 0.0) continue;
            const double dx = nj.x - nk.x, dy = nj.y - nk.y, dz = nj.z - nk.z;
            const double r_jk = std::sqrt(dx * dx + dy * dy + dz * dz);
            const bool within_cutoff = g4.count > 0 && r_jk <= r_cut;
            // Rounding can push nearly opposite neighbours just past -1, and pow of the then negative
            // base is NaN for non-integer zeta.
            const double cos_theta =
                std::clamp((nj.x * nk.x + nj.y * nk.y + nj.z * nk.z) / (nj.distance * nk.distance), -1.0, 1.0);
            const size_t angle_count = within_cutoff ? all_angles : g5_angles;
            for (size_t a = 0; a < angle_count; ++a)
                angle_factors[a] = angular_factor(cos_theta, zetas[a], lambdas[a]);
            const double pair_cutoff = nk.cutoff * nj.cutoff;
            double* block = angular + species_pair_index(nj.species, nk.species) * angular_block;

            if (within_cutoff) {
                const double q = nk.squared_distance + nj.squared_distance + r_jk * r_jk;
                g4.accumulate(q, angle_factors, pair_cutoff * cutoff_function(r_jk, r_cut), block);
            }
            if (g5.count > 0) {
                const double radial_sum = nk.squared_distance + nj.squared_distance;
                g5.accumulate(radial_sum, angle_factors, pair_cutoff, block + g4.count);
            }
        }
    }
}

}  // namespace

AcsfContext::AcsfContext(const AcsfOptions& options)
    : r_cut(options.r_cut),
      species_count(static_cast<int64_t>(options.species.size())),
      n_g2(options.n_g2),
      n_g3(options.n_g3),
      n_g4(options.n_g4),
      n_g5(options.n_g5),
      g2_params(options.g2_params.data()),
      g3_params(options.g3_params.data()),
      radial_block(1 + options.n_g2 + options.n_g3),
      angular_block(options.n_g4 + options.n_g5),
      angular_start(species_count * radial_block),
      feature_count(acsf_feature_count(options)) {
    DistinctValues<double> g4_distinct_etas, g5_distinct_etas;
    DistinctValues<std::pair<double, double>> angles;
    for (int64_t t = 0; t < n_g5; ++t) {
        const double* p = options.g5_params.data() + 3 * t;
        g5_eta_slot.push_back(g5_distinct_etas.slot_of(p[0]));
        g5_angle_slot.push_back(angles.slot_of({p[1], p[2]}));
    }
    g5_angle_count = angles.values().size();
    for (int64_t t = 0; t < n_g4; ++t) {
        const double* p = options.g4_params.data() + 3 * t;
        g4_eta_slot.push_back(g4_distinct_etas.slot_of(p[0]));
        g4_angle_slot.push_back(angles.slot_of({p[1], p[2]}));
    }
    g4_etas = g4_distinct_etas.values();
    g5_etas = g5_distinct_etas.values();
    for (const auto& [zeta, lambda] : angles.values()) {
        zetas.push_back(zeta);
        lambdas.push_back(lambda);
    }
}

void compute_acsf_centre(const AcsfContext& context, const NeighborList& list, int64_t row, int64_t centre,
                         const int32_t* atom_species, AcsfScratch& scratch, double* out_row) {
    std::fill(out_row, out_row + context.feature_count, 0.0);
    const bool angular = context.n_g4 > 0 || context.n_g5 > 0;
    gather_neighbors(context, list, row, centre, atom_species, angular, scratch, out_row);
    if (angular) accumulate_pairs(context, scratch, out_row);
}

}  // namespace korvex
