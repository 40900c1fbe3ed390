"""LODE gradients: the positions Jacobian against featomic's ``LodeSphericalExpansion`` with
``gradients=["positions"]``, and the strain Jacobian and backward mode against the values alone.

Run with ``python -m benchmarks.bench_lode_gradients``.

The structures and settings are those of ``bench_featomic``'s LODE rows (rattled 64-atom rock-salt cells with
mixed species, max_radial 6, max_angular 6, radial basis radius 5, exponent 1, featomic's default k_cutoff
1.2 pi / smearing) at smearings 1.0 and 0.5. featomic runs as users run it, with its default splined radial
integrals, in a child process with RAYON_NUM_THREADS=1 (its thread pool is sized once per process); both sides
are timed alternately there, one warm-up call each. The largest difference is that of the dense positions
gradients (rows, atoms, 3, features); featomic's splines set it.
"""

from __future__ import annotations

import json
import math
import os
import subprocess
import sys

import numpy as np

import korvex
from benchmarks.bench_featomic import MAX_ANGULAR, MAX_RADIAL, interleaved_best
from benchmarks.common import peak_memory_above_output, rattled_crystals, timed_runs
from benchmarks.featomic_peers import featomic_lode_positions
from korvex.gradients import gradient_module

MODULE = "benchmarks.bench_lode_gradients"
FEATOMIC = "featomic 0.6.7"
RADIUS = 5.0
REPEATS = 3
# smearing: (structures, timed runs) against featomic, which takes ~10 s per structure at smearing 0.5
SMEARINGS = {1.0: (4, REPEATS), 0.5: (1, 1)}


def structures(count):
    return rattled_crystals(count, rattle=0.15, shuffle=True)


def keywords(smearing, threads=1):
    return dict(species=[11, 17], density_width=smearing, max_radial=MAX_RADIAL, max_angular=MAX_ANGULAR,
                k_cutoff=1.2 * math.pi / smearing, radial_radius=RADIUS, num_threads=threads)


def jacobian_call(batch, smearing, gradients, threads=1):
    return lambda: gradient_module().featomic_lode_jacobian(*batch, **keywords(smearing, threads),
                                                            gradients=list(gradients))


def values_call(batch, smearing, threads=1):
    import _descriptor_cpp as dc

    return lambda: dc.compute_featomic_spherical(*batch, kind=4, **keywords(smearing, threads))


def backward_call(batch, smearing, dl_dx, threads=1):
    return lambda: gradient_module().featomic_lode_backward(*batch, **keywords(smearing, threads), dL_dX=dl_dx)


# Prepared calls for peak_memory_above_output (one fresh process each).
def prepared(kind, count, smearing):
    batch = korvex.batch_from_atoms(structures(count))
    if kind == "positions":
        return jacobian_call(batch, smearing, ("positions",))
    if kind == "jacobian":
        return jacobian_call(batch, smearing, ("positions", "strain"))
    dl_dx = np.random.default_rng(0).normal(size=(len(batch[0]), values_call(batch, smearing)().shape[1]))
    return backward_call(batch, smearing, dl_dx)


def against_featomic(smearing, count, repeats):
    """Run in the child process with RAYON_NUM_THREADS=1."""
    import featomic

    crystals = structures(count)
    batch = korvex.batch_from_atoms(crystals)
    calculator = featomic.LodeSphericalExpansion(
        k_cutoff=1.2 * math.pi / smearing, density={"type": "SmearedPowerLaw", "smearing": smearing, "exponent": 1},
        basis={"type": "TensorProduct", "max_angular": MAX_ANGULAR,
               "radial": {"type": "Gto", "max_radial": MAX_RADIAL, "radius": RADIUS}})
    seconds, peer_seconds, ours, tensor = interleaved_best(
        jacobian_call(batch, smearing, ("positions",)), lambda: calculator.compute(crystals, gradients=["positions"]),
        repeats=repeats)
    values, samples, positions, _ = ours
    dense = np.zeros((values.shape[0], values.shape[0], 3, values.shape[1]))
    dense[samples[:, 0], samples[:, 1]] = positions
    reference = featomic_lode_positions(tensor, [11, 17], batch[4], dense.shape[0], MAX_RADIAL, MAX_ANGULAR)
    return {"family": f"featomic LODE positions Jacobian, smearing {smearing:g}",
            "structures": f"{count} x 64 atoms, NaCl", "threads": 1, "korvex_seconds": seconds,
            "peer": f"{FEATOMIC} gradients=[\"positions\"] (RAYON_NUM_THREADS=1)", "peer_seconds": peer_seconds,
            "ratio": peer_seconds / seconds, "max_abs_diff": float(np.abs(dense - reference).max()),
            "korvex_features": values.shape[1]}


def against_values(label, kind, smearing, count, threads):
    """A gradient call and the values of the same rows, timed in this process."""
    batch = korvex.batch_from_atoms(structures(count))
    values = timed_runs(values_call(batch, smearing, threads), REPEATS)
    if kind == "jacobian":
        ours = timed_runs(jacobian_call(batch, smearing, ("positions", "strain"), threads), REPEATS)
        difference = float(np.abs(ours["result"][0] - values["result"]).max())
    else:
        dl_dx = np.random.default_rng(0).normal(size=values["result"].shape)
        ours = timed_runs(backward_call(batch, smearing, dl_dx, threads), REPEATS)
        difference = None
    return {"family": f"featomic LODE {label}, smearing {smearing:g}", "structures": f"{count} x 64 atoms, NaCl",
            "threads": threads, "korvex_seconds": ours["best"], "korvex_median_seconds": ours["median"],
            "peer": None, "peer_seconds": None, "ratio": None, "max_abs_diff": difference,
            "korvex_vs_values": ours["best"] / values["best"],
            "korvex_peak_mib": peak_memory_above_output(MODULE, "prepared", kind, count, smearing)}


def run() -> list[dict]:
    environment = dict(os.environ, RAYON_NUM_THREADS="1")
    output = subprocess.run([sys.executable, "-m", MODULE, "--featomic"], env=environment, capture_output=True,
                            text=True, check=True).stdout
    rows = json.loads(output.strip().splitlines()[-1])
    for row, (smearing, (count, _)) in zip(rows, SMEARINGS.items()):
        row["korvex_peak_mib"] = peak_memory_above_output(MODULE, "prepared", "positions", count, smearing)
    for threads in (1, 2):
        rows.append(against_values("positions and strain Jacobian", "jacobian", 1.0, 4, threads))
        rows.append(against_values("backward", "backward", 1.0, 4, threads))
    return rows


def main():
    if "--featomic" in sys.argv:
        print(json.dumps([against_featomic(smearing, *setting) for smearing, setting in SMEARINGS.items()]))
        return
    for row in run():
        compared = (f"{row['peer']} {row['peer_seconds']:.3f} s, ratio {row['ratio']:.3g}" if row["peer"] else
                    f"{row['korvex_vs_values']:.3g} x the values' time")
        print(f"{row['family']:60s} {row['structures']:20s} threads {row['threads']}  "
              f"korvex {row['korvex_seconds']:.3f} s  {compared}  max |diff| {row['max_abs_diff']}  "
              f"peak above output {row.get('korvex_peak_mib')} MiB", flush=True)


if __name__ == "__main__":
    main()
