"""SOAP gradients: the Jacobian and the backward mode against the values alone, and against DScribe.

Run with ``python -m benchmarks.bench_soap_gradients``.

The structures and settings are those of ``bench_soap`` (rattled 64-atom rock-salt cells with mixed
species, r_cut 5, n_max 8, l_max 6, sigma 0.5, DScribe's own Gaussian-type basis). Rows:

- The positions and strain Jacobian of inner-averaged rows (one per structure, SOAP's default) and of
  per-atom rows, and the backward mode of both, each against the values of the same rows on the same
  threads (``korvex_vs_values``; the largest difference is that of the Jacobian's values from the values
  call's). Per-atom Jacobians hold one 3 x 952 block per (row, neighbour) pair, about 90 MB per
  structure, so they are timed on 10 structures.
- DScribe's derivatives of per-atom rows with ``centers=all atoms, attach=True`` (the centres move with
  their atoms): numerical (central differences, the only kind it offers for periodic cells) on the periodic
  cells, analytical on the same cells made non-periodic (Korvex pads them with vacuum), against Korvex's
  positions Jacobian; DScribe is slow, so a few structures only. The Gaussian-type density is cut off at
  the neighbour radius without smoothing, so its value jumps where a pair crosses that radius: a pair within
  DScribe's difference step (1e-4) of it turns that derivative into jump / step. The rattled cells have such
  a pair (5e-6 from the radius in the first cell), so the periodic row's largest difference measures
  DScribe's step, not the derivatives; Korvex's numbers there match differences of step 1e-5 and 1e-6.
"""

from __future__ import annotations

import numpy as np

import _descriptor_cpp as dc
import korvex
from benchmarks.bench_soap import L_MAX, N_MAX, R_CUT, SIGMA, SPECIES, dscribe_soap
from benchmarks.common import peak_memory_above_output, rattled_crystals, timed_runs
from korvex.gradients import gradient_module

DSCRIBE = "dscribe 2.1.2"
MODULE = "benchmarks.bench_soap_gradients"
REPEATS = 3


def structures(count):
    return rattled_crystals(count, rattle=0.15, shuffle=True)


def calculator(threads, average, periodic_peer=True):
    from dscribe.descriptors import SOAP

    peer = dscribe_soap() if periodic_peer else SOAP(species=SPECIES, r_cut=R_CUT, n_max=N_MAX, l_max=L_MAX,
                                                     sigma=SIGMA, rbf="gto", periodic=False)
    inner, outer = average == "inner", average == "outer"
    options = korvex.soap_options(SPECIES, R_CUT, N_MAX, L_MAX, SIGMA, inner_average=inner, outer_average=outer,
                                  num_threads=threads, alphas=peer._alphas.ravel().tolist(),
                                  betas=peer._betas.ravel().tolist())
    return dc.SoapCalculator(options)


def values_call(batch, soap, average):
    return lambda: soap.compute(*batch, inner_average=average == "inner", outer_average=False)


def jacobian_call(batch, soap, average, gradients=("positions", "strain")):
    return lambda: gradient_module().soap_jacobian(soap, *batch, gradients=list(gradients),
                                                   inner_average=average == "inner", outer_average=False)


def backward_call(batch, soap, average, dl_dx):
    return lambda: gradient_module().soap_backward(soap, *batch, dl_dx, inner_average=average == "inner",
                                                   outer_average=False)


# Prepared calls for peak_memory_above_output (one fresh process each).
def prepared(kind, count, threads, average):
    batch = korvex.batch_from_atoms(structures(count))
    soap = calculator(threads, average)
    if kind == "values":
        return values_call(batch, soap, average)
    if kind == "jacobian":
        return jacobian_call(batch, soap, average)
    rows = count if average == "inner" else 64 * count
    dl_dx = np.random.default_rng(0).normal(size=(rows, soap.feature_count))
    return backward_call(batch, soap, average, dl_dx)


def against_values(label, kind, count, threads, average):
    """A gradient call and the values of the same rows, timed in this process."""
    batch = korvex.batch_from_atoms(structures(count))
    soap = calculator(threads, average)
    values = timed_runs(values_call(batch, soap, average), REPEATS)
    if kind == "jacobian":
        ours = timed_runs(jacobian_call(batch, soap, average), REPEATS)
        difference = float(np.abs(ours["result"][0] - values["result"]).max())
    else:
        dl_dx = np.random.default_rng(0).normal(size=values["result"].shape)
        ours = timed_runs(backward_call(batch, soap, average, dl_dx), REPEATS)
        difference = None
    return {"family": f"soap {label}", "structures": f"{count} x 64 atoms", "threads": threads,
            "korvex_seconds": ours["best"], "korvex_median_seconds": ours["median"], "peer": None,
            "peer_seconds": None, "ratio": None, "max_abs_diff": difference,
            "korvex_vs_values": ours["best"] / values["best"],
            "korvex_peak_mib": peak_memory_above_output(MODULE, "prepared", kind, count, threads, average),
            "korvex_features": soap.feature_count}


def dense_positions(result, atoms):
    values, samples, positions, _ = result
    dense = np.zeros((values.shape[0], atoms, 3, values.shape[1]))
    dense[samples[:, 0], samples[:, 1]] = positions
    return dense


def against_dscribe(count, periodic):
    from dscribe.descriptors import SOAP

    crystals = structures(count)
    if not periodic:
        for atoms in crystals:
            atoms.pbc = False
    peer = SOAP(species=SPECIES, r_cut=R_CUT, n_max=N_MAX, l_max=L_MAX, sigma=SIGMA, rbf="gto", periodic=periodic)
    method = "numerical" if periodic else "analytical"
    theirs = timed_runs(lambda: [peer.derivatives(atoms, centers=list(range(len(atoms))), attach=True, method=method)[0]
                                 for atoms in crystals], 1)
    soap = calculator(1, "off", periodic_peer=periodic)
    radius = R_CUT + SIGMA * np.sqrt(-2.0 * np.log(0.001))
    batches = [korvex.periodic_batch_from_atoms([atoms], radius)[0] for atoms in crystals]
    ours = timed_runs(lambda: [jacobian_call(batch, soap, "off", ("positions",))() for batch in batches], REPEATS)
    difference = max(float(np.abs(dense_positions(mine, len(atoms)) - peer_result).max())
                     for mine, peer_result, atoms in zip(ours["result"], theirs["result"], crystals))
    return {"family": f"soap positions Jacobian ({'periodic' if periodic else 'non-periodic'})",
            "structures": f"{count} x 64 atoms", "threads": 1, "korvex_seconds": ours["best"],
            "korvex_median_seconds": ours["median"], "peer": f"{DSCRIBE} derivatives, {method}",
            "peer_seconds": theirs["best"], "ratio": theirs["best"] / ours["best"], "max_abs_diff": difference,
            "korvex_features": soap.feature_count}


def run() -> list[dict]:
    rows = []
    for threads in (1, 2):
        rows.append(against_values("Jacobian, inner average", "jacobian", 100, threads, "inner"))
        rows.append(against_values("Jacobian, per atom", "jacobian", 10, threads, "off"))
        rows.append(against_values("backward, per atom", "backward", 100, threads, "off"))
        rows.append(against_values("backward, inner average", "backward", 100, threads, "inner"))
    rows.append(against_dscribe(2, periodic=True))
    rows.append(against_dscribe(3, periodic=False))
    return rows


def main():
    for row in run():
        compared = (f"{row['peer']} {row['peer_seconds']:.3f} s, ratio {row['ratio']:.3g}" if row["peer"] else
                    f"{row['korvex_vs_values']:.3g} x the values' time")
        print(f"{row['family']:45s} {row['structures']:14s} threads {row['threads']}  "
              f"korvex {row['korvex_seconds']:.3f} s  {compared}  max |diff| {row['max_abs_diff']}  peak above output {row.get('korvex_peak_mib')} MiB")


if __name__ == "__main__":
    main()
