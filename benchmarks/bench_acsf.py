"""ACSF against DScribe's ACSF on the same periodic structures: atoms per second and largest difference.

    python -m benchmarks.bench_acsf
"""

from __future__ import annotations


import numpy as np

import _descriptor_cpp as dc
from benchmarks.common import best_time
from benchmarks.peer_compat import dscribe_compatible_ase
from korvex import acsf_options, batch_from_atoms

SPECIES = [11, 17]  # given sorted, so the block order is DScribe's too
R_CUT = 6.0
G2 = [(0.1 + 0.4 * k, 0.5 * k) for k in range(8)]
G4 = [(0.01, 1.0, 1.0), (0.01, 1.0, -1.0), (0.05, 2.0, 1.0), (0.05, 4.0, -1.0)]
G5 = [(0.01, 1.0, 1.0), (0.01, 1.0, -1.0), (0.05, 2.0, 1.0), (0.05, 4.0, -1.0)]


def make_structures(count=100, seed=0):
    """Rattled 2x2x2 rock-salt cells: 64 atoms, two species."""
    from ase.build import bulk

    rng = np.random.default_rng(seed)
    structures = []
    for _ in range(count):
        atoms = bulk("NaCl", "rocksalt", a=5.64, cubic=True).repeat((2, 2, 2))
        atoms.positions += rng.normal(scale=0.1, size=atoms.positions.shape)
        structures.append(atoms)
    return structures


def run(structures=None, thread_counts=(1, 2), repeats=3) -> list[dict]:
    from dscribe.descriptors import ACSF

    structures = make_structures() if structures is None else structures
    batch = batch_from_atoms(structures)
    peer = ACSF(r_cut=R_CUT, g2_params=[list(t) for t in G2], g4_params=[list(t) for t in G4],
                g5_params=[list(t) for t in G5], species=SPECIES, periodic=True)
    with dscribe_compatible_ase():
        peer_seconds, peer_rows = best_time(lambda: peer.create(structures, n_jobs=1), repeats)
    peer_rows = np.concatenate(peer_rows)

    rows = []
    for threads in thread_counts:
        calculator = dc.AcsfCalculator(acsf_options(SPECIES, R_CUT, g2=G2, g4=G4, g5=G5, num_threads=threads))
        seconds, result = best_time(lambda: calculator.compute(*batch), repeats)
        rows.append({"family": "acsf", "structures": len(structures), "threads": threads,
                     "korvex_seconds": seconds, "peer": "dscribe 2.1.2 ACSF (n_jobs=1)",
                     "peer_seconds": peer_seconds, "ratio": peer_seconds / seconds,
                     "max_abs_diff": float(np.abs(result - peer_rows).max()),
                     "atoms_per_second": len(batch[0]) / seconds,
                     "peer_atoms_per_second": len(batch[0]) / peer_seconds})
    return rows


def main():
    for row in run():
        print(row)


if __name__ == "__main__":
    main()
