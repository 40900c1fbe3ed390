#include "descriptors/mtp/mlip4.hpp"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>
#include <map>
#include <numeric>
#include <set>
#include <stdexcept>

#include "core/checked_size.hpp"
#include "core/model_file.hpp"
#include "math/polynomials.hpp"
#include "descriptors/mtp/mlip4_json.hpp"

namespace korvex {

namespace {

[[noreturn]] void invalid(const std::string& message) { throw std::invalid_argument(message); }

constexpr int kCinfQuadratureNodes = 2000;
constexpr const char* kInvalidMatrix = "MLIP-4 basis function has an invalid tensor matrix";
constexpr const char* kTooLarge = "MLIP-4 basis is too large to compile";
constexpr const char* kShortParams = "MLIP-4 MTP params is shorter than the parsed descriptor basis";

// ---------------------------------------------------------------- radial bases

constexpr std::array<std::array<double, 3>, 21> kVdwRecurrence = {{
    {0, 0, 0},
    {8.8724871878832836, -0.54226739659089629, 0},
    {6.792512682983876, -0.50911377234020538, -0.11270796776868278},
    {5.9720024005057546, -0.49087114241565555, -0.14722092496126352},
    {5.5305983200759119, -0.48035575337826497, -0.16744802378433613},
    {5.2553194234247167, -0.47409857666892419, -0.1808122633621807},
    {5.0675963026306228, -0.47032060045247903, -0.19028339087109822},
    {4.9315709616362255, -0.46805169339824887, -0.19733221438355172},
    {4.82855147527615, -0.46673400566672774, -0.20277514158859719},
    {4.7478512993775599, -0.46603224654825248, -0.2071014475294185},
    {4.682927545738707, -0.46573736030877994, -0.21062159215708787},
    {4.6295558183180558, -0.46571496830718079, -0.21354163399558965},
    {4.5848901704841039, -0.46587647915647734, -0.21600344379545805},
    {4.5469452165172024, -0.4661622475210167, -0.2181077327517342},
    {4.5142948693281388, -0.46653141451604929, -0.21992787517373352},
    {4.4858890321049545, -0.46695559342425103, -0.22151853809869307},
    {4.460937755716289, -0.46741484165219815, -0.22292125214046166},
    {4.4388356218553273, -0.46789503156181411, -0.22416811324448324},
    {4.4191109801849926, -0.46838609928224884, -0.22528430543278916},
    {4.4013910239702252, -0.46888085719752692, -0.22628985886164329},
    {4.385377236254711, -0.46937417572922868, -0.22720089956878251},
}};

// RadialBasisCinf: t_k = p_k(u) exp(eps / (1 - u)), u = (r / maxdist)^2, with p_k the polynomials in u
// orthonormal on x = r / maxdist in [0, 1] under the weight exp(2 eps / (1 - u)). The normaliser is p_0 and
// the recurrence u p_k = a_{k+1} p_{k+1} + b_k p_k + a_k p_{k-1} gives (alpha, beta, gamma) = (1 / a_{k+1},
// -b_k, -a_k). They follow for the file's exponent by the Stieltjes procedure on a Gauss-Legendre rule,
// which integrates these smooth weights to double precision.
void cinf_recurrence(Mtp4RadialBasis& basis) {
    const QuadratureRule rule = gauss_legendre(kCinfQuadratureNodes);
    const size_t n = rule.nodes.size();
    std::vector<long double> u(n), weight(n), previous(n, 0.0L), current(n), next(n);
    long double norm = 0.0L;
    for (size_t i = 0; i < n; ++i) {
        const long double x = 0.5L * (1.0L + rule.nodes[i]);
        u[i] = x * x;
        weight[i] = 0.5L * rule.weights[i] * std::exp(2.0L * basis.exponent / (1.0L - u[i]));
        norm += weight[i];
    }
    basis.normaliser = static_cast<double>(1.0L / std::sqrt(norm));
    std::fill(current.begin(), current.end(), 1.0L / std::sqrt(norm));
    long double a = 0.0L;  // a_k
    for (int32_t k = 0; k < basis.basis_size; ++k) {
        long double b = 0.0L, next_norm = 0.0L;
        for (size_t i = 0; i < n; ++i) b += weight[i] * u[i] * current[i] * current[i];
        for (size_t i = 0; i < n; ++i) {
            next[i] = (u[i] - b) * current[i] - a * previous[i];
            next_norm += weight[i] * next[i] * next[i];
        }
        const long double a_next = std::sqrt(next_norm);
        basis.recurrence.push_back({static_cast<double>(1.0L / a_next), static_cast<double>(-b), static_cast<double>(-a)});
        for (size_t i = 0; i < n; ++i) {
            previous[i] = current[i];
            current[i] = next[i] / a_next;
        }
        a = a_next;
    }
}

Mtp4RadialBasis read_radial_basis(const Mlip4Json& entry) {
    if (entry.kind != Mlip4Json::Kind::array || entry.length != 2) invalid("invalid MLIP-4 radial_basis JSON");
    Mtp4RadialBasis basis;
    basis.class_name = entry.at(0).as_string();
    const Mlip4Json& q = entry.at(1);
    if (q.kind != Mlip4Json::Kind::object) invalid("invalid MLIP-4 radial_basis JSON");
    if (basis.class_name == "RadialBasisVdwDamped") {
        basis.basis_size = q.at("basis_size").as_int();
        basis.maxdist = q.at("cutoff").as_number();
        basis.damping = {-0.33528, 2.86229, 1.001, 1.452};
        if (q.has("params")) {
            basis.damping.clear();
            for (const Mlip4Json& value : q.array("params")) basis.damping.push_back(value.as_number());
        }
        if ((basis.basis_size != 1 && basis.basis_size != 2) || !(basis.maxdist > 0.0) || basis.damping.size() < 2)
            invalid("invalid MLIP-4 RadialBasisVdwDamped parameters");
        return basis;
    }
    basis.basis_size = q.at("basis_size").as_int();
    basis.mindist = q.at("mindist").as_number();
    basis.maxdist = q.at("maxdist").as_number();
    if (basis.basis_size < 1 || basis.basis_size > 21 || !(basis.maxdist > basis.mindist) || !(basis.mindist >= 0.0))
        invalid("invalid MLIP-4 radial basis parameters");
    if (basis.class_name == "RadialBasisChebyshev") return basis;
    if (basis.class_name == "RadialBasisVdw") {
        if (!(basis.mindist > 0.0)) invalid("RadialBasisVdw requires mindist > 0");
        basis.recurrence.assign(kVdwRecurrence.begin(), kVdwRecurrence.begin() + basis.basis_size);
        return basis;
    }
    if (basis.class_name == "RadialBasisCinf") {
        // Its acos(1.25 mindist / maxdist) is undefined beyond 0.8 and every value would be NaN.
        const double f = basis.mindist / basis.maxdist;
        if (f > 0.8) invalid("invalid MLIP-4 radial basis parameters");
        basis.support = (f + 49.0) / 50.0 * basis.maxdist * basis.maxdist;
        basis.exponent = -2.0 * (1.0 - f * f);
        cinf_recurrence(basis);
        return basis;
    }
    invalid("unsupported native MLIP-4 radial basis JSON class");
}

// ---------------------------------------------------------------- basis-function graphs

using Description = std::vector<int32_t>;  // d radial indices, then the d x d matrix row by row

int32_t node_count(const Description& g) {
    int32_t d = 1;
    while (static_cast<size_t>(d) * (d + 1) < g.size()) ++d;
    return d;
}

int32_t matrix(const Description& g, int32_t d, int32_t k, int32_t j) { return g[d + k * d + j]; }

// Basis functions are ordered by node count, then lexicographically.
struct DescriptionLess {
    bool operator()(const Description& a, const Description& b) const {
        if (a.size() != b.size()) return a.size() < b.size();
        return a < b;
    }
};

// Free indices of node k: its rank less the indices it contracts with other nodes (wide enough for
// any unchecked matrix).
int64_t free_indices(const Description& g, int32_t d, int32_t k) {
    int64_t result = matrix(g, d, k, k);
    for (int32_t j = 0; j < d; ++j)
        if (j != k) result -= matrix(g, d, k, j);
    return result;
}

int32_t free_rank(const Description& g) {
    const int32_t d = node_count(g);
    int64_t result = 0;
    for (int32_t k = 0; k < d; ++k) result += free_indices(g, d, k);
    return static_cast<int32_t>(result);  // at most kMaxMlip4Nodes x kMaxMlip4Rank once validated
}

Description parse_basis_function(const Mlip4Json& entry) {
    if (entry.kind != Mlip4Json::Kind::array) invalid("MLIP-4 mtp_basis entry must be an integer array");
    Description g;
    for (const Mlip4Json& value : entry.elements) g.push_back(value.as_int());
    const double n = static_cast<double>(g.size());
    const auto d = static_cast<int64_t>(std::llround((std::sqrt(4.0 * n + 1.0) - 1.0) / 2.0));
    if (d < 1 || d * (d + 1) != static_cast<int64_t>(g.size())) invalid("MLIP-4 basis function has a nonsquare tensor matrix");
    for (int32_t value : g)
        if (value < 0) invalid("MLIP-4 basis function contains a negative index");
    // A valid contraction graph: symmetric, no node contracting more indices than it has, and small
    // enough that its components and node orders can be enumerated.
    if (d > kMaxMlip4Nodes) invalid(kInvalidMatrix);
    const auto nodes = static_cast<int32_t>(d);
    for (int32_t k = 0; k < nodes; ++k) {
        if (matrix(g, nodes, k, k) > kMaxMlip4Rank || free_indices(g, nodes, k) < 0) invalid(kInvalidMatrix);
        for (int32_t j = 0; j < nodes; ++j)
            if (matrix(g, nodes, k, j) != matrix(g, nodes, j, k)) invalid(kInvalidMatrix);
    }
    return g;
}

// The graph of `nodes` (in that order) of g.
Description subgraph(const Description& g, int32_t d, const std::vector<int32_t>& nodes) {
    const auto m = static_cast<int32_t>(nodes.size());
    Description result(static_cast<size_t>(m + m * m));
    for (int32_t i = 0; i < m; ++i) {
        result[i] = g[nodes[i]];
        for (int32_t j = 0; j < m; ++j) result[m + i * m + j] = matrix(g, d, nodes[i], nodes[j]);
    }
    return result;
}

// The node order giving the lexicographically smallest description (the first such order).
struct Canonical {
    Description description;
    std::vector<int32_t> order;  // canonical node i is node order[i] of the graph given
};

// Whether g with its nodes in `order` describes a smaller graph than `best`, compared as it is read
// so that most orders are rejected after a few entries.
bool smaller_under(const Description& g, int32_t d, const std::vector<int32_t>& order, const Description& best) {
    for (int32_t i = 0; i < d; ++i)
        if (g[order[i]] != best[i]) return g[order[i]] < best[i];
    for (int32_t i = 0; i < d; ++i)
        for (int32_t j = 0; j < d; ++j) {
            const int32_t value = matrix(g, d, order[i], order[j]);
            if (value != best[d + i * d + j]) return value < best[d + i * d + j];
        }
    return false;
}

Canonical canonical_form(const Description& g) {
    const int32_t d = node_count(g);
    std::vector<int32_t> order(static_cast<size_t>(d));
    std::iota(order.begin(), order.end(), 0);
    Canonical best{g, order};
    while (std::next_permutation(order.begin(), order.end()))
        if (smaller_under(g, d, order, best.description)) best = {subgraph(g, d, order), order};
    return best;
}

int64_t power_of_three(int64_t exponent) {
    int64_t result = 1;
    for (int64_t k = 0; k < exponent; ++k) {
        result = checked_mul(result, 3, kTooLarge);
        if (result > kMaxMlip4Terms) invalid(kTooLarge);
    }
    return result;
}

// One compiled function, whole basis function or half of one.
struct Compiled {
    Description description;
    int32_t nodes = 1;
    int32_t rank = 0;  // free rank
    // Two or more nodes: the halves (memo indices) and, per half, which of this graph's nodes its
    // canonical nodes are; the index pairs contracted across the split as (first-half node, second-half node).
    int32_t halves[2] = {-1, -1};
    std::vector<int32_t> half_nodes[2];
    std::vector<std::array<int32_t, 2>> cross_pairs;
    int32_t first_node = -1;  // plan index of component 0 (two or more nodes)
};

class Compiler {
public:
    std::vector<Compiled> memo;
    std::map<Description, int32_t, DescriptionLess> index;

    int32_t compile(const Description& g) {
        const auto found = index.find(g);
        if (found != index.end()) return found->second;
        const auto self = static_cast<int32_t>(memo.size());
        Compiled entry;
        entry.description = g;
        entry.nodes = node_count(g);
        entry.rank = free_rank(g);
        memo.push_back(entry);
        index.emplace(g, self);
        if (entry.nodes >= 2) split(self);
        return self;
    }

private:
    void split(int32_t self) {
        const Description g = memo[self].description;
        const int32_t d = memo[self].nodes;
        int64_t best_cost = -1;
        int best_known = -1;
        Canonical best_halves[2];
        std::vector<int32_t> best_second;
        // Candidate masks in increasing order: bit d-1-k puts node k in the second half (never node 0).
        for (uint32_t mask = 1; mask < (1u << (d - 1)); ++mask) {
            std::vector<int32_t> parts[2];
            for (int32_t k = 0; k < d; ++k) parts[(k > 0 && (mask >> (d - 1 - k)) & 1u) ? 1 : 0].push_back(k);
            int64_t cost = 0;
            for (int32_t k : parts[0])
                for (int32_t j : parts[1]) cost += matrix(g, d, k, j);
            if (best_cost >= 0 && cost > best_cost) continue;
            Canonical halves[2] = {canonical_form(subgraph(g, d, parts[0])), canonical_form(subgraph(g, d, parts[1]))};
            const int known = static_cast<int>(index.count(halves[0].description) + index.count(halves[1].description));
            if (best_cost < 0 || cost < best_cost || known > best_known) {
                best_cost = cost;
                best_known = known;
                for (int h = 0; h < 2; ++h) {
                    best_halves[h] = halves[h];
                    // The canonical order is over the half's own nodes; keep it in terms of this graph's.
                    for (int32_t& node : best_halves[h].order) node = parts[h][node];
                }
            }
        }
        std::vector<std::array<int32_t, 2>> cross;
        for (int32_t k : best_halves[0].order)
            for (int32_t j : best_halves[1].order)
                for (int32_t p = 0; p < matrix(g, d, k, j); ++p) cross.push_back({k, j});
        std::sort(cross.begin(), cross.end());
        memo[self].cross_pairs = std::move(cross);
        for (int h = 0; h < 2; ++h) {
            memo[self].half_nodes[h] = best_halves[h].order;
            const int32_t half = compile(best_halves[h].description);
            memo[self].halves[h] = half;
        }
    }
};

std::array<int32_t, 3> axis_counts(const int32_t* axes, size_t count) {
    std::array<int32_t, 3> counts{0, 0, 0};
    for (size_t i = 0; i < count; ++i) ++counts[axes[i]];
    return counts;
}

// ---------------------------------------------------------------- plan

class PlanBuilder {
public:
    PlanBuilder(NativeMtp4Model& model, std::vector<Compiled>& memo) : model_(model), memo_(memo) {}

    // Basic moments from the leaves, reductions, then one kind-2 node per component of every larger function.
    void build(const std::vector<int32_t>& ascending) {
        for (int32_t f : ascending) {
            const Compiled& c = memo_[f];
            if (c.nodes != 1) continue;
            const int32_t mu = c.description[0];
            const int32_t rank = c.description[1];
            std::vector<int32_t> digits(static_cast<size_t>(rank));
            for (int64_t k = 0; k < power_of_three(rank); ++k) {
                int64_t rest = k;
                for (int32_t i = rank - 1; i >= 0; --i, rest /= 3) digits[i] = static_cast<int32_t>(rest % 3);
                const auto counts = axis_counts(digits.data(), digits.size());
                basic({mu, counts[0], counts[1], counts[2]});
            }
        }
        for (size_t j = 0; j < model_.basic_moments.size(); ++j) {
            const auto [mu, a, b, c] = model_.basic_moments[j];
            Mtp4Node node;
            node.term_begin = static_cast<int64_t>(model_.terms.size());
            if (c >= 2) {
                // (z/r)^2 = 1 - (x/r)^2 - (y/r)^2
                node.kind = 1;
                const int32_t keep = basic({mu, a, b, c - 2});
                const int32_t x = basic({mu, a + 2, b, c - 2});
                const int32_t y = basic({mu, a, b + 2, c - 2});
                model_.terms.push_back({1.0, keep, -1});
                model_.terms.push_back({-1.0, x, -1});
                model_.terms.push_back({-1.0, y, -1});
            }
            node.term_end = static_cast<int64_t>(model_.terms.size());
            nodes_.push_back(node);
        }
        auto next = static_cast<int64_t>(model_.basic_moments.size());
        for (int32_t f : ascending) {
            if (memo_[f].nodes < 2) continue;
            memo_[f].first_node = static_cast<int32_t>(next);
            next = checked_add(next, power_of_three(memo_[f].rank), kTooLarge);
            if (next > kMaxMlip4Terms) invalid(kTooLarge);
        }
        for (int32_t f : ascending)
            if (memo_[f].nodes >= 2) add_products(memo_[f]);
        model_.nodes = std::move(nodes_);
    }

    // Node of component `digits` (free indices node by node) of memo function f.
    int32_t component(int32_t f, const std::vector<int32_t>& digits) const {
        const Compiled& c = memo_[f];
        if (c.nodes == 1) {
            const auto counts = axis_counts(digits.data(), digits.size());
            return basic_index_.at({c.description[0], counts[0], counts[1], counts[2]});
        }
        int64_t value = 0;
        for (int32_t digit : digits) value = value * 3 + digit;
        return static_cast<int32_t>(c.first_node + value);
    }

private:
    NativeMtp4Model& model_;
    std::vector<Compiled>& memo_;
    std::map<std::array<int32_t, 4>, int32_t> basic_index_;
    std::vector<Mtp4Node> nodes_;
    int64_t enumerated_ = 0;  // products enumerated so far, against kMaxMlip4Terms

    int32_t basic(const std::array<int32_t, 4>& moment) {
        const auto found = basic_index_.find(moment);
        if (found != basic_index_.end()) return found->second;
        const auto j = static_cast<int32_t>(model_.basic_moments.size());
        model_.basic_moments.push_back(moment);
        basic_index_.emplace(moment, j);
        return j;
    }

    void add_products(const Compiled& c) {
        const int32_t d = c.nodes;
        const Description& g = c.description;
        // Where node k's free indices start in a component's digits.
        std::vector<int32_t> free_begin(static_cast<size_t>(d + 1), 0);
        for (int32_t k = 0; k < d; ++k) free_begin[k + 1] = free_begin[k] + static_cast<int32_t>(free_indices(g, d, k));
        const auto kappa = static_cast<int32_t>(c.cross_pairs.size());
        const int64_t assignments = power_of_three(kappa);
        const int64_t components = power_of_three(c.rank);
        enumerated_ = checked_add(enumerated_, checked_mul(assignments, components, kTooLarge), kTooLarge);
        if (enumerated_ > kMaxMlip4Terms) invalid(kTooLarge);
        std::vector<int32_t> digits(static_cast<size_t>(c.rank)), pair_axes(static_cast<size_t>(kappa));
        std::vector<int32_t> half_digits[2];
        std::map<std::pair<int32_t, int32_t>, int64_t> products;  // (left, right) -> how many assignments give it
        for (int64_t v = 0; v < components; ++v) {
            int64_t rest = v;
            for (int32_t i = c.rank - 1; i >= 0; --i, rest /= 3) digits[i] = static_cast<int32_t>(rest % 3);
            Mtp4Node node;
            node.kind = 2;
            node.term_begin = static_cast<int64_t>(model_.terms.size());
            products.clear();
            for (int64_t a = 0; a < assignments; ++a) {
                rest = a;
                for (int32_t i = kappa - 1; i >= 0; --i, rest /= 3) pair_axes[i] = static_cast<int32_t>(rest % 3);
                int32_t half_node[2];
                for (int h = 0; h < 2; ++h) {
                    half_digits[h].clear();
                    for (int32_t k : c.half_nodes[h]) {
                        const size_t begin = half_digits[h].size();
                        half_digits[h].insert(half_digits[h].end(), digits.begin() + free_begin[k],
                                              digits.begin() + free_begin[k + 1]);
                        for (int32_t p = 0; p < kappa; ++p)
                            if (c.cross_pairs[p][h] == k) half_digits[h].push_back(pair_axes[p]);
                        // The indices of one node are symmetric: every order names the same value, so the
                        // sorted one stands for all and equal products merge into one term.
                        std::sort(half_digits[h].begin() + static_cast<std::ptrdiff_t>(begin), half_digits[h].end());
                    }
                    half_node[h] = component(c.halves[h], half_digits[h]);
                }
                ++products[{half_node[0], half_node[1]}];
            }
            for (const auto& [pair, count] : products)
                model_.terms.push_back({static_cast<double>(count), pair.first, pair.second});
            node.term_end = static_cast<int64_t>(model_.terms.size());
            nodes_.push_back(node);
        }
    }
};

// ---------------------------------------------------------------- linear dependence (is_orth)

// Bounds of the is_orth test. Its polynomials may hold at most kMaxOrthTerms terms (about 150 bytes each)
// and the test may form at most kMaxOrthProducts products of terms (a few seconds), both counted before
// the products of each polynomial and of the elimination are formed. A basis whose polynomials could not
// stay within kMaxOrthTermBound terms even by the generous count of monomial_bound is refused before
// anything is built.
constexpr int64_t kMaxOrthTerms = int64_t{1} << 21;
constexpr int64_t kMaxOrthTermBound = int64_t{1} << 28;
constexpr int64_t kMaxOrthProducts = int64_t{1} << 27;
constexpr const char* kOrthAdvice = "; set is_orth to false or use smaller basis functions";

// a * b, or `limit` + 1 once the product would pass `limit`.
int64_t capped_product(int64_t a, int64_t b, int64_t limit) {
    if (a == 0 || b == 0) return 0;
    return a > (limit + 1) / b ? limit + 1 : std::min(a * b, limit + 1);
}

// Moment components with at most one z-index that a node of rank v reduces to: (a, b, c) with c <= 1 and
// a + b + c in v, v - 2, ... 0.
int64_t reduced_components(int64_t rank) {
    int64_t count = 0;
    for (int64_t s = rank; s >= 0; s -= 2) count += s == 0 ? 1 : 2 * s + 1;
    return count;
}

// Upper bound on the distinct monomials of one component of a compiled function: each of its graph nodes
// contributes one reduced component of its (radial index, rank), so the nodes sharing both give a multiset.
int64_t monomial_bound(const Description& g, int64_t limit) {
    const int32_t d = node_count(g);
    std::map<std::pair<int32_t, int32_t>, int64_t> groups;  // (mu, rank) -> nodes
    for (int32_t k = 0; k < d; ++k) ++groups[{g[k], matrix(g, d, k, k)}];
    int64_t bound = 1;
    for (const auto& [node, m] : groups) {
        // C(V + m - 1, m), the multisets of m of the V components, built up exactly step by step.
        const int64_t v = reduced_components(node.second);
        int64_t multisets = 1;
        for (int64_t i = 1; i <= m; ++i) multisets = multisets * (v + i - 1) / i;
        bound = capped_product(bound, multisets, limit);
    }
    return bound;
}

// Refuses a basis whose polynomials could hold more than kMaxOrthTermBound terms, before any is built.
void check_orthogonalisation_size(const std::vector<Compiled>& memo) {
    int64_t terms = 0;
    for (const Compiled& c : memo) {
        if (c.nodes < 2) continue;
        const int64_t bound = capped_product(power_of_three(c.rank), monomial_bound(c.description, kMaxOrthTermBound),
                                             kMaxOrthTermBound);
        terms = std::min(terms + bound, kMaxOrthTermBound + 1);
    }
    if (terms > kMaxOrthTermBound)
        invalid("MLIP-4 basis is too large for the is_orth test: its polynomials could hold more than the limit of " +
                std::to_string(kMaxOrthTermBound) + " terms" + kOrthAdvice);
}

// Extended precision for the Gram elimination: the inner products are exact integers and the test
// compares pivots with 1e-20, far below what doubles resolve.
using Mtp4Quad = __float128;

// Each kind-2 node as a polynomial in the independent moment components (c <= 1): monomials are
// sorted lists of basic-moment indices.
using Monomial = std::vector<int32_t>;
using Polynomial = std::map<Monomial, double>;

struct PolynomialLess {
    bool operator()(const Polynomial* a, const Polynomial* b) const { return *a < *b; }
};

class DependenceTest {
public:
    explicit DependenceTest(const NativeMtp4Model& model) : model_(model), polys_(model.nodes.size()), done_(model.nodes.size()) {}

    // Flags of the kind-2 nodes (indexed from the first one) whose pivot vanishes.
    std::vector<bool> dependent(int32_t first_product) {
        const auto w = static_cast<int32_t>(model_.nodes.size()) - first_product;
        std::vector<bool> result(static_cast<size_t>(w), false);
        // Nodes carrying different radial indices have a zero inner product, so the elimination splits
        // exactly into one block per radial-index multiset, each in creation order. A node equal to an
        // earlier one (the same component under another index order, say) or to zero has a vanishing
        // pivot and adds nothing to later rows, so it is marked without entering the elimination.
        std::map<std::vector<int32_t>, std::vector<int32_t>> blocks;
        std::set<const Polynomial*, PolynomialLess> seen;
        for (int32_t t = 0; t < w; ++t) {
            const Polynomial& p = poly(first_product + t);
            if (p.empty() || !seen.insert(&p).second) {
                result[t] = true;
                continue;
            }
            std::vector<int32_t> key;
            for (int32_t moment : p.begin()->first) key.push_back(model_.basic_moments[moment][0]);
            std::sort(key.begin(), key.end());
            blocks[key].push_back(t);
        }
        check_elimination_size(blocks, first_product);
        for (const auto& [key, members] : blocks) {
            const size_t n = members.size();
            // Row t of L times D, kept sparse: most inner products vanish by parity.
            std::vector<std::vector<std::pair<size_t, Mtp4Quad>>> scaled_rows(n);
            std::vector<Mtp4Quad> pivot(n, 0), row(n, 0);
            for (size_t t = 0; t < n; ++t) {
                std::fill(row.begin(), row.end(), Mtp4Quad(0));
                for (size_t p = 0; p <= t; ++p) {
                    Mtp4Quad g = inner(first_product + members[t], first_product + members[p]);
                    if (p == t) {
                        for (size_t k = 0; k < t; ++k)
                            if (row[k] != 0) {
                                const Mtp4Quad scaled = row[k] * pivot[k];
                                scaled_rows[t].push_back({k, scaled});
                                g -= row[k] * scaled;
                            }
                        pivot[t] = g;
                    } else {
                        // sum over k < p of L[t][k] L[p][k] D[k]; row[k] = L[t][k] is known for every k < p
                        for (const auto& [k, lp_dk] : scaled_rows[p])
                            if (row[k] != 0) g -= row[k] * lp_dk;
                        row[p] = (pivot[p] > 1e-30Q || pivot[p] < -1e-30Q) ? g / pivot[p] : 0;
                    }
                }
                result[members[t]] = pivot[t] < 1e-20Q && pivot[t] > -1e-20Q;
            }
        }
        return result;
    }

private:
    const NativeMtp4Model& model_;
    std::vector<Polynomial> polys_;
    std::vector<bool> done_;
    int64_t stored_terms_ = 0;
    int64_t products_ = 0;

    void count_terms(int64_t terms) {
        stored_terms_ += terms;
        if (stored_terms_ > kMaxOrthTerms)
            invalid("MLIP-4 basis is too large for the is_orth test: its polynomials hold more than the limit of " +
                    std::to_string(kMaxOrthTerms) + " terms" + kOrthAdvice);
    }

    void count_products(int64_t products) {
        products_ = std::min(products_ + products, kMaxOrthProducts + 1);
        if (products_ > kMaxOrthProducts)
            invalid("MLIP-4 basis is too large for the is_orth test: it would form more than the limit of " +
                    std::to_string(kMaxOrthProducts) + " products of terms" + kOrthAdvice);
    }

    // The products of terms the elimination forms: for every pair of nodes of a block, the terms of equal
    // odd-power groups meet pairwise. Counted exactly from the grouped terms before the elimination starts.
    void check_elimination_size(const std::map<std::vector<int32_t>, std::vector<int32_t>>& blocks, int32_t first) {
        for (const auto& [key, members] : blocks) {
            const auto n = static_cast<int64_t>(members.size());
            count_products(capped_product(n, n + 1, kMaxOrthProducts) / 2);
            std::map<int32_t, std::pair<int64_t, int64_t>> groups;  // group -> (terms, sum of squares per node)
            for (int32_t t : members) {
                const std::vector<GroupedTerm>& terms = grouped(first + t);
                for (size_t i = 0; i < terms.size();) {
                    size_t end = i;
                    while (end < terms.size() && terms[end].group == terms[i].group) ++end;
                    const auto count = static_cast<int64_t>(end - i);
                    auto& [total, squares] = groups[terms[i].group];
                    total += count;
                    squares = std::min(squares + count * count, kMaxOrthProducts + 1);
                    i = end;
                }
            }
            // Pairs p <= t: (sum over nodes)^2 counts each unordered pair twice and each node's own once.
            for (const auto& [group, counts] : groups)
                count_products((capped_product(counts.first, counts.first, kMaxOrthProducts) + counts.second) / 2);
        }
    }

    const Polynomial& poly(int32_t j) {
        if (done_[j]) return polys_[j];
        const Mtp4Node& node = model_.nodes[j];
        Polynomial result;
        if (node.kind == 0) result[{j}] = 1.0;
        for (int64_t t = node.term_begin; t < node.term_end; ++t) {
            const Mtp4Term& term = model_.terms[t];
            const auto left_terms = static_cast<int64_t>(poly(term.left).size());
            count_products(node.kind == 1 ? left_terms
                                          : capped_product(left_terms, static_cast<int64_t>(poly(term.right).size()),
                                                           kMaxOrthProducts));
        }
        for (int64_t t = node.term_begin; t < node.term_end; ++t) {
            const Mtp4Term& term = model_.terms[t];
            if (node.kind == 1) {
                for (const auto& [m, c] : poly(term.left)) result[m] += term.coefficient * c;
                continue;
            }
            const Polynomial& left = poly(term.left);
            const Polynomial& right = poly(term.right);
            for (const auto& [ml, cl] : left) {
                for (const auto& [mr, cr] : right) {
                    Monomial m;
                    std::merge(ml.begin(), ml.end(), mr.begin(), mr.end(), std::back_inserter(m));
                    result[m] += term.coefficient * cl * cr;
                }
                // One polynomial counts against the limit while it grows.
                if (stored_terms_ + static_cast<int64_t>(result.size()) > kMaxOrthTerms) count_terms(result.size());
            }
        }
        for (auto it = result.begin(); it != result.end();) it = it->second == 0.0 ? result.erase(it) : std::next(it);
        count_terms(static_cast<int64_t>(result.size()));
        polys_[j] = std::move(result);
        done_[j] = true;
        return polys_[j];
    }

    // A polynomial's terms grouped by the variables of odd power in them: E[m m'] vanishes unless both
    // monomials have the same odd set, so only terms of equal groups meet.
    struct GroupedTerm {
        int32_t group;
        const Monomial* monomial;
        int64_t coefficient;
    };
    std::map<Monomial, int32_t> groups_;
    std::map<int32_t, std::vector<GroupedTerm>> grouped_;

    const std::vector<GroupedTerm>& grouped(int32_t j) {
        const auto found = grouped_.find(j);
        if (found != grouped_.end()) return found->second;
        std::vector<GroupedTerm> terms;
        for (const auto& [m, c] : poly(j)) {
            Monomial odd;
            for (size_t i = 0; i < m.size();) {
                size_t run = i;
                while (run < m.size() && m[run] == m[i]) ++run;
                if ((run - i) % 2) odd.push_back(m[i]);
                i = run;
            }
            const int32_t group = groups_.emplace(std::move(odd), static_cast<int32_t>(groups_.size())).first->second;
            // Coefficients count contraction assignments; beyond 2^53 a double no longer holds them exactly.
            if (!(std::fabs(c) <= 9007199254740992.0)) invalid(kTooLarge);
            terms.push_back({group, &m, static_cast<int64_t>(c)});
        }
        std::stable_sort(terms.begin(), terms.end(),
                         [](const GroupedTerm& x, const GroupedTerm& y) { return x.group < y.group; });
        return grouped_.emplace(j, std::move(terms)).first->second;
    }

    // E[P_t P_p] with the independent components standard normal: prod (n-1)!! over the powers n, all even
    // within a group. The coefficients are integers, so the sum is exact.
    Mtp4Quad inner(int32_t t, int32_t p) {
        const std::vector<GroupedTerm>& a = grouped(t);
        const std::vector<GroupedTerm>& b = grouped(p);
        __int128 sum = 0;
        Monomial m;
        size_t i = 0, j = 0;
        while (i < a.size() && j < b.size()) {
            if (a[i].group != b[j].group) {
                (a[i].group < b[j].group ? i : j)++;
                continue;
            }
            size_t i_end = i, j_end = j;
            while (i_end < a.size() && a[i_end].group == a[i].group) ++i_end;
            while (j_end < b.size() && b[j_end].group == b[j].group) ++j_end;
            for (size_t x = i; x < i_end; ++x)
                for (size_t y = j; y < j_end; ++y) {
                    m.clear();
                    std::merge(a[x].monomial->begin(), a[x].monomial->end(), b[y].monomial->begin(),
                               b[y].monomial->end(), std::back_inserter(m));
                    __int128 expectation = a[x].coefficient * static_cast<__int128>(b[y].coefficient);
                    for (size_t k = 0; k < m.size();) {
                        size_t run = k;
                        while (run < m.size() && m[run] == m[k]) ++run;
                        for (size_t f = run - k - 1; f > 1; f -= 2)
                            if (__builtin_mul_overflow(expectation, static_cast<__int128>(f), &expectation))
                                invalid(kTooLarge);
                        k = run;
                    }
                    if (__builtin_add_overflow(sum, expectation, &sum)) invalid(kTooLarge);
                }
            i = i_end;
            j = j_end;
        }
        return static_cast<Mtp4Quad>(sum);
    }
};

// ---------------------------------------------------------------- loading

// What the loader reads of a document; everything else is checked and skipped without being stored.
struct DocumentRules {
    Mlip4JsonKeep radial_basis;
    Mlip4JsonKeep hypers;
    Mlip4JsonKeep potential;
    Mlip4JsonKeep basis;
    Mlip4JsonKeep document;

    DocumentRules() {
        for (const char* key : {"basis_size", "cutoff", "params", "mindist", "maxdist"})
            radial_basis.members[key] = nullptr;
        radial_basis.max_elements = 2;
        hypers.max_elements = 1;
        potential.members = {{"species_order", nullptr}, {"params", nullptr}, {"hypers", &hypers},
                             {"radial_basis", &radial_basis}};
        basis.members = {{"is_orth", nullptr}, {"basis_functions", nullptr}};
        document.members = {{"PairDescriptorPot", &potential}, {"pair_descriptor_pot", &potential},
                             {"mtp_basis", &basis}};
        document.max_elements = 2;  // [class, object]
    }
};

// The kind-0 moments to sum and the other nodes the features reach, each after the nodes it reads.
void order_evaluation(NativeMtp4Model& model) {
    std::vector<char> state(model.nodes.size(), 0);  // 0 unseen, 1 ordered
    std::vector<std::pair<int32_t, bool>> stack;
    for (int32_t feature : model.features) stack.push_back({feature, false});
    while (!stack.empty()) {
        const auto [j, expanded] = stack.back();
        stack.pop_back();
        if (state[j]) continue;
        const Mtp4Node& node = model.nodes[j];
        if (expanded || node.kind == 0) {
            state[j] = 1;
            if (node.kind == 0) {
                model.summed_moments.push_back(j);
                const auto& m = model.basic_moments[j];
                model.max_power = std::max(model.max_power, m[1] + m[2] + m[3]);
            } else {
                model.evaluation_order.push_back(j);
            }
            continue;
        }
        stack.push_back({j, true});
        for (int64_t t = node.term_begin; t < node.term_end; ++t) {
            const Mtp4Term& term = model.terms[t];
            if (!state[term.left]) stack.push_back({term.left, false});
            if (node.kind == 2 && !state[term.right]) stack.push_back({term.right, false});
        }
    }
}

}  // namespace

std::shared_ptr<const NativeMtp4Model> load_native_mtp4_model(const std::string& path) {
    ModelFile file;
    if (file.open(path) != ModelFile::Opened::ok) invalid("cannot open MLIP-4 JSON potential '" + path + "'");
    return load_native_mtp4_model(file);
}

std::shared_ptr<const NativeMtp4Model> load_native_mtp4_model(ModelFile& file) {
    static const DocumentRules rules;
    const Mlip4Json root = Mlip4Json::parse(file, &rules.document);
    const Mlip4Json* document = &root;
    if (root.kind == Mlip4Json::Kind::array && root.length == 2 &&
        root.elements[0].kind == Mlip4Json::Kind::string && root.elements[1].kind == Mlip4Json::Kind::object)
        document = &root.elements[1];
    else if (root.kind != Mlip4Json::Kind::object)
        invalid("MLIP-4 potential JSON must be an object or [class, object]");
    const Mlip4Json& pot = document->object(document->has("PairDescriptorPot") ? "PairDescriptorPot"
                                                                                : "pair_descriptor_pot");
    const Mlip4Json& basis_json = document->object("mtp_basis");

    auto model = std::make_shared<NativeMtp4Model>();
    for (const Mlip4Json& value : pot.array("species_order")) model->species_order.push_back(value.as_int());
    model->species_count = static_cast<int32_t>(model->species_order.size());
    for (const Mlip4Json& value : pot.array("params")) model->params.push_back(value.as_number());
    if (pot.has("hypers") && !pot.array("hypers").empty()) model->scaling = pot.at("hypers").at(0).as_number();
    model->radial_basis = read_radial_basis(pot.at("radial_basis"));
    model->is_orth = basis_json.at("is_orth").as_bool();

    std::vector<Description> functions;
    for (const Mlip4Json& entry : basis_json.array("basis_functions")) functions.push_back(parse_basis_function(entry));
    std::sort(functions.begin(), functions.end(), DescriptionLess());
    functions.erase(std::unique(functions.begin(), functions.end()), functions.end());
    model->basis_functions = functions;

    Compiler compiler;
    std::vector<int32_t> roots;
    for (const Description& g : functions) roots.push_back(compiler.compile(g));
    int32_t max_mu = -1;
    std::vector<int32_t> ascending;
    for (const auto& [description, f] : compiler.index) {
        ascending.push_back(f);
        for (int32_t k = 0; k < node_count(description); ++k) max_mu = std::max(max_mu, description[k]);
    }
    // 1 + mu cannot be represented for the largest index, and no file could hold its coefficients.
    if (max_mu == std::numeric_limits<int32_t>::max()) invalid(kShortParams);
    model->radial_funcs_count = max_mu + 1;

    PlanBuilder plan(*model, compiler.memo);
    plan.build(ascending);
    const auto first_product = static_cast<int32_t>(model->basic_moments.size());
    std::vector<bool> dependent;
    if (model->is_orth && model->nodes.size() > static_cast<size_t>(first_product)) {
        check_orthogonalisation_size(compiler.memo);
        dependent = DependenceTest(*model).dependent(first_product);
    }
    for (int32_t f : roots) {
        if (compiler.memo[f].rank != 0) continue;
        const int32_t node = plan.component(f, {});
        if (node >= first_product && !dependent.empty() && dependent[node - first_product]) continue;
        model->features.push_back(node);
    }

    const int64_t species = model->species_count;
    const int64_t radial = checked_mul(checked_mul(checked_mul(model->radial_funcs_count, model->radial_basis.basis_size,
                                                               kShortParams),
                                                   species, kShortParams),
                                       species, kShortParams);
    const int64_t required =
        checked_add(checked_add(static_cast<int64_t>(model->features.size()), species, kShortParams), radial, kShortParams);
    if (static_cast<int64_t>(model->params.size()) < required) invalid(kShortParams);
    order_evaluation(*model);
    return model;
}

std::shared_ptr<const OfficialMtpModel> load_mlip4_potential(ModelFile& file) {
    auto native = load_native_mtp4_model(file);
    auto model = std::make_shared<OfficialMtpModel>();
    model->is_mlip4 = true;
    model->species_count = native->species_count;
    model->min_dist = native->radial_basis.mindist;
    model->max_dist = native->radial_basis.maxdist;
    model->radial_basis_size = native->radial_basis.basis_size;
    model->radial_funcs_count = native->radial_funcs_count;
    model->radial_basis_type = native->radial_basis.class_name;
    model->mlip4_model = std::move(native);
    return model;
}

// ---------------------------------------------------------------- evaluation

namespace {

// Values t_0 .. t_{B-1} of the radial basis and, when `slopes` is not null, d t_k / d r; false when all
// vanish. The recurrences are differentiated along with the values, in the variable each one runs in.
bool radial_basis_values(const Mtp4RadialBasis& rb, double r, int32_t centre, int32_t neighbour, double* t,
                         double* slopes) {
    const int32_t size = rb.basis_size;
    const double s = r * r;
    std::fill(t, t + size, 0.0);
    if (slopes != nullptr) std::fill(slopes, slopes + size, 0.0);
    if (rb.class_name == "RadialBasisVdwDamped") {
        const auto covered = static_cast<int64_t>(rb.damping.size()) - 2;
        if (centre >= covered || neighbour >= covered) invalid("RadialBasisVdwDamped params do not cover MLIP-4 species");
        const double r0 = (rb.damping[neighbour + 2] + rb.damping[centre + 2]) * rb.damping[0] + rb.damping[1];
        const double r0_2 = r0 * r0;
        const double first = r0_2 * r0_2 * r0_2 + s * s * s;
        const double second = s * s * s * s + r0_2 * r0_2 * r0_2 * r0_2;
        t[0] = 100.0 / first;
        if (size > 1) t[1] = 100.0 / second;
        if (slopes != nullptr) {
            // d/dr = 2 r d/ds
            slopes[0] = -t[0] / first * 3.0 * s * s * 2.0 * r;
            if (size > 1) slopes[1] = -t[1] / second * 4.0 * s * s * s * 2.0 * r;
        }
        return true;
    }
    if (rb.class_name == "RadialBasisVdw") {
        if (s <= rb.mindist * rb.mindist * 1.02) {
            t[0] = 2.5;
            return true;
        }
        if (s >= rb.maxdist * rb.maxdist) return false;
        const double h = rb.mindist * rb.mindist / s;
        const double g = std::exp(1.0 / (h - 1.0));
        const double damp = 1.0 - 2.718281828459045 * g;
        t[0] = 2.5 * damp * damp * damp;
        if (size > 1) t[1] = h * h * h * g * 102.29506754983308;
        for (int32_t k = 1; k + 1 < size; ++k) {
            const auto& [alpha, beta, gamma] = rb.recurrence[k];
            t[k + 1] = alpha * ((h + beta) * t[k] + (k > 1 ? gamma * t[k - 1] : 0.0));
        }
        if (slopes != nullptr) {
            // In h = mindist^2 / r^2, with dh/dr = -2 h / r applied at the end.
            const double g_slope = -g / ((h - 1.0) * (h - 1.0));
            slopes[0] = 7.5 * damp * damp * (-2.718281828459045 * g_slope);
            if (size > 1) slopes[1] = (3.0 * h * h * g + h * h * h * g_slope) * 102.29506754983308;
            for (int32_t k = 1; k + 1 < size; ++k) {
                const auto& [alpha, beta, gamma] = rb.recurrence[k];
                slopes[k + 1] = alpha * (t[k] + (h + beta) * slopes[k] + (k > 1 ? gamma * slopes[k - 1] : 0.0));
            }
            const double h_slope = -2.0 * h / r;
            for (int32_t k = 0; k < size; ++k) slopes[k] *= h_slope;
        }
        return true;
    }
    if (rb.class_name == "RadialBasisCinf") {
        if (s >= rb.support) return false;
        const double u = s / (rb.maxdist * rb.maxdist);
        t[0] = std::exp(rb.exponent / (1.0 - u)) * rb.normaliser;
        for (int32_t k = 0; k + 1 < size; ++k) {
            const auto& [alpha, beta, gamma] = rb.recurrence[k];
            t[k + 1] = alpha * ((u + beta) * t[k] + (k > 0 ? gamma * t[k - 1] : 0.0));
        }
        if (slopes != nullptr) {
            // In u = r^2 / maxdist^2, with du/dr = 2 r / maxdist^2 applied at the end.
            slopes[0] = t[0] * rb.exponent / ((1.0 - u) * (1.0 - u));
            for (int32_t k = 0; k + 1 < size; ++k) {
                const auto& [alpha, beta, gamma] = rb.recurrence[k];
                slopes[k + 1] = alpha * (t[k] + (u + beta) * slopes[k] + (k > 0 ? gamma * slopes[k - 1] : 0.0));
            }
            const double u_slope = 2.0 * r / (rb.maxdist * rb.maxdist);
            for (int32_t k = 0; k < size; ++k) slopes[k] *= u_slope;
        }
        return true;
    }
    // RadialBasisChebyshev
    if (s >= rb.maxdist * rb.maxdist) return false;
    const double xi = (2.0 * r - (rb.maxdist + rb.mindist)) / (rb.maxdist - rb.mindist);
    t[0] = (r - rb.maxdist) * (r - rb.maxdist);
    if (size > 1) t[1] = xi * t[0];
    for (int32_t k = 2; k < size; ++k) t[k] = 2.0 * xi * t[k - 1] - t[k - 2];
    if (slopes != nullptr) {
        const double xi_slope = 2.0 / (rb.maxdist - rb.mindist);
        slopes[0] = 2.0 * (r - rb.maxdist);
        if (size > 1) slopes[1] = xi_slope * t[0] + xi * slopes[0];
        for (int32_t k = 2; k < size; ++k)
            slopes[k] = 2.0 * (xi_slope * t[k - 1] + xi * slopes[k - 1]) - slopes[k - 2];
    }
    return true;
}

}  // namespace

bool mlip4_radial_functions(const NativeMtp4Model& model, int32_t centre_species, const MtpNeighbor& n,
                            Mtp4Scratch& s, double* radial, double* slopes) {
    if (n.r > model.radial_basis.maxdist) return false;
    const int64_t S = model.species_count;
    const int32_t R = model.radial_funcs_count;
    const int32_t B = model.radial_basis.basis_size;
    s.basis.resize(static_cast<size_t>(B));
    s.basis_slopes.resize(static_cast<size_t>(B));
    double* basis_slopes = slopes != nullptr ? s.basis_slopes.data() : nullptr;
    if (!radial_basis_values(model.radial_basis, n.r, centre_species, n.species, s.basis.data(), basis_slopes))
        return false;
    const double* coeffs = model.params.data() + (centre_species * S + n.species) * R * B;
    for (int32_t mu = 0; mu < R; ++mu) {
        double sum = 0.0;
        for (int32_t l = 0; l < B; ++l) sum += coeffs[mu * B + l] * s.basis[l];
        radial[mu] = model.scaling * sum;
        if (slopes == nullptr) continue;
        double slope = 0.0;
        for (int32_t l = 0; l < B; ++l) slope += coeffs[mu * B + l] * s.basis_slopes[l];
        slopes[mu] = model.scaling * slope;
    }
    return true;
}

void evaluate_mlip4_nodes(const NativeMtp4Model& model, double* values) {
    const Mtp4Term* terms = model.terms.data();
    for (int32_t j : model.evaluation_order) {
        const Mtp4Node& node = model.nodes[j];
        double sum = 0.0;
        if (node.kind == 1)
            for (int64_t t = node.term_begin; t < node.term_end; ++t) sum += terms[t].coefficient * values[terms[t].left];
        else
            for (int64_t t = node.term_begin; t < node.term_end; ++t)
                sum += terms[t].coefficient * values[terms[t].left] * values[terms[t].right];
        values[j] = sum;
    }
}

void compute_mlip4_atom(const NativeMtp4Model& model, int32_t centre_species, const std::vector<MtpNeighbor>& neighbors,
                        Mtp4Scratch& s, double* out_row) {
    const int32_t stride = model.max_power + 1;
    s.radial.resize(static_cast<size_t>(model.radial_funcs_count));
    s.powers.resize(static_cast<size_t>(3 * stride));
    s.values.resize(model.nodes.size());
    double* values = s.values.data();
    double* px = s.powers.data();
    double* py = px + stride;
    double* pz = py + stride;
    for (int32_t j : model.summed_moments) values[j] = 0.0;

    for (const MtpNeighbor& n : neighbors) {
        if (!mlip4_radial_functions(model, centre_species, n, s, s.radial.data(), nullptr)) continue;
        fill_unit_powers(n, model.max_power, px, py, pz);
        for (int32_t j : model.summed_moments) {
            const auto& [mu, a, b, c] = model.basic_moments[j];
            values[j] += s.radial[mu] * px[a] * py[b] * pz[c];
        }
    }

    evaluate_mlip4_nodes(model, values);
    for (size_t k = 0; k < model.features.size(); ++k) out_row[k] = values[model.features[k]];
}

}  // namespace korvex
