"""Demo: descriptors of the bundled example structures, with timings."""

from __future__ import annotations

import time

import numpy as np

import _descriptor_cpp as dc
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


SECTIONS = [neighbor_graph_section]


def main():
    structures = example_structures()
    for section in SECTIONS:
        section(structures)
        print()


if __name__ == "__main__":
    main()
