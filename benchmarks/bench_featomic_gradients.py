"""Featomic family gradients against featomic's (black box): the positions and strain Jacobian of the spherical
expansion and of the power spectrum, and the backward mode, on 100 rattled 64-atom NaCl cells.

Settings: cutoff 5 (cosine smoothing over its last 0.5), density width 0.3, max_radial 6, max_angular 6, species
Na and Cl, one thread. featomic runs as users run it, with its default splined radial integrals, and
``gradients=["positions", "strain"]``; it has no backward mode, so the backward rows compare Korvex's backward
with featomic's Jacobian contracted with dL/dX in NumPy (the contraction not timed). The Jacobians are computed
one cell per call on both sides, each dropped before the next call as a training loop would consume it (a
100-cell power-spectrum Jacobian would take gigabytes); the largest difference is that of the values and of both
gradients of the first cell, in Korvex's layout, relative to the largest magnitude of featomic's (whose splines
set it). Peak memory: each side's one-cell Jacobian in a fresh process, beyond its output (whose size the
features columns give). Korvex's rows hold
one block per centre species (the atom's own non-zero), so its dense Jacobian holds twice featomic's values with
two species; its blocked layout (``layout="blocks"``) keeps featomic's keys, (centre, neighbour) species for the
expansion and (centre, s1 <= s2) for the power spectrum, and only the neighbours of a block's species.

Run with ``python -m benchmarks.bench_featomic_gradients``.
"""

from __future__ import annotations

import os

import numpy as np

import korvex
from benchmarks.common import peak_memory_above_output, rattled_crystals, result_bytes, timed_runs
from korvex.gradients import DescriptorGradients, gradient_module

FEATOMIC = "featomic 0.6.7"
MODULE = "benchmarks.bench_featomic_gradients"
CUTOFF, WIDTH, MAX_RADIAL, MAX_ANGULAR = 5.0, 0.3, 6, 6
SPECIES = [11, 17]
KINDS = {"expansion": 0, "power spectrum": 3}
STRUCTURES = 100
REPEATS = 3
MIB = 1024.0 * 1024.0


def structures(count=STRUCTURES):
    return rattled_crystals(count, rattle=0.1)


def featomic_calculator(kind):
    import featomic

    cutoff = {"radius": CUTOFF, "smoothing": {"type": "ShiftedCosine", "width": 0.5}}
    density = {"type": "Gaussian", "width": WIDTH}
    basis = {"type": "TensorProduct", "max_angular": MAX_ANGULAR, "radial": {"type": "Gto", "max_radial": MAX_RADIAL}}
    calculator = featomic.SphericalExpansion if kind == "expansion" else featomic.SoapPowerSpectrum
    return calculator(cutoff=cutoff, density=density, basis=basis)


def settings(kind):
    return dict(species=SPECIES, cutoff=CUTOFF, density_width=WIDTH, max_radial=MAX_RADIAL, max_angular=MAX_ANGULAR,
                kind=KINDS[kind], num_threads=1)


def korvex_jacobian(kind, batch, layout="dense"):
    return gradient_module().featomic_spherical_jacobian(*batch, **settings(kind), gradients=["positions", "strain"],
                                                         layout=layout)


def korvex_backward(kind, batch, dl_dx):
    return gradient_module().featomic_spherical_backward(*batch, **settings(kind), dL_dX=dl_dx)


def featomic_jacobian(calculator, atoms):
    return calculator.compute(atoms, gradients=["positions", "strain"])


def _column_of(kind):
    N, L, S = MAX_RADIAL + 1, MAX_ANGULAR, len(SPECIES)
    index = SPECIES.index

    def expansion(key, prop, component):
        centre, neighbour = index(key["center_type"]), index(key["neighbor_type"])
        return (centre * S + neighbour) * (L + 1) ** 2 * N + (key["o3_lambda"] ** 2 + component) * N + prop[0]

    def power(key, prop, component):
        pair = [(0, 0), (0, 1), (1, 1)].index((index(key["neighbor_1_type"]), index(key["neighbor_2_type"])))
        l, n1, n2 = prop
        return ((index(key["center_type"]) * 3 + pair) * (L + 1) + l) * N * N + n1 * N + n2

    return expansion if kind == "expansion" else power


def featomic_dense(kind, tensor, atoms, features):
    """featomic's values, positions gradient (atoms, atoms, 3, F) and strain (atoms, 3, 3, F, ours: transposed)."""
    column = _column_of(kind)
    values = np.zeros((atoms, features))
    positions = np.zeros((atoms, atoms, 3, features))
    strain = np.zeros((atoms, 3, 3, features))
    for key, block in tensor.items():
        rows = block.samples.values[:, 1]
        shape = (len(block.samples), -1, len(block.properties))
        columns = np.array([[column(key, tuple(p), c) for p in block.properties.values]
                            for c in range(block.values.reshape(shape).shape[1])])
        values[rows[:, None, None], columns[None]] = block.values.reshape(shape)
        g = block.gradient("positions")
        samples = g.samples.values
        by_axis = g.values.reshape(len(samples), 3, -1, len(block.properties))
        for alpha in range(3):
            positions[rows[samples[:, 0]][:, None, None], samples[:, 2][:, None, None], alpha, columns[None]] = \
                by_axis[:, alpha]
        g = block.gradient("strain")
        samples = g.samples.values
        by_pair = g.values.reshape(len(samples), 3, 3, -1, len(block.properties))
        for alpha in range(3):
            for beta in range(3):
                strain[rows[samples[:, 0]][:, None, None], alpha, beta, columns[None]] = by_pair[:, beta, alpha]
    return values, positions, strain


def largest_difference(kind, ours, tensor, atoms):
    gradients = DescriptorGradients(*ours)
    mine = (gradients.values, gradients.dense_positions(atoms), gradients.to_dense().strain)
    reference = featomic_dense(kind, tensor, atoms, gradients.values.shape[1])
    return max(float(np.abs(a - b).max() / np.abs(b).max()) for a, b in zip(mine, reference))


# Prepared calls for peak_memory_above_output (one fresh process each): the one-cell Jacobian of each side.
def prepared(side, kind, layout="dense"):
    atoms = structures(1)[0]
    if side == "korvex":
        batch = korvex.batch_from_atoms([atoms])
        return lambda: korvex_jacobian(kind, batch, layout)
    calculator = featomic_calculator(kind)
    return lambda: featomic_jacobian(calculator, atoms)


def one_cell_at_a_time(call, items):
    """call(item) for every item, each result dropped before the next call (as a training loop consumes them);
    returns the first."""
    first = call(items[0])
    for item in items[1:]:
        call(item)
    return first


def jacobian_rows(kind, crystals, batches, calculator):
    """The dense and the blocked layout's rows, against one timing of featomic."""
    theirs = timed_runs(lambda: one_cell_at_a_time(lambda atoms: featomic_jacobian(calculator, atoms), crystals),
                        REPEATS)
    theirs_output = result_bytes(theirs["result"]) / MIB
    theirs_peak = peak_memory_above_output(MODULE, "prepared", "featomic", kind)
    rows = []
    for layout, label in (("dense", ""), ("blocks", ", blocked layout")):
        ours = timed_runs(lambda: one_cell_at_a_time(lambda batch: korvex_jacobian(kind, batch, layout), batches),
                          REPEATS)
        difference = largest_difference(kind, ours["result"], theirs["result"], len(crystals[0]))
        ours_output = result_bytes(ours["result"]) / MIB
        rows.append({
            "family": f"featomic {kind}, positions + strain Jacobian{label}",
            "structures": f"{len(crystals)} x 64 atoms", "threads": 1, "korvex_seconds": ours["best"],
            "korvex_median_seconds": ours["median"], "peer": f"{FEATOMIC} gradients=[positions, strain], splined",
            "peer_seconds": theirs["best"], "peer_median_seconds": theirs["median"],
            "ratio": theirs["best"] / ours["best"], "max_abs_diff": difference,
            "korvex_peak_mib": peak_memory_above_output(MODULE, "prepared", "korvex", kind, layout),
            "peer_peak_mib": theirs_peak,
            "korvex_features": f"{ours['result'][0].shape[1]} (output {ours_output:.0f} MiB a cell)",
            "peer_features": f"output {theirs_output:.0f} MiB a cell"})
    return rows


def backward_row(kind, crystals, calculator):
    batch = korvex.batch_from_atoms(crystals)
    rows = len(batch[0])
    features = korvex_jacobian(kind, korvex.batch_from_atoms(crystals[:1]))[0].shape[1]
    dl_dx = np.random.default_rng(0).normal(size=(rows, features))
    ours = timed_runs(lambda: korvex_backward(kind, batch, dl_dx), REPEATS)
    theirs = timed_runs(lambda: one_cell_at_a_time(lambda atoms: featomic_jacobian(calculator, atoms), crystals), 1)
    # featomic's first-cell Jacobian contracted with dL/dX against Korvex's backward of that cell.
    _, positions, strain = featomic_dense(kind, theirs["result"], 64, features)
    first = dl_dx[:64]
    expected_dr = np.einsum("ijaf,if->ja", positions, first)
    expected_deps = np.einsum("iabf,if->ab", strain, first)
    mine_dr, mine_deps = ours["result"][0][:64], ours["result"][1][0]
    difference = max(float(np.abs(mine_dr - expected_dr).max() / np.abs(expected_dr).max()),
                     float(np.abs(mine_deps - expected_deps).max() / np.abs(expected_deps).max()))
    return {"family": f"featomic {kind}, backward", "structures": f"{len(crystals)} x 64 atoms", "threads": 1,
            "korvex_seconds": ours["best"], "korvex_median_seconds": ours["median"],
            "peer": f"{FEATOMIC} Jacobian (no backward mode), splined", "peer_seconds": theirs["best"],
            "ratio": theirs["best"] / ours["best"], "max_abs_diff": difference, "korvex_features": features}


def run() -> list[dict]:
    # featomic's pool is sized from this on first use; the memory figures' child processes inherit it too.
    os.environ.setdefault("RAYON_NUM_THREADS", "1")
    crystals = structures()
    batches = [korvex.batch_from_atoms([atoms]) for atoms in crystals]
    rows = []
    for kind in KINDS:
        calculator = featomic_calculator(kind)
        rows.extend(jacobian_rows(kind, crystals, batches, calculator))
        rows.append(backward_row(kind, crystals, calculator))
    return rows


def main():
    for row in run():
        print(f"{row['family']:48s} {row['structures']:14s} korvex {row['korvex_seconds']:.3f} s  "
              f"featomic {row['peer_seconds']:.3f} s  ratio {row['ratio']:.3g}  largest relative difference "
              f"{row['max_abs_diff']:.2e}  peak above output {row.get('korvex_peak_mib')} / {row.get('peer_peak_mib')} MiB, "
              f"{row['korvex_features']} / {row.get('peer_features')}")


if __name__ == "__main__":
    main()
