#include "descriptors/ead/ead.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "core/checked_size.hpp"
#include "core/gradients.hpp"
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
    // Derivatives only.
    std::vector<double> radial_slopes;   // d/dr of the shell weights
    std::vector<double> moment_weights;  // like moments: dL/d moment, or 2 moment for the Jacobian
    std::vector<double> degree_sums;     // 3 x shells: one degree's derivative sums, or dL/d row summed over degrees
};

// The neighbour-list entries of a centre that carry density: not the centre itself, 0 < r < r_c.
struct EadEntry {
    const double* d;
    double r;
    int32_t number;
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
        scratch.radial_slopes.resize(static_cast<size_t>(shells_));
        scratch.moment_weights.resize(scratch.moments.size());
        scratch.degree_sums.resize(3 * static_cast<size_t>(shells_));
        return scratch;
    }

    // `atom` is global; the list's rows and neighbour indices are local to the structure starting at `first`.
    void compute_atom(int64_t atom, int64_t first, const NeighborList& list, EadScratch& scratch, double* row) const {
        accumulate(list, atom - first, atom, first, scratch);
        contract(scratch, row);
    }

    // The road's centres: their lists hold global neighbour indices.
    void jacobian(const GradientCentre& centre, EadScratch& scratch, double* row, double* pair_derivatives) const;
    void backward(const GradientCentre& centre, EadScratch& scratch, const double* dl_dx, double* pair_gradients) const;

private:
    // f(entry) for the entries of `row` that carry density; neighbour indices plus `offset` are global.
    template <class Fn>
    void for_each_entry(const NeighborList& list, int64_t row, int64_t atom, int64_t offset, Fn&& fn) const {
        for (int64_t e = list.begin(row); e < list.end(row); ++e) {
            const int32_t* shift = list.shifts.data() + 3 * e;
            if (offset + list.neighbors[e] == atom && shift[0] == 0 && shift[1] == 0 && shift[2] == 0) continue;
            const double r = std::sqrt(std::max(list.squared_distances[e], 0.0));
            if (!(r > 0.0 && r < params_.cutoff)) continue;
            const int32_t number = batch_.numbers[offset + list.neighbors[e]];
            fn(e - list.begin(row), EadEntry{list.vectors.data() + 3 * e, r, number});
        }
    }

    void accumulate(const NeighborList& list, int64_t row, int64_t atom, int64_t offset, EadScratch& scratch) const {
        std::fill(scratch.moments.begin(), scratch.moments.end(), 0.0);
        for_each_entry(list, row, atom, offset,
                       [&](int64_t, const EadEntry& entry) { add_neighbor(entry.d, entry.r, entry.number, scratch); });
    }

    // The shell weights of a neighbour into scratch.radial, with their r-derivatives when `slopes`.
    void shells_of(double r, int32_t number, EadScratch& scratch, bool slopes) const {
        const double angle = kPi * r / params_.cutoff;
        const double density = number * 0.5 * (std::cos(angle) + 1.0);
        const double density_slope = -number * 0.5 * kPi / params_.cutoff * std::sin(angle);
        const size_t rs_count = params_.rs.size();
        double* radial = scratch.radial.data();
        for (size_t e = 0; e < params_.eta.size(); ++e)
            for (size_t s = 0; s < rs_count; ++s) {
                const double u = r - params_.rs[s];
                const double gaussian = std::exp(-params_.eta[e] * u * u);
                radial[e * rs_count + s] = gaussian * density;
                if (slopes)
                    scratch.radial_slopes[e * rs_count + s] =
                        gaussian * (density_slope - 2.0 * params_.eta[e] * u * density);
            }
    }

    void powers_of(const double* d, EadScratch& scratch) const {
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
    }

    // Monomial t of the current powers and its gradient, both with the term's weight.
    double monomial(size_t t, const EadScratch& scratch, double* gradient) const {
        const size_t degrees = static_cast<size_t>(params_.max_degree) + 1;
        const double* px = scratch.powers.data();
        const double* py = px + degrees;
        const double* pz = py + degrees;
        const int32_t a = terms_.lx[t], b = terms_.ly[t], c = terms_.lz[t];
        const double w = terms_.weight[t];
        gradient[0] = a > 0 ? a * px[a - 1] * py[b] * pz[c] * w : 0.0;
        gradient[1] = b > 0 ? b * px[a] * py[b - 1] * pz[c] * w : 0.0;
        gradient[2] = c > 0 ? c * px[a] * py[b] * pz[c - 1] * w : 0.0;
        return px[a] * py[b] * pz[c] * w;
    }

    void add_neighbor(const double* d, double r, int32_t number, EadScratch& scratch) const {
        shells_of(r, number, scratch, false);
        powers_of(d, scratch);
        const double* radial = scratch.radial.data();
        const size_t degrees = static_cast<size_t>(params_.max_degree) + 1;
        const double* px = scratch.powers.data();
        const double* py = px + degrees;
        const double* pz = py + degrees;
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

// Row (degree L, shell) = F_L sum over terms t of degree <= L of M_t^2, so d row = F_L sum 2 M_t dM_t with
// dM_t / dd = grad(monomial_t) rho(r) + monomial_t rho'(r) d / r for each entry.
void EadKernel::jacobian(const GradientCentre& centre, EadScratch& scratch, double* row,
                         double* pair_derivatives) const {
    accumulate(centre.list, centre.row, centre.atom, 0, scratch);
    contract(scratch, row);
    double* twice = scratch.moment_weights.data();
    for (size_t i = 0; i < scratch.moments.size(); ++i) twice[i] = 2.0 * scratch.moments[i];
    double* sums = scratch.degree_sums.data();
    for_each_entry(centre.list, centre.row, centre.atom, 0, [&](int64_t k, const EadEntry& entry) {
        shells_of(entry.r, entry.number, scratch, true);
        powers_of(entry.d, scratch);
        const double unit[3] = {entry.d[0] / entry.r, entry.d[1] / entry.r, entry.d[2] / entry.r};
        std::fill(sums, sums + 3 * shells_, 0.0);
        size_t t = 0;
        for (int32_t degree = 0; degree <= params_.max_degree; ++degree) {
            const size_t end = t + static_cast<size_t>(degree + 1) * (degree + 2) / 2;
            for (; t < end; ++t) {
                double gradient[3];
                const double value = monomial(t, scratch, gradient);
                const double* weight = twice + t * shells_;
                for (int a = 0; a < 3; ++a) {
                    const double along = value * unit[a];
                    double* sum = sums + a * shells_;
                    for (int64_t h = 0; h < shells_; ++h)
                        sum[h] += weight[h] * (gradient[a] * scratch.radial[h] + along * scratch.radial_slopes[h]);
                }
            }
            for (int a = 0; a < 3; ++a) {
                double* target = pair_derivatives + (3 * k + a) * columns_ + degree * shells_;
                for (int64_t h = 0; h < shells_; ++h) target[h] += degree_factor_[degree] * sums[a * shells_ + h];
            }
        }
    });
}

void EadKernel::backward(const GradientCentre& centre, EadScratch& scratch, const double* dl_dx,
                         double* pair_gradients) const {
    accumulate(centre.list, centre.row, centre.atom, 0, scratch);
    // dL/dM_t = 2 M_t sum over degrees L >= L_t of F_L dL/d row(L): a running sum from the top degree down.
    double* above = scratch.degree_sums.data();
    std::fill(above, above + shells_, 0.0);
    size_t t = terms_.size();
    for (int32_t degree = params_.max_degree; degree >= 0; --degree) {
        for (int64_t h = 0; h < shells_; ++h) above[h] += degree_factor_[degree] * dl_dx[degree * shells_ + h];
        const size_t first = t - static_cast<size_t>(degree + 1) * (degree + 2) / 2;
        for (; t > first; --t) {
            const double* moment = scratch.moments.data() + (t - 1) * shells_;
            double* weight = scratch.moment_weights.data() + (t - 1) * shells_;
            for (int64_t h = 0; h < shells_; ++h) weight[h] = 2.0 * moment[h] * above[h];
        }
    }
    for_each_entry(centre.list, centre.row, centre.atom, 0, [&](int64_t k, const EadEntry& entry) {
        shells_of(entry.r, entry.number, scratch, true);
        powers_of(entry.d, scratch);
        double across[3] = {0.0, 0.0, 0.0};
        double along = 0.0;
        for (size_t term = 0; term < terms_.size(); ++term) {
            const double* weight = scratch.moment_weights.data() + term * shells_;
            double value_weight = 0.0, slope_weight = 0.0;
            for (int64_t h = 0; h < shells_; ++h) {
                value_weight += weight[h] * scratch.radial[h];
                slope_weight += weight[h] * scratch.radial_slopes[h];
            }
            double gradient[3];
            const double value = monomial(term, scratch, gradient);
            for (int a = 0; a < 3; ++a) across[a] += gradient[a] * value_weight;
            along += value * slope_weight;
        }
        for (int a = 0; a < 3; ++a) pair_gradients[3 * k + a] += across[a] + along * entry.d[a] / entry.r;
    });
}

// The road of core/gradients.hpp over EadKernel, for one call.
class EadGradientKernels final : public GradientKernels {
public:
    EadGradientKernels(const StructureBatch& batch, const EadParameters& params)
        : kernel_(batch, params), params_(params) {}

    int64_t feature_count() const override { return kernel_.columns(); }
    GradientRows rows() const override { return GradientRows::atoms; }
    double cutoff() const override { return params_.cutoff; }
    NeighborOptions neighbor_options() const override { return NeighborOptions{}; }
    void reserve_slots(int slots) override { scratch_.resize(static_cast<size_t>(slots)); }

    void jacobian(const GradientCentre& centre, double* values, double* pair_derivatives) override {
        kernel_.jacobian(centre, scratch_of(centre.slot), values, pair_derivatives);
    }

    void backward(const GradientCentre& centre, const double* dl_dx, double* pair_gradients) override {
        kernel_.backward(centre, scratch_of(centre.slot), dl_dx, pair_gradients);
    }

private:
    EadScratch& scratch_of(int slot) {
        if (scratch_[slot].radial.empty()) scratch_[slot] = kernel_.make_scratch();
        return scratch_[slot];
    }

    EadKernel kernel_;
    const EadParameters& params_;
    std::vector<EadScratch> scratch_;
};

// Validation and the cutoff check of the values, in their order.
EadShape check_gradient_call(const StructureBatch& batch, const EadParameters& params) {
    const EadShape shape = validate_ead(batch, params);
    check_neighbor_cutoff(params.cutoff);
    return shape;
}

// As for the values: a cancelled control is refused, then its progress reset.
void start(const StructureBatch& batch, ComputeControl& control) {
    throw_if_cancelled(&control);
    control.start(batch.structure_count);
}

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
        const NeighborList list =
            build_structure_neighbor_list(WrappedStructure(batch, s).batch(), 0, p.cutoff, &control, options);
        const int64_t first = batch.first_atom(s);
        items.for_each(batch.atoms_in(s), [&](int64_t i, int slot) {
            if (scratch[slot].radial.empty()) scratch[slot] = kernel.make_scratch();
            kernel.compute_atom(first + i, first, list, scratch[slot], out + (first + i) * kernel.columns());
        });
    });
}

JacobianResult ead_jacobian(const StructureBatch& batch, const EadParameters& params, GradientRequest request,
                            ComputeControl& control, const GradientChecks& checks) {
    check_gradient_call(batch, params);
    start(batch, control);
    EadGradientKernels kernels(batch, params);
    return compute_jacobian(batch, kernels, request, 0, control, checks);
}

void ead_backward(const StructureBatch& batch, const EadParameters& params, const double* dl_dx, int64_t dl_dx_rows,
                  int64_t dl_dx_columns, double* dl_dr, double* dl_deps, ComputeControl& control,
                  const GradientChecks& checks) {
    const EadShape shape = check_gradient_call(batch, params);
    check_backward_input(dl_dx, dl_dx_rows, dl_dx_columns, shape.rows, shape.columns);
    start(batch, control);
    EadGradientKernels kernels(batch, params);
    compute_backward(batch, kernels, dl_dx, 0, control, checks, dl_dr, dl_deps);
}

}  // namespace korvex
