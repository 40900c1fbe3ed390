"""Featomic family against featomic (black box) on the same structures and hyper-parameters: spherical
expansion, power spectrum and LODE; atoms per second, ratio and largest difference.

featomic's thread pool is sized once per process from RAYON_NUM_THREADS, so each thread count runs in a
child process in which both libraries are timed the same way. Run with
``python -m benchmarks.bench_featomic``.
"""

from __future__ import annotations

import json
import os
import subprocess
import sys

import numpy as np

import _descriptor_cpp as dc
import korvex
from benchmarks.common import best_time, rattled_crystals

SPECIES = [11, 17]
CUTOFF, MAX_RADIAL, MAX_ANGULAR, WIDTH = 5.0, 6, 6, 0.3
LODE = dict(k_cutoff=1.5, smearing=1.0, radius=5.0)


def _dense(tensor, column_of, shape, offsets):
    """featomic's blocks as our dense per-atom array."""
    result = np.zeros(shape)
    for key, block in tensor.items():
        values = np.asarray(block.values).reshape(len(block.samples), -1, len(block.properties))
        atoms = offsets[block.samples.values[:, 0]] + block.samples.values[:, 1]
        for c in range(values.shape[1]):
            columns = [column_of(key, tuple(p), c) for p in block.properties.values]
            result[np.ix_(atoms, columns)] = values[:, c, :]
    return result


def _cases():
    import featomic

    N, L, S = MAX_RADIAL + 1, MAX_ANGULAR, len(SPECIES)
    pairs = [(a, b) for a in range(S) for b in range(a, S)]
    cutoff = {"radius": CUTOFF, "smoothing": {"type": "ShiftedCosine", "width": 0.5}}
    density = {"type": "Gaussian", "width": WIDTH}
    basis = {"type": "TensorProduct", "max_angular": L, "radial": {"type": "Gto", "max_radial": MAX_RADIAL}}

    def expansion_column(key, prop, component):
        centre, neighbour = SPECIES.index(key["center_type"]), SPECIES.index(key["neighbor_type"])
        l = key["o3_lambda"]
        return (centre * S + neighbour) * (L + 1) ** 2 * N + (l * l + component) * N + prop[0]

    def power_column(key, prop, component):
        pair = pairs.index((SPECIES.index(key["neighbor_1_type"]), SPECIES.index(key["neighbor_2_type"])))
        l, n1, n2 = prop
        return ((SPECIES.index(key["center_type"]) * len(pairs) + pair) * (L + 1) + l) * N * N + n1 * N + n2

    ours = dict(species=SPECIES, cutoff=CUTOFF, density_width=WIDTH, max_radial=MAX_RADIAL, max_angular=L)
    lode_basis = {"type": "TensorProduct", "max_angular": L,
                  "radial": {"type": "Gto", "max_radial": MAX_RADIAL, "radius": LODE["radius"]}}
    return {
        "featomic spherical expansion": (100, dict(ours, kind=0),
                                         featomic.SphericalExpansion(cutoff=cutoff, density=density, basis=basis),
                                         expansion_column),
        "featomic power spectrum": (100, dict(ours, kind=3),
                                    featomic.SoapPowerSpectrum(cutoff=cutoff, density=density, basis=basis),
                                    power_column),
        "featomic LODE": (20, dict(ours, kind=4, density_width=LODE["smearing"], k_cutoff=LODE["k_cutoff"],
                                   radial_radius=LODE["radius"]),
                          featomic.LodeSphericalExpansion(k_cutoff=LODE["k_cutoff"], basis=lode_basis, density={
                              "type": "SmearedPowerLaw", "smearing": LODE["smearing"], "exponent": 1}),
                          expansion_column),
    }


def run_threads(threads: int) -> list[dict]:
    rows = []
    structures_all = rattled_crystals(100, rattle=0.15, shuffle=True)
    for name, (count, keywords, calculator, column_of) in _cases().items():
        structures = structures_all[:count]
        batch = korvex.batch_from_atoms(structures)
        atoms = len(batch[0])
        dc.compute_featomic_spherical(*batch, num_threads=threads, **keywords)  # warm-up
        seconds, result = best_time(lambda: dc.compute_featomic_spherical(*batch, num_threads=threads, **keywords), 3)
        calculator.compute(structures)
        peer_seconds, tensor = best_time(lambda: calculator.compute(structures), 3)
        reference = _dense(tensor, column_of, result.shape, batch[4])
        rows.append({
            "family": name, "structures": f"{count} x 64 atoms", "threads": threads, "korvex_seconds": seconds,
            "peer": f"featomic 0.6.7 (RAYON_NUM_THREADS={threads})", "peer_seconds": peer_seconds,
            "ratio": peer_seconds / seconds, "max_abs_diff": float(np.abs(result - reference).max()),
            "atoms_per_second": atoms / seconds, "peer_atoms_per_second": atoms / peer_seconds,
        })
    return rows


def run() -> list[dict]:
    rows = []
    for threads in (1, 2):
        environment = dict(os.environ, RAYON_NUM_THREADS=str(threads))
        output = subprocess.run([sys.executable, "-m", "benchmarks.bench_featomic", "--threads", str(threads)],
                                env=environment, capture_output=True, text=True, check=True).stdout
        rows += json.loads(output.strip().splitlines()[-1])
    return rows


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "--threads":
        print(json.dumps(run_threads(int(sys.argv[2]))))
        return
    for row in run():
        print(f"{row['family']:30s} {row['structures']:14s} threads {row['threads']}  korvex {row['korvex_seconds']:.3f} s "
              f"({row['atoms_per_second']:.0f} atoms/s)  featomic {row['peer_seconds']:.3f} s "
              f"({row['peer_atoms_per_second']:.0f} atoms/s)  ratio {row['ratio']:.2f}  "
              f"max |diff| {row['max_abs_diff']:.2e}")


if __name__ == "__main__":
    main()
