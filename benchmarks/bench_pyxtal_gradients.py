"""PyXtal gradients against PyXtal_FF 0.2.3 (SO3, SO4: ``derivative=True, stress=True``) and LAMMPS (explicit
SO4: ``snad/atom`` + ``snav/atom``, and ``compute snap ... dgradflag 1``).

    python -m benchmarks.bench_pyxtal_gradients

A rattled 64-atom NaCl cell (2x2x2 conventional, a = 5.64, noise 0.1), one thread. Korvex's sparse
positions Jacobian with the strain derivatives against the peer's derivative call: PyXtal_FF's ``dxdr`` and
``rdxdr`` (times the volume) after a warm-up call that compiles its numba kernels; LAMMPS on its neighbour lists
and computes of a ``run 0`` (what it gives is minus the derivatives: summed over the centres of a type for
``snad``/``snav``, per pair for ``dgradflag``). ``max_abs_diff``: the largest difference of the positions and
strain derivatives the peer gives. The backward rows (a random dL/dX) have the Jacobian as their "peer", and
its contraction with dL/dX as the reference of their difference.
``korvex_vs_values`` is a gradient call's time over the values call's.
"""

from __future__ import annotations

import numpy as np

import _descriptor_cpp as dc
from benchmarks.common import peak_memory_above_output, rattled_crystals, timed_runs
from benchmarks.pyxtal_peers import lammps_bispectrum_gradients, pyxtal_ff_modules
from korvex import _gradients, batch_from_atoms
from korvex.threads import openmp_threads

MODULE = "benchmarks.bench_pyxtal_gradients"
CUTOFF = 5.0
SO3_SETTINGS = dict(kind=0, n_max=8, l_max=6, cutoff=CUTOFF, alpha=2.0)
SO4_SETTINGS = dict(kind=1, l_max=3, cutoff=CUTOFF)
# The explicit kind as in LAMMPS's "1.0 0.99363 6 2.0 2.0 1.0 0.5" (rcutfac rfac0 twojmax R_Na R_Cl w_Na w_Cl).
EXPLICIT = dict(twojmax=6, rcutfac=1.0, rfac0=0.99363, rmin0=0.0)
RADII = {11: 2.0, 17: 2.0}
WEIGHTS = {11: 1.0, 17: 0.5}


def salt():
    return rattled_crystals(1)[0]


def settings_of(name, atoms):
    if name == "so3":
        return SO3_SETTINGS
    if name == "so4":
        return SO4_SETTINGS
    return dict(kind=3, diagonal=3, neighbor_radii=[RADII[z] for z in atoms.numbers],
                neighbor_weights=[WEIGHTS[z] for z in atoms.numbers], **EXPLICIT)


# Prepared calls for peak_memory_above_output (one fresh process each).
def jacobian_call(name):
    atoms = salt()
    batch, settings = batch_from_atoms([atoms]), settings_of(name, atoms)
    return lambda: _gradients.pyxtal_jacobian(*batch, **settings)


def pyxtal_ff_call(name):
    so3, so4, _ = pyxtal_ff_modules()
    peer = (so3.SO3(8, 6, CUTOFF, 2.0, derivative=True, stress=True) if name == "so3"
            else so4.SO4_Bispectrum(3, CUTOFF, derivative=True, stress=True))
    atoms = salt()
    peer.calculate(atoms)  # numba compilation
    return lambda: peer.calculate(atoms)


def dense(samples, positions, atoms):
    result = np.zeros((atoms, atoms) + positions.shape[1:])
    result[samples[:, 0], samples[:, 1]] = positions
    return result


def pyxtal_ff_rows(name, atoms, jacobian, values_seconds, repeats):
    call = pyxtal_ff_call(name)
    peer = timed_runs(call, repeats=2)
    result, n = peer["result"], len(atoms)
    positions = np.zeros((n, n, result["x"].shape[1], 3))
    np.add.at(positions, (result["seq"][:, 0], result["seq"][:, 1]), result["dxdr"])
    strain = np.zeros((n, result["x"].shape[1], 3, 3))
    np.add.at(strain, result["seq"][:, 0], result["rdxdr"])
    _, samples, ours_positions, ours_strain = jacobian["result"]
    difference = max(np.abs(dense(samples, ours_positions, n) - positions.transpose(0, 1, 3, 2)).max(),
                     np.abs(ours_strain - atoms.get_volume() * strain.transpose(0, 2, 3, 1)).max())
    return [row(f"pyxtal {name} jacobian", jacobian, "pyxtal_ff 0.2.3 derivative+stress", peer, difference,
                values_seconds, korvex_peak_mib=peak_memory_above_output(MODULE, "jacobian_call", name),
                peer_peak_mib=peak_memory_above_output(MODULE, "pyxtal_ff_call", name))]


def lammps_rows(atoms, jacobian, values_seconds, repeats):
    peer = lammps_bispectrum_gradients(atoms, EXPLICIT["twojmax"], EXPLICIT["rcutfac"], EXPLICIT["rfac0"],
                                       EXPLICIT["rmin0"], RADII, WEIGHTS, repeats=repeats)
    _, samples, positions, strain = jacobian["result"]
    pairs = dense(samples, positions, len(atoms))
    by_type = [(atoms.numbers == z) for z in sorted(set(atoms.numbers))]
    summed = max(max(np.abs(pairs[centres].sum(axis=0) - peer["by_type"][k]).max(),
                     np.abs(strain[centres].sum(axis=0) - peer["strain"][k]).max())
                 for k, centres in enumerate(by_type))
    memory = peak_memory_above_output(MODULE, "jacobian_call", "explicit")
    return [row("pyxtal explicit jacobian", jacobian, "lammps snad/atom + snav/atom (1 process)",
                {"best": peer["seconds"]["snad+snav"], "median": None}, summed, values_seconds,
                korvex_peak_mib=memory),
            row("pyxtal explicit jacobian", jacobian, "lammps snap dgradflag 1 (1 process)",
                {"best": peer["seconds"]["dgradflag"], "median": None}, float(np.abs(pairs - peer["pairs"]).max()),
                values_seconds, korvex_peak_mib=memory)]


def contraction_difference(jacobian, backward, dl_dx):
    """The largest difference of the backward mode from the Jacobian contracted with dL/dX."""
    _, samples, positions, strain = jacobian
    dl_dr = np.zeros_like(backward[0])
    np.add.at(dl_dr, samples[:, 1], np.einsum("naf,nf->na", positions, dl_dx[samples[:, 0]]))
    dl_deps = np.einsum("rabf,rf->ab", strain, dl_dx)
    return max(np.abs(backward[0] - dl_dr).max(), np.abs(backward[1][0] - dl_deps).max())


def row(family, korvex, peer_name, peer, difference, values_seconds, **extra) -> dict:
    return {"family": family, "structures": 1, "threads": 1, "korvex_seconds": korvex["best"],
            "korvex_median_seconds": korvex["median"], "peer": peer_name, "peer_seconds": peer["best"],
            "peer_median_seconds": peer["median"], "ratio": peer["best"] / korvex["best"],
            "max_abs_diff": float(difference), "korvex_vs_values": korvex["best"] / values_seconds, **extra}


def run(repeats=5) -> list[dict]:
    atoms = salt()
    batch = batch_from_atoms([atoms])
    rows = []
    with openmp_threads(1):
        for name in ("so3", "so4", "explicit"):
            settings = settings_of(name, atoms)
            values = timed_runs(lambda: dc.compute_pyxtal(*batch, **settings), repeats)
            jacobian = timed_runs(lambda: _gradients.pyxtal_jacobian(*batch, **settings), repeats)
            if name == "explicit":
                rows += lammps_rows(atoms, jacobian, values["best"], repeats)
            else:
                rows += pyxtal_ff_rows(name, atoms, jacobian, values["best"], repeats)
            dl_dx = np.random.default_rng(1).normal(size=jacobian["result"][0].shape)
            backward = timed_runs(lambda: _gradients.pyxtal_backward(*batch, **settings, dL_dX=dl_dx), repeats)
            rows.append(row(f"pyxtal {name} backward", backward, "korvex jacobian, contracted", jacobian,
                            contraction_difference(jacobian["result"], backward["result"], dl_dx), values["best"]))
    return rows


def main():
    for result in run():
        print(result)


if __name__ == "__main__":
    main()
