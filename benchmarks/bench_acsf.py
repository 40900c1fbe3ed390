"""ACSF against DScribe's ACSF on the same periodic structures: atoms per second and largest difference.

    python -m benchmarks.bench_acsf

The headline rows use 100 rattled rock-salt NaCl cells with r_cut 6; a dense row follows on one thread:
100 rattled rock-salt MgO cells (a = 4.21) with r_cut 5, where the pairs of neighbours dominate.

On two threads DScribe runs with ``n_jobs=2`` (its own parallel mode, over structures). Its memory is
measured with ``n_jobs=1`` only: the workers of ``n_jobs`` are other processes.
"""

from __future__ import annotations


import numpy as np

import _descriptor_cpp as dc
from benchmarks.common import peak_memory_above_output, rattled_crystals, timed_runs
from benchmarks.peer_compat import dscribe_compatible_ase
from korvex import acsf_options, batch_from_atoms

SPECIES = [11, 17]  # given sorted, so the block order is DScribe's too
R_CUT = 6.0
G2 = [(0.1 + 0.4 * k, 0.5 * k) for k in range(8)]
G4 = [(0.01, 1.0, 1.0), (0.01, 1.0, -1.0), (0.05, 2.0, 1.0), (0.05, 4.0, -1.0)]
G5 = [(0.01, 1.0, 1.0), (0.01, 1.0, -1.0), (0.05, 2.0, 1.0), (0.05, 4.0, -1.0)]
DENSE_SPECIES, DENSE_R_CUT = [8, 12], 5.0
DENSE = "100 x 64 atoms, dense MgO, r_cut 5"
MODULE = "benchmarks.bench_acsf"  # where the child processes find the prepared calls


def dscribe_acsf(species=SPECIES, r_cut=R_CUT):
    from dscribe.descriptors import ACSF

    return ACSF(r_cut=r_cut, g2_params=[list(t) for t in G2], g4_params=[list(t) for t in G4],
                g5_params=[list(t) for t in G5], species=species, periodic=True)


def dense_crystals():
    return rattled_crystals(formula="MgO", a=4.21)


def dscribe_rows(peer, structures, n_jobs):
    with dscribe_compatible_ase():
        rows = peer.create(structures, n_jobs=n_jobs)
    return np.concatenate(list(rows))


# Prepared calls for peak_memory_above_output (one fresh process each).
def korvex_call(threads):
    batch = batch_from_atoms(rattled_crystals())
    calculator = dc.AcsfCalculator(acsf_options(SPECIES, R_CUT, g2=G2, g4=G4, g5=G5, num_threads=threads))
    return lambda: calculator.compute(*batch)


def dscribe_call(threads):
    structures, peer = rattled_crystals(), dscribe_acsf()
    return lambda: dscribe_rows(peer, structures, threads)


def run(structures=None, thread_counts=(1, 2), repeats=5) -> list[dict]:
    structures = rattled_crystals() if structures is None else structures
    batch = batch_from_atoms(structures)
    atoms = len(batch[0])
    peer = dscribe_acsf()
    rows = []
    for threads in thread_counts:
        theirs = timed_runs(lambda: dscribe_rows(peer, structures, threads), repeats)
        calculator = dc.AcsfCalculator(acsf_options(SPECIES, R_CUT, g2=G2, g4=G4, g5=G5, num_threads=threads))
        ours = timed_runs(lambda: calculator.compute(*batch), repeats)
        rows.append({"family": "acsf", "structures": len(structures), "threads": threads,
                     "korvex_seconds": ours["best"], "korvex_median_seconds": ours["median"],
                     "peer": f"dscribe 2.1.2 ACSF (n_jobs={threads})", "peer_threads": str(threads),
                     "peer_seconds": theirs["best"], "peer_median_seconds": theirs["median"],
                     "ratio": theirs["best"] / ours["best"],
                     "max_abs_diff": float(np.abs(ours["result"] - theirs["result"]).max()),
                     "atoms_per_second": atoms / ours["best"], "peer_atoms_per_second": atoms / theirs["best"],
                     "korvex_peak_mib": peak_memory_above_output(MODULE, "korvex_call", threads),
                     # DScribe's n_jobs workers are other processes, beyond this measurement.
                     "peer_peak_mib": peak_memory_above_output(MODULE, "dscribe_call", 1) if threads == 1 else None,
                     "korvex_features": calculator.feature_count,
                     "peer_features": theirs["result"].shape[1]})
    return rows + dense_rows(repeats)


def dense_rows(repeats) -> list[dict]:
    structures = dense_crystals()
    batch = batch_from_atoms(structures)
    atoms = len(batch[0])
    peer = dscribe_acsf(DENSE_SPECIES, DENSE_R_CUT)
    theirs = timed_runs(lambda: dscribe_rows(peer, structures, 1), repeats)
    calculator = dc.AcsfCalculator(acsf_options(DENSE_SPECIES, DENSE_R_CUT, g2=G2, g4=G4, g5=G5, num_threads=1))
    ours = timed_runs(lambda: calculator.compute(*batch), repeats)
    return [{"family": "acsf", "structures": DENSE, "threads": 1, "korvex_seconds": ours["best"],
             "korvex_median_seconds": ours["median"], "peer": "dscribe 2.1.2 ACSF (n_jobs=1)", "peer_threads": "1",
             "peer_seconds": theirs["best"], "peer_median_seconds": theirs["median"],
             "ratio": theirs["best"] / ours["best"],
             "max_abs_diff": float(np.abs(ours["result"] - theirs["result"]).max()),
             "atoms_per_second": atoms / ours["best"], "peer_atoms_per_second": atoms / theirs["best"],
             "korvex_features": calculator.feature_count, "peer_features": theirs["result"].shape[1]}]


def main():
    for row in run():
        print(row)


if __name__ == "__main__":
    main()
