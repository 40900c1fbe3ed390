#pragma once
// Atomic number -> position in the caller's species list (never sorted).
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "core/batch.hpp"

namespace korvex {

using SpeciesIndex = std::unordered_map<int32_t, int32_t>;

SpeciesIndex build_species_index(const std::vector<int32_t>& species);
SpeciesIndex build_strict_species_index(const std::vector<int32_t>& species);
void check_batch_species(const StructureBatch& batch, const std::vector<int32_t>& species);

// Position of every atom's number in `species`, -1 for numbers outside it.
std::vector<int32_t> species_of_atoms(const StructureBatch& batch, const std::vector<int32_t>& species);

}  // namespace korvex
