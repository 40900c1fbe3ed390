"""Neighbour search against matscipy.neighbours.neighbour_list on the same structures.

Thread counts are set per process (OMP_NUM_THREADS), since the graph entry uses all of OpenMP's threads;
matscipy has no parallel mode. Every structure is one call, as the graph entry takes one structure, and a
structure expected to have fewer than 8192 entries is searched on one thread whatever the setting (waking
a team would cost more than it saves): so are all the small cells (8 to 64 atoms). Korvex is timed best
of 20 runs (a run of the large cell takes a few milliseconds, so one interruption on a shared machine
would otherwise decide the figure), matscipy best of 3.
"""

from __future__ import annotations

import json
import os
import subprocess
import sys

import numpy as np

from benchmarks.common import peak_memory_above_output, timed_runs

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


def graph_inputs(structures):
    return [(atoms.numbers, atoms.positions, np.asarray(atoms.cell), np.ones(3, np.int32), CUTOFF)
            for atoms in structures]


def korvex_graphs(inputs):
    import _descriptor_cpp as dc

    return [dc.build_neighbor_graph(*arrays) for arrays in inputs]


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

    return [neighbour_list("ijS", atoms, CUTOFF) for atoms in structures]


def same_pairs(ours, theirs):
    for (i, j, s), (ti, tj, ts) in zip(ours, theirs):
        a = set(zip(i.tolist(), j.tolist(), map(tuple, s.tolist())))
        b = set(zip(ti.tolist(), tj.tolist(), map(tuple, ts.tolist())))
        if a != b:
            return False
    return True


WORKLOADS = {"4000-atom cell": large_cell, "2000 small cells": small_cells}
MODULE = "benchmarks.bench_neighbors"  # where the child processes find the prepared calls


# Prepared calls for peak_memory_above_output (one fresh process each, same OMP_NUM_THREADS).
def korvex_call(name):
    inputs = graph_inputs(WORKLOADS[name]())
    return lambda: korvex_graphs(inputs)


def matscipy_call(name):
    structures = WORKLOADS[name]()
    return lambda: matscipy_pairs(structures)


def measure(threads):
    """One process, one thread count: times for both libraries on both workloads."""
    rows = []
    for name, make in WORKLOADS.items():
        structures = make()
        inputs = graph_inputs(structures)
        ours_timing = timed_runs(lambda: korvex_graphs(inputs), 20)
        theirs_timing = timed_runs(lambda: matscipy_pairs(structures), 3)
        ours, theirs = as_pairs(ours_timing["result"]), theirs_timing["result"]
        pairs = sum(len(i) for i, _, _ in ours)
        rows.append({
            "family": f"neighbour search ({name})", "structures": len(structures), "threads": threads,
            "korvex_seconds": ours_timing["best"], "korvex_median_seconds": ours_timing["median"],
            "peer": "matscipy 1.3.1", "peer_threads": "1", "peer_seconds": theirs_timing["best"],
            "peer_median_seconds": theirs_timing["median"], "ratio": theirs_timing["best"] / ours_timing["best"],
            "max_abs_diff": 0.0 if same_pairs(ours, theirs) else float("nan"),
            "pairs_per_second": pairs / ours_timing["best"], "peer_pairs_per_second": pairs / theirs_timing["best"],
            "korvex_neighbors": pairs, "peer_neighbors": sum(len(i) for i, _, _ in theirs),
            "korvex_peak_mib": peak_memory_above_output(MODULE, "korvex_call", name),
            "peer_peak_mib": peak_memory_above_output(MODULE, "matscipy_call", name),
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
