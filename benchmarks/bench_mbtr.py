"""MBTR against DScribe's MBTR (black box), and EAD throughput, on periodic two-species structures.

Run as ``python -m benchmarks.bench_mbtr [structures]``; prints one row per measurement, then the peak
memory of EAD, MBTR and Ewald calls.
"""

from __future__ import annotations

import sys

import numpy as np

import _descriptor_cpp as dc
from benchmarks import memory
from benchmarks.common import best_time
from korvex import batch_from_atoms
from korvex.threads import openmp_threads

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


def dscribe_columns(descriptor, geometry, grid_n):
    """Our column order expressed in DScribe's layout."""
    S = len(SPECIES)
    if geometry == 1:
        keys = [(SPECIES[a], SPECIES[b]) for a in range(S) for b in range(a, S)]
    else:
        keys = [(SPECIES[a], SPECIES[v], SPECIES[b]) for v in range(S) for a in range(S) for b in range(a, S)]
    return np.concatenate([np.arange(descriptor.get_location(key).start, descriptor.get_location(key).stop)
                           for key in keys])


def large_structure():
    """One rattled 1,728-atom rock-salt cell: the parallel work lies inside the structure."""
    from ase.build import bulk

    atoms = bulk("NaCl", "rocksalt", a=5.64, cubic=True).repeat((6, 6, 6))
    atoms.rattle(0.1, seed=7)
    return [atoms]


def run(count: int = 200) -> list[dict]:
    """Rows for 1 and 2 threads (MBTR and EAD spread structures, or one structure's atoms, over them),
    each side warm, best of three, in this process. DScribe runs on one process in both rows: its n_jobs
    workers cannot load these structures with the installed ASE (the compatibility shim does not reach
    them)."""
    from dscribe.descriptors import MBTR

    from benchmarks.peer_compat import dscribe_compatible_ase

    rows = []
    for label, atoms_list, with_peer in ((f"{count} x 32 atoms", structures(count), True),
                                         ("1 x 1728 atoms", large_structure(), False)):
        batch = batch_from_atoms(atoms_list)
        atoms = len(batch[0])
        for name, (geometry, dscribe_geometry, grid) in CASES.items():
            descriptor = MBTR(species=SPECIES, geometry={"function": dscribe_geometry}, grid=grid,
                              weighting=dict(function="exp", **EXP), periodic=True)
            for threads in (1, 2):
                with openmp_threads(threads):
                    call = lambda: dc.compute_mbtr(
                        *batch, species=SPECIES, geometry=geometry, weighting=1, r_cut=0.0, grid_min=grid["min"],
                        grid_max=grid["max"], grid_sigma=grid["sigma"], grid_n=grid["n"], **EXP)
                    call()
                    seconds, ours = best_time(call)
                row = dict(family=name, structures=label, threads=threads, korvex_seconds=seconds, peer=None,
                           peer_seconds=None, ratio=None, max_abs_diff=None, atoms_per_second=atoms / seconds,
                           peer_atoms_per_second=None)
                if with_peer:
                    with dscribe_compatible_ase():
                        peer = lambda: np.array(descriptor.create(atoms_list, n_jobs=1))
                        peer()
                        peer_seconds, theirs = best_time(peer)
                    theirs = theirs[:, dscribe_columns(descriptor, geometry, grid["n"])]
                    row.update(peer="dscribe 2.1.2 MBTR (n_jobs=1)", peer_seconds=peer_seconds,
                               ratio=peer_seconds / seconds, max_abs_diff=float(np.abs(ours - theirs).max()),
                               peer_atoms_per_second=atoms / peer_seconds)
                rows.append(row)
        for threads in (1, 2):
            with openmp_threads(threads):
                call = lambda: dc.compute_ead(*batch, max_degree=3, cutoff=6.0, eta=[0.5, 1.0, 2.0],
                                              rs=[0.0, 1.5, 3.0, 4.5])
                call()
                seconds, _ = best_time(call)
            rows.append(dict(family="ead", structures=label, threads=threads, korvex_seconds=seconds, peer=None,
                             peer_seconds=None, ratio=None, max_abs_diff=None, atoms_per_second=atoms / seconds,
                             peer_atoms_per_second=None))
    return rows


def main():
    for row in run(int(sys.argv[1]) if len(sys.argv) > 1 else 200):
        print(row)
    # Peak memory above the output, each call in a fresh interpreter (see benchmarks.memory).
    for row in memory.run():
        print(row)


if __name__ == "__main__":
    main()
