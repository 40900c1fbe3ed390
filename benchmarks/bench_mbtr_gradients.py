"""MBTR gradients against DScribe's analytical MBTR derivatives on one rattled 64-atom NaCl cell.

    python -m benchmarks.bench_mbtr_gradients

Global rows of the inverse-distance and cosine geometries with the exp weighting, as in DScribe's
``MBTR(..., periodic=True).derivatives(atoms, method="analytical")`` (a dense atoms x 3 x features array, no
strain). Two modes: the positions Jacobian ("jacobian", its strain derivatives not requested, as DScribe has
none) and the vector-Jacobian product ("backward": dL/dr and dL/d eps for a given dL/dX; DScribe's time
includes contracting its derivatives). One thread each (``korvex_vs_values``: gradient call over values call);
peak memory above the output in a fresh process.
"""

from __future__ import annotations

import time

import numpy as np

import _descriptor_cpp as dc
from benchmarks.common import peak_memory_above_output, rattled_crystals, timed_runs
from benchmarks.peer_compat import dscribe_compatible_ase
from korvex import _gradients, batch_from_atoms
from korvex.threads import openmp_threads

MODULE = "benchmarks.bench_mbtr_gradients"
SPECIES = [11, 17]
EXP = dict(scale=0.5, threshold=1e-3)
CASES = {
    # name: (geometry code, DScribe geometry, grid)
    "mbtr inverse distance": (2, "inverse_distance", dict(min=0.0, max=1.0, sigma=0.02, n=50)),
    "mbtr cosine": (4, "cosine", dict(min=-1.0, max=1.0, sigma=0.05, n=50)),
}


def structure():
    return rattled_crystals(1)[0]


def settings(case):
    geometry, _, grid = CASES[case]
    return dict(species=SPECIES, geometry=geometry, weighting=1, r_cut=0.0, grid_min=grid["min"],
                grid_max=grid["max"], grid_sigma=grid["sigma"], grid_n=grid["n"], **EXP)


def dscribe_descriptor(case):
    from dscribe.descriptors import MBTR

    _, geometry, grid = CASES[case]
    return MBTR(species=SPECIES, geometry={"function": geometry}, grid=grid, weighting=dict(function="exp", **EXP),
                normalization="none", periodic=True)


def dscribe_columns(descriptor, geometry, grid_n):
    """Our column order expressed in DScribe's layout."""
    S = len(SPECIES)
    if geometry == 2:
        keys = [(SPECIES[a], SPECIES[b]) for a in range(S) for b in range(a, S)]
    else:
        keys = [(SPECIES[a], SPECIES[v], SPECIES[b]) for v in range(S) for a in range(S) for b in range(a, S)]
    return np.concatenate([np.arange(descriptor.get_location(key).start, descriptor.get_location(key).stop)
                           for key in keys])


def dscribe_derivatives(descriptor, atoms):
    with dscribe_compatible_ase():
        return descriptor.derivatives(atoms, method="analytical")


# Prepared calls for peak_memory_above_output (one fresh process each).
def korvex_jacobian_call(case):
    batch, keywords = batch_from_atoms([structure()]), settings(case)
    return lambda: _gradients.mbtr_jacobian(*batch, gradients=["positions"], **keywords)


def korvex_backward_call(case):
    batch, keywords = batch_from_atoms([structure()]), settings(case)
    dl_dx = np.random.default_rng(1).normal(size=(1, dc.compute_mbtr(*batch, **keywords).shape[1]))
    return lambda: _gradients.mbtr_backward(*batch, dL_dX=dl_dx, **keywords)


def dscribe_call(case):
    descriptor, atoms = dscribe_descriptor(case), structure()
    return lambda: dscribe_derivatives(descriptor, atoms)


def run(repeats=5) -> list[dict]:
    atoms = structure()
    batch = batch_from_atoms([atoms])
    rows = []
    for case, (geometry, _, grid) in CASES.items():
        keywords = settings(case)
        with openmp_threads(1):
            values = timed_runs(lambda: dc.compute_mbtr(*batch, **keywords), repeats)
            features = values["result"].shape[1]
            dl_dx = np.random.default_rng(1).normal(size=(1, features))
            jacobian = timed_runs(lambda: _gradients.mbtr_jacobian(*batch, gradients=["positions"], **keywords),
                                  repeats)
            backward = timed_runs(lambda: _gradients.mbtr_backward(*batch, dL_dX=dl_dx, **keywords), repeats)
        descriptor = dscribe_descriptor(case)
        columns = dscribe_columns(descriptor, geometry, grid["n"])
        started = time.perf_counter()
        peer_derivatives, peer_values = dscribe_derivatives(descriptor, atoms)
        peer_jacobian = time.perf_counter() - started
        peer_derivatives = peer_derivatives[..., columns]
        started = time.perf_counter()
        peer_forces = np.einsum("f,jaf->ja", dl_dx[0], peer_derivatives)
        peer_backward = peer_jacobian + time.perf_counter() - started

        _, samples, positions, _ = jacobian["result"]
        ours = np.zeros((len(atoms), 3, features))
        ours[samples[:, 1]] = positions
        differences = {"jacobian": float(np.abs(ours - peer_derivatives).max()),
                       "backward": float(np.abs(backward["result"][0] - peer_forces).max())}
        peer = "dscribe 2.1.2 MBTR derivatives (analytical)"
        for mode, ours_timed, peer_seconds in (("jacobian", jacobian, peer_jacobian),
                                               ("backward", backward, peer_backward)):
            rows.append({"family": f"{case} {mode}", "structures": 1, "threads": 1,
                         "korvex_seconds": ours_timed["best"], "korvex_median_seconds": ours_timed["median"],
                         "korvex_vs_values": ours_timed["best"] / values["best"],
                         "peer": peer, "peer_threads": "1", "peer_seconds": peer_seconds,
                         "ratio": peer_seconds / ours_timed["best"], "max_abs_diff": differences[mode],
                         "korvex_peak_mib": peak_memory_above_output(MODULE, f"korvex_{mode}_call", case),
                         "peer_peak_mib": (peak_memory_above_output(MODULE, "dscribe_call", case)
                                           if mode == "jacobian" else None),
                         "korvex_features": features})
    return rows


def main():
    for row in run():
        print(row)


if __name__ == "__main__":
    main()
