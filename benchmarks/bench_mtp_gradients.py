"""MTP gradients: forces and stress of an MLIP-2 potential (level 16) against motep, and the built-in basis's
backward mode against its own values.

    python -m benchmarks.bench_mtp_gradients

A rattled 108-atom Cu cell (3x3x3 conventional fcc, a = 3.61, noise 0.1), one thread. The potential's
energy is E_i = species_coeffs[type_i] + moment_coeffs . B(i), so Korvex's forces and stress are its
values followed by its backward mode with dL/dX = moment_coeffs, or (the one-pass row) the backward mode
alone returning the rows it computes on its way; motep computes them in its run mode
(energy, forces, stress; one engine reused) and, with the basis derivatives, in its train mode (a new
engine per call: train mode keeps its first geometry). ``max_abs_diff`` is the largest force difference (eV/Å).
The Jacobian row times the sparse positions Jacobian with the strain derivatives against the train mode,
which gives the basis derivatives summed over centres. The built-in rows (max_rank 4, two species, rattled
rock salt) have the values call as their "peer": their ratio is values time / gradient time.
``korvex_vs_values`` is a gradient call's time over the values call's on the same structures.
"""

from __future__ import annotations

import tempfile
from pathlib import Path

import numpy as np

import _descriptor_cpp as dc
from benchmarks.common import peak_memory_above_output, rattled_crystals, timed_runs
from korvex import _gradients, batch_from_atoms
from tests.mtp_potentials import write_mlip2

LEVEL = 16
MODULE = "benchmarks.bench_mtp_gradients"
BUILTIN_SPECIES = [11, 17]


def copper():
    from ase.build import bulk

    atoms = bulk("Cu", "fcc", a=3.61, cubic=True).repeat((3, 3, 3))
    atoms.positions += np.random.default_rng(0).normal(0, 0.1, atoms.positions.shape)
    return atoms


def write_potential(directory) -> str:
    path = str(Path(directory) / f"level{LEVEL}.mtp")
    write_mlip2(path, 1, LEVEL, min_dist=1.5, max_dist=5.0, radial_basis_size=8)
    return path


def motep_data(path):
    from motep.io.mlip.mtp import read_mtp

    data = read_mtp(path)
    data.species = [29]
    return data


def mlip2_calculator(path, threads=1):
    options = dc.MtpOptions()
    options.species, options.potential_path, options.num_threads = [29], path, threads
    return dc.MtpCalculator(options)


def korvex_forces_and_stress(calculator, batch, moment_coeffs):
    """Values, then the backward mode with the potential's moment coefficients: (forces, 3x3 stress)."""
    rows = calculator.compute(*batch)
    dl_dx = np.zeros_like(rows)
    dl_dx[:, 1:] = moment_coeffs
    dl_dr, dl_deps = _gradients.mtp_backward(calculator, *batch, dL_dX=dl_dx)
    volume = abs(np.linalg.det(batch[2][0]))
    return -dl_dr, dl_deps[0] / volume


def korvex_one_pass(calculator, batch, moment_coeffs):
    """The backward mode returning the rows it computes (for the energies): (forces, 3x3 stress, rows). dL/dX
    of a linear model does not depend on the rows, so it is known before them."""
    dl_dx = np.zeros((len(batch[0]), calculator.feature_count))
    dl_dx[:, 1:] = moment_coeffs
    dl_dr, dl_deps, rows = _gradients.mtp_backward(calculator, *batch, dL_dX=dl_dx, values=True)
    volume = abs(np.linalg.det(batch[2][0]))
    return -dl_dr, dl_deps[0] / volume, rows


# Prepared calls for peak_memory_above_output (one fresh process each).
def korvex_forces_call(directory):
    path = write_potential(directory)
    batch, calculator, coeffs = batch_from_atoms([copper()]), mlip2_calculator(path), motep_data(path).moment_coeffs
    return lambda: korvex_forces_and_stress(calculator, batch, coeffs)


def korvex_one_pass_call(directory):
    path = write_potential(directory)
    batch, calculator, coeffs = batch_from_atoms([copper()]), mlip2_calculator(path), motep_data(path).moment_coeffs
    return lambda: korvex_one_pass(calculator, batch, coeffs)


def korvex_jacobian_call(directory):
    path = write_potential(directory)
    batch, calculator = batch_from_atoms([copper()]), mlip2_calculator(path)
    return lambda: _gradients.mtp_jacobian(calculator, *batch)


def motep_call(directory, mode):
    from motep.calculator import make_mtp_engine

    data, atoms = motep_data(write_potential(directory)), copper()
    engine = make_mtp_engine("cext")
    if mode == "run":
        run_engine = engine(data, mode="run")
        return lambda: run_engine.calculate(atoms)
    return lambda: engine(data, mode=mode).calculate(atoms)


def builtin_calculator(threads=1):
    options = dc.MtpOptions()
    options.species, options.max_rank, options.num_threads = BUILTIN_SPECIES, 4, threads
    return dc.MtpCalculator(options)


def builtin_backward_call():
    batch, calculator = batch_from_atoms(rattled_crystals(20)), builtin_calculator()
    dl_dx = np.random.default_rng(1).normal(size=(len(batch[0]), calculator.feature_count))
    return lambda: _gradients.mtp_backward(calculator, *batch, dL_dX=dl_dx)


def row(family, structures, korvex, peer, peer_name, difference, **extra) -> dict:
    atoms = sum(len(atoms) for atoms in structures)
    return {"family": family, "structures": len(structures), "threads": 1, "korvex_seconds": korvex["best"],
            "korvex_median_seconds": korvex["median"], "peer": peer_name, "peer_seconds": peer["best"],
            "peer_median_seconds": peer["median"], "ratio": peer["best"] / korvex["best"],
            "max_abs_diff": difference, "atoms_per_second": atoms / korvex["best"], **extra}


def mlip2_rows(repeats) -> list[dict]:
    from motep.calculator import make_mtp_engine

    with tempfile.TemporaryDirectory() as directory:
        path = write_potential(directory)
        data, atoms = motep_data(path), copper()
        batch, calculator = batch_from_atoms([atoms]), mlip2_calculator(path)
        engine = make_mtp_engine("cext")
        values = timed_runs(lambda: calculator.compute(*batch), repeats)
        ours = timed_runs(lambda: korvex_forces_and_stress(calculator, batch, data.moment_coeffs), repeats)
        one_pass = timed_runs(lambda: korvex_one_pass(calculator, batch, data.moment_coeffs), repeats)
        run_engine = engine(data, mode="run")  # reusable on one geometry, unlike the train mode's
        run_mode = timed_runs(lambda: run_engine.calculate(atoms), repeats)
        train_mode = timed_runs(lambda: engine(data, mode="train").calculate(atoms), repeats)
        jacobian = timed_runs(lambda: _gradients.mtp_jacobian(calculator, *batch), repeats)
        forces, stress = ours["result"]
        expected = run_mode["result"]
        force_difference = float(np.abs(forces - expected["forces"]).max())
        stress_difference = float(np.abs(stress[[0, 1, 2, 1, 0, 0], [0, 1, 2, 2, 2, 1]] - expected["stress"]).max())
        print(f"  largest stress difference {stress_difference:.3g}")
        one_pass_forces, _, one_pass_rows = one_pass["result"]
        if not np.array_equal(one_pass_rows, values["result"]):
            raise AssertionError("the rows of the one-pass backward differ from the values call's")
        one_pass_difference = float(np.abs(one_pass_forces - expected["forces"]).max())
        memory = {"korvex_peak_mib": peak_memory_above_output(MODULE, "korvex_forces_call", directory)}
        family = f"mtp forces + stress (MLIP-2 level {LEVEL}: values + backward)"
        rows = [
            row(family, [atoms], ours, run_mode, "motep 0.2.0 run mode (E, F, S)", force_difference,
                peer_peak_mib=peak_memory_above_output(MODULE, "motep_call", directory, "run"),
                korvex_vs_values=ours["best"] / values["best"], **memory),
            row(f"mtp forces + stress (MLIP-2 level {LEVEL}: one pass, backward with values)", [atoms], one_pass,
                run_mode, "motep 0.2.0 run mode (E, F, S)", one_pass_difference,
                peer_peak_mib=peak_memory_above_output(MODULE, "motep_call", directory, "run"),
                korvex_vs_values=one_pass["best"] / values["best"],
                korvex_peak_mib=peak_memory_above_output(MODULE, "korvex_one_pass_call", directory)),
            row(family, [atoms], ours, train_mode, "motep 0.2.0 train mode (E, F, S, dB/dr, dB/deps)",
                force_difference, peer_peak_mib=peak_memory_above_output(MODULE, "motep_call", directory, "train"),
                korvex_vs_values=ours["best"] / values["best"], **memory),
            row(f"mtp jacobian (MLIP-2 level {LEVEL}: positions + strain)", [atoms], jacobian, train_mode,
                "motep 0.2.0 train mode (E, F, S, dB/dr, dB/deps)", None,
                korvex_peak_mib=peak_memory_above_output(MODULE, "korvex_jacobian_call", directory),
                korvex_vs_values=jacobian["best"] / values["best"]),
        ]
    return rows


def builtin_rows(repeats) -> list[dict]:
    structures = rattled_crystals(20)
    batch, calculator = batch_from_atoms(structures), builtin_calculator()
    dl_dx = np.random.default_rng(1).normal(size=(len(batch[0]), calculator.feature_count))
    values = timed_runs(lambda: calculator.compute(*batch), repeats)
    backward = timed_runs(lambda: _gradients.mtp_backward(calculator, *batch, dL_dX=dl_dx), repeats)
    return [row("mtp backward (built-in, max_rank 4)", structures, backward, values, "korvex values (same call)",
                None, korvex_vs_values=backward["best"] / values["best"],
                korvex_peak_mib=peak_memory_above_output(MODULE, "builtin_backward_call"))]


def run(repeats=5) -> list[dict]:
    return mlip2_rows(repeats) + builtin_rows(repeats)


def main():
    for result in run():
        print(result)


if __name__ == "__main__":
    main()
