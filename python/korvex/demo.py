"""Demo: descriptors of the bundled example structures, with timings."""

from __future__ import annotations

import time

import numpy as np

import _descriptor_cpp as dc
import korvex
from korvex.examples import example_structures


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


def matrix_section(structures):
    print("Whole-structure matrices (eigenspectrum, all structures in one batch)")
    batch = korvex.batch_from_atoms(structures.values())
    n_atoms_max = max(len(atoms) for atoms in structures.values())
    results = {}
    for label, kind in (("sine", 0), ("Ewald", 1), ("Coulomb", 2)):
        results[label], seconds = timed(dc.compute_matrix, *batch, n_atoms_max, "eigenspectrum", kind=kind)
        print(f"  {label:8s} {len(structures)} structures x {n_atoms_max} eigenvalues  {seconds * 1e3:7.2f} ms")
    for row, name in enumerate(structures):
        largest = ", ".join(f"{label} {values[row, 0]:10.2f}" for label, values in results.items())
        print(f"  {name:34s} largest |eigenvalue|: {largest}")


SECTIONS = [neighbor_graph_section, matrix_section]


def main():
    structures = example_structures()
    for section in SECTIONS:
        section(structures)
        print()


if __name__ == "__main__":
    main()
