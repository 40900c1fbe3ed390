/*
 * Loads a NEP model text file into a shared, read-only NepModel. A Tokenizer pulls bytes from a
 * ModelFile, drops '#' comments and refuses control bytes and overlong tokens. load_nep_model then
 * reads the header, the optional zbl line, and the cutoff, n_max, basis_size, l_max and ANN lines
 * in that fixed order. From these it derives the descriptor dimension and every block size with
 * overflow-checked arithmetic before streaming the parameter tokens. Only the descriptor block is
 * kept: it is reordered into one coefficient block per type pair, and per-pair cutoffs are
 * averaged from the per-type ones.
 */
#include "descriptors/nep/model.hpp"

#include "core/model_file.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <iterator>
#include <stdexcept>
#include <tuple>
#include <utility>

namespace korvex {

namespace {

// atomic_number_of scans this table linearly and returns the position plus one, so each symbol's
// place here fixes the atomic number stored for it.
constexpr const char* kElementSymbols[] = {
    "H",  "He", "Li", "Be", "B",  "C",  "N",  "O",  "F",  "Ne", "Na", "Mg", "Al", "Si", "P",  "S",
    "Cl", "Ar", "K",  "Ca", "Sc", "Ti", "V",  "Cr", "Mn", "Fe", "Co", "Ni", "Cu", "Zn", "Ga", "Ge",
    "As", "Se", "Br", "Kr", "Rb", "Sr", "Y",  "Zr", "Nb", "Mo", "Tc", "Ru", "Rh", "Pd", "Ag", "Cd",
    "In", "Sn", "Sb", "Te", "I",  "Xe", "Cs", "Ba", "La", "Ce", "Pr", "Nd", "Pm", "Sm", "Eu", "Gd",
    "Tb", "Dy", "Ho", "Er", "Tm", "Yb", "Lu", "Hf", "Ta", "W",  "Re", "Os", "Ir", "Pt", "Au", "Hg",
    "Tl", "Pb", "Bi", "Po", "At", "Rn", "Fr", "Ra", "Ac", "Th", "Pa", "U",  "Np", "Pu"};

using Tokens = std::vector<std::string>;

// Longest token read: far beyond any number or keyword of a model file.
constexpr size_t kMaxTokenBytes = 1024;

// Every format and validation failure is thrown as std::invalid_argument, which keeps it apart
// from the overflow_error of the size arithmetic and the runtime_error of a failed open.
[[noreturn]] void fail(const std::string& message) { throw std::invalid_argument(message); }

void require(bool condition, const char* message) {
    if (!condition) fail(message);
}

// Base 10 only, and the whole token must be consumed. "12a" fails because end stops at 'a'.
// "3000000000" fits in long long but fails the INT32_MAX check.
int32_t parse_integer(const std::string& token, const char* context) {
    const char* begin = token.c_str();
    char* end = nullptr;
    // strtoll sets errno only on failure, so a stale ERANGE left by an earlier call would
    // otherwise reject a valid token.
    errno = 0;
    const long long value = std::strtoll(begin, &end, 10);
    if (end == begin || *end != '\0' || errno == ERANGE || value < INT32_MIN || value > INT32_MAX)
        fail(std::string("invalid ") + context + ": " + printable(token));
    return static_cast<int32_t>(value);
}

// Decimal only: strtod would also take hexadecimal floats. Underflow to a tiny value is accepted.
double parse_real(const std::string& token, const char* context) {
    const char* begin = token.c_str();
    char* end = nullptr;
    // strtod's overflow result HUGE_VAL, "inf" and "nan" are all refused by the isfinite test;
    // "0x1p3" parses but is refused by the search for x. errno is not consulted, which is how
    // underflow gets through.
    const double value = std::strtod(begin, &end);
    if (end == begin || *end != '\0' || !std::isfinite(value) || token.find_first_of("xX") != std::string::npos)
        fail(std::string("invalid ") + context + ": " + printable(token));
    return value;
}

// The builtin returns true when the exact product does not fit in int64_t; the wrapped value it
// stores is then discarded by the throw.
int64_t guarded_product(int64_t a, int64_t b, const char* what) {
    int64_t result = 0;
    if (__builtin_mul_overflow(a, b, &result)) throw std::overflow_error(std::string("NEP ") + what + " is too large");
    return result;
}

int64_t guarded_sum(int64_t a, int64_t b, const char* what) {
    int64_t result = 0;
    if (__builtin_add_overflow(a, b, &result)) throw std::overflow_error(std::string("NEP ") + what + " is too large");
    return result;
}

// The file as tokens: '#' starts a comment, lines end at LF, CR counts as whitespace. Tokens are read one
// at a time, so a parameter block costs only what is kept of it; a control byte (binary content) or a
// token longer than any number is refused as soon as it is met.
class Tokenizer {
public:
    // Lines read with next_line may hold at most `max_line_values` tokens.
    Tokenizer(ModelFile& file, size_t max_line_values) : file_(file), max_line_values_(max_line_values) {}

    // The next line holding tokens; false at the end of the file.
    bool next_line(Tokens& tokens) {
        // Tokens gather until a line ends. A blank or comment-only line ends with no tokens and
        // the loop moves on, so callers never see an empty line. At end of file, a final line
        // without LF still returns true, and the next call returns false.
        tokens.clear();
        std::string token;
        while (true) {
            const bool line_end = next_token_in_line(token);
            if (!token.empty()) {
                // The limit is checked before pushing, so a line with exactly max_line_values_
                // tokens passes and the next token fails.
                if (tokens.size() == max_line_values_)
                    fail("NEP model line " + std::to_string(line_) + " has more than " +
                         std::to_string(max_line_values_) + " values");
                tokens.push_back(token);
            }
            if (line_end) {
                ++line_;
                if (!tokens.empty()) return true;
                if (file_.peek() == ModelFile::kEnd) return false;
            }
        }
    }

    // The next token of any line; false at the end of the file.
    bool next_token(std::string& token) {
        // Crosses line boundaries freely, yet still counts lines so that later error messages
        // report the right line number.
        while (true) {
            const bool line_end = next_token_in_line(token);
            if (line_end) ++line_;
            if (!token.empty()) return true;
            if (file_.peek() == ModelFile::kEnd) return false;
        }
    }

private:
    static bool is_space(int c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

    // Reads the next token of the current line into `token` (empty when there is none); true when the
    // line (or the file) ended.
    bool next_token_in_line(std::string& token) {
        // LF and '#' are only peeked while a token is pending, so the token is returned first and
        // the next call ends the line. For "1.5#x\n", the first call yields "1.5" with false; the
        // second skips through the LF and yields an empty token with true.
        token.clear();
        while (true) {
            const int c = file_.peek();
            if (c == ModelFile::kEnd) return true;
            if (c == '\n' || c == '#') {
                if (!token.empty()) return false;
                skip_rest_of_line();
                return true;
            }
            // Each byte, spaces included, is checked before it is consumed, so binary content
            // fails at the first control byte.
            check_text(c);
            file_.get();
            if (is_space(c)) {
                if (!token.empty()) return false;
                continue;
            }
            // The length is tested before appending, so at most kMaxTokenBytes bytes are ever
            // held, and byte 1025 of a token fails.
            if (token.size() == kMaxTokenBytes)
                fail("NEP model line " + std::to_string(line_) + " has a value longer than " +
                     std::to_string(kMaxTokenBytes) + " bytes");
            token.push_back(static_cast<char>(c));
        }
    }

    // Consumes through the LF, checking every byte on the way, so a control byte inside a comment
    // is refused too.
    void skip_rest_of_line() {
        for (int c = file_.get(); c != ModelFile::kEnd && c != '\n'; c = file_.get()) check_text(c);
    }

    void check_text(int c) const {
        // Tab, LF, CR, VT and FF are allowed; any other byte below 0x20, and DEL, is refused.
        if ((c < 0x20 && c != '\t' && c != '\n' && c != '\r' && c != '\v' && c != '\f') || c == 0x7F)
            fail("NEP model is not a text file: control byte " + printable(std::string(1, static_cast<char>(c))) +
                 " at byte " + std::to_string(file_.offset()));
    }

    ModelFile& file_;
    size_t max_line_values_;
    int64_t line_ = 1;
};

// Turns end of file into an error wherever the format requires another line.
Tokens required_line(Tokenizer& lines) {
    Tokens tokens;
    require(lines.next_line(tokens), "unexpected end of NEP model");
    return tokens;
}

// The match is exact and case-sensitive: "C" gives 6, and "c" fails.
int32_t atomic_number_of(const std::string& symbol) {
    for (int32_t z = 0; z < static_cast<int32_t>(std::size(kElementSymbols)); ++z)
        if (symbol == kElementSymbols[z]) return z + 1;
    fail("unknown element in NEP model: " + printable(symbol));
}

void read_header(const Tokens& header, NepModel& model) {
    // Only the single character after "nep" is parsed. "nep4" gives 4, and "nep4_zbl" passes too
    // unless it names spin, charge, dipole or polar. Plain "nep" yields an empty substring, which
    // parse_integer refuses; "nep10" reads as 1 and fails the range check.
    require(header.size() >= 3 && header[0].compare(0, 3, "nep") == 0, "invalid NEP model header");
    model.version = parse_integer(header[0].substr(3, 1), "NEP version");
    require(model.version >= 3 && model.version <= 5, "unsupported NEP model version");
    for (const char* kind : {"spin", "charge", "dipole", "polar"})
        require(header[0].find(kind) == std::string::npos,
                "NepCalculator currently supports ordinary NEP descriptors only");
    model.num_types = parse_integer(header[1], "number of NEP atom types");
    // The widening keeps num_types + 2 from overflowing. For example, "nep4 2 C H" must have
    // exactly 4 tokens.
    require(model.num_types >= 1 && static_cast<int64_t>(header.size()) == int64_t{model.num_types} + 2,
            "NEP model header has an invalid atom type list");
    for (int32_t type = 0; type < model.num_types; ++type) {
        const int32_t z = atomic_number_of(header[type + 2]);
        model.atomic_numbers.push_back(z);
        model.type_of_element.emplace(z, type);  // keeps the first type of a repeated symbol
    }
}

// line[0] exists because next_line never returns an empty line.
void read_cutoffs(const Tokens& line, NepModel& model) {
    if (line[0].compare(0, 5, "spin_") == 0) fail("spin NEP descriptors are not supported by NepCalculator");
    require(line[0] == "cutoff", "NEP model is missing cutoff");
    const int64_t types = model.num_types;
    // The shared form is "cutoff rc ra a b". The per-type form holds rc and ra for each type plus
    // two trailing values; for 2 types these sit at indices 1,2 and 3,4 of 7 tokens. With 1 type
    // both forms have 5 tokens and read the same indices, and the two trailing values are never
    // parsed.
    const bool shared = line.size() == 5;
    require(shared || static_cast<int64_t>(line.size()) == 2 * types + 3,
            "NEP cutoff line has an invalid number of values");
    for (int64_t type = 0; type < types; ++type) {
        const size_t radial = shared ? 1 : static_cast<size_t>(2 * type + 1);
        model.type_radial_cutoff.push_back(parse_real(line[radial], "radial cutoff"));
        model.type_angular_cutoff.push_back(parse_real(line[radial + 1], "angular cutoff"));
    }
    for (int64_t type = 0; type < types; ++type) {
        require(model.type_radial_cutoff[type] > 0.0 && model.type_angular_cutoff[type] > 0.0,
                "NEP cutoffs must be positive");
        // The model-wide cutoffs are raised to each type's value in turn, not overwritten.
        model.radial_cutoff = std::max(model.radial_cutoff, model.type_radial_cutoff[type]);
        model.angular_cutoff = std::max(model.angular_cutoff, model.type_angular_cutoff[type]);
    }
}

std::pair<int32_t, int32_t> read_pair_line(const Tokens& line, const char* keyword, const char* bad_line,
                                           const char* first, const char* second) {
    // Exactly three tokens, and the keyword must match exactly.
    require(line.size() == 3 && line[0] == keyword, bad_line);
    return {parse_integer(line[1], first), parse_integer(line[2], second)};
}

void read_angular_line(const Tokens& line, NepModel& model) {
    // Up to kNepFlagCount flags follow l_max. Further tokens are ignored, and any nonzero integer
    // counts as on. For l_max 4 with flags "1 0", dim_angular is 5.
    require(line.size() >= 4 && line[0] == "l_max", "invalid NEP l_max line");
    model.l_max = parse_integer(line[1], "l_max");
    require(model.l_max >= 0 && model.l_max <= kNepMaxLMax, "NEP l_max must be in [0, 8]");
    int32_t flags_on = 0;
    for (size_t k = 2; k < 2 + kNepFlagCount && k < line.size(); ++k) {
        model.angular_flags[k - 2] = parse_integer(line[k], "NEP angular flag") != 0;
        flags_on += model.angular_flags[k - 2] ? 1 : 0;
    }
    model.dim_angular = model.l_max + flags_on;
}

// 64-bit throughout: n_max near 2^31 must not wrap before the range check.
void set_dimensions(NepModel& model) {
    require(model.n_max_radial >= 0 && model.n_max_angular >= 0 && model.basis_size_radial >= 0 &&
                model.basis_size_angular >= 0,
            "invalid NEP descriptor dimensions");
    // For example, n_max 4 4 with dim_angular 5 gives 5 * 5 + 4 + 1 = 30.
    const int64_t dim = (int64_t{model.n_max_angular} + 1) * model.dim_angular + int64_t{model.n_max_radial} + 1;
    require(dim >= 1 && dim <= kNepMaxDescriptors, "invalid NEP descriptor dimensions");
    model.dim = static_cast<int32_t>(dim);
}

// Values of the network before the descriptor block, without the final bias.
int64_t network_parameter_count(const NepModel& model, int32_t first_hidden, int32_t second_hidden) {
    // With dim 30 and 30 neurons in one hidden layer, each type needs 30 * 32 = 960 values.
    // Version 3 counts this once, version 4 once per type (1920 for 2 types), and version 5 adds
    // one value per type. The caller then adds 1.
    constexpr const char* what = "network";
    const int64_t types = model.num_types;
    const int64_t j = first_hidden;
    const int64_t k = second_hidden;
    if (k >= 1) {
        require(model.version == 4, "unsupported two-layer NEP model");
        const int64_t per_type = guarded_sum(guarded_product(j, model.dim + 1, what),
                                             guarded_product(k, j + 2, what), what);
        return guarded_product(types, per_type, what);
    }
    const int64_t layer = guarded_product(j, model.dim + 2, what);
    if (model.version == 3) return layer;
    if (model.version == 4) return guarded_product(layer, types, what);
    return guarded_product(guarded_sum(layer, 1, what), types, what);
}

int64_t coefficient_count(const NepModel& model, int32_t n_max, int32_t basis_size, const char* basis_what,
                          const char* coefficients_what) {
    const int64_t types = model.num_types;
    // types * types cannot overflow, because num_types is an int32_t and so the square stays below
    // 2^62.
    const int64_t per_pair = guarded_product(int64_t{n_max} + 1, int64_t{basis_size} + 1, basis_what);
    return guarded_product(per_pair, types * types, coefficients_what);
}

// File order: (n * (K + 1) + k) * T^2 + p, pair fastest; stored order: one block per pair.
std::vector<double> pair_blocks(const double* file_block, int64_t types, int32_t n_max, int32_t basis_size) {
    // A transpose. For 2 types (4 pairs), n_max 0 and basis_size 1, the file gives [a0 b0 c0 d0 a1
    // b1 c1 d1]; the stored pair 0 is [a0 a1] and pair 1 is [b0 b1].
    const int64_t pairs = types * types;
    const int64_t descriptors = int64_t{n_max} + 1;
    const int64_t basis = int64_t{basis_size} + 1;
    std::vector<double> stored(static_cast<size_t>(pairs * descriptors * basis));
    for (int64_t n = 0; n < descriptors; ++n)
        for (int64_t k = 0; k < basis; ++k)
            for (int64_t p = 0; p < pairs; ++p)
                stored[(p * descriptors + n) * basis + k] = file_block[(n * basis + k) * pairs + p];
    return stored;
}

// Arithmetic mean of the two types' cutoffs. Per-type values 4 and 6 give 5 for both (0,1) and
// (1,0); the diagonal keeps each type's own value.
std::vector<double> pair_means(const std::vector<double>& per_type) {
    const size_t types = per_type.size();
    std::vector<double> pairs(types * types);
    for (size_t i = 0; i < types; ++i)
        for (size_t j = 0; j < types; ++j) pairs[i * types + j] = (per_type[i] + per_type[j]) * 0.5;
    return pairs;
}

}  // namespace

std::shared_ptr<const NepModel> load_nep_model(const std::string& path) {
    ModelFile file;
    switch (file.open(path)) {
        case ModelFile::Opened::ok: break;
        case ModelFile::Opened::cannot_open: throw std::runtime_error("could not open NEP model: " + path);
        case ModelFile::Opened::not_regular_file:
            throw std::runtime_error("could not open NEP model: " + path + " (not a regular file)");
    }
    // The lines before the parameter block hold at most 2 x types + 3 values, and a file holds the
    // types^2 coefficients of every pair: a longer line cannot belong to a model this file holds.
    const auto most_types = static_cast<size_t>(std::sqrt(static_cast<double>(file.size()))) + 1;
    Tokenizer lines(file, 2 * most_types + 3);
    auto model = std::make_shared<NepModel>();
    model->model_path = path;

    Tokens line;
    require(lines.next_line(line), "invalid NEP model header");
    read_header(line, *model);

    line = required_line(lines);
    // line[0] is safe because lines are never empty; the zbl line is optional and is skipped.
    const bool zbl = line[0] == "zbl";
    if (zbl) line = required_line(lines);  // the ZBL settings play no part in the descriptors
    read_cutoffs(line, *model);

    std::tie(model->n_max_radial, model->n_max_angular) =
        read_pair_line(required_line(lines), "n_max", "invalid NEP n_max line", "radial n_max",
                       "angular n_max");
    std::tie(model->basis_size_radial, model->basis_size_angular) =
        read_pair_line(required_line(lines), "basis_size", "invalid NEP basis_size line",
                       "radial basis size", "angular basis size");
    read_angular_line(required_line(lines), *model);
    // The dimension must be set before the ANN line is read, because the network count depends on
    // dim.
    set_dimensions(*model);
    const auto [first_hidden, second_hidden] =
        read_pair_line(required_line(lines), "ANN", "invalid NEP ANN line",
                       "NEP first hidden layer size", "NEP second hidden layer size");
    require(first_hidden >= 1 && second_hidden >= 0, "invalid NEP ANN sizes");

    // Every size is known, and checked, before the parameter block is read.
    const int64_t network = guarded_sum(network_parameter_count(*model, first_hidden, second_hidden), 1, "network");
    const int64_t radial_count = coefficient_count(*model, model->n_max_radial, model->basis_size_radial,
                                                   "radial basis", "radial coefficients");
    const int64_t angular_count = coefficient_count(*model, model->n_max_angular, model->basis_size_angular,
                                                    "angular basis", "angular coefficients");
    const int64_t descriptor_values =
        guarded_sum(guarded_sum(radial_count, angular_count, "parameter block"), model->dim, "parameter block");
    const int64_t expected = guarded_sum(network, descriptor_values, "parameter block");
    // A descriptor block larger than the file cannot be complete: refused before anything is reserved.
    const int64_t most_values_in_file = file.size() / 2 + 1;

    // Every token is checked; only the descriptor block is kept, so memory follows the model, not the file.
    std::vector<double> block;
    if (expected <= most_values_in_file) block.reserve(static_cast<size_t>(descriptor_values));
    int64_t position = 0;
    std::string token;
    while (lines.next_token(token)) {
        const double value = parse_real(token, "NEP parameter");
        // Only positions in [network, expected) are kept; for example, with network 1921, position
        // 1921 is the first radial coefficient. Values past expected are still parsed and checked,
        // then dropped.
        if (position >= network && position < expected) block.push_back(value);
        ++position;
    }
    const std::string counts = ": it has " + std::to_string(position) + " values, where the header (types, n_max, "
                               "basis_size, l_max and ANN lines) needs " + std::to_string(expected);
    if (position < expected) fail("NEP model parameter block is truncated" + counts);
    // A ZBL model may carry the parameters of a flexible ZBL potential after the descriptor scales.
    if (position > expected && !zbl) fail("NEP model parameter block is too long" + counts);

    // After the count checks, block holds exactly descriptor_values entries, so these three
    // pointers cover it with no gap.
    const double* radial = block.data();
    const double* angular = radial + radial_count;
    const double* scale = angular + angular_count;
    model->pair_radial_coefficients =
        pair_blocks(radial, model->num_types, model->n_max_radial, model->basis_size_radial);
    model->pair_angular_coefficients =
        pair_blocks(angular, model->num_types, model->n_max_angular, model->basis_size_angular);
    model->descriptor_scale.assign(scale, scale + model->dim);
    // Per-pair cutoffs are indexed i * types + j over the per-type lists.
    model->pair_radial_cutoff = pair_means(model->type_radial_cutoff);
    model->pair_angular_cutoff = pair_means(model->type_angular_cutoff);
    return model;
}

}  // namespace korvex
