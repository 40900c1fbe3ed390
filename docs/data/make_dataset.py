"""Writes cu_au_emt.extxyz, the small dataset of the fitting example: 160 strained and rattled fcc Cu-Au cells of
8 atoms with ASE's EMT energies (eV). Run it from this folder; the output is committed beside it."""

import numpy as np
from ase.build import bulk
from ase.calculators.emt import EMT
from ase.calculators.singlepoint import SinglePointCalculator
from ase.io import write


def make(count=160, seed=2026):
    rng = np.random.default_rng(seed)
    structures = []
    for _ in range(count):
        atoms = bulk("Cu", "fcc", a=3.8, cubic=True).repeat((2, 1, 1))
        gold = rng.random(len(atoms)) < rng.uniform(0.0, 1.0)
        atoms.numbers[gold] = 79
        strain = np.eye(3) + rng.normal(0.0, 0.02, (3, 3))
        atoms.set_cell(atoms.cell.array @ strain, scale_atoms=True)
        atoms.rattle(rng.uniform(0.02, 0.15), seed=int(rng.integers(1 << 30)))
        atoms.calc = EMT()
        energy = atoms.get_potential_energy()
        atoms.calc = SinglePointCalculator(atoms, energy=energy)
        structures.append(atoms)
    return structures


if __name__ == "__main__":
    write("cu_au_emt.extxyz", make())
