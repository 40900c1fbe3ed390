"""Neighbour search against matscipy.neighbours.neighbour_list on the same structures.

Thread counts are set per process (OMP_NUM_THREADS), since the graph entry uses all of OpenMP's threads.
"""

from __future__ import annotations

import json
import os
import subprocess
import sys
import time

import numpy as np

CUTOFF = 5.5


def large_cell():
    from ase.build import bulk

    atoms = bulk("Cu", "fcc", a=3.61, cubic=True).repeat((10, 10, 10))  # 4000 atoms
    atoms.rattle(0.05, seed=1)
    return [atoms]


def small_cells(count=2000):
    from ase import Atoms

    rng = np.random.default_rng(3)
    structures = []
    for _ in range(count):
        n = int(rng.integers(8, 65))
        cell = np.diag(np.full(3, (n / 0.06) ** (1 / 3))) + rng.uniform(-0.5, 0.5, (3, 3))
        structures.append(Atoms([14] * n, scaled_positions=rng.random((n, 3)), cell=cell,
                                pbc=True))
    return structures


def korvex_graphs(structures):
    import _descriptor_cpp as dc

    inputs = [(atoms.numbers, atoms.positions, np.asarray(atoms.cell), np.ones(3, np.int32)) for atoms in structures]
    start = time.perf_counter()
    graphs = [dc.build_neighbor_graph(*arrays, CUTOFF) for arrays in inputs]
    return time.perf_counter() - start, graphs


def as_pairs(graphs):
    """(i, j, shift) without the self entries, as matscipy reports them."""
    pairs = []
    for offsets, neighbors, shifts, _, squared in graphs:
        centres = np.repeat(np.arange(len(offsets) - 1), np.diff(offsets))
        keep = squared > 0
        pairs.append((centres[keep], neighbors[keep], shifts[keep]))
    return pairs


def matscipy_pairs(structures):
    from matscipy.neighbours import neighbour_list

    start = time.perf_counter()
    pairs = [neighbour_list("ijS", atoms, CUTOFF) for atoms in structures]
    return time.perf_counter() - start, pairs


def same_pairs(ours, theirs):
    for (i, j, s), (ti, tj, ts) in zip(ours, theirs):
        a = set(zip(i.tolist(), j.tolist(), map(tuple, s.tolist())))
        b = set(zip(ti.tolist(), tj.tolist(), map(tuple, ts.tolist())))
        if a != b:
            return False
    return True


def best_time(function, *args, repeat=3):
    """Fastest of several runs of a function that times its own library call."""
    runs = [function(*args) for _ in range(repeat)]
    return min(seconds for seconds, _ in runs), runs[-1][1]


def measure(threads):
    """One process, one thread count: times for both libraries on both workloads."""
    rows = []
    for name, structures in (("4000-atom cell", large_cell()), ("2000 small cells", small_cells())):
        ours_seconds, graphs = best_time(korvex_graphs, structures)
        ours = as_pairs(graphs)
        peer_seconds, theirs = best_time(matscipy_pairs, structures)
        pairs = sum(len(i) for i, _, _ in ours)
        rows.append({
            "family": f"neighbour search ({name})", "structures": len(structures), "threads": threads,
            "korvex_seconds": ours_seconds, "peer": "matscipy 1.3.1", "peer_seconds": peer_seconds,
            "ratio": peer_seconds / ours_seconds, "max_abs_diff": 0.0 if same_pairs(ours, theirs) else float("nan"),
            "pairs_per_second": pairs / ours_seconds, "peer_pairs_per_second": pairs / peer_seconds,
        })
    return rows


def run():
    rows = []
    for threads in (1, 2):
        env = dict(os.environ, OMP_NUM_THREADS=str(threads))
        out = subprocess.run([sys.executable, "-m", "benchmarks.bench_neighbors", "--measure", str(threads)],
                             env=env, check=True, capture_output=True, text=True).stdout
        rows.extend(json.loads(out.strip().splitlines()[-1]))
    return rows


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] == "--measure":
        print(json.dumps(measure(int(sys.argv[2]))))
    else:
        for row in run():
            print(f"{row['family']:36s} threads {row['threads']}  korvex {row['pairs_per_second'] / 1e6:7.2f} Mpairs/s"
                  f"  matscipy {row['peer_pairs_per_second'] / 1e6:7.2f} Mpairs/s  ratio {row['ratio']:5.2f}"
                  f"  same pairs: {row['max_abs_diff'] == 0.0}")
