"""Coulomb, sine and Ewald sum matrices against DScribe on the same periodic structures.

Run as ``python -m benchmarks.bench_matrix``. Korvex computes the whole batch in one call (the Ewald
matrices in parallel over structures, on OpenMP's default team; the others on the calling thread);
DScribe is called per structure, as its users do, since ``create`` on a list builds the same matrices.
"""

from __future__ import annotations

import os
import warnings

import numpy as np
from ase import Atoms

import _descriptor_cpp as dc
import korvex
from benchmarks.common import peak_memory_above_output, timed_runs
from benchmarks.peer_compat import dscribe_compatible_ase

STRUCTURES = 500
ATOMS = 20
PERMUTATION = "sorted_l2"
MATRICES = [("coulomb", 2, "CoulombMatrix"), ("sine", 0, "SineMatrix"), ("ewald", 1, "EwaldSumMatrix")]
MODULE = "benchmarks.bench_matrix"  # where the child processes find the prepared calls


def periodic_structures(count=STRUCTURES, atoms=ATOMS, seed=11):
    rng = np.random.default_rng(seed)
    result = []
    for _ in range(count):
        cell = np.diag(rng.uniform(6.0, 9.0, 3)) + rng.uniform(-1.0, 1.0, (3, 3))
        result.append(Atoms(numbers=rng.integers(1, 30, atoms), scaled_positions=rng.uniform(0, 1, (atoms, 3)),
                            cell=cell, pbc=True))
    return result


def dscribe_rows(peer, structures):
    with dscribe_compatible_ase(), warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return np.array([peer.create(atoms) for atoms in structures])


# Prepared calls for peak_memory_above_output (one fresh process each).
def korvex_call(kind):
    batch = korvex.batch_from_atoms(periodic_structures())
    return lambda: dc.compute_matrix(*batch, ATOMS, PERMUTATION, kind=kind)


def dscribe_call(peer_name):
    from dscribe import descriptors

    structures = periodic_structures()
    peer = getattr(descriptors, peer_name)(n_atoms_max=ATOMS, permutation=PERMUTATION)
    return lambda: dscribe_rows(peer, structures)


def run() -> list[dict]:
    from dscribe import descriptors

    structures = periodic_structures()
    batch = korvex.batch_from_atoms(structures)
    default_team = int(os.environ.get("OMP_NUM_THREADS", os.cpu_count() or 1))
    rows = []
    for name, kind, peer_name in MATRICES:
        ours = timed_runs(lambda: dc.compute_matrix(*batch, ATOMS, PERMUTATION, kind=kind), 5)
        peer = getattr(descriptors, peer_name)(n_atoms_max=ATOMS, permutation=PERMUTATION)
        theirs = timed_runs(lambda: dscribe_rows(peer, structures), 2)
        rows.append(dict(family=f"matrix/{name}", structures=len(structures),
                         threads=default_team if kind == 1 else 1,
                         korvex_seconds=ours["best"], korvex_median_seconds=ours["median"],
                         peer=f"dscribe {peer_name}", peer_threads="1", peer_seconds=theirs["best"],
                         peer_median_seconds=theirs["median"], ratio=theirs["best"] / ours["best"],
                         max_abs_diff=float(np.abs(ours["result"] - theirs["result"]).max()),
                         korvex_peak_mib=peak_memory_above_output(MODULE, "korvex_call", kind),
                         peer_peak_mib=peak_memory_above_output(MODULE, "dscribe_call", peer_name)))
    return rows


if __name__ == "__main__":
    for row in run():
        print(row)
