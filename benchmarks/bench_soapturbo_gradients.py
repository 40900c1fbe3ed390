"""SOAPTurbo gradients: the Jacobian against quippy's soap_turbo ``grad=True``, and the Jacobian and the backward
mode against the values alone.

Run with ``python -m benchmarks.bench_soapturbo_gradients``.

The structures and settings are those of ``bench_soapturbo`` (rattled 64-atom rock-salt cells, Na and Cl,
alpha_max 8, l_max 8, rcut_hard 5, rcut_soft 4.5, 1224 features), one thread. quippy computes one central
species per descriptor and one derivative row per neighbour image; its time is that of its two ``calc`` calls
per structure, without gathering the rows. The largest difference is that of the positions Jacobian, the images
summed per atom (quippy's own derivatives depart from central differences of its rows by about 2e-7 at
alpha_max 8, see docs/gradients.md). Peak memory is that of Korvex's call beyond its result, in a fresh process.
"""

from __future__ import annotations

import numpy as np

import _descriptor_cpp as dc
from benchmarks.bench_soapturbo import SETTINGS, SPECIES, peer_descriptor
from benchmarks.common import peak_memory_above_output, rattled_crystals, timed_runs
from korvex import batch_from_atoms
from korvex.gradients import gradient_module
from korvex.soapturbo import soapturbo_options

PEER = "quippy-ase 0.10.3 soap_turbo grad=True"
MODULE = "benchmarks.bench_soapturbo_gradients"
REPEATS = 3


def calculator(threads=1):
    return dc.SoapTurboCalculator(soapturbo_options(SPECIES, num_threads=threads, **SETTINGS))


def jacobian_call(batch, turbo):
    return lambda: gradient_module().soapturbo_jacobian(turbo, *batch)


def backward_call(batch, turbo, dl_dx):
    return lambda: gradient_module().soapturbo_backward(turbo, *batch, dL_dX=dl_dx)


# Prepared calls for peak_memory_above_output (one fresh process each).
def prepared(kind, count):
    batch = batch_from_atoms(rattled_crystals(count))
    turbo = calculator()
    if kind == "values":
        return lambda: turbo.compute(*batch)
    if kind == "jacobian":
        return jacobian_call(batch, turbo)
    return backward_call(batch, turbo, np.random.default_rng(0).normal(size=(64 * count, turbo.feature_count)))


def peer_gradients(descriptors, atoms):
    return [descriptor.calc(atoms, grad=True) for descriptor in descriptors]


def summed_peer_positions(peer, atoms, width):
    dense = np.zeros((len(atoms), len(atoms), 3, width))
    for out in peer:
        centre, atom = out["grad_index_0based"].T
        np.add.at(dense, (centre, atom), out["grad_data"])
    return dense


def against_quippy(count):
    structures = rattled_crystals(count)
    turbo = calculator()
    descriptors = [peer_descriptor(1), peer_descriptor(2)]
    theirs = timed_runs(lambda: [peer_gradients(descriptors, atoms) for atoms in structures], REPEATS)
    ours = timed_runs(lambda: [jacobian_call(batch_from_atoms([atoms]), turbo)() for atoms in structures], REPEATS)
    difference = 0.0
    for atoms, peer, (values, samples, positions, _) in zip(structures, theirs["result"], ours["result"]):
        dense = np.zeros((len(atoms), len(atoms), 3, values.shape[1]))
        dense[samples[:, 0], samples[:, 1]] = positions
        difference = max(difference, float(np.abs(dense - summed_peer_positions(peer, atoms, values.shape[1])).max()))
    return {"family": "soapturbo positions and strain Jacobian", "structures": f"{count} x 64 atoms", "threads": 1,
            "korvex_seconds": ours["best"], "korvex_median_seconds": ours["median"], "peer": PEER,
            "peer_seconds": theirs["best"], "ratio": theirs["best"] / ours["best"], "max_abs_diff": difference,
            "korvex_peak_mib": peak_memory_above_output(MODULE, "prepared", "jacobian", count),
            "korvex_features": turbo.feature_count}


def against_values(kind, count):
    """A gradient call and the values of the same rows, timed in this process."""
    batch = batch_from_atoms(rattled_crystals(count))
    turbo = calculator()
    values = timed_runs(lambda: turbo.compute(*batch), REPEATS)
    if kind == "jacobian":
        ours = timed_runs(jacobian_call(batch, turbo), REPEATS)
        difference = float(np.abs(ours["result"][0] - values["result"]).max())
    else:
        dl_dx = np.random.default_rng(0).normal(size=values["result"].shape)
        ours = timed_runs(backward_call(batch, turbo, dl_dx), REPEATS)
        difference = None
    return {"family": f"soapturbo {kind}", "structures": f"{count} x 64 atoms", "threads": 1,
            "korvex_seconds": ours["best"], "korvex_median_seconds": ours["median"], "peer": None,
            "peer_seconds": None, "ratio": None, "max_abs_diff": difference,
            "korvex_vs_values": ours["best"] / values["best"],
            "korvex_peak_mib": peak_memory_above_output(MODULE, "prepared", kind, count),
            "korvex_features": turbo.feature_count}


def run() -> list[dict]:
    return [against_quippy(3), against_values("jacobian", 10), against_values("backward", 20)]


def main():
    for row in run():
        compared = (f"{row['peer']} {row['peer_seconds']:.3f} s, ratio {row['ratio']:.3g}" if row["peer"] else
                    f"{row['korvex_vs_values']:.3g} x the values' time")
        print(f"{row['family']:42s} {row['structures']:14s} korvex {row['korvex_seconds']:.3f} s  {compared}  "
              f"max |diff| {row['max_abs_diff']}  peak above output {row['korvex_peak_mib']:.1f} MiB")


if __name__ == "__main__":
    main()
