/*
 * Evaluates the ACSF row of one centre atom from its neighbour list, either as values alone
 * (gather_neighbors, then accumulate_pairs) or with derivatives (radial_derivatives, then
 * angular_derivatives). In the derivative path, each term's value and slopes go to an output
 * policy: JacobianOutput stores a 3 x F block per neighbour entry, while BackwardOutput contracts
 * them with the centre's dL/dX row at once. AcsfContext, built once per call, fixes the row layout
 * and deduplicates etas and (zeta, lambda) pairs. AcsfScratch is per-thread storage reused across
 * centres: the radial pass fills the neighbour records that the angular pass then reads.
 */
#include "descriptors/acsf/acsf_kernel.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <utility>

namespace korvex {

namespace {

constexpr double kPi = 3.141592653589793;
// Whole exponents up to this are raised by repeated squaring: at most 2 log2(zeta) roundings.
constexpr double kLargestWholeZeta = 64.0;

// Equals 1 at r = 0, 0.5 at r_cut / 2 and 0 at r_cut, but rises again past r_cut. It is therefore
// applied only to neighbour-list distances and to r_jk after an explicit r_jk <= r_cut test.
inline double cutoff_function(double r, double r_cut) { return 0.5 * (std::cos(kPi * r / r_cut) + 1.0); }

// g^n by repeated squaring: for the small whole exponents of common parameter sets this is a few
// multiplications instead of a call to pow, which dominated dense structures (g^1 and g^2 are exactly
// what they were; g^4 is within a few units in the last place of pow).
inline double whole_power(double g, int n) {
    // Binary exponentiation. For n = 5: result = g, base = g^2, n = 2; the next bit is clear, so
    // base = g^4, n = 1; then result = g^5 and it returns. n = 0 returns 1, and n must not be
    // negative; callers pass whole_zeta in 1 to 64, or one less.
    double result = 1.0;
    for (double base = g;; base *= base) {
        if (n & 1) result *= base;
        n >>= 1;
        if (n == 0) return result;
    }
}

// g^zeta with g = (1 + lambda cos)/2; `whole_zeta` is zeta when it is a small whole number, else 0.
inline double angular_factor(double cos_theta, double zeta, double lambda, int whole_zeta) {
    // With |lambda| <= 1 and cos clamped to [-1, 1], g lies in [0, 1]. For example, lambda = -1
    // and cos = 0.5 give g = 0.25, and zeta = 2 then gives 0.0625.
    const double g = 0.5 * (1.0 + lambda * cos_theta);
    if (whole_zeta > 0) return whole_power(g, whole_zeta);
    return std::pow(g, zeta);
}

// Block of the unordered species pair (a, b): (0,0), (0,1), (1,1), (0,2), ...
inline int64_t species_pair_index(int32_t a, int32_t b) {
    // (1, 2) and (2, 1) both give 1 + 2 * 3 / 2 = 4. S species use indices 0 to S(S+1)/2 - 1, one
    // angular block each, matching the pair count in acsf_feature_count.
    if (a > b) std::swap(a, b);
    return a + static_cast<int64_t>(b) * (b + 1) / 2;
}

// Index of `value` among the distinct values met so far (exact equality), appending it when new.
template <class T>
class DistinctValues {
public:
    int32_t slot_of(const T& value) {
        // emplace leaves an existing key alone, so a repeat returns its first slot: the values
        // 0.5, 1.0, 0.5 get slots 0, 1, 0.
        const auto [position, inserted] = slots_.emplace(value, static_cast<int32_t>(values_.size()));
        if (inserted) values_.push_back(value);
        return position->second;
    }
    const std::vector<T>& values() const { return values_; }

private:
    std::map<T, int32_t> slots_;
    std::vector<T> values_;  // first-occurrence order
};

// Adds each neighbour's radial terms into out_row at the neighbour species' block of radial_block
// values, laid out as the G1 sum of f_c, then n_g2 G2 values, then n_g3 G3 values.
// scratch.neighbors is cleared first because scratch is reused from centre to centre.
void gather_neighbors(const AcsfContext& context, const NeighborList& list, int64_t row, int64_t centre,
                      const int32_t* atom_species, bool keep_records, AcsfScratch& scratch, double* out_row) {
    scratch.neighbors.clear();
    for (int64_t entry = list.begin(row); entry < list.end(row); ++entry) {
        // The list is built inclusive without pruning, so the centre's self image is present and
        // has to be skipped here.
        if (list.is_centre_itself(centre, entry)) continue;
        const int32_t neighbor = list.neighbors[entry];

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

        // Records are kept only when G4 or G5 terms exist, since only accumulate_pairs reads them.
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
        // Resized for every centre, but a std::vector keeps its capacity, so after the first
        // centre this does not allocate.
        exponential_table.resize(eta_count);
        exponentials = exponential_table.data();
    }

    // exp(-eta * exponent) for every distinct eta, then each term's contribution to `block`.
    void accumulate(double exponent, const double* angle_factors, double cutoffs, double* block) const {
        // Each distinct eta's exponential is taken once per pair and shared by every term that
        // uses it. 2 g^zeta equals 2^(1-zeta) (1 + lambda cos)^zeta.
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

// Visits each unordered pair of kept neighbours once (k < j) and adds its G4 and G5 terms to the
// block of the pair's species.
void accumulate_pairs(const AcsfContext& context, AcsfScratch& scratch, double* out_row) {
    const AcsfNeighbor* records = scratch.neighbors.data();
    const size_t record_count = scratch.neighbors.size();
    const double r_cut = context.r_cut;
    // G4 and G5 keep separate eta tables but share the angle factors, which are computed once per
    // pair.
    const AngularTerms g4(context.g4_etas, context.g4_eta_slot, context.g4_angle_slot, scratch.g4_exponentials);
    const AngularTerms g5(context.g5_etas, context.g5_eta_slot, context.g5_angle_slot, scratch.g5_exponentials);
    const double* zetas = context.zetas.data();
    const double* lambdas = context.lambdas.data();
    const int* whole_zetas = context.whole_zetas.data();
    const size_t all_angles = context.zetas.size();
    const size_t g5_angles = context.g5_angle_count;
    scratch.angle_factors.resize(all_angles);
    double* angle_factors = scratch.angle_factors.data();
    double* angular = out_row + context.angular_start;
    const int64_t angular_block = context.angular_block;

    for (size_t j = 0; j < record_count; ++j) {
        const AcsfNeighbor& nj = records[j];
        // A record at distance 0 would make the cosine divide by zero, so it takes part in no
        // pair.
        if (nj.distance == 0.0) continue;
        for (size_t k = 0; k < j; ++k) {
            const AcsfNeighbor& nk = records[k];
            if (nk.distance == 0.0) continue;
            const double dx = nj.x - nk.x, dy = nj.y - nk.y, dz = nj.z - nk.z;
            const double r_jk = std::sqrt(dx * dx + dy * dy + dz * dz);
            // Also false when there are no G4 terms, so only G5 angles are evaluated then.
            const bool within_cutoff = g4.count > 0 && r_jk <= r_cut;
            // Rounding can push nearly opposite neighbours just past -1, and pow of the then negative
            // base is NaN for non-integer zeta.
            const double cos_theta =
                std::clamp((nj.x * nk.x + nj.y * nk.y + nj.z * nk.z) / (nj.distance * nk.distance), -1.0, 1.0);
            // AcsfContext registers G5 angles first, so slots [0, g5_angle_count) cover every G5
            // term. Angles used only by G4 are computed only when G4 is.
            const size_t angle_count = within_cutoff ? all_angles : g5_angles;
            for (size_t a = 0; a < angle_count; ++a)
                angle_factors[a] = angular_factor(cos_theta, zetas[a], lambdas[a], whole_zetas[a]);
            const double pair_cutoff = nk.cutoff * nj.cutoff;
            double* block = angular + species_pair_index(nj.species, nk.species) * angular_block;

            if (within_cutoff) {
                // q = r_ij^2 + r_ik^2 + r_jk^2. G4 carries the extra f_c(r_jk) factor, which G5
                // lacks.
                const double q = nk.squared_distance + nj.squared_distance + r_jk * r_jk;
                g4.accumulate(q, angle_factors, pair_cutoff * cutoff_function(r_jk, r_cut), block);
            }
            if (g5.count > 0) {
                const double radial_sum = nk.squared_distance + nj.squared_distance;
                // G5 terms follow the G4 terms in the pair's block, with exponent r_ij^2 + r_ik^2
                // only.
                g5.accumulate(radial_sum, angle_factors, pair_cutoff, block + g4.count);
            }
        }
    }
}

// d f_c / dr.
inline double cutoff_slope(double r, double r_cut) { return -0.5 * kPi / r_cut * std::sin(kPi * r / r_cut); }

// d g^zeta / d cos theta, with g = (1 + lambda cos)/2, beside angular_factor.
inline double angular_slope(double cos_theta, double zeta, double lambda, int whole_zeta) {
    const double g = 0.5 * (1.0 + lambda * cos_theta);
    // The derivative of g^zeta by cos is 0.5 lambda zeta g^(zeta-1). Zeta 1 and 2 are written out:
    // zeta = 2 gives 0.5 * lambda * 2 * g = lambda g, so no power is taken for them.
    if (zeta == 1.0) return 0.5 * lambda;
    if (zeta == 2.0) return lambda * g;
    if (whole_zeta > 0) return 0.5 * lambda * zeta * whole_power(g, whole_zeta - 1);
    return 0.5 * lambda * zeta * std::pow(g, zeta - 1.0);
}

inline double dot(const double* a, const double* b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

// The derivative of one pair's angular term t of a kind is s_cos[t] * cos_slope + s_cutoff[t] * cutoff_slope
// + s_exponent[t] * exponent_slope, per neighbour of the pair.
struct PairDirections {
    double cos_slope_j[3], cos_slope_k[3];
    double cutoff_slope_j[3], cutoff_slope_k[3];
    double exponent_slope_j[3], exponent_slope_k[3];
};

// Adds the row's values and the blocks d row / d d_k.
class JacobianOutput {
public:
    // pair_derivatives holds, for each entry counted from list.begin(row), three rows of
    // `features` values, one per Cartesian component. Element (entry, alpha, feature) sits at
    // (entry * 3 + alpha) * features + feature.
    JacobianOutput(double* values, double* pair_derivatives, int64_t features)
        : values_(values), pair_derivatives_(pair_derivatives), features_(features) {}

    void radial(int64_t entry, int64_t first, int64_t count, const double* value, const double* slope,
                const double* direction) const {
        // Both radial and angular add, and nothing in this file clears values or blocks. A null
        // direction, for a neighbour at distance 0, adds only values.
        for (int64_t t = 0; t < count; ++t) values_[first + t] += value[t];
        if (direction == nullptr) return;
        double* block = pair_derivatives_ + entry * 3 * features_ + first;
        for (int alpha = 0; alpha < 3; ++alpha, block += features_)
            for (int64_t t = 0; t < count; ++t) block[t] += slope[t] * direction[alpha];
    }

    void angular(int64_t entry_j, int64_t entry_k, int64_t first, int64_t count, const double* value,
                 const double* s_cos, const double* s_cutoff, const double* s_exponent,
                 const PairDirections& p) const {
        for (int64_t t = 0; t < count; ++t) values_[first + t] += value[t];
        add_block(entry_j, first, count, s_cos, s_cutoff, s_exponent, p.cos_slope_j, p.cutoff_slope_j,
                  p.exponent_slope_j);
        add_block(entry_k, first, count, s_cos, s_cutoff, s_exponent, p.cos_slope_k, p.cutoff_slope_k,
                  p.exponent_slope_k);
    }

private:
    void add_block(int64_t entry, int64_t first, int64_t count, const double* s_cos, const double* s_cutoff,
                   const double* s_exponent, const double* cos_slope, const double* cutoff_slope,
                   const double* exponent_slope) const {
        double* block = pair_derivatives_ + entry * 3 * features_ + first;
        for (int alpha = 0; alpha < 3; ++alpha, block += features_) {
            const double c = cos_slope[alpha], f = cutoff_slope[alpha], e = exponent_slope[alpha];
            // Chain rule: d term / d d_alpha = s_cos * dcos/dd_alpha + s_cutoff * dC/dd_alpha +
            // s_exponent * dq/dd_alpha.
            for (int64_t t = 0; t < count; ++t) block[t] += s_cos[t] * c + s_cutoff[t] * f + s_exponent[t] * e;
        }
    }

    double* values_;
    double* pair_derivatives_;
    int64_t features_;
};

// Contracts each term's derivative with dL/dX at once: three numbers per pair and kind, not 3 x F.
class BackwardOutput {
public:
    BackwardOutput(const double* dl_dx, double* pair_gradients) : dl_dx_(dl_dx), pair_gradients_(pair_gradients) {}

    void radial(int64_t entry, int64_t first, int64_t count, const double*, const double* slope,
                const double* direction) const {
        if (direction == nullptr) return;
        // dl_dx_ is indexed by feature alone, so it points at the centre's row of dL/dX. With sum
        // = sum_t w_t slope_t, dL/dd = sum times the unit direction: sum 2 and direction (0, 0.6,
        // 0.8) add (0, 1.2, 1.6).
        const double* weight = dl_dx_ + first;
        double sum = 0.0;
        for (int64_t t = 0; t < count; ++t) sum += weight[t] * slope[t];
        double* gradient = pair_gradients_ + 3 * entry;
        for (int alpha = 0; alpha < 3; ++alpha) gradient[alpha] += sum * direction[alpha];
    }

    void angular(int64_t entry_j, int64_t entry_k, int64_t first, int64_t count, const double*,
                 const double* s_cos, const double* s_cutoff, const double* s_exponent,
                 const PairDirections& p) const {
        const double* weight = dl_dx_ + first;
        // The three slope sums stand in for the whole 3 x count block, which is never formed.
        double cos_sum = 0.0, cutoff_sum = 0.0, exponent_sum = 0.0;
        for (int64_t t = 0; t < count; ++t) {
            cos_sum += weight[t] * s_cos[t];
            cutoff_sum += weight[t] * s_cutoff[t];
            exponent_sum += weight[t] * s_exponent[t];
        }
        double* gj = pair_gradients_ + 3 * entry_j;
        double* gk = pair_gradients_ + 3 * entry_k;
        for (int alpha = 0; alpha < 3; ++alpha) {
            gj[alpha] += cos_sum * p.cos_slope_j[alpha] + cutoff_sum * p.cutoff_slope_j[alpha] +
                         exponent_sum * p.exponent_slope_j[alpha];
            gk[alpha] += cos_sum * p.cos_slope_k[alpha] + cutoff_sum * p.cutoff_slope_k[alpha] +
                         exponent_sum * p.exponent_slope_k[alpha];
        }
    }

private:
    const double* dl_dx_;
    double* pair_gradients_;
};

// Only grows, so one buffer serves both the radial pass (radial_block values) and the angular pass
// (max(n_g4, n_g5)) without shrinking between them.
void grow(std::vector<double>& values, size_t size) {
    if (values.size() < size) values.resize(size);
}

// The radial terms of every entry with their slopes along r, in the value kernel's order and arithmetic,
// keeping the records (with entry and cutoff slope) the angular pass needs.
template <class Output>
void radial_derivatives(const AcsfContext& context, const NeighborList& list, int64_t row, int64_t centre,
                        const int32_t* atom_species, bool keep_records, AcsfScratch& scratch, const Output& out) {
    // The three record vectors stay index-aligned: record i, its entry and its cutoff slope are
    // pushed together and read by index in angular_derivatives.
    scratch.neighbors.clear();
    scratch.entries.clear();
    scratch.cutoff_slopes.clear();
    grow(scratch.term_values, static_cast<size_t>(context.radial_block));
    grow(scratch.term_slopes, static_cast<size_t>(context.radial_block));
    double* value = scratch.term_values.data();
    double* slope = scratch.term_slopes.data();
    const int64_t begin = list.begin(row);
    for (int64_t entry = begin; entry < list.end(row); ++entry) {
        if (list.is_centre_itself(centre, entry)) continue;
        const int32_t neighbor = list.neighbors[entry];

        const int32_t species = atom_species[neighbor];
        const double squared_distance = list.squared_distances[entry];
        const double r = std::sqrt(squared_distance);
        const double f = cutoff_function(r, context.r_cut);
        const double f_slope = cutoff_slope(r, context.r_cut);

        value[0] = f;
        slope[0] = f_slope;
        for (int64_t k = 0; k < context.n_g2; ++k) {
            const double eta = context.g2_params[2 * k];
            const double shifted = r - context.g2_params[2 * k + 1];
            const double gaussian = std::exp(-eta * (shifted * shifted));
            value[1 + k] = gaussian * f;
            // d/dr [exp(-eta (r - r_s)^2) f] = gaussian * (f' - 2 eta (r - r_s) f).
            slope[1 + k] = gaussian * (f_slope - 2.0 * eta * shifted * f);
        }
        for (int64_t k = 0; k < context.n_g3; ++k) {
            const double kappa = context.g3_params[k];
            const double cosine = std::cos(kappa * r);
            value[1 + context.n_g2 + k] = cosine * f;
            // d/dr [cos(kappa r) f] = cos(kappa r) f' - kappa sin(kappa r) f.
            slope[1 + context.n_g2 + k] = cosine * f_slope - kappa * std::sin(kappa * r) * f;
        }
        const double* d = &list.vectors[3 * entry];
        // Unit vector, since d r / d d_alpha = d_alpha / r. At r = 0 it is not finite, so a null
        // pointer is passed in its place.
        const double direction[3] = {d[0] / r, d[1] / r, d[2] / r};
        // entry - begin is the entry's index among this centre's rows of pair_derivatives or
        // pair_gradients.
        out.radial(entry - begin, species * context.radial_block, context.radial_block, value, slope,
                   r > 0.0 ? direction : nullptr);

        if (keep_records) {
            scratch.neighbors.push_back({d[0], d[1], d[2], squared_distance, r, f, species});
            scratch.entries.push_back(entry - begin);
            scratch.cutoff_slopes.push_back(f_slope);
        }
    }
}

// One kind's terms of a pair: value 2 A E C and the coefficients of its three slopes.
void angular_terms(const std::vector<int32_t>& eta_slots, const std::vector<int32_t>& angle_slots,
                   const double* etas, const double* exponentials, const double* factors, const double* factor_slopes,
                   double cutoffs, AcsfScratch& scratch) {
    double* value = scratch.term_values.data();
    double* s_cos = scratch.term_cos_slopes.data();
    double* s_cutoff = scratch.term_cutoff_slopes.data();
    double* s_exponent = scratch.term_exponent_slopes.data();
    // For a value of 2 A E C with E = exp(-eta q): s_cos = dvalue/dcos = 2 A' E C, s_cutoff =
    // dvalue/dC = 2 A E, and s_exponent = dvalue/dq = -eta * value.
    for (size_t t = 0; t < eta_slots.size(); ++t) {
        const double a = factors[angle_slots[t]], e = exponentials[eta_slots[t]];
        value[t] = 2.0 * a * e * cutoffs;
        s_cos[t] = 2.0 * factor_slopes[angle_slots[t]] * e * cutoffs;
        s_cutoff[t] = 2.0 * a * e;
        s_exponent[t] = -etas[eta_slots[t]] * value[t];
    }
}

// Mirrors accumulate_pairs pair by pair, emitting each pair's G4 terms and then its G5 terms, with
// their slopes along both neighbour vectors.
template <class Output>
void angular_derivatives(const AcsfContext& context, AcsfScratch& scratch, const Output& out) {
    const AcsfNeighbor* records = scratch.neighbors.data();
    const size_t record_count = scratch.neighbors.size();
    const double r_cut = context.r_cut;
    const size_t all_angles = context.zetas.size();
    const size_t g5_angles = context.g5_angle_count;
    grow(scratch.angle_factors, all_angles);
    grow(scratch.angle_slopes, all_angles);
    grow(scratch.g4_exponentials, context.g4_etas.size());
    grow(scratch.g5_exponentials, context.g5_etas.size());
    // term_values and the three slope buffers are refilled for each kind and pair, so they need
    // the larger of the two term counts.
    const size_t terms = static_cast<size_t>(std::max(context.n_g4, context.n_g5));
    grow(scratch.term_values, terms);
    grow(scratch.term_cos_slopes, terms);
    grow(scratch.term_cutoff_slopes, terms);
    grow(scratch.term_exponent_slopes, terms);
    double* factors = scratch.angle_factors.data();
    double* factor_slopes = scratch.angle_slopes.data();
    const int64_t n_g4 = context.n_g4, n_g5 = context.n_g5;

    for (size_t j = 0; j < record_count; ++j) {
        const AcsfNeighbor& nj = records[j];
        if (nj.distance == 0.0) continue;
        const double dj[3] = {nj.x, nj.y, nj.z};
        for (size_t k = 0; k < j; ++k) {
            const AcsfNeighbor& nk = records[k];
            if (nk.distance == 0.0) continue;
            const double dk[3] = {nk.x, nk.y, nk.z};
            const double djk[3] = {dj[0] - dk[0], dj[1] - dk[1], dj[2] - dk[2]};
            const double r_jk = std::sqrt(dot(djk, djk));
            const bool within_cutoff = n_g4 > 0 && r_jk <= r_cut;
            const double rj_rk = nj.distance * nk.distance;
            const double cos_theta = std::clamp(dot(dj, dk) / rj_rk, -1.0, 1.0);
            const size_t angle_count = within_cutoff ? all_angles : g5_angles;
            for (size_t a = 0; a < angle_count; ++a) {
                factors[a] = angular_factor(cos_theta, context.zetas[a], context.lambdas[a], context.whole_zetas[a]);
                factor_slopes[a] =
                    angular_slope(cos_theta, context.zetas[a], context.lambdas[a], context.whole_zetas[a]);
            }
            const double pair_cutoff = nk.cutoff * nj.cutoff;
            // Indexed by record position, which the aligned pushes in radial_derivatives make
            // valid.
            const double slope_j = scratch.cutoff_slopes[j], slope_k = scratch.cutoff_slopes[k];
            const int64_t entry_j = scratch.entries[j], entry_k = scratch.entries[k];
            const int64_t first =
                context.angular_start + species_pair_index(nj.species, nk.species) * context.angular_block;

            PairDirections p;
            for (int alpha = 0; alpha < 3; ++alpha) {
                // d cos / d d_j = d_k / (r_j r_k) - cos d_j / r_j^2, and symmetrically for k.
                // These hold for G4 and G5 alike.
                p.cos_slope_j[alpha] = dk[alpha] / rj_rk - cos_theta * dj[alpha] / nj.squared_distance;
                p.cos_slope_k[alpha] = dj[alpha] / rj_rk - cos_theta * dk[alpha] / nk.squared_distance;
            }
            if (within_cutoff) {
                const double f_jk = cutoff_function(r_jk, r_cut);
                // Two neighbours at one point: f_c is flat at 0, so the missing direction does not matter.
                const double jk_slope = r_jk > 0.0 ? pair_cutoff * cutoff_slope(r_jk, r_cut) / r_jk : 0.0;
                for (int alpha = 0; alpha < 3; ++alpha) {
                    // C = f_j f_k f_jk, so d C / d d_j = f_j' (d_j / r_j) f_k f_jk + f_j f_k f_jk'
                    // (d_jk / r_jk). Since d_jk = d_j - d_k, the k side takes a minus sign.
                    p.cutoff_slope_j[alpha] = slope_j * dj[alpha] / nj.distance * nk.cutoff * f_jk + jk_slope * djk[alpha];
                    p.cutoff_slope_k[alpha] = slope_k * dk[alpha] / nk.distance * nj.cutoff * f_jk - jk_slope * djk[alpha];
                    // q = r_j^2 + r_k^2 + |d_j - d_k|^2, so d q / d d_j = 2 d_j + 2 (d_j - d_k) =
                    // 4 d_j - 2 d_k.
                    p.exponent_slope_j[alpha] = 4.0 * dj[alpha] - 2.0 * dk[alpha];
                    p.exponent_slope_k[alpha] = 4.0 * dk[alpha] - 2.0 * dj[alpha];
                }
                const double q = nk.squared_distance + nj.squared_distance + r_jk * r_jk;
                double* exponentials = scratch.g4_exponentials.data();
                for (size_t e = 0; e < context.g4_etas.size(); ++e) exponentials[e] = std::exp(-context.g4_etas[e] * q);
                angular_terms(context.g4_eta_slot, context.g4_angle_slot, context.g4_etas.data(), exponentials, factors,
                              factor_slopes, pair_cutoff * f_jk, scratch);
                // Emitted before the G5 branch, which overwrites p's cutoff and exponent slopes
                // and the term buffers.
                out.angular(entry_j, entry_k, first, n_g4, scratch.term_values.data(), scratch.term_cos_slopes.data(),
                            scratch.term_cutoff_slopes.data(), scratch.term_exponent_slopes.data(), p);
            }
            if (n_g5 > 0) {
                for (int alpha = 0; alpha < 3; ++alpha) {
                    // G5 has C = f_j f_k and q = r_j^2 + r_k^2, so each slope loses its r_jk part.
                    p.cutoff_slope_j[alpha] = slope_j * dj[alpha] / nj.distance * nk.cutoff;
                    p.cutoff_slope_k[alpha] = slope_k * dk[alpha] / nk.distance * nj.cutoff;
                    p.exponent_slope_j[alpha] = 2.0 * dj[alpha];
                    p.exponent_slope_k[alpha] = 2.0 * dk[alpha];
                }
                const double radial_sum = nk.squared_distance + nj.squared_distance;
                double* exponentials = scratch.g5_exponentials.data();
                for (size_t e = 0; e < context.g5_etas.size(); ++e)
                    exponentials[e] = std::exp(-context.g5_etas[e] * radial_sum);
                angular_terms(context.g5_eta_slot, context.g5_angle_slot, context.g5_etas.data(), exponentials, factors,
                              factor_slopes, pair_cutoff, scratch);
                // first + n_g4 places G5 after G4 within the pair block, as accumulate_pairs does.
                out.angular(entry_j, entry_k, first + n_g4, n_g5, scratch.term_values.data(),
                            scratch.term_cos_slopes.data(), scratch.term_cutoff_slopes.data(),
                            scratch.term_exponent_slopes.data(), p);
            }
        }
    }
}

template <class Output>
void centre_derivatives(const AcsfContext& context, const NeighborList& list, int64_t row, int64_t centre,
                        const int32_t* atom_species, AcsfScratch& scratch, const Output& out) {
    // Records are kept only if angular terms will read them.
    const bool angular = context.n_g4 > 0 || context.n_g5 > 0;
    radial_derivatives(context, list, row, centre, atom_species, angular, scratch, out);
    if (angular) angular_derivatives(context, scratch, out);
}

}  // namespace

// g2_params and g3_params point into `options`, so the context is valid only while those vectors
// live unchanged. feature_count comes from acsf_feature_count, which throws on overflowing counts.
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
    // G5 angles are registered before G4 ones; a (zeta, lambda) shared with G4 keeps its G5 slot.
    // For example, with G5 (1, 1, 1), (2, 1, 1) and G4 (1, 2, -1): G5 eta slots are 0, 1, angle
    // slots 0, 0, and g5_angle_count is 1. G4 gets eta slot 0 in its own table and angle slot 1.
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
        // Whole zetas from 1 to 64 use whole_power, while zeta 0.5 or 100 stores 0 and goes
        // through pow.
        const bool whole = zeta >= 1.0 && zeta <= kLargestWholeZeta && zeta == std::floor(zeta);
        whole_zetas.push_back(whole ? static_cast<int>(zeta) : 0);
    }
}

void compute_acsf_centre(const AcsfContext& context, const NeighborList& list, int64_t row, int64_t centre,
                         const int32_t* atom_species, AcsfScratch& scratch, double* out_row) {
    // Zeroed because both passes add into the row with +=.
    std::fill(out_row, out_row + context.feature_count, 0.0);
    const bool angular = context.n_g4 > 0 || context.n_g5 > 0;
    gather_neighbors(context, list, row, centre, atom_species, angular, scratch, out_row);
    if (angular) accumulate_pairs(context, scratch, out_row);
}


// Derivatives are added to the centre's values row and to its per-entry blocks; this function
// clears neither.
void acsf_centre_jacobian(const AcsfContext& context, const NeighborList& list, int64_t row, int64_t centre,
                          const int32_t* atom_species, AcsfScratch& scratch, double* values,
                          double* pair_derivatives) {
    centre_derivatives(context, list, row, centre, atom_species, scratch,
                       JacobianOutput(values, pair_derivatives, context.feature_count));
}

// dl_dx is the centre's row of dL/dX. Gradients add three values per neighbour entry, counted from
// list.begin(row).
void acsf_centre_backward(const AcsfContext& context, const NeighborList& list, int64_t row, int64_t centre,
                          const int32_t* atom_species, AcsfScratch& scratch, const double* dl_dx,
                          double* pair_gradients) {
    centre_derivatives(context, list, row, centre, atom_species, scratch, BackwardOutput(dl_dx, pair_gradients));
}

}  // namespace korvex
