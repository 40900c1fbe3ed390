/*
 * Maps atomic numbers to their positions in a caller's species list, and checks a batch's atomic
 * numbers against that list. Both index builders insert numbers in list order and throw on a
 * repeated one; the strict builder also refuses an empty list and numbers at or below zero.
 * check_batch_species and species_of_atoms each build a fresh index on every call.
 */
#include "core/species.hpp"

#include <stdexcept>

namespace korvex {

SpeciesIndex build_species_index(const std::vector<int32_t>& species) {
    SpeciesIndex index;
    for (size_t i = 0; i < species.size(); ++i) {
        // emplace leaves an existing key untouched and returns false in .second, so a repeated
        // number is caught here: {8, 1, 8} fails at position 2.
        if (!index.emplace(species[i], static_cast<int32_t>(i)).second)
            throw std::invalid_argument("species must not contain duplicates");
    }
    return index;
}

SpeciesIndex build_strict_species_index(const std::vector<int32_t>& species) {
    if (species.empty()) throw std::invalid_argument("species must not be empty");
    SpeciesIndex index;
    for (size_t i = 0; i < species.size(); ++i) {
        if (species[i] <= 0 || !index.emplace(species[i], static_cast<int32_t>(i)).second)
            throw std::invalid_argument("species must contain unique positive atomic numbers");
    }
    return index;
}

void check_batch_species(const StructureBatch& batch, const std::vector<int32_t>& species) {
    const SpeciesIndex index = build_species_index(species);
    // A batch without atomic numbers passes, provided the species list itself has no duplicates.
    if (batch.numbers == nullptr) return;
    for (int64_t atom = 0; atom < batch.atom_count; ++atom) {
        const int32_t number = batch.numbers[atom];
        if (number <= 0) throw std::invalid_argument("atomic numbers must be positive");
        if (index.find(number) == index.end())
            throw std::invalid_argument("batch contains an atomic number outside calculator species");
    }
}

std::vector<int32_t> species_of_atoms(const StructureBatch& batch, const std::vector<int32_t>& species) {
    const SpeciesIndex index = build_species_index(species);
    // Every entry starts at -1, and atoms whose number is not in the index keep that value.
    std::vector<int32_t> result(static_cast<size_t>(batch.atom_count), -1);
    for (int64_t atom = 0; atom < batch.atom_count; ++atom) {
        const auto found = index.find(batch.numbers[atom]);
        if (found != index.end()) result[atom] = found->second;
    }
    return result;
}

}  // namespace korvex
