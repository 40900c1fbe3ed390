"""SOAP against DScribe on the same structures and parameters: atoms per second, ratio, largest difference.

Run with ``python -m benchmarks.bench_soap``.
"""

from __future__ import annotations


import numpy as np

import _descriptor_cpp as dc
import korvex
from benchmarks.common import best_time

R_CUT, N_MAX, L_MAX, SIGMA = 5.0, 8, 6, 0.5
SPECIES = [11, 17]


def _rattled_rocksalt(repeat, seed):
    from ase.build import bulk

    atoms = bulk("NaCl", "rocksalt", a=5.64, cubic=True).repeat(repeat)
    rng = np.random.default_rng(seed)
    numbers = atoms.get_atomic_numbers()
    rng.shuffle(numbers)
    atoms.set_atomic_numbers(numbers)
    atoms.positions += rng.normal(scale=0.15, size=atoms.positions.shape)
    return atoms


def datasets():
    return {
        "100 x 64 atoms": [_rattled_rocksalt((2, 2, 2), seed) for seed in range(100)],
        "1 x 2000 atoms": [_rattled_rocksalt((5, 5, 10), 1000)],
    }


def run() -> list[dict]:
    from dscribe.descriptors import SOAP

    peer = SOAP(species=SPECIES, r_cut=R_CUT, n_max=N_MAX, l_max=L_MAX, sigma=SIGMA, rbf="gto", periodic=True)
    rows = []
    for name, structures in datasets().items():
        atoms = sum(len(s) for s in structures)
        batch = korvex.batch_from_atoms(structures)
        peer_seconds, reference = best_time(lambda: np.vstack([peer.create(s) for s in structures]), 1)
        for threads in (1, 2):
            options = korvex.soap_options(SPECIES, R_CUT, N_MAX, L_MAX, SIGMA, inner_average=False,
                                          num_threads=threads, alphas=peer._alphas.ravel().tolist(),
                                          betas=peer._betas.ravel().tolist())
            calculator = dc.SoapCalculator(options)
            seconds, result = best_time(lambda: calculator.compute(*batch, inner_average=False), 3)
            rows.append({
                "family": "soap", "structures": name, "threads": threads, "korvex_seconds": seconds,
                "peer": "dscribe 2.1.2 (n_jobs=1)", "peer_seconds": peer_seconds, "ratio": peer_seconds / seconds,
                "max_abs_diff": float(np.abs(result - reference).max()),
                "atoms_per_second": atoms / seconds, "peer_atoms_per_second": atoms / peer_seconds,
            })
    return rows


def main():
    for row in run():
        print(f"{row['structures']:16s} threads {row['threads']}  korvex {row['korvex_seconds']:.3f} s "
              f"({row['atoms_per_second']:.0f} atoms/s)  {row['peer']} {row['peer_seconds']:.3f} s "
              f"({row['peer_atoms_per_second']:.0f} atoms/s)  ratio {row['ratio']:.2f}  "
              f"max |diff| {row['max_abs_diff']:.2e}")


if __name__ == "__main__":
    main()
