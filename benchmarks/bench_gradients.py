"""ACSF gradients against DScribe's ACSF derivatives on the same periodic structures.

    python -m benchmarks.bench_gradients

Two modes: the sparse positions Jacobian with the strain derivatives ("acsf jacobian"), and the
vector-Jacobian product that training needs ("acsf backward": dL/dr and dL/d eps for a given dL/dX).
DScribe has only numerical derivatives for periodic ACSF (``derivatives(..., centers=all,
attach=True, method="numerical")``, a dense centres x atoms x 3 x features array, no strain); for the
backward row its time includes contracting that array with dL/dX. ``korvex_vs_values`` is the gradient
call's time over the values call's on the same structures and threads. DScribe's memory is measured with
``n_jobs=1`` only: the workers of ``n_jobs`` are other processes.
"""

from __future__ import annotations

import time

import numpy as np

import _descriptor_cpp as dc
from benchmarks.bench_acsf import G2, G4, G5, R_CUT, SPECIES
from benchmarks.common import peak_memory_above_output, rattled_crystals, timed_runs
from benchmarks.peer_compat import dscribe_compatible_ase
from korvex import _gradients, acsf_options, batch_from_atoms

STRUCTURES = 4  # DScribe's numerical derivatives take seconds per 64-atom structure
MODULE = "benchmarks.bench_gradients"


def calculator(threads):
    return dc.AcsfCalculator(acsf_options(SPECIES, R_CUT, g2=G2, g4=G4, g5=G5, num_threads=threads))


def loss_gradient(atoms, features):
    return np.random.default_rng(1).normal(size=(atoms, features))


def dscribe_derivatives(structures, n_jobs):
    from dscribe.descriptors import ACSF

    peer = ACSF(r_cut=R_CUT, g2_params=[list(t) for t in G2], g4_params=[list(t) for t in G4],
                g5_params=[list(t) for t in G5], species=SPECIES, periodic=True)
    with dscribe_compatible_ase():
        derivatives, _ = peer.derivatives(structures, centers=[list(range(len(atoms))) for atoms in structures],
                                          attach=True, method="numerical", n_jobs=n_jobs)
    return list(derivatives)  # per structure (centres, atoms, 3, features)


def contract(derivatives, dl_dx):
    """dL/dr from DScribe's dense derivatives, the way a DScribe user gets forces."""
    forces, first = [], 0
    for block in derivatives:
        forces.append(np.einsum("if,ijaf->ja", dl_dx[first:first + block.shape[0]], block))
        first += block.shape[0]
    return np.concatenate(forces)


# Prepared calls for peak_memory_above_output (one fresh process each).
def korvex_jacobian_call(threads):
    batch, calc = batch_from_atoms(rattled_crystals(STRUCTURES)), calculator(threads)
    return lambda: _gradients.acsf_jacobian(calc, *batch)


def korvex_backward_call(threads):
    batch, calc = batch_from_atoms(rattled_crystals(STRUCTURES)), calculator(threads)
    dl_dx = loss_gradient(len(batch[0]), calc.feature_count)
    return lambda: _gradients.acsf_backward(calc, *batch, dL_dX=dl_dx)


def dscribe_call(threads):
    structures = rattled_crystals(STRUCTURES)
    return lambda: dscribe_derivatives(structures, threads)


def dense_jacobian(samples, positions, offsets):
    """Per structure the (centres, atoms, 3, features) array DScribe returns, from the sparse layout."""
    blocks = []
    for s in range(len(offsets) - 1):
        first, last = offsets[s], offsets[s + 1]
        mine = (samples[:, 0] >= first) & (samples[:, 0] < last)
        block = np.zeros((last - first, last - first, 3, positions.shape[-1]))
        block[samples[mine, 0] - first, samples[mine, 1] - first] = positions[mine]
        blocks.append(block)
    return blocks


def run(thread_counts=(1, 2), repeats=5) -> list[dict]:
    structures = rattled_crystals(STRUCTURES)
    batch = batch_from_atoms(structures)
    atoms = len(batch[0])
    rows = []
    for threads in thread_counts:
        calc = calculator(threads)
        dl_dx = loss_gradient(atoms, calc.feature_count)
        values = timed_runs(lambda: calc.compute(*batch), repeats)
        jacobian = timed_runs(lambda: _gradients.acsf_jacobian(calc, *batch), repeats)
        backward = timed_runs(lambda: _gradients.acsf_backward(calc, *batch, dL_dX=dl_dx), repeats)
        # Seconds per call: one timed run each, so DScribe's derivatives are computed once per thread count.
        started = time.perf_counter()
        peer_derivatives = dscribe_derivatives(structures, threads)
        peer_jacobian = {"best": time.perf_counter() - started}
        started = time.perf_counter()
        peer_forces = contract(peer_derivatives, dl_dx)
        peer_backward = {"best": peer_jacobian["best"] + time.perf_counter() - started}

        _, samples, positions, _ = jacobian["result"]
        ours = dense_jacobian(samples, positions, batch[4])
        jacobian_difference = max(float(np.abs(mine - theirs).max()) for mine, theirs in zip(ours, peer_derivatives))
        backward_difference = float(np.abs(backward["result"][0] - peer_forces).max())
        peer = f"dscribe 2.1.2 ACSF derivatives (numerical, n_jobs={threads})"
        for mode, ours_timed, theirs_timed, difference, call in (
                ("jacobian", jacobian, peer_jacobian, jacobian_difference, "korvex_jacobian_call"),
                ("backward", backward, peer_backward, backward_difference, "korvex_backward_call")):
            rows.append({"family": f"acsf {mode}", "structures": len(structures), "threads": threads,
                         "korvex_seconds": ours_timed["best"], "korvex_median_seconds": ours_timed["median"],
                         "korvex_vs_values": ours_timed["best"] / values["best"],
                         "peer": peer, "peer_threads": str(threads), "peer_seconds": theirs_timed["best"],
                         "ratio": theirs_timed["best"] / ours_timed["best"], "max_abs_diff": difference,
                         "atoms_per_second": atoms / ours_timed["best"],
                         "korvex_peak_mib": peak_memory_above_output(MODULE, call, threads),
                         "peer_peak_mib": (peak_memory_above_output(MODULE, "dscribe_call", 1)
                                           if threads == 1 and mode == "jacobian" else None),
                         "korvex_features": calc.feature_count})
    return rows


def main():
    for row in run():
        print(row)


if __name__ == "__main__":
    main()
