"""Coulomb, sine and Ewald sum matrices against DScribe on the same periodic structures.

Run as ``python -m benchmarks.bench_matrix``. Korvex computes the whole batch in one call (the Ewald
matrices in parallel over structures); DScribe is called per structure, as its users do, since
``create`` on a list builds the same matrices.
"""

from __future__ import annotations

import os
import warnings

import numpy as np
from ase import Atoms

import _descriptor_cpp as dc
import korvex
from benchmarks.common import best_time
from benchmarks.peer_compat import dscribe_compatible_ase

STRUCTURES = 500
ATOMS = 20
PERMUTATION = "sorted_l2"
MATRICES = [("coulomb", 2, "CoulombMatrix"), ("sine", 0, "SineMatrix"), ("ewald", 1, "EwaldSumMatrix")]


def periodic_structures(count=STRUCTURES, atoms=ATOMS, seed=11):
    rng = np.random.default_rng(seed)
    result = []
    for _ in range(count):
        cell = np.diag(rng.uniform(6.0, 9.0, 3)) + rng.uniform(-1.0, 1.0, (3, 3))
        result.append(Atoms(numbers=rng.integers(1, 30, atoms), scaled_positions=rng.uniform(0, 1, (atoms, 3)),
                            cell=cell, pbc=True))
    return result


def run() -> list[dict]:
    from dscribe import descriptors

    structures = periodic_structures()
    batch = korvex.batch_from_atoms(structures)
    # Only the Ewald loop is parallel, on OpenMP's default team.
    default_team = int(os.environ.get("OMP_NUM_THREADS", os.cpu_count() or 1))
    rows = []
    for name, kind, peer_name in MATRICES:
        korvex_seconds, ours = best_time(lambda: dc.compute_matrix(*batch, ATOMS, PERMUTATION, kind=kind), 3)
        peer = getattr(descriptors, peer_name)(n_atoms_max=ATOMS, permutation=PERMUTATION)
        with dscribe_compatible_ase(), warnings.catch_warnings():
            warnings.simplefilter("ignore")
            peer_seconds, reference = best_time(lambda: np.array([peer.create(atoms) for atoms in structures]), 1)
        rows.append(dict(family=f"matrix/{name}", structures=len(structures),
                         threads=default_team if kind == 1 else 1,
                         korvex_seconds=korvex_seconds, peer=f"dscribe {peer_name}", peer_seconds=peer_seconds,
                         ratio=peer_seconds / korvex_seconds, max_abs_diff=float(np.abs(ours - reference).max())))
    return rows


if __name__ == "__main__":
    for row in run():
        print(row)
