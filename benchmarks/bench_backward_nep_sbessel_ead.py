"""Backward modes (forces and stress through the descriptors) of NEP, C00PS-MLFF and EAD.

    python -m benchmarks.bench_backward_nep_sbessel_ead

- NEP: descriptors, the model's network in NumPy and the backward mode, against calorine's ``CPUNEP`` energy,
  forces and stress on the same structures (one calculator, one structure a call, as a user batches them).
- C00PS-MLFF: the backward mode against the values of the same calculator (the "peer" column).
- EAD: Jacobian mode against PyXtal_FF's ``EAD(..., derivative=True, stress=True)``.

One thread each; peak memory above the output in a fresh process.
"""

from __future__ import annotations

import os
import tempfile
from pathlib import Path

import numpy as np

import _descriptor_cpp as dc
from benchmarks import bench_nep
from benchmarks.common import peak_memory_above_output, rattled_crystals, timed_runs
from korvex import batch_from_atoms, descriptors
from korvex.gradients import gradient_module
from korvex.threads import openmp_threads

MODULE = "benchmarks.bench_backward_nep_sbessel_ead"
MODEL = Path(tempfile.gettempdir()) / f"korvex-bench-backward-nep-{os.getpid()}.txt"
SBESSEL = dict(r_cut=5.0, n_radial=8, l_max=4, species=["Na", "Cl"])
EAD = dict(max_degree=3, cutoff=5.0, eta=[0.36, 0.1, 0.03], rs=[0.0, 1.0, 2.0, 3.0])


def nep_structures():
    return rattled_crystals(formula="SiC", structure="zincblende", a=4.36)


def nep_network(model_path):
    """network(symbols, rows) -> (energies, dE/drows) of the model's one tanh layer, vectorised per type."""
    from calorine.nep import read_model

    parameters = read_model(str(model_path)).ann_parameters

    def network(symbols, rows):
        energies = np.empty(len(rows))
        de_dq = np.empty_like(rows)
        for symbol in np.unique(symbols):
            mask = symbols == symbol
            layer = parameters[symbol]
            hidden = np.tanh(rows[mask] @ layer["w0"].T - layer["b0"][:, 0])
            energies[mask] = hidden @ layer["w1"][0] - parameters["b1"]
            de_dq[mask] = ((1.0 - hidden**2) * layer["w1"][0]) @ layer["w0"]
        return energies, de_dq

    return network


def nep_korvex_call(model_path, structures):
    """Energy, forces and stress of every structure through Korvex's rows and backward mode."""
    options = dc.NepOptions()
    options.model_path, options.num_threads = str(model_path), 1
    calculator = dc.NepCalculator(options)
    batch = batch_from_atoms(structures)
    symbols = np.concatenate([atoms.get_chemical_symbols() for atoms in structures])
    offsets = batch[4]
    volumes = np.array([atoms.get_volume() for atoms in structures])
    network = nep_network(model_path)
    gradients = gradient_module()

    def call():
        rows = calculator.compute(*batch)
        energies, de_dq = network(symbols, rows)
        de_dr, de_deps = gradients.nep_backward(calculator, *batch, dL_dX=de_dq)
        return np.add.reduceat(energies, offsets[:-1]), -de_dr, de_deps / volumes[:, None, None]

    return call


def calorine_call(model_path, structures):
    from calorine.calculators import CPUNEP

    calculator = CPUNEP(str(model_path))

    def call():
        energies, forces, stresses = [], [], []
        for atoms in structures:
            calculator.calculate(atoms, ["energy", "forces", "stress"])
            energies.append(calculator.results["energy"])
            forces.append(calculator.results["forces"])
            stresses.append(calculator.results["stress"])
        return np.array(energies), np.concatenate(forces), np.array(stresses)

    return call


# Prepared calls for peak_memory_above_output (one fresh process each).
def nep_memory_call(side, model_path):
    return (nep_korvex_call if side == "korvex" else calorine_call)(model_path, nep_structures())


def sbessel_memory_call(mode):
    structures = rattled_crystals()
    if mode == "values":
        return lambda: descriptors.sbessel(structures, threads=1, **SBESSEL)
    dl_dx = np.ones((sum(len(atoms) for atoms in structures), sbessel_width()))
    return lambda: descriptors.backward("sbessel", structures, dl_dx, threads=1, **SBESSEL)


def sbessel_width():
    return descriptors.sbessel(rattled_crystals(count=1), **SBESSEL).shape[1]


def ead_memory_call(side):
    structures = rattled_crystals(count=3)
    if side == "korvex":
        return lambda: descriptors.ead(structures, gradients=["positions", "strain"], threads=1, **EAD)
    return pyxtal_ead_call(structures)


def pyxtal_ead_call(structures):
    import importlib

    from benchmarks import pyxtal_peers

    pyxtal_peers.pyxtal_ff_modules()
    peer = importlib.import_module("pyxtal_ff.descriptors.EAD").EAD(
        {"L": EAD["max_degree"], "eta": EAD["eta"], "Rs": EAD["rs"]}, Rc=EAD["cutoff"], derivative=True, stress=True)
    return lambda: [peer.calculate(atoms) for atoms in structures]


def nep_row(repeats):
    structures = nep_structures()
    bench_nep.write_model(MODEL)
    try:
        ours = timed_runs(nep_korvex_call(MODEL, structures), repeats)
        theirs = timed_runs(calorine_call(MODEL, structures), repeats)
        energy, forces, stress = ours["result"]
        peer_energy, peer_forces, peer_stress = theirs["result"]
        voigt = stress[:, [0, 1, 2, 1, 0, 0], [0, 1, 2, 2, 2, 1]]
        difference = max(np.abs(energy - peer_energy).max(), np.abs(forces - peer_forces).max(),
                         np.abs(voigt - peer_stress).max())
        korvex_peak = peak_memory_above_output(MODULE, "nep_memory_call", "korvex", str(MODEL))
        peer_peak = peak_memory_above_output(MODULE, "nep_memory_call", "calorine", str(MODEL))
    finally:
        MODEL.unlink(missing_ok=True)
    atoms = sum(len(a) for a in structures)
    return {"family": "nep energy+forces+stress (rows, NumPy network, backward)", "structures": len(structures),
            "threads": 1, "korvex_seconds": ours["best"], "korvex_median_seconds": ours["median"],
            "peer": "calorine 4.1 CPUNEP energy, forces, stress (one structure a call)", "peer_threads": "1",
            "peer_seconds": theirs["best"], "peer_median_seconds": theirs["median"],
            "ratio": theirs["best"] / ours["best"], "max_abs_diff": float(difference),
            "atoms_per_second": atoms / ours["best"], "peer_atoms_per_second": atoms / theirs["best"],
            "korvex_peak_mib": korvex_peak, "peer_peak_mib": peer_peak}


def sbessel_row(repeats):
    structures = rattled_crystals()
    with openmp_threads(1):
        values = timed_runs(lambda: descriptors.sbessel(structures, threads=1, **SBESSEL), repeats)
        dl_dx = np.random.default_rng(0).normal(size=values["result"].shape)
        backward = timed_runs(lambda: descriptors.backward("sbessel", structures, dl_dx, threads=1, **SBESSEL),
                              repeats)
    atoms = sum(len(a) for a in structures)
    return {"family": "sbessel backward (dL/dr, dL/deps)", "structures": len(structures), "threads": 1,
            "korvex_seconds": backward["best"], "korvex_median_seconds": backward["median"],
            "peer": "korvex sbessel values (same calculator)", "peer_threads": "1",
            "peer_seconds": values["best"], "peer_median_seconds": values["median"],
            "ratio": values["best"] / backward["best"], "max_abs_diff": None,
            "atoms_per_second": atoms / backward["best"], "peer_atoms_per_second": atoms / values["best"],
            "korvex_peak_mib": peak_memory_above_output(MODULE, "sbessel_memory_call", "backward"),
            "peer_peak_mib": peak_memory_above_output(MODULE, "sbessel_memory_call", "values"),
            "korvex_features": values["result"].shape[1]}


def ead_row(repeats):
    structures = rattled_crystals(count=3)
    n = [len(atoms) for atoms in structures]
    with openmp_threads(1):
        ours = timed_runs(lambda: descriptors.ead(structures, gradients=["positions", "strain"], threads=1, **EAD),
                          repeats)
    theirs = timed_runs(pyxtal_ead_call(structures), min(repeats, 2))
    difference, first = 0.0, 0
    result = ours["result"]
    for atoms, peer in zip(structures, theirs["result"]):
        count = len(atoms)
        rows = np.flatnonzero((result.samples[:, 0] >= first) & (result.samples[:, 0] < first + count))
        dense = np.zeros((count, count, 3, result.values.shape[1]))
        dense[result.samples[rows, 0] - first, result.samples[rows, 1] - first] = result.positions[rows]
        expected = np.zeros((count, count, result.values.shape[1], 3))
        np.add.at(expected, (peer["seq"][:, 0], peer["seq"][:, 1]), peer["dxdr"])
        difference = max(difference, float(np.abs(dense - expected.transpose(0, 1, 3, 2)).max()))
        first += count
    return {"family": "ead values+positions+strain Jacobian", "structures": len(structures), "threads": 1,
            "korvex_seconds": ours["best"], "korvex_median_seconds": ours["median"],
            "peer": "pyxtal_ff 0.2.3 EAD derivative=True stress=True", "peer_threads": "1",
            "peer_seconds": theirs["best"], "peer_median_seconds": theirs["median"],
            "ratio": theirs["best"] / ours["best"], "max_abs_diff": difference,
            "atoms_per_second": sum(n) / ours["best"], "peer_atoms_per_second": sum(n) / theirs["best"],
            "korvex_peak_mib": peak_memory_above_output(MODULE, "ead_memory_call", "korvex"),
            "peer_peak_mib": peak_memory_above_output(MODULE, "ead_memory_call", "pyxtal")}


def run(repeats=5) -> list[dict]:
    return [nep_row(repeats), sbessel_row(repeats), ead_row(repeats)]


def main():
    for row in run():
        print(row)


if __name__ == "__main__":
    main()
