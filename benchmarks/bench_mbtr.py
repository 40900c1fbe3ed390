"""MBTR against DScribe's MBTR (black box), and EAD throughput, on periodic two-species structures.

Run as ``python -m benchmarks.bench_mbtr [structures]``; prints one row per measurement.

``compute_mbtr`` and ``compute_ead`` take no thread setting: they run on OpenMP's default team, so each
thread count is measured in its own process with OMP_NUM_THREADS set. DScribe runs with ``n_jobs=1``
(see PEER_THREADS). The 1→2 speed-up column shows how much of the call the second thread actually serves.
"""

from __future__ import annotations

import json
import os
import subprocess
import sys

import numpy as np

import _descriptor_cpp as dc
from benchmarks.common import peak_memory_above_output, timed_runs
from korvex import batch_from_atoms

SPECIES = [11, 17]
MODULE = "benchmarks.bench_mbtr"  # where the child processes find the prepared calls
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


def dscribe_columns(descriptor, geometry, grid_n):
    """Our column order expressed in DScribe's layout."""
    S = len(SPECIES)
    if geometry == 1:
        keys = [(SPECIES[a], SPECIES[b]) for a in range(S) for b in range(a, S)]
    else:
        keys = [(SPECIES[a], SPECIES[v], SPECIES[b]) for v in range(S) for a in range(S) for b in range(a, S)]
    return np.concatenate([np.arange(descriptor.get_location(key).start, descriptor.get_location(key).stop)
                           for key in keys])


def korvex_mbtr(batch, geometry, grid):
    return dc.compute_mbtr(*batch, species=SPECIES, geometry=geometry, weighting=1, r_cut=0.0, grid_min=grid["min"],
                           grid_max=grid["max"], grid_sigma=grid["sigma"], grid_n=grid["n"], **EXP)


def dscribe_mbtr(dscribe_geometry, grid):
    from dscribe.descriptors import MBTR

    return MBTR(species=SPECIES, geometry={"function": dscribe_geometry}, grid=grid,
                weighting=dict(function="exp", **EXP), periodic=True)


def dscribe_rows(descriptor, atoms_list, n_jobs):
    from benchmarks.peer_compat import dscribe_compatible_ase

    with dscribe_compatible_ase():
        return np.asarray(descriptor.create(atoms_list, n_jobs=n_jobs))


# DScribe's MBTR needs the ASE compatibility patch, which its n_jobs worker processes do not have.
PEER_THREADS = "1 (n_jobs=2 fails in DScribe's workers with ASE 3.30)"


def korvex_ead(batch):
    return dc.compute_ead(*batch, max_degree=3, cutoff=6.0, eta=[0.5, 1.0, 2.0], rs=[0.0, 1.5, 3.0, 4.5])


# Prepared calls for peak_memory_above_output (one fresh process each, same OMP_NUM_THREADS).
def korvex_call(name, count):
    geometry, _, grid = CASES[name]
    batch = batch_from_atoms(structures(count))
    return lambda: korvex_mbtr(batch, geometry, grid)


def dscribe_call(name, count):
    _, dscribe_geometry, grid = CASES[name]
    atoms_list, descriptor = structures(count), dscribe_mbtr(dscribe_geometry, grid)
    return lambda: dscribe_rows(descriptor, atoms_list, 1)


def ead_call(count):
    batch = batch_from_atoms(structures(count))
    return lambda: korvex_ead(batch)


def measure(count: int, threads: int) -> list[dict]:
    """One process with OMP_NUM_THREADS = threads; DScribe runs with n_jobs = threads."""
    atoms_list = structures(count)
    batch = batch_from_atoms(atoms_list)
    rows = []
    for name, (geometry, dscribe_geometry, grid) in CASES.items():
        ours = timed_runs(lambda: korvex_mbtr(batch, geometry, grid), 3)
        descriptor = dscribe_mbtr(dscribe_geometry, grid)
        theirs = timed_runs(lambda: dscribe_rows(descriptor, atoms_list, 1), 1)
        reference = theirs["result"][:, dscribe_columns(descriptor, geometry, grid["n"])]
        rows.append(dict(family=name, structures=count, threads=threads, korvex_seconds=ours["best"],
                         korvex_median_seconds=ours["median"], peer="dscribe 2.1.2 MBTR (n_jobs=1)",
                         peer_threads=PEER_THREADS if threads > 1 else "1", peer_seconds=theirs["best"],
                         peer_median_seconds=theirs["median"],
                         ratio=theirs["best"] / ours["best"],
                         max_abs_diff=float(np.abs(ours["result"] - reference).max()),
                         structures_per_second=count / ours["best"],
                         korvex_peak_mib=peak_memory_above_output(MODULE, "korvex_call", name, count),
                         peer_peak_mib=peak_memory_above_output(MODULE, "dscribe_call", name, count)
                         if threads == 1 else None))
    ead = timed_runs(lambda: korvex_ead(batch), 3)
    rows.append(dict(family="ead", structures=count, threads=threads, korvex_seconds=ead["best"],
                     korvex_median_seconds=ead["median"], peer=None, peer_seconds=None, ratio=None,
                     max_abs_diff=None, atoms_per_second=len(batch[0]) / ead["best"],
                     korvex_peak_mib=peak_memory_above_output(MODULE, "ead_call", count)))
    return rows


def run(count: int = 200) -> list[dict]:
    """Rows for OpenMP teams of 1 and 2 threads, each measured in its own process."""
    rows = []
    for threads in (1, 2):
        environment = dict(os.environ, OMP_NUM_THREADS=str(threads))
        command = [sys.executable, "-m", "benchmarks.bench_mbtr", "--measure", str(count), str(threads)]
        output = subprocess.run(command, env=environment, check=True, capture_output=True, text=True).stdout
        rows.extend(json.loads(output.strip().splitlines()[-1]))
    return rows


if __name__ == "__main__":
    if len(sys.argv) == 4 and sys.argv[1] == "--measure":
        print(json.dumps(measure(int(sys.argv[2]), int(sys.argv[3]))))
    else:
        for row in run(int(sys.argv[1]) if len(sys.argv) > 1 else 200):
            print(row)
