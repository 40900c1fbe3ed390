"""PyXtal descriptors against PyXtal_FF 0.2.3 (SO3, SO4) and LAMMPS ``compute sna/atom`` (explicit SO4).

Run with ``python -m benchmarks.bench_pyxtal``. PyXtal_FF is timed after a warm-up call that
compiles its numba kernels; LAMMPS is timed on its neighbour lists and compute only (single process:
its MPI mode needs a launcher), not on building the structures.
"""

from __future__ import annotations

import numpy as np

import _descriptor_cpp as dc
import korvex
from benchmarks.common import best_time
from benchmarks.pyxtal_peers import lammps_bispectrum, pyxtal_ff_modules
from korvex.threads import openmp_threads

CUTOFF = 4.0
SO3_SETTINGS = dict(kind=0, n_max=4, l_max=4, cutoff=CUTOFF, alpha=2.0)
SO4_SETTINGS = dict(kind=1, l_max=3, cutoff=CUTOFF)
# Explicit kind against sna/atom: per-element radii (pair cutoff (R_i + R_j) * rcutfac) and weights.
EXPLICIT = dict(twojmax=6, rcutfac=1.0, rfac0=0.99363, rmin0=0.0)
RADII = {14: 2.0, 11: 1.9, 17: 2.1}
WEIGHTS = {14: 1.0, 11: 0.8, 17: 1.2}


def _rattled(formula, structure, a, seed):
    from ase.build import bulk

    atoms = bulk(formula, structure, a=a, cubic=True).repeat((2, 2, 1))
    atoms.positions += np.random.default_rng(seed).normal(scale=0.1, size=atoms.positions.shape)
    return atoms


def datasets():
    return {
        "50 x 32 Si": [_rattled("Si", "diamond", 5.43, seed) for seed in range(50)],
        "50 x 32 NaCl": [_rattled("NaCl", "rocksalt", 5.64, 100 + seed) for seed in range(50)],
    }


def _explicit_keywords(structures):
    numbers = np.concatenate([s.numbers for s in structures])
    return dict(kind=3, diagonal=3, neighbor_radii=[RADII[z] for z in numbers],
                neighbor_weights=[WEIGHTS[z] for z in numbers], **EXPLICIT)


def _peers(structures):
    """(name, peer label, our keywords, peer seconds, peer rows) of every comparison."""
    so3, so4, _ = pyxtal_ff_modules()
    cases = []
    for name, module_call, settings in (
            ("so3", lambda: so3.SO3(4, 4, CUTOFF, 2.0, derivative=False), SO3_SETTINGS),
            ("so4", lambda: so4.SO4_Bispectrum(3, CUTOFF, derivative=False), SO4_SETTINGS)):
        peer = module_call()
        peer.calculate(structures[0])  # numba compilation
        seconds, rows = best_time(lambda: np.vstack([peer.calculate(s)["x"] for s in structures]), 2)
        cases.append((name, "pyxtal_ff 0.2.3", settings, seconds, rows))
    timings = [lammps_bispectrum(structures, EXPLICIT["twojmax"], EXPLICIT["rcutfac"], EXPLICIT["rfac0"],
                                 EXPLICIT["rmin0"], RADII, WEIGHTS) for _ in range(3)]
    cases.append(("so4 explicit", "lammps sna/atom (1 process)", _explicit_keywords(structures),
                  min(seconds for _, seconds in timings), timings[0][0]))
    return cases


def run() -> list[dict]:
    rows = []
    for label, structures in datasets().items():
        atoms = sum(len(s) for s in structures)
        batch = korvex.batch_from_atoms(structures)
        for name, peer, settings, peer_seconds, reference in _peers(structures):
            for threads in (1, 2):
                with openmp_threads(threads):
                    dc.compute_pyxtal(*batch, **settings)
                    seconds, result = best_time(lambda: dc.compute_pyxtal(*batch, **settings), 3)
                rows.append({
                    "family": f"pyxtal {name}", "structures": label, "threads": threads, "korvex_seconds": seconds,
                    "peer": peer, "peer_seconds": peer_seconds, "ratio": peer_seconds / seconds,
                    "max_abs_diff": float(np.abs(result - reference).max()),
                    "atoms_per_second": atoms / seconds, "peer_atoms_per_second": atoms / peer_seconds,
                })
    return rows


def main():
    for row in run():
        print(f"{row['family']:20s} {row['structures']:14s} threads {row['threads']}  korvex {row['korvex_seconds']:.4f} s "
              f"({row['atoms_per_second']:.0f} atoms/s)  {row['peer']} {row['peer_seconds']:.4f} s "
              f"({row['peer_atoms_per_second']:.0f} atoms/s)  ratio {row['ratio']:.1f}  "
              f"max |diff| {row['max_abs_diff']:.2e}")


if __name__ == "__main__":
    main()
