"""Demo: descriptors of the bundled example structures, with timings."""

from __future__ import annotations

import time

import numpy as np

import _descriptor_cpp as dc
from korvex.acsf import acsf_options
from korvex.examples import example_structures
from korvex.structures import batch_from_atoms


def timed(function, *args, **kwargs):
    start = time.perf_counter()
    result = function(*args, **kwargs)
    return result, time.perf_counter() - start


def neighbor_graph_section(structures, cutoff=5.0):
    print(f"Neighbour graphs (cutoff {cutoff} Å)")
    for name, atoms in structures.items():
        graph, seconds = timed(dc.build_neighbor_graph, atoms.get_atomic_numbers(), atoms.get_positions(),
                               np.asarray(atoms.get_cell()), atoms.get_pbc().astype(np.int32), cutoff)
        offsets, neighbors, shifts, vectors, squared = graph
        per_atom = np.diff(offsets) - 1  # without the self entry
        distances = np.sqrt(squared[squared > 0])
        print(f"  {name:34s} atoms {len(atoms):4d}  pairs {len(neighbors) - len(atoms):6d}  "
              f"neighbours/atom {per_atom.mean():6.2f} (min {per_atom.min()}, max {per_atom.max()})  "
              f"nearest {distances.min():.3f} Å  {seconds * 1e3:7.2f} ms")


def acsf_section(structures, r_cut=6.0):
    print(f"ACSF G1-G5 (cutoff {r_cut} Å, per atom)")
    species = sorted({int(z) for atoms in structures.values() for z in atoms.get_atomic_numbers()})
    options = acsf_options(species, r_cut, g2=[(0.5, 1.0), (0.5, 2.5), (1.0, 4.0)], g3=[1.0],
                           g4=[(0.01, 1.0, 1.0), (0.01, 1.0, -1.0), (0.05, 2.0, 1.0)], g5=[(0.01, 1.0, 1.0)])
    calculator = dc.AcsfCalculator(options)
    for name, atoms in structures.items():
        rows, seconds = timed(calculator.compute, *batch_from_atoms([atoms]))
        print(f"  {name:34s} atoms {len(atoms):4d}  features {rows.shape[1]:4d}  "
              f"non-zero {np.count_nonzero(rows.any(axis=0)):4d}  mean |G| {np.abs(rows).mean():9.4f}  "
              f"{seconds * 1e3:7.2f} ms")
    rows, seconds = timed(calculator.compute, *batch_from_atoms(structures.values()))
    print(f"  all {len(structures)} structures in one batch: {rows.shape[0]} rows  {seconds * 1e3:7.2f} ms")


SECTIONS = [neighbor_graph_section, acsf_section]


def main():
    structures = example_structures()
    for section in SECTIONS:
        section(structures)
        print()


if __name__ == "__main__":
    main()
