#include "descriptors/ead/ead.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "core/checked_size.hpp"
#include "core/neighbor_list.hpp"
#include "core/structure_loop.hpp"
#include "core/wrapped_structure.hpp"

namespace korvex {

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr const char* kSizeMessage = "EAD parameters need too much memory";
// Bound on the per-atom moment buffer (terms x shells): degrees far beyond any useful descriptor would
// otherwise exhaust the machine's memory instead of failing cleanly.
constexpr int64_t kMaxMomentValues = int64_t{1} << 22;

// Number of Cartesian monomials x^lx y^ly z^lz with lx + ly + lz <= degree.
int64_t terms_up_to(int64_t degree) {
    const int64_t n = degree + 1;
    const int64_t product = checked_mul(checked_mul(n, n + 1, kSizeMessage), n + 2, kSizeMessage);
    return product / 6;
}

// The monomials in their fixed order (degree, then lx, then ly), with 1 / sqrt(lx! ly! lz!).
struct AngularTerms {
    std::vector<int32_t> lx, ly, lz;
    std::vector<double> weight;

    explicit AngularTerms(int32_t max_degree) {
        for (int32_t degree = 0; degree <= max_degree; ++degree)
            for (int32_t a = 0; a <= degree; ++a)
                for (int32_t b = 0; b <= degree - a; ++b) {
                    const int32_t c = degree - a - b;
                    lx.push_back(a);
                    ly.push_back(b);
                    lz.push_back(c);
                    weight.push_back(1.0 / std::sqrt(std::tgamma(a + 1.0) * std::tgamma(b + 1.0) * std::tgamma(c + 1.0)));
                }
    }
    size_t size() const { return weight.size(); }
};

// Per-thread scratch of the kernel.
struct EadScratch {
    std::vector<double> moments;     // term-major, then eta, then r_s
    std::vector<double> radial;      // one neighbour's shell weights
    std::vector<double> cumulative;
    std::vector<double> powers;      // x^k, y^k, z^k of one neighbour
};

bool all_finite(const std::vector<double>& values) {
    return std::all_of(values.begin(), values.end(), [](double v) { return std::isfinite(v); });
}

class EadKernel {
public:
    EadKernel(const StructureBatch& batch, const EadParameters& p)
        : batch_(batch),
          params_(p),
          terms_(p.max_degree),
          shells_(static_cast<int64_t>(p.eta.size() * p.rs.size())),
          columns_((p.max_degree + 1) * shells_),
          degree_factor_(static_cast<size_t>(p.max_degree) + 1) {
        // k! / r_c^(2k) as a running product, which stays finite where k! and r_c^(2k) alone would not.
        degree_factor_[0] = 1.0;
        for (int32_t k = 1; k <= p.max_degree; ++k)
            degree_factor_[k] = degree_factor_[k - 1] * k / (p.cutoff * p.cutoff);
    }

    int64_t columns() const { return columns_; }

    EadScratch make_scratch() const {
        EadScratch scratch;
        scratch.moments.resize(terms_.size() * static_cast<size_t>(shells_));
        scratch.radial.resize(static_cast<size_t>(shells_));
        scratch.cumulative.resize(static_cast<size_t>(shells_));
        scratch.powers.resize(3 * (static_cast<size_t>(params_.max_degree) + 1));
        return scratch;
    }

    // `atom` is global; the list's rows and neighbour indices are local to the structure starting at `first`.
    void compute_atom(int64_t atom, int64_t first, const NeighborList& list, EadScratch& scratch, double* row) const {
        std::fill(scratch.moments.begin(), scratch.moments.end(), 0.0);
        for (int64_t e = list.begin(atom - first); e < list.end(atom - first); ++e) {
            const int32_t* shift = list.shifts.data() + 3 * e;
            if (first + list.neighbors[e] == atom && shift[0] == 0 && shift[1] == 0 && shift[2] == 0) continue;
            const double r = std::sqrt(std::max(list.squared_distances[e], 0.0));
            if (!(r > 0.0 && r < params_.cutoff)) continue;
            add_neighbor(list.vectors.data() + 3 * e, r, batch_.numbers[first + list.neighbors[e]], scratch);
        }
        contract(scratch, row);
    }

private:
    void add_neighbor(const double* d, double r, int32_t number, EadScratch& scratch) const {
        const double density = number * 0.5 * (std::cos(kPi * r / params_.cutoff) + 1.0);
        const size_t rs_count = params_.rs.size();
        double* radial = scratch.radial.data();
        for (size_t e = 0; e < params_.eta.size(); ++e)
            for (size_t s = 0; s < rs_count; ++s) {
                const double u = r - params_.rs[s];
                radial[e * rs_count + s] = std::exp(-params_.eta[e] * u * u) * density;
            }
        const size_t degrees = static_cast<size_t>(params_.max_degree) + 1;
        double* px = scratch.powers.data();
        double* py = px + degrees;
        double* pz = py + degrees;
        px[0] = py[0] = pz[0] = 1.0;
        for (size_t k = 1; k < degrees; ++k) {
            px[k] = px[k - 1] * d[0];
            py[k] = py[k - 1] * d[1];
            pz[k] = pz[k - 1] * d[2];
        }
        for (size_t t = 0; t < terms_.size(); ++t) {
            const double monomial = px[terms_.lx[t]] * py[terms_.ly[t]] * pz[terms_.lz[t]] * terms_.weight[t];
            double* moment = scratch.moments.data() + t * shells_;
            for (int64_t k = 0; k < shells_; ++k) moment[k] += monomial * radial[k];
        }
    }

    // Squares summed over every term up to each degree (lower degrees included).
    void contract(EadScratch& scratch, double* row) const {
        std::vector<double>& cumulative = scratch.cumulative;
        std::fill(cumulative.begin(), cumulative.end(), 0.0);
        size_t t = 0;
        for (int32_t degree = 0; degree <= params_.max_degree; ++degree) {
            const size_t end = t + static_cast<size_t>(degree + 1) * (degree + 2) / 2;
            for (; t < end; ++t) {
                const double* moment = scratch.moments.data() + t * shells_;
                for (int64_t k = 0; k < shells_; ++k) cumulative[k] += moment[k] * moment[k];
            }
            double* out = row + degree * shells_;
            for (int64_t k = 0; k < shells_; ++k) out[k] = degree_factor_[degree] * cumulative[k];
        }
    }

    const StructureBatch& batch_;
    const EadParameters& params_;
    AngularTerms terms_;
    int64_t shells_, columns_;
    std::vector<double> degree_factor_;
};

}  // namespace

EadShape validate_ead(const StructureBatch& batch, const EadParameters& p) {
    validate_matrix_batch(batch);
    // A NaN cutoff passes here and is reported by the neighbour search.
    if (p.max_degree < 0 || p.cutoff <= 0.0 || p.eta.empty() || p.rs.empty() || !all_finite(p.eta) || !all_finite(p.rs))
        throw std::invalid_argument("invalid EAD parameters");
    const int64_t shells = checked_mul(static_cast<int64_t>(p.eta.size()), static_cast<int64_t>(p.rs.size()),
                                       kSizeMessage);
    if (checked_mul(terms_up_to(p.max_degree), shells, kSizeMessage) > kMaxMomentValues)
        throw std::invalid_argument(kSizeMessage);
    // k! / r_c^(2k) of the highest degree must stay finite, or a tiny cutoff turns every row into inf.
    double degree_factor = 1.0;
    for (int32_t k = 1; k <= p.max_degree && std::isfinite(p.cutoff); ++k) degree_factor *= k / (p.cutoff * p.cutoff);
    if (!std::isfinite(degree_factor)) throw std::invalid_argument("invalid EAD parameters");
    EadShape shape;
    shape.rows = batch.atom_count;
    shape.columns = checked_mul(static_cast<int64_t>(p.max_degree) + 1, shells, kSizeMessage);
    checked_mul(shape.rows, shape.columns, kSizeMessage);
    return shape;
}

void compute_ead(const StructureBatch& batch, const EadParameters& p, double* out, ComputeControl& control) {
    check_neighbor_cutoff(p.cutoff);
    control.start(batch.structure_count);
    const EadKernel kernel(batch, p);
    // Sized on first use: only the slots of threads that actually run hold a moment buffer.
    std::vector<EadScratch> scratch(static_cast<size_t>(structure_loop_slots(0)));
    for_each_structure(batch, 0, control, [&](int64_t s, const StructureItems& items) {
        NeighborOptions options;
        options.num_threads = items.num_threads();
        options.inclusive_cutoff = true;
        options.prune_images = false;
        options.store_shifts = true;
        const NeighborList list =
            build_structure_neighbor_list(WrappedStructure(batch, s).batch(), 0, p.cutoff, &control, options);
        const int64_t first = batch.first_atom(s);
        items.for_each(batch.atoms_in(s), [&](int64_t i, int slot) {
            if (scratch[slot].radial.empty()) scratch[slot] = kernel.make_scratch();
            kernel.compute_atom(first + i, first, list, scratch[slot], out + (first + i) * kernel.columns());
        });
    });
}

}  // namespace korvex
