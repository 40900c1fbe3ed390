/*
 * Computes the gradients of the moment tensor descriptors behind the GradientKernels interface,
 * for the built-in basis and for MLIP-2 and MLIP-4 potential files; make_mtp_gradient_kernels
 * picks the kernels. Per centre, accumulate recomputes the kept neighbours, their radial functions
 * and slopes, and the moments. jacobian then seeds each kept neighbour's moment slopes and carries
 * them forward through the basis, adding one 3 x features block per pair. backward instead seeds
 * adjoints from dL/dX and carries them backward. It then turns them into pair gradients kLanes
 * neighbours at a time, through LaneBlock and add_lane_gradients. Per-thread buffers live in slots
 * that reserve_slots must size before any centre is handled.
 */
#include "descriptors/mtp/mtp_gradients.hpp"

#include <algorithm>
#include <array>
#include <map>
#include <utility>

#include "descriptors/mtp/mlip4.hpp"
#include "descriptors/mtp/mtp.hpp"
#include "descriptors/mtp/mtp_kernels.hpp"

namespace korvex {

namespace {

// Only enlarges, never shrinks, so buffers reused from centre to centre may hold stale values past
// what the current centre writes.
void grow(std::vector<double>& values, size_t size) {
    if (values.size() < size) values.resize(size);
}

// d/dd of f(r) u_x^a u_y^b u_z^c with u = d / r: u (f' - f (a + b + c) / r) m + (f / r) grad_u m.
inline void moment_slope(double f, double f_slope, const MtpNeighbor& n, const double* px, const double* py,
                         const double* pz, int32_t a, int32_t b, int32_t c, double* out) {
    // Requires r > 0. Example: a = 1, b = c = 0, constant f (f' = 0) and d = (2, 0, 0) give along
    // = (0 - f / 2) / 2 = -f / 4, so out[0] = -f / 2 + (f / 2) x 1 = 0, as u_x stays 1 when d
    // moves along itself.
    const double inverse_r = 1.0 / n.r;
    const double yz = py[b] * pz[c];
    const double along = (f_slope - f * (a + b + c) * inverse_r) * (px[a] * yz) * inverse_r;
    const double scale = f * inverse_r;
    // Each angular term is k u^(k-1) times the other two powers, and it vanishes at k = 0.
    out[0] = along * n.dx + (a > 0 ? scale * a * px[a - 1] * yz : 0.0);
    out[1] = along * n.dy + (b > 0 ? scale * b * px[a] * py[b - 1] * pz[c] : 0.0);
    out[2] = along * n.dz + (c > 0 ? scale * c * px[a] * py[b] * pz[c - 1] : 0.0);
}

// A moment summed over neighbours: its index in the moment array, its (mu, a, b, c) and the index of its
// monomial (a, b, c) among the distinct ones.
struct SummedMoment {
    // monomial is 0 until number_monomials assigns it.
    int32_t moment, mu, a, b, c, monomial;
};

// Powers (a, b, c) of a monomial of the unit vector, also as doubles with their sum.
struct Monomial {
    int32_t a, b, c;
    double da, db, dc, rank;

    // rank is a + b + c, the L_q of add_lane_gradients. The double copies are used by the lane
    // loops without conversion.
    Monomial(int32_t a_, int32_t b_, int32_t c_) : a(a_), b(b_), c(c_), da(a_), db(b_), dc(c_), rank(a_ + b_ + c_) {}
};

// Powers 0 .. max of the unit vector's components, each table preceded by a zero so that the derivative
// k u^(k-1) needs no branch at k = 0.
class UnitPowers {
public:
    void fill(const MtpNeighbor& n, int32_t max) {
        // stride_ is the zero, then powers 0 .. max. For max = 2, each axis holds [0, 1, u, u^2].
        stride_ = max + 2;
        // The buffer only grows, so one UnitPowers serves neighbours of any max.
        if (values_.size() < 3 * static_cast<size_t>(stride_)) values_.resize(3 * static_cast<size_t>(stride_));
        // Each axis's leading zero is rewritten on every fill, so the slot before each table is 0.
        values_[0] = values_[stride_] = values_[2 * stride_] = 0.0;
        fill_unit_powers(n, max, x(), y(), z());
    }
    // The pointers skip the leading zero, so x()[-1] reads it.
    double* x() { return values_.data() + 1; }
    double* y() { return values_.data() + stride_ + 1; }
    double* z() { return values_.data() + 2 * stride_ + 1; }

private:
    std::vector<double> values_;
    int32_t stride_ = 0;
};

// Numbers the distinct monomials of `summed` in order of appearance.
std::vector<Monomial> number_monomials(std::vector<SummedMoment>& summed) {
    // Example: moments with powers (0,0,0), (1,0,0), (0,0,0) give monomials [(0,0,0), (1,0,0)] and
    // monomial indices 0, 1, 0.
    std::vector<Monomial> monomials;
    std::map<std::array<int32_t, 3>, int32_t> index;
    for (SummedMoment& m : summed) {
        // insert leaves the map unchanged on a repeated key and returns the existing entry, whose
        // index is then reused.
        const auto [at, added] = index.insert({{m.a, m.b, m.c}, static_cast<int32_t>(monomials.size())});
        if (added) monomials.emplace_back(m.a, m.b, m.c);
        m.monomial = at->second;
    }
    return monomials;
}

// The file kernels' backward takes neighbours kLanes at a time, each quantity laid out [...][lane]: the loops
// over moments and monomials then run over contiguous lanes instead of gathering one neighbour's powers.
constexpr size_t kLanes = 8;

// Transposed per-lane tables for one group of up to kLanes kept neighbours. They are refilled for
// every group by load, load_radial and the caller's weights.
struct LaneBlock {
    std::vector<double> powers;   // [axis][power -1 .. max][lane], power -1 being zero
    std::vector<double> radial;   // [radial function][f, f'][lane]
    std::vector<double> weights;  // [monomial][W0, W1][lane]
    double inverse_r[kLanes];
    size_t stride = 0;            // powers per axis

    // The unit vectors of neighbours kept[0 .. lanes); the lanes beyond hold (1, 0, 0) at r = 1 and must be
    // given zero weights.
    void load(const MtpNeighbor* kept, size_t lanes, int32_t max_power) {
        // Example: max_power 2 gives stride 4, and a lane with u_x = 0.6 holds 0, 1, 0.6, 0.36
        // along x.
        stride = static_cast<size_t>(max_power) + 2;
        grow(powers, 3 * stride * kLanes);
        for (size_t lane = 0; lane < kLanes; ++lane) {
            const bool used = lane < lanes;
            // Padding lanes use a unit vector and r = 1, so nothing divides by zero. Their zero
            // radial values and weights then cancel them.
            double u[3] = {1.0, 0.0, 0.0};
            inverse_r[lane] = 1.0;
            if (used) {
                const MtpNeighbor& n = kept[lane];
                inverse_r[lane] = 1.0 / n.r;
                u[0] = n.dx / n.r;
                u[1] = n.dy / n.r;
                u[2] = n.dz / n.r;
            }
            for (size_t axis = 0; axis < 3; ++axis) {
                double* p = powers.data() + axis * stride * kLanes + lane;
                // Power -1 is the zero row and power 0 is one; each higher power is the previous
                // one times u.
                p[0] = 0.0;
                p[kLanes] = 1.0;
                for (size_t k = 2; k < stride; ++k) p[k * kLanes] = p[(k - 1) * kLanes] * u[axis];
            }
        }
    }

    // Their radial functions and slopes (lanes x functions each), zero beyond.
    void load_radial(size_t lanes, const double* f, const double* f_slope, size_t functions) {
        // Input f and f_slope are [lane][function]. The table is transposed to [function][f,
        // f'][lane], so a function's f and f' rows sit in one run of 2 x kLanes values.
        grow(radial, 2 * functions * kLanes);
        for (size_t lane = 0; lane < kLanes; ++lane) {
            const bool used = lane < lanes;
            for (size_t mu = 0; mu < functions; ++mu) {
                // Padding lanes get zero f and f', which makes every weight built from them zero.
                radial[2 * mu * kLanes + lane] = used ? f[lane * functions + mu] : 0.0;
                radial[(2 * mu + 1) * kLanes + lane] = used ? f_slope[lane * functions + mu] : 0.0;
            }
        }
    }

    // u_axis^power of every lane (power -1 included).
    const double* power(size_t axis, int32_t power) const {
        // Offset by power + 1 because row 0 of each axis is power -1, so power = -1 returns the
        // zero row.
        return powers.data() + (axis * stride + static_cast<size_t>(power + 1)) * kLanes;
    }
};

// Adds to each lane's target d/dd of sum over moments j of adjoint_j f_j(r) m_j(u), u = d / r, given per
// monomial q the lane's sums W0_q of adjoint x f and W1_q of adjoint x f' over its moments:
//   d / r * sum_q m_q (W1_q - L_q W0_q / r) + (1 / r) sum_q W0_q grad_u m_q,   L_q = a + b + c.
void add_lane_gradients(const LaneBlock& block, const MtpNeighbor* kept, size_t lanes, const Monomial* monomials,
                        size_t count, double* pair_gradients) {
    // radial_sum gathers m_q (W1_q - L_q W0_q / r) per lane. The angular sums gather W0_q times
    // each component of grad_u m_q.
    double radial_sum[kLanes] = {}, angular_x[kLanes] = {}, angular_y[kLanes] = {}, angular_z[kLanes] = {};
    const double* inverse_r = block.inverse_r;
    for (size_t q = 0; q < count; ++q) {
        const Monomial& m = monomials[q];
        const double *x = block.power(0, m.a), *y = block.power(1, m.b), *z = block.power(2, m.c);
        // The rows below the monomial's powers give u^(k-1). At k = 0 they are the zero row, and
        // the factor da, db or dc is 0 too.
        const double *x_below = x - kLanes, *y_below = y - kLanes, *z_below = z - kLanes;
        const double* w0 = block.weights.data() + 2 * q * kLanes;
        const double* w1 = w0 + kLanes;
        // Unrolled, the lanes pair into vector operations; as a loop, GCC vectorises across monomials instead,
        // gathering.
#pragma GCC unroll 8
        for (size_t lane = 0; lane < kLanes; ++lane) {
            const double w = w0[lane];
            // Padding lanes give finite values here because their inverse_r is 1.
            radial_sum[lane] += x[lane] * y[lane] * z[lane] * (w1[lane] - m.rank * w * inverse_r[lane]);
            angular_x[lane] += w * m.da * x_below[lane] * y[lane] * z[lane];
            angular_y[lane] += w * m.db * x[lane] * y_below[lane] * z[lane];
            angular_z[lane] += w * m.dc * x[lane] * y[lane] * z_below[lane];
        }
    }
    // All kLanes lanes were summed, but only the used ones are written; padding results are
    // dropped.
    for (size_t lane = 0; lane < lanes; ++lane) {
        const MtpNeighbor& n = kept[lane];
        // Three doubles per pair at its entry, added to rather than stored.
        double* target = pair_gradients + 3 * n.entry;
        target[0] += (n.dx * radial_sum[lane] + angular_x[lane]) * inverse_r[lane];
        target[1] += (n.dy * radial_sum[lane] + angular_y[lane]) * inverse_r[lane];
        target[2] += (n.dz * radial_sum[lane] + angular_z[lane]) * inverse_r[lane];
    }
}

// ---------------------------------------------------------------- the two potential files

// MLIP-2: products accumulated in place in file order (a row may read what earlier rows completed, even
// its own target), so the run records the two factors of every row for the derivatives.
class Mlip2Program {
public:
    using Scratch = Mlip2Scratch;

    explicit Mlip2Program(const OfficialMtpModel& model) : model_(model), max_power_(mlip2_max_power(model)) {
        // Every basic moment is summed over neighbours, and its moment index is its position j in
        // alpha_index_basic.
        for (size_t j = 0; j < model.alpha_index_basic.size(); ++j) {
            const auto& [mu, a, b, c] = model.alpha_index_basic[j];
            summed_.push_back({static_cast<int32_t>(j), mu, a, b, c, 0});
        }
    }

    int64_t feature_count() const { return 1 + static_cast<int64_t>(model_.alpha_moment_mapping.size()); }
    double cutoff() const { return model_.max_dist; }
    int32_t radial_count() const { return model_.radial_funcs_count; }
    int32_t max_power() const { return max_power_; }
    size_t moment_count() const { return static_cast<size_t>(model_.alpha_moments_count); }
    // Two recorded factors per product row.
    size_t tape_size() const { return 2 * model_.alpha_index_times.size(); }
    const std::vector<SummedMoment>& summed() const { return summed_; }

    bool radial(int32_t centre_species, const MtpNeighbor& n, Scratch& s, double* radial, double* slopes) const {
        return mlip2_radial_functions(model_, centre_species, n, s, radial, slopes);
    }

    // All moments are cleared, since products add into them.
    void clear_moments(double* moments) const { std::fill(moments, moments + moment_count(), 0.0); }
    // Products complete moments in place, so every tangent starts from zero.
    void clear_tangents(double* tangents) const { std::fill(tangents, tangents + 3 * moment_count(), 0.0); }

    void run(double* moments, double* tape) const {
        // Rows run in file order, and both factors are recorded before the update because t may
        // equal p or q. Example: p = q = t with moments[t] = 2 and multiplier 1 records 2 and 2,
        // then sets moments[t] to 6.
        for (const auto& [p, q, multiplier, t] : model_.alpha_index_times) {
            *tape++ = moments[p];
            *tape++ = moments[q];
            moments[t] += multiplier * moments[p] * moments[q];
        }
    }

    void tangent(const double*, const double* tape, double* tangents) const {
        // Runs forward in file order with the product rule on the recorded factors. tangents[t] is
        // added to, matching the in-place update of moments[t].
        for (const auto& [p, q, multiplier, t] : model_.alpha_index_times) {
            const double left = *tape++, right = *tape++;
            for (int alpha = 0; alpha < 3; ++alpha)
                tangents[3 * t + alpha] +=
                    multiplier * (tangents[3 * p + alpha] * right + left * tangents[3 * q + alpha]);
        }
    }

    void adjoint(const double*, const double* tape, double* adjoints) const {
        const auto& rows = model_.alpha_index_times;
        // Rows are undone last to first. adjoints[t] is left as is, since each row adds to
        // moments[t] and its earlier value passes through with slope 1.
        for (size_t i = rows.size(); i-- > 0;) {
            const auto& [p, q, multiplier, t] = rows[i];
            const double weight = multiplier * adjoints[t];
            // A zero weight adds nothing, so the row is skipped.
            if (weight == 0.0) continue;
            // The left factor's adjoint takes the right factor and vice versa, both read from the
            // tape.
            adjoints[p] += weight * tape[2 * i + 1];
            adjoints[q] += weight * tape[2 * i];
        }
    }

    // The row is 1, then the mapped moments.
    void add_values(const double* moments, double* row) const {
        row[0] += 1.0;
        const auto& mapping = model_.alpha_moment_mapping;
        for (size_t k = 0; k < mapping.size(); ++k) row[k + 1] += moments[mapping[k]];
    }

    // The block layout is [alpha][feature]. Column 0, the constant, gets no derivative.
    void add_block(const double* tangents, double* block) const {
        const int64_t features = feature_count();
        const auto& mapping = model_.alpha_moment_mapping;
        for (int alpha = 0; alpha < 3; ++alpha)
            for (size_t k = 0; k < mapping.size(); ++k) block[alpha * features + 1 + k] += tangents[3 * mapping[k] + alpha];
    }

    // dl_dx[0] belongs to the constant column and seeds nothing.
    void seed(const double* dl_dx, double* adjoints) const {
        const auto& mapping = model_.alpha_moment_mapping;
        for (size_t k = 0; k < mapping.size(); ++k) adjoints[mapping[k]] += dl_dx[k + 1];
    }

private:
    const OfficialMtpModel& model_;
    int32_t max_power_;
    std::vector<SummedMoment> summed_;
};

// MLIP-4: every node is computed once, after the nodes it reads, so the node values are the tape.
class Mlip4Program {
public:
    using Scratch = Mtp4Scratch;

    explicit Mlip4Program(const NativeMtp4Model& model) : model_(model) {
        // Only the summed moments are sums over neighbours; their node indices come from
        // summed_moments.
        for (int32_t j : model.summed_moments) {
            const auto& [mu, a, b, c] = model.basic_moments[j];
            summed_.push_back({j, mu, a, b, c, 0});
        }
    }

    int64_t feature_count() const { return static_cast<int64_t>(model_.features.size()); }
    double cutoff() const { return model_.radial_basis.maxdist; }
    int32_t radial_count() const { return model_.radial_funcs_count; }
    int32_t max_power() const { return model_.max_power; }
    // moment_count covers every node, so moments, tangents and adjoints are all indexed by node.
    size_t moment_count() const { return model_.nodes.size(); }
    // There is no tape: the node values left by run serve the derivatives.
    size_t tape_size() const { return 0; }
    const std::vector<SummedMoment>& summed() const { return summed_; }

    bool radial(int32_t centre_species, const MtpNeighbor& n, Scratch& s, double* radial, double* slopes) const {
        return mlip4_radial_functions(model_, centre_species, n, s, radial, slopes);
    }

    void clear_moments(double* values) const {
        // Only summed moments are cleared; run computes the other nodes.
        for (int32_t j : model_.summed_moments) values[j] = 0.0;
    }
    // Each node's tangent is written, never accumulated, before it is read.
    void clear_tangents(double*) const {}

    void run(double* values, double*) const { evaluate_mlip4_nodes(model_, values); }

    void tangent(const double* values, const double*, double* tangents) const {
        const Mtp4Term* terms = model_.terms.data();
        // Nodes are visited in evaluation order, so each node's inputs already hold their
        // tangents.
        for (int32_t j : model_.evaluation_order) {
            const Mtp4Node& node = model_.nodes[j];
            double sum[3] = {0.0, 0.0, 0.0};
            for (int64_t t = node.term_begin; t < node.term_end; ++t) {
                const Mtp4Term& term = terms[t];
                const double* left = tangents + 3 * term.left;
                // A kind 1 term is linear in one node. Other terms are coefficient x left x right
                // and are differentiated by the product rule.
                if (node.kind == 1) {
                    for (int alpha = 0; alpha < 3; ++alpha) sum[alpha] += term.coefficient * left[alpha];
                } else {
                    const double* right = tangents + 3 * term.right;
                    const double left_value = values[term.left], right_value = values[term.right];
                    for (int alpha = 0; alpha < 3; ++alpha)
                        sum[alpha] += term.coefficient * (left[alpha] * right_value + left_value * right[alpha]);
                }
            }
            // Overwrites the node's tangent with the sum of its terms.
            std::copy(sum, sum + 3, tangents + 3 * j);
        }
    }

    void adjoint(const double* values, const double*, double* adjoints) const {
        const Mtp4Term* terms = model_.terms.data();
        const auto& order = model_.evaluation_order;
        // Reverse evaluation order, so a node's adjoint is complete before it is passed to its
        // inputs.
        for (size_t i = order.size(); i-- > 0;) {
            const int32_t j = order[i];
            const double weight = adjoints[j];
            // A zero adjoint has nothing to pass on.
            if (weight == 0.0) continue;
            const Mtp4Node& node = model_.nodes[j];
            for (int64_t t = node.term_begin; t < node.term_end; ++t) {
                const Mtp4Term& term = terms[t];
                const double scaled = term.coefficient * weight;
                if (node.kind == 1) {
                    adjoints[term.left] += scaled;
                } else {
                    // Each factor of a product term takes the other factor's value from the stored
                    // nodes.
                    adjoints[term.left] += scaled * values[term.right];
                    adjoints[term.right] += scaled * values[term.left];
                }
            }
        }
    }

    void add_values(const double* values, double* row) const {
        // Feature k is the value of node features[k]; MLIP-4 rows have no constant column.
        for (size_t k = 0; k < model_.features.size(); ++k) row[k] += values[model_.features[k]];
    }

    void add_block(const double* tangents, double* block) const {
        const int64_t features = feature_count();
        for (int alpha = 0; alpha < 3; ++alpha)
            for (int64_t k = 0; k < features; ++k) block[alpha * features + k] += tangents[3 * model_.features[k] + alpha];
    }

    void seed(const double* dl_dx, double* adjoints) const {
        // Each feature's dL/dX is added to the adjoint of the node it reads.
        for (size_t k = 0; k < model_.features.size(); ++k) adjoints[model_.features[k]] += dl_dx[k];
    }

private:
    const NativeMtp4Model& model_;
    std::vector<SummedMoment> summed_;
};

// Both bases' backward computes each centre's row on its way and hands it out, so that energy, forces and
// stress cost one pass: Derived::contract(centre, dl_dx, pair_gradients, values or null) serves both calls.
template <class Derived>
class ContractingKernels : public GradientKernels {
public:
    void backward(const GradientCentre& centre, const double* dl_dx, double* pair_gradients) final {
        // Plain backward contracts with no values output.
        static_cast<Derived&>(*this).contract(centre, dl_dx, pair_gradients, nullptr);
    }

    // Tells the drivers that backward_with_values fills the rows in the same pass.
    bool backward_gives_values() const final { return true; }
    void backward_with_values(const GradientCentre& centre, const double* dl_dx, double* pair_gradients,
                              double* values) final {
        static_cast<Derived&>(*this).contract(centre, dl_dx, pair_gradients, values);
    }
};

// Gradient kernels for a potential file, generic over Mlip2Program or Mlip4Program. The program
// supplies the moment counts, the radial functions, the forward run, and its tangent and adjoint.
template <class Program>
class FileGradientKernels final : public ContractingKernels<FileGradientKernels<Program>> {
    // Lets the base class reach the private contract.
    friend class ContractingKernels<FileGradientKernels>;

public:
    // Members initialise in declaration order. summed_ is copied from program_ first, and
    // number_monomials then numbers the monomials of that copy, so the member declarations must
    // keep this order.
    FileGradientKernels(Program program, std::vector<int32_t> atom_species)
        : program_(std::move(program)),
          summed_(program_.summed()),
          monomials_(number_monomials(summed_)),
          atom_species_(std::move(atom_species)) {}

    int64_t feature_count() const override { return program_.feature_count(); }
    GradientRows rows() const override { return GradientRows::atoms; }
    double cutoff() const override { return program_.cutoff(); }
    // centre.slot indexes this vector, so it must be sized before any centre arrives.
    void reserve_slots(int slots) override { slots_.resize(static_cast<size_t>(slots)); }

    // For each kept neighbour, its moment slopes seed the tangents of the summed moments. The
    // program carries them to every moment, and that pair's feature block is added at n.entry.
    void jacobian(const GradientCentre& centre, double* values, double* pair_derivatives) override {
        Slot& s = slots_[centre.slot];
        accumulate(centre, s);
        program_.add_values(s.moments.data(), values);
        // Each pair owns 3 x features doubles.
        const int64_t block = 3 * feature_count();
        grow(s.tangents, 3 * program_.moment_count());
        double* tangents = s.tangents.data();
        for (size_t i = 0; i < s.kept.size(); ++i) {
            const MtpNeighbor& n = s.kept[i];
            // Cleared per neighbour, since each neighbour's tangent is its own forward pass.
            program_.clear_tangents(tangents);
            for_each_moment_slope(s, i, [&](const SummedMoment& m, const double* slope) {
                std::copy(slope, slope + 3, tangents + 3 * m.moment);
            });
            program_.tangent(s.moments.data(), s.tape.data(), tangents);
            program_.add_block(tangents, pair_derivatives + n.entry * block);
        }
    }

private:
    // Each slot starts on its own 64-byte boundary, so slots used by different threads do not
    // share cache lines.
    struct alignas(64) Slot {
        std::vector<MtpNeighbor> neighbors, kept;
        std::vector<double> radial, slopes;  // kept neighbours x radial functions
        UnitPowers powers;
        std::vector<double> moments, tape, tangents, adjoints, summed_adjoints;
        LaneBlock block;
        typename Program::Scratch radial_scratch;
    };

    // The backward kernel, adding the row to `values` when given.
    void contract(const GradientCentre& centre, const double* dl_dx, double* pair_gradients, double* values) {
        // Reverse mode: dL/dX seeds the adjoints of the feature moments, and the program carries
        // them to the summed moments. Each kept neighbour then receives the sum over j of
        // adjoint_j times d m_j / d d.
        Slot& s = slots_[centre.slot];
        accumulate(centre, s);
        if (values != nullptr) program_.add_values(s.moments.data(), values);
        std::vector<double>& adjoints = s.adjoints;
        // assign zeroes every adjoint, since seed and adjoint add to them.
        adjoints.assign(program_.moment_count(), 0.0);
        program_.seed(dl_dx, adjoints.data());
        program_.adjoint(s.moments.data(), s.tape.data(), adjoints.data());
        // The moments of one monomial share its angular factor: weigh their radial functions first. Their
        // adjoints are gathered once per centre.
        const size_t count = monomials_.size();
        const size_t functions = static_cast<size_t>(program_.radial_count());
        s.summed_adjoints.resize(summed_.size());
        for (size_t k = 0; k < summed_.size(); ++k) s.summed_adjoints[k] = adjoints[summed_[k].moment];
        LaneBlock& block = s.block;
        // The weights hold W0 and W1 of every monomial for kLanes lanes.
        grow(block.weights, 2 * count * kLanes);
        // Neighbours go in groups of kLanes, and the last group may be partial. For example, 19
        // kept neighbours give groups of 8, 8 and 3.
        for (size_t first = 0; first < s.kept.size(); first += kLanes) {
            const size_t lanes = std::min(kLanes, s.kept.size() - first);
            block.load(s.kept.data() + first, lanes, program_.max_power());
            block.load_radial(lanes, s.radial.data() + first * functions, s.slopes.data() + first * functions,
                              functions);
            double* weights = block.weights.data();
            // Weights are cleared per group, since each group adds its own.
            std::fill(weights, weights + 2 * count * kLanes, 0.0);
            for (size_t k = 0; k < summed_.size(); ++k) {
                const SummedMoment& m = summed_[k];
                const double adjoint = s.summed_adjoints[k];
                double* w = weights + 2 * static_cast<size_t>(m.monomial) * kLanes;
                const double* f = block.radial.data() + 2 * static_cast<size_t>(m.mu) * kLanes;
                // One loop over 2 x kLanes covers W0 += adjoint f and W1 += adjoint f' together,
                // because both tables are laid out as two rows of kLanes. Padding lanes have f = 0
                // and so get the zero weights load requires.
                for (size_t lane = 0; lane < 2 * kLanes; ++lane) w[lane] += adjoint * f[lane];
            }
            add_lane_gradients(block, s.kept.data() + first, lanes, monomials_.data(), count, pair_gradients);
        }
    }

    // The value kernels' moments, in their order and arithmetic, keeping the radial functions and their
    // slopes of the neighbours that contribute.
    void accumulate(const GradientCentre& centre, Slot& s) const {
        // Neighbour selection and species lookup follow compute.
        select_mtp_neighbors(centre.list, centre.row, centre.atom, atom_species_.data(), s.neighbors);
        const int32_t centre_species = atom_species_[centre.atom];
        const size_t functions = static_cast<size_t>(program_.radial_count());
        grow(s.radial, s.neighbors.size() * functions);
        grow(s.slopes, s.neighbors.size() * functions);
        s.kept.clear();
        for (const MtpNeighbor& n : s.neighbors) {
            // Radial values of the next kept neighbour go at its kept position. A rejected
            // neighbour's values are overwritten by the next one.
            const size_t at = s.kept.size() * functions;
            // A false return leaves the neighbour out of every later step, including the
            // gradients.
            if (program_.radial(centre_species, n, s.radial_scratch, s.radial.data() + at, s.slopes.data() + at))
                s.kept.push_back(n);
        }
        grow(s.moments, program_.moment_count());
        grow(s.tape, program_.tape_size());
        double* moments = s.moments.data();
        program_.clear_moments(moments);
        for (size_t i = 0; i < s.kept.size(); ++i) {
            s.powers.fill(s.kept[i], program_.max_power());
            const double* px = s.powers.x();
            const double* py = s.powers.y();
            const double* pz = s.powers.z();
            const double* f = s.radial.data() + i * functions;
            // Each kept neighbour adds f_mu u_x^a u_y^b u_z^c to each summed moment.
            for (const SummedMoment& m : summed_) moments[m.moment] += f[m.mu] * px[m.a] * py[m.b] * pz[m.c];
        }
        // run completes the other moments from the summed ones and, for MLIP-2, fills the tape.
        program_.run(moments, s.tape.data());
    }

    // fn(moment, d moment / d d_i) for every summed moment, from kept neighbour i alone.
    template <class Fn>
    void for_each_moment_slope(Slot& s, size_t i, Fn&& fn) const {
        const MtpNeighbor& n = s.kept[i];
        // The powers are refilled for this neighbour alone, since the slot's UnitPowers is shared
        // by all of them.
        s.powers.fill(n, program_.max_power());
        const double* px = s.powers.x();
        const double* py = s.powers.y();
        const double* pz = s.powers.z();
        const size_t functions = static_cast<size_t>(program_.radial_count());
        const double* f = s.radial.data() + i * functions;
        const double* f_slope = s.slopes.data() + i * functions;
        double slope[3];
        for (const SummedMoment& m : summed_) {
            moment_slope(f[m.mu], f_slope[m.mu], n, px, py, pz, m.a, m.b, m.c, slope);
            fn(m, slope);
        }
    }

    Program program_;
    std::vector<SummedMoment> summed_;
    std::vector<Monomial> monomials_;
    std::vector<int32_t> atom_species_;
    std::vector<Slot> slots_;
};

// ---------------------------------------------------------------- the built-in basis

// Rows of traces and pair contractions of per-channel symmetric tensors. Only the channels of a neighbour's
// species depend on its displacement.
class BuiltinGradientKernels final : public ContractingKernels<BuiltinGradientKernels> {
    friend class ContractingKernels<BuiltinGradientKernels>;

public:
    // per_species_ is one species' channels, radial functions x basis size. Species s owns
    // channels s x per_species_ up to the next species' first. monomials_ lists the tensor
    // components' powers for add_lane_gradients.
    BuiltinGradientKernels(BuiltinMtpBasis basis, int64_t features, std::vector<int32_t> atom_species)
        : basis_(std::move(basis)),
          features_(features),
          per_species_(static_cast<int64_t>(basis_.funcs_count) * basis_.basis_size),
          atom_species_(std::move(atom_species)) {
        for (int64_t k = 0; k < basis_.components; ++k)
            monomials_.emplace_back(basis_.powers[3 * k], basis_.powers[3 * k + 1], basis_.powers[3 * k + 2]);
    }

    int64_t feature_count() const override { return features_; }
    GradientRows rows() const override { return GradientRows::atoms; }
    double cutoff() const override { return basis_.max_dist; }
    void reserve_slots(int slots) override { slots_.resize(static_cast<size_t>(slots)); }

    void jacobian(const GradientCentre& centre, double* values, double* pair_derivatives) override {
        Slot& s = slots_[centre.slot];
        accumulate(centre, s);
        add_row(s, values);
        // Every kept neighbour adds its block at its entry, 3 x features_ doubles per pair.
        for (size_t i = 0; i < s.kept.size(); ++i)
            add_neighbor_block(s, i, pair_derivatives + s.kept[i].entry * 3 * features_);
    }

private:
    struct alignas(64) Slot {
        std::vector<MtpNeighbor> neighbors, kept;
        BuiltinMtpScratch scratch;
        std::vector<double> radial, slopes;  // kept neighbours x channels of one species
        std::vector<double> row, monomials, derivatives, adjoints, weights;
        LaneBlock block;
    };

    // The backward kernel, adding the row to `values` when given.
    void contract(const GradientCentre& centre, const double* dl_dx, double* pair_gradients, double* values) {
        Slot& s = slots_[centre.slot];
        accumulate(centre, s);
        if (values != nullptr) add_row(s, values);
        // Tensor adjoints come first. Then, per lane, the neighbour's species' channels fold into
        // per-component W0 and W1.
        tensor_adjoints(s, dl_dx);
        // Per component k: the adjoints weighed by the radial functions of the neighbour's channels.
        const int64_t components = basis_.components;
        // w0 and w1 are per-lane work vectors of components doubles each.
        grow(s.weights, 2 * static_cast<size_t>(components));
        double* w0 = s.weights.data();
        double* w1 = w0 + components;
        LaneBlock& block = s.block;
        grow(block.weights, 2 * static_cast<size_t>(components) * kLanes);
        for (size_t first = 0; first < s.kept.size(); first += kLanes) {
            const size_t lanes = std::min(kLanes, s.kept.size() - first);
            // The built-in basis needs powers up to max_rank.
            block.load(s.kept.data() + first, lanes, basis_.max_rank);
            // Clearing all weights zeroes the padding lanes, as load requires.
            std::fill(block.weights.begin(), block.weights.begin() + 2 * components * kLanes, 0.0);
            for (size_t lane = 0; lane < lanes; ++lane) {
                const size_t i = first + lane;
                // Only the adjoints of the neighbour's own species' channels are read, since only
                // those tensors depend on its displacement.
                const double* adjoints = s.adjoints.data() + s.kept[i].species * per_species_ * components;
                const double* g = s.radial.data() + i * per_species_;
                const double* g_slope = s.slopes.data() + i * per_species_;
                std::fill(w0, w0 + 2 * components, 0.0);
                // Example: per_species_ 4 folds four channel adjoints, weighted by g and by g',
                // into one W0 and one W1 per component.
                for (int64_t c = 0; c < per_species_; ++c) {
                    const double* adjoint = adjoints + c * components;
                    for (int64_t k = 0; k < components; ++k) {
                        w0[k] += adjoint[k] * g[c];
                        w1[k] += adjoint[k] * g_slope[c];
                    }
                }
                for (int64_t k = 0; k < components; ++k) {
                    block.weights[2 * k * kLanes + lane] = w0[k];
                    block.weights[(2 * k + 1) * kLanes + lane] = w1[k];
                }
            }
            add_lane_gradients(block, s.kept.data() + first, lanes, monomials_.data(), monomials_.size(),
                               pair_gradients);
        }
    }

    void add_row(Slot& s, double* values) const {
        grow(s.row, static_cast<size_t>(features_));
        // builtin_features derives the row from the slot's scratch, which accumulate filled, and
        // the row is then added to values.
        builtin_features(basis_, s.scratch, s.row.data());
        for (int64_t f = 0; f < features_; ++f) values[f] += s.row[f];
    }

    void accumulate(const GradientCentre& centre, Slot& s) const {
        select_mtp_neighbors(centre.list, centre.row, centre.atom, atom_species_.data(), s.neighbors);
        s.kept.clear();
        for (const MtpNeighbor& n : s.neighbors)
            if (n.r >= basis_.min_dist && n.r <= basis_.max_dist) s.kept.push_back(n);
        grow(s.radial, s.kept.size() * per_species_);
        grow(s.slopes, s.kept.size() * per_species_);
        // Fills the radial values and slopes of each kept neighbour, and the slot's scratch that
        // add_row and the derivatives read.
        accumulate_builtin_tensors(basis_, s.kept, s.scratch, s.radial.data(), s.slopes.data());
    }

    // The monomials m_k of the unit vector and their gradients with respect to it, [alpha][k].
    void neighbor_monomials(const MtpNeighbor& n, double* monomials, double* gradients) const {
        // Fixed arrays of kMaxBuiltinRank + 1, so max_rank must not exceed kMaxBuiltinRank, which
        // the options check enforces before kernels are made.
        double px[kMaxBuiltinRank + 1], py[kMaxBuiltinRank + 1], pz[kMaxBuiltinRank + 1];
        fill_unit_powers(n, basis_.max_rank, px, py, pz);
        const int64_t components = basis_.components;
        for (int64_t k = 0; k < components; ++k) {
            const int32_t a = basis_.powers[3 * k], b = basis_.powers[3 * k + 1], c = basis_.powers[3 * k + 2];
            monomials[k] = px[a] * py[b] * pz[c];
            // Derivatives of each monomial with respect to the unit vector, zero where the power
            // is 0.
            gradients[k] = a > 0 ? a * px[a - 1] * py[b] * pz[c] : 0.0;
            gradients[components + k] = b > 0 ? b * px[a] * py[b - 1] * pz[c] : 0.0;
            gradients[2 * components + k] = c > 0 ? c * px[a] * py[b] * pz[c - 1] : 0.0;
        }
    }

    // d tensor[c][k] / dd[alpha] of kept neighbour i for its species' channels, [c][alpha][k]; then the row's
    // derivatives: traces of those channels, and every pair contraction with one of them.
    void add_neighbor_block(Slot& s, size_t i, double* block) const {
        const MtpNeighbor& n = s.kept[i];
        const int64_t components = basis_.components;
        // s.monomials holds components monomials followed by 3 x components gradients.
        grow(s.monomials, 4 * static_cast<size_t>(components));
        grow(s.derivatives, static_cast<size_t>(per_species_ * 3 * components));
        double* monomials = s.monomials.data();
        double* gradients = monomials + components;
        neighbor_monomials(n, monomials, gradients);
        const double inverse_r = 1.0 / n.r;
        const double d[3] = {n.dx * inverse_r, n.dy * inverse_r, n.dz * inverse_r};
        const double* g = s.radial.data() + i * per_species_;
        const double* g_slope = s.slopes.data() + i * per_species_;
        // Same derivative as moment_slope, grouped by rank so that rank is each component's L: (g'
        // - g L / r) m d / r + (g / r) grad_u m.
        for (int64_t c = 0; c < per_species_; ++c) {
            for (int32_t rank = 0; rank <= basis_.max_rank; ++rank) {
                for (int64_t k = basis_.rank_begin[rank]; k < basis_.rank_begin[rank + 1]; ++k) {
                    const double along = (g_slope[c] - g[c] * rank * inverse_r) * monomials[k];
                    const double across = g[c] * inverse_r;
                    for (int alpha = 0; alpha < 3; ++alpha)
                        s.derivatives[(c * 3 + alpha) * components + k] =
                            along * d[alpha] + across * gradients[alpha * components + k];
                }
            }
        }

        // The neighbour's species owns channels [first, last); no other channel's tensor moves
        // with it.
        const int64_t first = n.species * per_species_, last = first + per_species_;
        const int64_t traces = static_cast<int64_t>(basis_.traces.size());
        for (int64_t c = 0; c < per_species_; ++c) {
            for (int64_t t = 0; t < traces; ++t) {
                // Trace features come first, channel by channel, at index channel x traces + t.
                const int64_t feature = (first + c) * traces + t;
                for (int alpha = 0; alpha < 3; ++alpha) {
                    const double* derivative = s.derivatives.data() + (c * 3 + alpha) * components;
                    double sum = 0.0;
                    for (const auto& term : basis_.traces[t]) sum += term.weight * derivative[term.component];
                    block[alpha * features_ + feature] += sum;
                }
            }
        }

        const double* weighted = s.scratch.weighted.data();
        // Pair contractions follow the traces, rank by rank, over channel pairs a <= b.
        int64_t feature = basis_.channels * traces;
        for (int32_t rank = 0; rank <= basis_.max_rank; ++rank) {
            const int64_t begin = basis_.rank_begin[rank], end = basis_.rank_begin[rank + 1];
            for (int64_t a = 0; a < basis_.channels; ++a) {
                const bool moves_a = a >= first && a < last;
                for (int64_t b = a; b < basis_.channels; ++b, ++feature) {
                    const bool moves_b = b >= first && b < last;
                    // A pair with neither channel moving is skipped. The loop increment still
                    // advances feature, so later pairs keep their positions.
                    if (!moves_a && !moves_b) continue;
                    for (int alpha = 0; alpha < 3; ++alpha) {
                        double sum = 0.0;
                        // Each moving side contributes its derivative contracted with the other
                        // side's weighted tensor over this rank's components; with a = b both
                        // sides add.
                        if (moves_a) {
                            const double* derivative = s.derivatives.data() + ((a - first) * 3 + alpha) * components;
                            const double* other = weighted + b * components;
                            for (int64_t k = begin; k < end; ++k) sum += derivative[k] * other[k];
                        }
                        if (moves_b) {
                            const double* derivative = s.derivatives.data() + ((b - first) * 3 + alpha) * components;
                            const double* other = weighted + a * components;
                            for (int64_t k = begin; k < end; ++k) sum += other[k] * derivative[k];
                        }
                        block[alpha * features_ + feature] += sum;
                    }
                }
            }
        }
    }

    // dL/d tensor[c][k] for dL/dX of the row.
    void tensor_adjoints(Slot& s, const double* dl_dx) const {
        // dl_dx is read in feature order through one pointer: traces per channel, then pairs per
        // rank, matching the layout of add_neighbor_block.
        const int64_t components = basis_.components, channels = basis_.channels;
        // weigh_builtin_tensors fills scratch.weighted, the other factor of each contraction.
        weigh_builtin_tensors(basis_, s.scratch);
        const std::vector<double>& weighted = s.scratch.weighted;
        // assign sizes and zeroes channels x components adjoints.
        s.adjoints.assign(static_cast<size_t>(channels * components), 0.0);
        double* adjoints = s.adjoints.data();

        const int64_t traces = static_cast<int64_t>(basis_.traces.size());
        const double* weight = dl_dx;
        for (int64_t c = 0; c < channels; ++c)
            for (int64_t t = 0; t < traces; ++t, ++weight)
                for (const auto& term : basis_.traces[t]) adjoints[c * components + term.component] += *weight * term.weight;

        for (int32_t rank = 0; rank <= basis_.max_rank; ++rank) {
            const int64_t begin = basis_.rank_begin[rank], end = basis_.rank_begin[rank + 1];
            for (int64_t a = 0; a < channels; ++a) {
                double* adjoint_a = adjoints + a * components;
                const double* weighted_a = weighted.data() + a * components;
                for (int64_t b = a; b < channels; ++b, ++weight) {
                    const double w = *weight;
                    // A zero weight adds nothing, and the loop increment still advances the
                    // pointer past it.
                    if (w == 0.0) continue;
                    double* adjoint_b = adjoints + b * components;
                    const double* weighted_b = weighted.data() + b * components;
                    for (int64_t k = begin; k < end; ++k) {
                        // Each side of the contraction takes w times the other side's weighted
                        // tensor. When a equals b, both lines add to the same adjoint.
                        adjoint_a[k] += w * weighted_b[k];
                        adjoint_b[k] += w * weighted_a[k];
                    }
                }
            }
        }
    }

    BuiltinMtpBasis basis_;
    int64_t features_;
    int64_t per_species_;
    std::vector<Monomial> monomials_;  // the components' powers
    std::vector<int32_t> atom_species_;
    std::vector<Slot> slots_;
};

}  // namespace

std::unique_ptr<GradientKernels> make_mtp_gradient_kernels(const MtpOptions& options, const OfficialMtpModel* model,
                                                           int64_t feature_count, std::vector<int32_t> atom_species) {
    // No model means the built-in basis, built from the same options compute uses. The feature
    // count comes from the calculator.
    if (model == nullptr) {
        BuiltinMtpBasis basis(static_cast<int32_t>(options.species.size()), options.min_dist, options.max_dist,
                              options.radial_basis_size, options.radial_funcs_count, options.max_rank);
        return std::make_unique<BuiltinGradientKernels>(std::move(basis), feature_count, std::move(atom_species));
    }
    // A loaded model selects the MLIP-4 program when is_mlip4 is set, otherwise MLIP-2.
    if (model->is_mlip4)
        return std::make_unique<FileGradientKernels<Mlip4Program>>(Mlip4Program(*model->mlip4_model),
                                                                   std::move(atom_species));
    return std::make_unique<FileGradientKernels<Mlip2Program>>(Mlip2Program(*model), std::move(atom_species));
}

}  // namespace korvex
