/*
 * Describes how the full power spectrum, ordered n <= n' with l fastest, is reduced to output
 * features. soapturbo_feature_count predicts each recipe's size from the options alone, with
 * 64-bit overflow checks. build_soapturbo_compression walks the full layout in the same order
 * power_spectrum writes it and assigns every full index to one or two outputs with a weight. It
 * then flattens the result into the starts, indices and weights arrays of CompressionMap. Both
 * read the recipe only after normalise_soapturbo_compression, so letter case and the words none or
 * off are handled alike.
 */
#include "descriptors/soapturbo/compression.hpp"

#include <algorithm>
#include <cctype>
#include <set>
#include <stdexcept>
#include <utility>

#include "core/checked_size.hpp"

namespace korvex {

namespace {

constexpr double kSqrt2 = 1.4142135623730951;
constexpr double kInverseSqrt2 = 0.7071067811865475;
constexpr const char* kTooLarge = "SOAPTurbo feature count exceeds 64 bits";

bool is_digit_0_to_2(char c) { return c >= '0' && c <= '2'; }

// The sizes an x_y recipe works with: a radial functions per species, S species.
struct Factorisation {
    // x decides how the radial index survives: '0' drops it (m = o = 1), '1' keeps it in the first
    // factor only (m = a, o = 1) and '2' keeps it in both (m = o = a). y does the same for the
    // species through t and u. A recipe with no '1' treats both factors alike, so its outputs are
    // unordered pairs.
    int64_t m = 1, o = 1, t = 1, u = 1;

    Factorisation(char x, char y, int64_t a, int64_t species) {
        m = x == '0' ? 1 : a;
        o = x == '2' ? a : 1;
        t = y == '0' ? 1 : species;
        u = y == '2' ? species : 1;
    }
    bool symmetric(char x, char y) const { return x != '1' && y != '1'; }
};

// Number of pairs n <= n' among n items, e.g. pairs(4) = 10. The product is checked before
// halving, and n(n + 1) is always even, so the division is exact.
int64_t pairs(int64_t n) { return checked_mul(n, n + 1, kTooLarge) / 2; }

// Block starts that are real indices (a block of zero functions starts where the next one does).
std::set<int64_t> block_starts(const std::vector<int32_t>& alpha_max, int64_t total) {
    // Example: alpha_max {2, 0, 3} with total 5 inserts 0, then 2 for the empty block and 2 again
    // for the next one (the set keeps one), giving {0, 2}. A trailing empty block at offset 5 is
    // not inserted.
    std::set<int64_t> starts;
    int64_t offset = 0;
    for (int32_t count : alpha_max) {
        if (offset < total) starts.insert(offset);
        offset += count;
    }
    return starts;
}

}  // namespace

std::string normalise_soapturbo_compression(const std::string& compression) {
    std::string lowered = compression;
    std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (lowered == "none" || lowered == "off") return "";
    return lowered;
}

bool is_soapturbo_compression(const std::string& c) {
    return c.empty() || c == "trivial" || (c.size() == 3 && is_digit_0_to_2(c[0]) && c[1] == '_' && is_digit_0_to_2(c[2]));
}

int64_t soapturbo_feature_count(const SoapTurboOptions& options) {
    const std::string compression = normalise_soapturbo_compression(options.compression);
    // Invalid or meaningless sizes give 0 instead of throwing; only overflow is an error.
    if (options.alpha_max.empty() || options.l_max < 0 || !is_soapturbo_compression(compression)) return 0;
    if (std::any_of(options.alpha_max.begin(), options.alpha_max.end(), [](int32_t a) { return a < 0; })) return 0;
    int64_t total = 0;
    for (int32_t count : options.alpha_max) total = checked_add(total, count, kTooLarge);
    const int64_t degrees = static_cast<int64_t>(options.l_max) + 1;

    if (compression.empty()) return checked_mul(degrees, pairs(total), kTooLarge);
    if (compression == "trivial") {
        // The trivial recipe keeps every pair with at least one index at a block start, so the
        // count is all pairs minus the pairs among the other indices. alpha_max {3, 3} and l_max 1
        // give starts {0, 3}, others 4, and 2 * (21 - 10) = 22 features.
        const int64_t others = total - static_cast<int64_t>(block_starts(options.alpha_max, total).size());
        return checked_mul(degrees, pairs(total) - pairs(others), kTooLarge);
    }
    const int64_t species = static_cast<int64_t>(options.alpha_max.size());
    const Factorisation f(compression[0], compression[2], options.alpha_max[0], species);
    const int64_t first = checked_mul(f.m, f.t, kTooLarge);
    if (f.symmetric(compression[0], compression[2])) return checked_mul(degrees, pairs(first), kTooLarge);
    // Symmetric recipes count pairs of first-factor indices; the others count every ordered
    // combination of first and second index. For example, 1_1 with a = 3 and 2 species gives 6 * 1
    // outputs per l.
    return checked_mul(degrees, checked_mul(first, checked_mul(f.o, f.u, kTooLarge), kTooLarge), kTooLarge);
}

CompressionMap build_soapturbo_compression(const SoapTurboOptions& options) {
    const std::string compression = normalise_soapturbo_compression(options.compression);
    // No overflow checks are made here; the header asks for validated options.
    const int64_t degrees = options.l_max + 1;
    int64_t total = 0;
    for (int32_t count : options.alpha_max) total += count;

    CompressionMap map;
    map.full_count = degrees * pairs(total);
    if (compression.empty()) {
        map.identity = true;
        map.output_count = map.full_count;
        return map;
    }

    // Entries collected per output feature, in the order the full layout is walked.
    std::vector<std::vector<std::pair<int64_t, double>>> outputs;
    // Grows outputs on demand, since the trivial branch does not know its output count in advance.
    auto add = [&](int64_t output, int64_t full, double weight) {
        if (output >= static_cast<int64_t>(outputs.size())) outputs.resize(output + 1);
        outputs[output].emplace_back(full, weight);
    };

    if (compression == "trivial") {
        const std::set<int64_t> starts = block_starts(options.alpha_max, total);
        int64_t full = 0, output = 0;
        for (int64_t n = 0; n < total; ++n)
            for (int64_t np = n; np < total; ++np) {
                // Each kept full value becomes its own output with weight 1, in walk order.
                const bool kept = starts.count(n) || starts.count(np);
                for (int64_t l = 0; l < degrees; ++l, ++full)
                    if (kept) add(output++, full, 1.0);
            }
        map.output_count = output;
    } else {
        const char x = compression[0], y = compression[2];
        const int64_t a = options.alpha_max[0];
        const int64_t species = static_cast<int64_t>(options.alpha_max.size());
        const Factorisation f(x, y, a, species);
        const int64_t first_count = f.m * f.t;
        const int64_t second_count = f.o * f.u;
        // i % a is the function within its block and i / a the species, each reduced by the
        // factor's sizes. With a = 3, 2 species and recipe 1_1, first(i) = i and second(i) = 0.
        auto first = [&](int64_t i) { return (i % a) % f.m + f.m * ((i / a) % f.t); };
        auto second = [&](int64_t i) { return (i % a) % f.o + f.o * ((i / a) % f.u); };
        const bool symmetric = f.symmetric(x, y);
        map.output_count = degrees * (symmetric ? pairs(first_count) : first_count * second_count);
        outputs.resize(map.output_count);

        int64_t full = 0;
        for (int64_t n = 0; n < total; ++n)
            for (int64_t np = n; np < total; ++np)
                for (int64_t l = 0; l < degrees; ++l, ++full) {
                    if (symmetric) {
                        const int64_t lo = std::min(first(n), first(np)), hi = std::max(first(n), first(np));
                        // Position of the pair lo <= hi in the row-major upper triangle of
                        // first_count indices, times degrees, plus l. With first_count 3, (0, 2)
                        // maps to 2, (1, 1) to 3 and (2, 2) to 5.
                        const int64_t output = degrees * (lo * (2 * first_count - lo + 1) / 2 + (hi - lo)) + l;
                        // The full value for n != n' already carries sqrt 2. When both orders fold
                        // onto one diagonal output they sum to twice the plain product, hence a
                        // further sqrt 2.
                        add(output, full, n != np && lo == hi ? kSqrt2 : 1.0);
                        continue;
                    }
                    const int64_t forward = first(n) * second_count + second(np);
                    const int64_t backward = first(np) * second_count + second(n);
                    // Ordered outputs follow the same weighting. The diagonal is taken as is, an
                    // off-diagonal pair landing on one output gets sqrt 2, and a pair split over
                    // two outputs gives each 1/sqrt 2, undoing the full layout's factor.
                    if (n == np) {
                        add(degrees * forward + l, full, 1.0);
                    } else if (forward == backward) {
                        add(degrees * forward + l, full, kSqrt2);
                    } else {
                        add(degrees * forward + l, full, kInverseSqrt2);
                        add(degrees * backward + l, full, kInverseSqrt2);
                    }
                }
    }

    // Ensures trailing outputs with no entries still get a start. It then flattens the lists into
    // starts, indices and weights, where output k's entries end at starts[k + 1].
    outputs.resize(map.output_count);
    map.starts.reserve(map.output_count + 1);
    map.starts.push_back(0);
    for (const auto& entries : outputs) {
        for (const auto& [index, weight] : entries) {
            map.indices.push_back(index);
            map.weights.push_back(weight);
        }
        map.starts.push_back(static_cast<int64_t>(map.indices.size()));
    }
    return map;
}

}  // namespace korvex
