"""Jacobians of the Coulomb, sine and Ewald sum matrices against DScribe's numerical derivatives.

    python -m benchmarks.bench_matrix_gradients

Korvex's positions Jacobian of a batch in one call on one thread against DScribe 2.1.2's
``derivatives(method="numerical")`` per structure (positions only, as DScribe has no strain derivative), on the
same periodic structures. The difference is the largest one between the two positions gradients; peak memory
above the output in a fresh process. The blocked layout (``layout="blocks"``) stores each atom's row and column
of the matrix, 2 n_atoms_max - 1 values, instead of the whole row.
"""

from __future__ import annotations

import warnings

import numpy as np

import korvex
from benchmarks.bench_matrix import periodic_structures
from benchmarks.common import peak_memory_above_output, timed_runs
from benchmarks.peer_compat import dscribe_compatible_ase
from korvex.gradients import DescriptorGradients, gradient_module
from korvex.threads import openmp_threads

ATOMS = 20
# (name, kind, DScribe class, permutation, structures, layout): DScribe's Ewald derivatives take seconds per
# structure.
MATRICES = [("coulomb", 2, "CoulombMatrix", "sorted_l2", 200, "dense"),
            ("coulomb", 2, "CoulombMatrix", "sorted_l2", 200, "blocks"),
            ("coulomb", 2, "CoulombMatrix", "eigenspectrum", 200, "dense"),
            ("sine", 0, "SineMatrix", "sorted_l2", 20, "dense"), ("ewald", 1, "EwaldSumMatrix", "sorted_l2", 3, "dense")]
MODULE = "benchmarks.bench_matrix_gradients"


def structures_for(count):
    return periodic_structures(count=count, atoms=ATOMS)


# Prepared calls for peak_memory_above_output (one fresh process each).
def korvex_call(kind, permutation, count, layout="dense"):
    batch = korvex.batch_from_atoms(structures_for(count))

    def call():
        with openmp_threads(1):
            return gradient_module().matrix_jacobian(*batch, ATOMS, permutation, kind=kind, gradients=["positions"],
                                                     layout=layout)

    return call


def dscribe_call(peer_name, permutation, count):
    from dscribe import descriptors

    structures = structures_for(count)
    peer = getattr(descriptors, peer_name)(n_atoms_max=ATOMS, permutation=permutation)

    def call():
        with dscribe_compatible_ase(), warnings.catch_warnings():
            warnings.simplefilter("ignore")
            return [peer.derivatives(atoms, method="numerical")[0] for atoms in structures]

    return call


def run(repeats=5) -> list[dict]:
    rows = []
    peer_timings = {}
    for name, kind, peer_name, permutation, count, layout in MATRICES:
        ours = timed_runs(korvex_call(kind, permutation, count, layout), repeats)
        if (peer_name, permutation, count) not in peer_timings:
            peer_timings[peer_name, permutation, count] = timed_runs(dscribe_call(peer_name, permutation, count), 2)
        theirs = peer_timings[peer_name, permutation, count]
        gradients = DescriptorGradients(*ours["result"]).to_dense()
        samples, positions = gradients.samples, gradients.positions
        dense = np.zeros((count, ATOMS, 3, positions.shape[2]))
        dense[samples[:, 0], samples[:, 1] % ATOMS] = positions
        difference = float(np.abs(dense - np.array(theirs["result"])).max())
        atoms = count * ATOMS
        label = ", blocked layout" if layout == "blocks" else ""
        rows.append(dict(family=f"matrix/{name} positions Jacobian ({permutation}{label})", structures=count,
                         threads=1, korvex_seconds=ours["best"], korvex_median_seconds=ours["median"],
                         peer=f"dscribe {peer_name}.derivatives numerical (positions)", peer_threads="1",
                         peer_seconds=theirs["best"], peer_median_seconds=theirs["median"],
                         ratio=theirs["best"] / ours["best"], max_abs_diff=difference,
                         atoms_per_second=atoms / ours["best"], peer_atoms_per_second=atoms / theirs["best"],
                         korvex_peak_mib=peak_memory_above_output(MODULE, "korvex_call", kind, permutation, count, layout),
                         peer_peak_mib=peak_memory_above_output(MODULE, "dscribe_call", peer_name, permutation,
                                                                count)))
    return rows


if __name__ == "__main__":
    for row in run():
        print(row)
