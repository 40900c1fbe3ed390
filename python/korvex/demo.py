"""Demo: descriptors of the bundled example structures, with timings."""

from __future__ import annotations

import time

import numpy as np

import _descriptor_cpp as dc
from korvex.examples import example_structures
from korvex.soap import soap_options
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


def soap_section(structures, r_cut=5.0, n_max=8, l_max=6, sigma=0.5):
    species = sorted({int(z) for atoms in structures.values() for z in atoms.get_atomic_numbers()})
    print(f"SOAP power spectrum (r_cut {r_cut} Å, n_max {n_max}, l_max {l_max}, sigma {sigma} Å, "
          f"species {species})")
    arrays = batch_from_atoms(structures.values())
    atoms_total = len(arrays[0])
    for basis in ("gto", "polynomial"):
        for label, inner in (("per atom", False), ("averaged", True)):
            calculator = dc.SoapCalculator(soap_options(species, r_cut, n_max, l_max, sigma, basis=basis,
                                                        inner_average=inner))
            rows, seconds = timed(calculator.compute, *arrays, inner_average=inner)
            print(f"  {basis:10s} {label:8s} rows {rows.shape[0]:4d} x {rows.shape[1]} features  "
                  f"norm of first row {np.linalg.norm(rows[0]):10.4f}  {seconds * 1e3:7.2f} ms "
                  f"({atoms_total / seconds:,.0f} atoms/s)")


SECTIONS = [neighbor_graph_section, soap_section]


def main():
    structures = example_structures()
    for section in SECTIONS:
        section(structures)
        print()


if __name__ == "__main__":
    main()
