#pragma once
// Feature layouts of SOAPTurbo: the full power spectrum (n <= n', l fastest) and its compression recipes.
#include <cstdint>
#include <string>
#include <vector>

#include "descriptors/soapturbo/soapturbo_options.hpp"

namespace korvex {

// Lower-cased, with "none" and "off" meaning no compression (the empty string).
std::string normalise_soapturbo_compression(const std::string& compression);

// Whether a normalised compression string names a recipe: empty, "trivial" or x_y with digits 0 to 2.
bool is_soapturbo_compression(const std::string& compression);

// Output features of each recipe, from the sizes alone. Options that validation would reject give 0 where
// their sizes have no meaning (no species, a negative count); overflow of 64 bits is an error.
int64_t soapturbo_feature_count(const SoapTurboOptions& options);

// Output feature k is the sum over entries [starts[k], starts[k + 1]) of full[index] * weight, in order.
struct CompressionMap {
    int64_t full_count = 0;
    int64_t output_count = 0;
    bool identity = false;
    std::vector<int64_t> starts;
    std::vector<int64_t> indices;
    std::vector<double> weights;
};

// For validated options.
CompressionMap build_soapturbo_compression(const SoapTurboOptions& options);

}  // namespace korvex
