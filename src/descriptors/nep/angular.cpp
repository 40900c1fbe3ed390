/*
 * Converts real solid-harmonic sums into NEP's normalisation and evaluates NEP's angular
 * descriptors from them: a weighted sum of squares per degree (three-body) and six higher-order
 * invariants over degrees 1 to 4. NepAngularTables holds nep_scale, the per-harmonic factor that
 * callers multiply their harmonic sums by before calling these functions. The three-body gradient
 * is written out by hand. Each invariant is a single templated formula: it is evaluated on doubles
 * for values, and on symbolic Polynomials to expand it into products. add_nep_invariant_gradient
 * then differentiates those products term by term.
 */
#include "descriptors/nep/angular.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace korvex {

namespace {

// Leading coefficient of NEP's polynomial P_lm, l = 1 ... 8, m = 0 ... l.
constexpr double kLeading[kNepMaxLMax + 1][kNepMaxLMax + 1] = {
    {},
    {1, 1},
    {3, 1, 1},
    {5, 5, 1, 1},
    {35, 7, 7, 1, 1},
    {63, 21, 3, 9, 1, 1},
    {231, 33, 33, 11, 11, 1, 1},
    {429, 429, 143, 143, 13, 13, 1, 1},
    {6435, 715, 143, 39, 65, 5, 15, 1, 1}};

// Weights of the squared sums in the three-body value: w_lm = 1 / (NEP sum / orthonormal sum)^2.
constexpr double kWeights[kNepMaxLMax + 1][kNepMaxLMax + 1] = {
    {},
    {0.238732414637843, 0.238732414637844},
    {0.099471839432435, 1.193662073189216, 0.298415518297304},
    {0.139260575205408, 0.208890862808112, 2.088908628081126, 0.348151438013522},
    {0.011190581936149, 0.447623277445956, 0.223811638722978, 3.13336294212169, 0.391670367765212},
    {0.01367737792196, 0.205160668829396, 5.744498727223098, 0.239354113634296, 4.308374045417322,
     0.430837404541732},
    {0.004041043476943, 0.339447652063184, 0.21215478253949, 0.848619130157958, 0.254585739047388,
     5.60088625904252, 0.466740521586876},
    {0.004662742473395, 0.008159799328442, 0.048958795970652, 0.024479397985326, 1.07709351135433,
     0.269273377838582, 7.00110782380315, 0.500079130271654},
    {8.2569397966e-05, 0.011889993307158, 0.208074882875268, 1.525882474418636, 0.228882371162796,
     11.901883300465355, 0.283378173820604, 8.50134521461811, 0.531334075913632}};

// Leading coefficient of d^m P_l / dz^m: (2l)! / (2^l l! (l - m)!).
double legendre_derivative_leading(int l, int m) {
    // Works in logarithms so factorials such as (2l)! = 16! for l = 8 are never formed directly;
    // e.g. l = 2, m = 1 gives 4! / (4 * 2! * 1!) = 3, the slope of d P_2 / dz = 3z.
    return std::exp(std::lgamma(2.0 * l + 1.0) - l * std::log(2.0) - std::lgamma(l + 1.0) - std::lgamma(l - m + 1.0));
}

// Sums of degree l = 1 ... 4 by NEP's names: c(l, m) the cosine part, s(l, m) the sine part.
template <class T>
struct Sums {
    const T* at;
    // Indexes a flat array by harmonic index l^2 + l -/+ m; zero and s read the same slot, so
    // zero(l, 0) is the m = 0 entry. For l = 1, c(1, 1) is index 1, zero(1, 0) index 2 and s(1, 1)
    // index 3.
    const T& zero(int l, int m) const { return at[l * l + l + m]; }
    const T& c(int l, int m) const { return at[l * l + l - m]; }
    const T& s(int l, int m) const { return at[l * l + l + m]; }
};

double sq(double x) { return x * x; }

// A polynomial in the sums, kept as its unsimplified list of products: evaluating an invariant on one
// variable per sum gives its terms, from which the gradient follows without a second transcription.
struct Polynomial {
    // Terms are never merged, so like products stay as separate entries, and a repeated factor
    // appears as repeated indices: q0 * q0 * q0 is one term with sums {6, 6, 6}.
    std::vector<NepInvariantTerm> terms;
};

// Full expansion: |a| x |b| terms, each with the two factor lists concatenated; a product with
// more than kNepInvariantOrder factors would not fit the term's fixed array, hence the throw.
Polynomial operator*(const Polynomial& a, const Polynomial& b) {
    Polynomial product;
    for (const NepInvariantTerm& x : a.terms)
        for (const NepInvariantTerm& y : b.terms) {
            NepInvariantTerm term{x.coefficient * y.coefficient, x.count + y.count, {}};
            if (term.count > kNepInvariantOrder) throw std::logic_error("NEP invariant of unexpected order");
            std::copy(x.sums, x.sums + x.count, term.sums);
            std::copy(y.sums, y.sums + y.count, term.sums + x.count);
            product.terms.push_back(term);
        }
    return product;
}

// Scaling keeps the term count; addition only concatenates, so a - b appends b's terms with
// negated coefficients.
Polynomial operator*(double factor, Polynomial a) {
    for (NepInvariantTerm& term : a.terms) term.coefficient *= factor;
    return a;
}

Polynomial operator+(Polynomial a, const Polynomial& b) {
    a.terms.insert(a.terms.end(), b.terms.begin(), b.terms.end());
    return a;
}

Polynomial operator-(const Polynomial& a) { return -1.0 * a; }
Polynomial operator-(const Polynomial& a, const Polynomial& b) { return a + (-b); }

template <class T>
T angular_invariant(int flag, const T* sums);

}  // namespace

// sum_degree never drops below 4 because the invariants always read sums up to degree 4; nep_scale
// covers only degrees up to l_max, and its degree-0 entry stays 0.
NepAngularTables::NepAngularTables(int l_max_)
    : l_max(l_max_),
      sum_degree(std::max(l_max_, kNepInvariantDegree)),
      sum_count((sum_degree + 1) * (sum_degree + 1)),
      harmonics(make_harmonic_tables(l_max_)),
      nep_scale(static_cast<size_t>((l_max_ + 1) * (l_max_ + 1)), 0.0) {
    // harmonic = scale * (-1)^m * d^m P_l/dz^m * Re/Im((x + iy)^m) on the unit sphere (Condon-Shortley).
    for (int l = 1; l <= l_max; ++l)
        for (int m = 0; m <= l; ++m) {
            // ratio converts the Legendre derivative into NEP's P_lm; dividing by the harmonic's
            // own scale and applying the Condon-Shortley sign gives the factor from harmonic sum
            // to NEP sum. E.g. l = 1, m = 0: ratio = 1 / 1, so nep_scale[2] = 1 /
            // harmonics.scale[2].
            const double ratio = kLeading[l][m] / legendre_derivative_leading(l, m);
            const double sign = m % 2 == 0 ? 1.0 : -1.0;
            // For m = 0 both lines write index l^2 + l with the same value.
            nep_scale[l * l + l - m] = sign * ratio / harmonics.scale[l * l + l - m];
            nep_scale[l * l + l + m] = sign * ratio / harmonics.scale[l * l + l + m];
        }
}

// E.g. l = 1: w_10 S(1,0)^2 + w_11 (c(1,1)^2 + s(1,1)^2), reading indices 2, 1 and 3; only degree
// l's 2l + 1 sums are read.
double nep_three_body(const double* sums, int l) {
    const Sums<double> S{sums};
    double value = kWeights[l][0] * sq(S.zero(l, 0));
    for (int m = 1; m <= l; ++m) value += kWeights[l][m] * (sq(S.c(l, m)) + sq(S.s(l, m)));
    return value;
}

void add_nep_three_body_gradient(const double* sums, int l, double weight, double* gradient) {
    const int centre = l * l + l;
    // d(w x^2)/dx = 2 w x; only the 2l + 1 indices of degree l receive anything.
    gradient[centre] += weight * 2.0 * kWeights[l][0] * sums[centre];
    for (int m = 1; m <= l; ++m) {
        gradient[centre - m] += weight * 2.0 * kWeights[l][m] * sums[centre - m];
        gradient[centre + m] += weight * 2.0 * kWeights[l][m] * sums[centre + m];
    }
}

double nep_angular_invariant(int flag, const double* sums) { return angular_invariant(flag, sums); }

std::vector<NepInvariantTerm> nep_invariant_terms(int flag) {
    // One variable per sum of degrees 0 to 4 (25 of them), variable k being the single term 1 *
    // sums[k]; running the invariant formula on these records every product it forms, with its
    // coefficient, in place of a number.
    std::vector<Polynomial> variables(static_cast<size_t>((kNepInvariantDegree + 1) * (kNepInvariantDegree + 1)));
    for (size_t k = 0; k < variables.size(); ++k)
        variables[k].terms.push_back(NepInvariantTerm{1.0, 1, {static_cast<int>(k)}});
    return angular_invariant(flag, variables.data()).terms;
}

void add_nep_invariant_gradient(const std::vector<NepInvariantTerm>& terms, const double* sums, double weight,
                                double* gradient) {
    // Product rule per term: for each factor position i, the coefficient times the other factors
    // goes to factor i's index. Repeated indices add up correctly: c q0^3 stored as {6, 6, 6} adds
    // c q0^2 three times, giving 3 c q0^2.
    for (const NepInvariantTerm& term : terms)
        for (int i = 0; i < term.count; ++i) {
            double product = weight * term.coefficient;
            for (int j = 0; j < term.count; ++j)
                if (j != i) product *= sums[term.sums[j]];
            gradient[term.sums[i]] += product;
        }
}

namespace {

template <class T>
T angular_invariant(int flag, const T* sums) {
    const Sums<T> S{sums};
    // p, q, r and t are the sums of degrees 1, 2, 3 and 4 in NEP's naming. All are read whatever
    // the flag, so `sums` must span up to index 24.
    const T p0 = S.zero(1, 0), p1 = S.c(1, 1), p2 = S.s(1, 1);
    const T q0 = S.zero(2, 0), q1 = S.c(2, 1), q2 = S.s(2, 1), q3 = S.c(2, 2), q4 = S.s(2, 2);
    const T r0 = S.zero(3, 0), r1 = S.c(3, 1), r2 = S.s(3, 1), r3 = S.c(3, 2), r4 = S.s(3, 2),
            r5 = S.c(3, 3), r6 = S.s(3, 3);
    const T t0 = S.zero(4, 0), t1 = S.c(4, 1), t2 = S.s(4, 1), t3 = S.c(4, 2), t4 = S.s(4, 2),
            t5 = S.c(4, 3), t6 = S.s(4, 3), t7 = S.c(4, 4), t8 = S.s(4, 4);
    // Flag 0 reads only degree 2 and flag 1 only degree 1. Flag 2 mixes degrees 1 and 2, flag 3
    // degrees 1 to 3, flag 4 degrees 2 and 3. Any other flag takes the last expression, over
    // degrees 1, 3 and 4. Case 1 forms four factors per term, the most of any case, which fits
    // kNepInvariantOrder.
    switch (flag) {
        case 0:
            return -0.007499480826664 * q0 * q0 * q0 - 0.134990654879954 * q0 * (q1 * q1 + q2 * q2) +
                   0.067495327439977 * q0 * (q3 * q3 + q4 * q4) + 0.404971964639861 * q3 * (q2 * q2 - q1 * q1) -
                   0.809943929279723 * q1 * q2 * q4;
        case 1: {
            const T p12 = p1 * p1 + p2 * p2;
            return 0.026596810706114 * p0 * p0 * p0 * p0 + 0.053193621412227 * p0 * p0 * p12 +
                   0.026596810706114 * p12 * p12;
        }
        case 2:
            return 0.16496130509308 * p0 * (p1 * q1 + p2 * q2) + 0.027493550848847 * p0 * p0 * q0 -
                   0.013746775424423 * q0 * (p1 * p1 + p2 * p2) + 0.04124032627327 * q3 * (p1 * p1 - p2 * p2) +
                   0.08248065254654 * p1 * p2 * q4;
        case 3:
            return -0.168362926992344 * (r4 * p2 * q1 - r3 * p2 * q2 + r3 * p1 * q1 + r4 * p1 * q2) -
                   0.084181463496172 * p0 * (r4 * q4 + r3 * q3) -
                   0.042090731748086 * (r6 * p2 * q3 - r5 * p2 * q4 + r5 * p1 * q3 + r6 * p1 * q4) -
                   0.067345170796937 * p0 * (q1 * r1 + q2 * r2) -
                   0.016836292699234 * q0 * (p0 * r0 + p2 * r2 + p1 * r1) -
                   0.008418146349617 * (q3 * r2 * p2 - r2 * p1 * q4 - q4 * p2 * r1 - q3 * p1 * r1) +
                   0.033672585398469 * r0 * (p2 * q2 + p1 * q1);
        case 4:
            return 0.009644198214584 * q0 * (r1 * r1 + r2 * r2) + 0.008572620635186 * q0 * r0 * r0 +
                   0.019288396429168 * q3 * (r1 * r1 - r2 * r2) + 0.025717861905558 * r0 * (r2 * q2 + r1 * q1) -
                   0.026789439484956 * q0 * (r5 * r5 + r6 * r6) +
                   0.032147327381947 * (r5 * r2 * q4 - r6 * q4 * r1 - r5 * q3 * r1 - r6 * r2 * q3) +
                   0.038576792858337 * r2 * q4 * r1 - 0.12858930952779 * r0 * (r3 * q3 + r4 * q4) +
                   0.192883964291685 * (r4 * q2 * r1 + r3 * q1 * r1 + r4 * r2 * q1 - r3 * r2 * q2) +
                   0.321473273819474 * (r6 * r3 * q2 + r6 * r4 * q1 + r5 * r3 * q1 - r5 * r4 * q2);
        default:
            return -0.003645164295772 * t0 * (r2 * p2 + r1 * p1) + 0.004860219061029 * t0 * p0 * r0 +
                   0.006075273826286 * (t4 * r5 * p2 - p1 * r5 * t3 - t4 * r6 * p1 - t3 * r6 * p2) +
                   0.018225821478859 * (r2 * p1 * t4 - t3 * r2 * p2 + t3 * p1 * r1 + t4 * p2 * r1) +
                   0.024301095305146 * r0 * (t2 * p2 + t1 * p1) +
                   0.036451642957719 *
                       (r2 * p0 * t2 + t1 * p0 * r1 - t1 * r3 * p1 - t2 * r4 * p1 - t1 * r4 * p2 + t2 * r3 * p2) +
                   0.042526916784005 * (r5 * p1 * t7 + t8 * r6 * p1 - t7 * r6 * p2 + t8 * r5 * p2) +
                   0.072903285915437 * p0 * (r4 * t4 + r3 * t3) + 0.08505383356801 * p0 * (r6 * t6 + r5 * t5) +
                   0.25516150070403 * (t6 * r4 * p1 + t5 * r3 * p1 - t5 * r4 * p2 + t6 * r3 * p2);
    }
}

}  // namespace

}  // namespace korvex
