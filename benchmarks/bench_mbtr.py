"""MBTR against DScribe's MBTR (black box), and EAD throughput, on periodic two-species structures.

Run as ``python -m benchmarks.bench_mbtr [structures]``; prints one row per measurement.
"""

from __future__ import annotations

import os
import sys
import time

import numpy as np

import _descriptor_cpp as dc
from korvex import batch_from_atoms

SPECIES = [11, 17]
EXP = dict(scale=0.5, threshold=1e-3)
CASES = {
    # name: (geometry code, DScribe geometry, grid)
    "mbtr distance": (1, "distance", dict(min=0.0, max=8.0, sigma=0.1, n=100)),
    "mbtr angle": (3, "angle", dict(min=0.0, max=180.0, sigma=3.0, n=100)),
}


def structures(count, seed=0):
    """Rattled 32-atom rock-salt cells with slightly varied lattice constants."""
    from ase.build import bulk

    rng = np.random.default_rng(seed)
    result = []
    for k in range(count):
        atoms = bulk("NaCl", "rocksalt", a=5.64 * (1 + 0.02 * rng.standard_normal()), cubic=True).repeat((2, 2, 1))
        atoms.rattle(0.1, seed=int(rng.integers(1 << 30)))
        result.append(atoms)
    return result


def timed(function):
    start = time.perf_counter()
    value = function()
    return value, time.perf_counter() - start


def dscribe_columns(descriptor, geometry, grid_n):
    """Our column order expressed in DScribe's layout."""
    S = len(SPECIES)
    if geometry == 1:
        keys = [(SPECIES[a], SPECIES[b]) for a in range(S) for b in range(a, S)]
    else:
        keys = [(SPECIES[a], SPECIES[v], SPECIES[b]) for v in range(S) for a in range(S) for b in range(a, S)]
    return np.concatenate([np.arange(descriptor.get_location(key).start, descriptor.get_location(key).stop)
                           for key in keys])


def run(count: int = 200) -> list[dict]:
    from dscribe.descriptors import MBTR

    from benchmarks.peer_compat import dscribe_compatible_ase

    atoms_list = structures(count)
    batch = batch_from_atoms(atoms_list)
    threads = search_threads()
    rows = []
    for name, (geometry, dscribe_geometry, grid) in CASES.items():
        ours, seconds = timed(lambda: dc.compute_mbtr(
            *batch, species=SPECIES, geometry=geometry, weighting=1, r_cut=0.0, grid_min=grid["min"],
            grid_max=grid["max"], grid_sigma=grid["sigma"], grid_n=grid["n"], **EXP))
        descriptor = MBTR(species=SPECIES, geometry={"function": dscribe_geometry}, grid=grid,
                          weighting=dict(function="exp", **EXP), periodic=True)
        with dscribe_compatible_ase():
            theirs, peer_seconds = timed(lambda: np.array([descriptor.create(a) for a in atoms_list]))
        theirs = theirs[:, dscribe_columns(descriptor, geometry, grid["n"])]
        rows.append(dict(family=name, structures=count, threads=threads, korvex_seconds=seconds,
                         peer="dscribe 2.1.2 MBTR", peer_seconds=peer_seconds, ratio=peer_seconds / seconds,
                         max_abs_diff=float(np.abs(ours - theirs).max()),
                         structures_per_second=count / seconds))
    _, seconds = timed(lambda: dc.compute_ead(*batch, max_degree=3, cutoff=6.0, eta=[0.5, 1.0, 2.0],
                                              rs=[0.0, 1.5, 3.0, 4.5]))
    atoms = len(batch[0])
    rows.append(dict(family="ead", structures=count, threads=threads, korvex_seconds=seconds, peer=None,
                     peer_seconds=None, ratio=None, max_abs_diff=None, atoms_per_second=atoms / seconds))
    return rows


def search_threads():
    """Threads of the neighbour search (OpenMP's maximum); the histograms run on the calling thread."""
    return int(os.environ.get("OMP_NUM_THREADS", os.cpu_count() or 1))


if __name__ == "__main__":
    for row in run(int(sys.argv[1]) if len(sys.argv) > 1 else 200):
        print(row)
