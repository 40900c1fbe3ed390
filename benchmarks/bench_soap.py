"""SOAP against DScribe and featomic on the same structures: time, ratio, largest difference, memory.

Run with ``python -m benchmarks.bench_soap``.

All three libraries get the same structures, cut-off radius, radial basis size (featomic's
``max_radial`` is inclusive, so 7 gives DScribe's ``n_max`` 8), angular order and Gaussian width.
DScribe's numbers are those of Korvex (largest difference reported); featomic normalises and lays out
its power spectrum differently and counts neighbours inside ``r_cut`` only (Korvex adds the Gaussian's
reach beyond it), so its rows report feature and neighbour counts but no difference. Neighbour counts are
pairs within each library's search radius, counted with Korvex's neighbour graph; DScribe's own search
is not visible from outside, so its rows leave that column empty.

A sweep over the Gaussian width sigma (0.3 to 1.0) follows on one thread, on a dense cell (rock-salt MgO,
a = 4.21) and a sparse one (rock-salt KBr, a = 6.6): Korvex's Gaussian-type basis against DScribe's and
against featomic's own (splined) Gto basis, and Korvex's polynomial basis against DScribe's. Korvex and
DScribe include every image within r_cut + 3.717 sigma, so their work grows with sigma; featomic's stays
within r_cut.

Peers run in their own parallel mode on two threads: DScribe with ``n_jobs=2`` (which splits the
structures, so one structure runs on one process), featomic with two rayon threads (set per process,
hence featomic is timed in a child process per thread count). Peer memory is reported where it runs
in the measured process alone: DScribe with one job, featomic on one thread.
"""

from __future__ import annotations

import json
import os
import subprocess
import sys

import numpy as np

import _descriptor_cpp as dc
import korvex
from benchmarks.common import competing_busy_process, peak_memory_above_output, rattled_crystals, timed_runs

R_CUT, N_MAX, L_MAX, SIGMA = 5.0, 8, 6, 0.5
SPECIES = [11, 17]
DSCRIBE = "dscribe 2.1.2"
FEATOMIC = "featomic 0.6.7 SoapPowerSpectrum"
REPEATS = 5
MODULE = "benchmarks.bench_soap"  # where the child processes find the prepared calls


def datasets():
    return {
        "100 x 64 atoms": rattled_crystals(100, rattle=0.15, shuffle=True),
        "1 x 2000 atoms": rattled_crystals(1, repeat=(5, 5, 10), seed=1000, rattle=0.15, shuffle=True),
    }


SWEEP_SIGMAS = (0.3, 0.5, 0.7, 1.0)
SWEEP_STRUCTURES = 10
SWEEP_REPEATS = 3


def sweep_datasets():
    """(species, structures) of the sigma sweep, by name."""
    return {
        f"{SWEEP_STRUCTURES} x 64 atoms, dense MgO": (
            [8, 12], rattled_crystals(SWEEP_STRUCTURES, rattle=0.15, shuffle=True, formula="MgO", a=4.21)),
        f"{SWEEP_STRUCTURES} x 64 atoms, sparse KBr": (
            [19, 35], rattled_crystals(SWEEP_STRUCTURES, rattle=0.15, shuffle=True, formula="KBr", a=6.6)),
    }


def dscribe_soap(species=SPECIES, sigma=SIGMA, basis="gto"):
    from dscribe.descriptors import SOAP

    return SOAP(species=species, r_cut=R_CUT, n_max=N_MAX, l_max=L_MAX, sigma=sigma, rbf=basis, periodic=True)


def korvex_calculator(peer, threads):
    """Korvex with DScribe's own orthonormalised Gaussian-type basis."""
    options = korvex.soap_options(SPECIES, R_CUT, N_MAX, L_MAX, SIGMA, inner_average=False, num_threads=threads,
                                  alphas=peer._alphas.ravel().tolist(), betas=peer._betas.ravel().tolist())
    return dc.SoapCalculator(options)


def featomic_soap(sigma=SIGMA):
    import featomic
    from featomic.basis import Gto, TensorProduct
    from featomic.cutoff import Cutoff, Step
    from featomic.density import Gaussian

    return featomic.SoapPowerSpectrum(cutoff=Cutoff(radius=R_CUT, smoothing=Step()), density=Gaussian(width=sigma),
                                      basis=TensorProduct(max_angular=L_MAX, radial=Gto(max_radial=N_MAX - 1)))


def dscribe_jobs(structures, threads):
    """DScribe's process count: its n_jobs splits the structures, so one structure gets one."""
    return 1 if len(structures) == 1 else threads


def dscribe_rows(peer, structures, n_jobs):
    """DScribe's per-atom rows for the whole dataset, stacked like Korvex's."""
    if n_jobs == 1:
        return np.vstack([peer.create(atoms) for atoms in structures])
    result = peer.create(structures, n_jobs=n_jobs)
    return np.concatenate([np.asarray(part).reshape(-1, result[0].shape[-1]) for part in result])


def directed_pairs(structures, cutoff):
    """Neighbour pairs within `cutoff` (both directions, periodic images included, centres excluded)."""
    total = 0
    for atoms in structures:
        _, _, _, _, squared = dc.build_neighbor_graph(atoms.numbers, atoms.positions, np.asarray(atoms.cell),
                                                      np.ones(3, np.int32), cutoff)
        total += int(np.count_nonzero(squared > 0))
    return total


# Prepared calls for peak_memory_above_output (one fresh process each).
def korvex_call(name, threads):
    structures = datasets()[name]
    batch = korvex.batch_from_atoms(structures)
    calculator = korvex_calculator(dscribe_soap(), threads)
    return lambda: calculator.compute(*batch, inner_average=False)


def dscribe_call(name, threads):
    structures = datasets()[name]
    peer = dscribe_soap()
    return lambda: dscribe_rows(peer, structures, dscribe_jobs(structures, threads))


def featomic_call(name):
    structures = datasets()[name]
    calculator = featomic_soap()
    return lambda: [block.values for block in calculator.compute(structures).blocks()]


def featomic_measurement(threads, mode="--featomic"):
    """In a child process with RAYON_NUM_THREADS set: featomic's times and counts for every dataset (`mode`
    --featomic) or for every dataset and width of the sweep (--featomic-sweep)."""
    environment = dict(os.environ, RAYON_NUM_THREADS=str(threads))
    command = [sys.executable, "-m", "benchmarks.bench_soap", mode]
    output = subprocess.run(command, env=environment, check=True, capture_output=True, text=True).stdout
    return json.loads(output.strip().splitlines()[-1])


def measure_featomic():
    calculator = featomic_soap()
    figures = {}
    for name, structures in datasets().items():
        timing = timed_runs(lambda: calculator.compute(structures), REPEATS)
        dense = timing["result"].keys_to_samples("center_type").keys_to_properties(
            ["neighbor_1_type", "neighbor_2_type"])
        figures[name] = {"best": timing["best"], "median": timing["median"], "features": dense.block().values.shape[1]}
    return figures


def measure_featomic_sweep():
    figures = {}
    for name, (_, structures) in sweep_datasets().items():
        for sigma in SWEEP_SIGMAS:
            calculator = featomic_soap(sigma)
            timing = timed_runs(lambda: calculator.compute(structures), SWEEP_REPEATS)
            figures[f"{name}, sigma {sigma}"] = {"best": timing["best"], "median": timing["median"]}
    return figures


def sweep_rows() -> list[dict]:
    """One thread, every width: Korvex's two bases against DScribe, its Gaussian-type basis against featomic."""
    featomic = featomic_measurement(1, "--featomic-sweep")
    rows = []
    for name, (species, structures) in sweep_datasets().items():
        atoms = sum(len(s) for s in structures)
        batch = korvex.batch_from_atoms(structures)
        for basis in ("gto", "polynomial"):
            for sigma in SWEEP_SIGMAS:
                peer = dscribe_soap(species, sigma, basis)
                basis_fields = dict(alphas=peer._alphas.ravel().tolist(), betas=peer._betas.ravel().tolist()) \
                    if basis == "gto" else dict(basis="polynomial")
                calculator = dc.SoapCalculator(korvex.soap_options(species, R_CUT, N_MAX, L_MAX, sigma,
                                                                   inner_average=False, num_threads=1,
                                                                   **basis_fields))
                ours = timed_runs(lambda: calculator.compute(*batch, inner_average=False), SWEEP_REPEATS)
                theirs = timed_runs(lambda: dscribe_rows(peer, structures, 1), SWEEP_REPEATS)
                common = {"family": f"soap {basis}, sigma {sigma}", "structures": name, "threads": 1,
                          "korvex_seconds": ours["best"], "korvex_median_seconds": ours["median"],
                          "atoms_per_second": atoms / ours["best"], "korvex_features": calculator.feature_count}
                rows.append({**common, "peer": f"{DSCRIBE} (n_jobs=1)", "peer_threads": "1",
                             "peer_seconds": theirs["best"], "peer_median_seconds": theirs["median"],
                             "ratio": theirs["best"] / ours["best"],
                             "max_abs_diff": float(np.abs(ours["result"] - theirs["result"]).max()),
                             "peer_atoms_per_second": atoms / theirs["best"],
                             "peer_features": theirs["result"].shape[1]})
                if basis == "gto":
                    figures = featomic[f"{name}, sigma {sigma}"]
                    rows.append({**common, "peer": f"{FEATOMIC} (its Gto basis, splined)", "peer_threads": "1 (rayon)",
                                 "peer_seconds": figures["best"], "peer_median_seconds": figures["median"],
                                 "ratio": figures["best"] / ours["best"], "max_abs_diff": None,
                                 "peer_atoms_per_second": atoms / figures["best"]})
    return rows


def run() -> list[dict]:
    peer = dscribe_soap()
    featomic_figures = {threads: featomic_measurement(threads) for threads in (1, 2)}
    neighbor_cutoff = R_CUT + SIGMA * np.sqrt(-2.0 * np.log(0.001))  # DScribe's and Korvex's reach
    rows = []
    for name, structures in datasets().items():
        atoms = sum(len(s) for s in structures)
        batch = korvex.batch_from_atoms(structures)
        korvex_pairs, featomic_pairs = directed_pairs(structures, neighbor_cutoff), directed_pairs(structures, R_CUT)
        for threads in (1, 2):
            calculator = korvex_calculator(peer, threads)
            ours = timed_runs(lambda: calculator.compute(*batch, inner_average=False), REPEATS)
            common = {"family": "soap", "structures": name, "threads": threads, "korvex_seconds": ours["best"],
                      "korvex_median_seconds": ours["median"], "atoms_per_second": atoms / ours["best"],
                      "korvex_peak_mib": peak_memory_above_output(MODULE, "korvex_call", name, threads),
                      "korvex_features": calculator.feature_count, "korvex_neighbors": korvex_pairs}

            jobs = dscribe_jobs(structures, threads)
            theirs = timed_runs(lambda: dscribe_rows(peer, structures, jobs), REPEATS)
            rows.append({**common, "peer": f"{DSCRIBE} (n_jobs={jobs})", "peer_seconds": theirs["best"],
                         "peer_median_seconds": theirs["median"], "ratio": theirs["best"] / ours["best"],
                         "max_abs_diff": float(np.abs(ours["result"] - theirs["result"]).max()),
                         "peer_atoms_per_second": atoms / theirs["best"],
                         "peer_threads": str(jobs) if jobs == threads else f"{jobs} (n_jobs splits structures)",
                         "peer_peak_mib": peak_memory_above_output(MODULE, "dscribe_call", name, threads)
                         if jobs == 1 else None,  # n_jobs workers are other processes
                         "peer_features": theirs["result"].shape[1]})  # its neighbour search is not visible

            featomic = featomic_figures[threads][name]
            rows.append({**common, "peer": FEATOMIC, "peer_seconds": featomic["best"],
                         "peer_median_seconds": featomic["median"], "ratio": featomic["best"] / ours["best"],
                         "max_abs_diff": None, "peer_atoms_per_second": atoms / featomic["best"],
                         "peer_threads": f"{threads} (rayon)",
                         "peer_peak_mib": peak_memory_above_output(MODULE, "featomic_call", name) if threads == 1
                         else None,
                         "peer_features": featomic["features"], "peer_neighbors": featomic_pairs})
    return rows + sweep_rows() + busy_machine_rows()


def busy_machine_rows() -> list[dict]:
    """Korvex on 1 and 2 threads while another process keeps one of the cores busy."""
    peer = dscribe_soap()
    rows = []
    for name, structures in datasets().items():
        batch = korvex.batch_from_atoms(structures)
        with competing_busy_process():
            for threads in (1, 2):
                calculator = korvex_calculator(peer, threads)
                ours = timed_runs(lambda: calculator.compute(*batch, inner_average=False), REPEATS)
                rows.append({"family": "soap (one core busy)", "structures": name, "threads": threads,
                             "korvex_seconds": ours["best"], "korvex_median_seconds": ours["median"], "peer": None,
                             "peer_seconds": None, "ratio": None, "max_abs_diff": None,
                             "atoms_per_second": sum(len(s) for s in structures) / ours["best"],
                             "peer_atoms_per_second": None})
    return rows


def main():
    for row in run():
        peer = f"{row['peer']} {row['peer_seconds']:.3f} s, ratio {row['ratio']:.2f}" if row["peer"] else "no peer"
        difference = f", max |diff| {row['max_abs_diff']:.2e}" if row["max_abs_diff"] is not None else ""
        print(f"{row['family']:20s} {row['structures']:16s} threads {row['threads']}  korvex {row['korvex_seconds']:.3f} s "
              f"(median {row['korvex_median_seconds']:.3f} s)  {peer}{difference}")


if __name__ == "__main__":
    if sys.argv[1:] == ["--featomic"]:
        print(json.dumps(measure_featomic()))
    elif sys.argv[1:] == ["--featomic-sweep"]:
        print(json.dumps(measure_featomic_sweep()))
    else:
        main()
