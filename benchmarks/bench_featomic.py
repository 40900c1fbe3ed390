"""Featomic family against featomic (black box) on the same structures and hyper-parameters: spherical
expansion, radial and power spectra swept over the density width and the cutoff, and LODE swept over the
smearing at featomic's default k_cutoff, on a dense, a medium and a sparse crystal; atoms per second, ratio
and largest difference.

featomic runs as users run it, with its default splined radial integrals. Each case times both libraries
alternately in the same process, one warm-up call each, best of five. featomic's thread pool is sized once
per process from RAYON_NUM_THREADS, so each thread count runs in a child process. Run with
``python -m benchmarks.bench_featomic`` (``--quick`` for the one-thread sweep at a few settings).
"""

from __future__ import annotations

import json
import math
import os
import subprocess
import sys
import time

import numpy as np

import _descriptor_cpp as dc
import korvex
from benchmarks.common import rattled_crystals

MAX_RADIAL, MAX_ANGULAR = 6, 6
REPEATS = 5
# name: (rattled_crystals keywords, structures in the batch); the species are mixed over the sites.
CRYSTALS = {
    "dense CuZn": (dict(formula="CuZn", structure="cesiumchloride", a=2.95, repeat=(3, 3, 3)), 20),
    "NaCl": (dict(formula="NaCl", structure="rocksalt", a=5.64), 20),
    "sparse RbI": (dict(formula="RbI", structure="rocksalt", a=7.34), 20),
}
LODE_STRUCTURES = 4  # of each crystal: featomic takes seconds per structure at smearing 0.5
WIDTHS = (0.2, 0.3, 0.35, 0.5, 0.7, 1.0)
SMEARINGS = (0.5, 0.75, 1.0)


def _dense(tensor, column_of, shape, offsets):
    """featomic's blocks as our dense per-atom array."""
    result = np.zeros(shape)
    for key, block in tensor.items():
        values = np.asarray(block.values).reshape(len(block.samples), -1, len(block.properties))
        atoms = offsets[block.samples.values[:, 0]] + block.samples.values[:, 1]
        for c in range(values.shape[1]):
            columns = [column_of(key, tuple(p), c) for p in block.properties.values]
            result[np.ix_(atoms, columns)] = values[:, c, :]
    return result


def _column_maps(species):
    N, L, S = MAX_RADIAL + 1, MAX_ANGULAR, len(species)
    pairs = [(a, b) for a in range(S) for b in range(a, S)]

    def expansion(key, prop, component):
        centre, neighbour = species.index(key["center_type"]), species.index(key["neighbor_type"])
        l = key["o3_lambda"]
        return (centre * S + neighbour) * (L + 1) ** 2 * N + (l * l + component) * N + prop[0]

    def radial(key, prop, component):
        return (species.index(key["center_type"]) * S + species.index(key["neighbor_type"])) * N + prop[0]

    def power(key, prop, component):
        pair = pairs.index((species.index(key["neighbor_1_type"]), species.index(key["neighbor_2_type"])))
        l, n1, n2 = prop
        return ((species.index(key["center_type"]) * len(pairs) + pair) * (L + 1) + l) * N * N + n1 * N + n2

    return {"expansion": expansion, "radial spectrum": radial, "power spectrum": power, "LODE": expansion}


def _featomic_calculator(kind, setting):
    import featomic

    basis = {"type": "TensorProduct", "max_angular": MAX_ANGULAR, "radial": {"type": "Gto", "max_radial": MAX_RADIAL}}
    if kind == "LODE":
        basis["radial"]["radius"] = setting["radius"]
        return featomic.LodeSphericalExpansion(k_cutoff=setting["k_cutoff"], basis=basis, density={
            "type": "SmearedPowerLaw", "smearing": setting["width"], "exponent": 1})
    cutoff = {"radius": setting["cutoff"], "smoothing": {"type": "ShiftedCosine", "width": 0.5}}
    density = {"type": "Gaussian", "width": setting["width"]}
    if kind == "radial spectrum":
        return featomic.SoapRadialSpectrum(cutoff=cutoff, density=density, basis={"radial": basis["radial"]})
    calculator = featomic.SphericalExpansion if kind == "expansion" else featomic.SoapPowerSpectrum
    return calculator(cutoff=cutoff, density=density, basis=basis)


def _our_keywords(kind, setting):
    common = dict(max_radial=MAX_RADIAL, max_angular=MAX_ANGULAR, density_width=setting["width"])
    if kind == "LODE":
        return dict(common, kind=4, k_cutoff=setting["k_cutoff"], radial_radius=setting["radius"])
    return dict(common, kind={"expansion": 0, "radial spectrum": 2, "power spectrum": 3}[kind],
                cutoff=setting["cutoff"])


def sweep(quick: bool = False) -> list[tuple[str, str, dict]]:
    """(kind, crystal, setting) of every one-thread case."""
    widths = (0.2, 0.5, 1.0) if quick else WIDTHS
    cases = []
    for crystal in CRYSTALS:
        for width in widths:
            cases.append(("expansion", crystal, dict(width=width, cutoff=5.0)))
        for kind in ("radial spectrum", "power spectrum"):
            for width in (0.2, 0.5, 1.0):
                cases.append((kind, crystal, dict(width=width, cutoff=5.0)))
        if not quick:
            for cutoff in (4.0, 6.0):
                for width in (0.2, 1.0):
                    cases.append(("expansion", crystal, dict(width=width, cutoff=cutoff)))
        for smearing in SMEARINGS:
            # featomic's default k_cutoff.
            cases.append(("LODE", crystal, dict(width=smearing, k_cutoff=1.2 * math.pi / smearing, radius=5.0)))
    return cases


def _describe(kind, setting):
    if kind == "LODE":
        return f"featomic LODE, smearing {setting['width']:g}, k_cutoff 1.2 pi/smearing"
    return f"featomic {kind}, width {setting['width']:g}, cutoff {setting['cutoff']:g}"


def interleaved_best(ours, theirs, repeats=REPEATS):
    """Best wall times of two functions run alternately after one warm-up call each, and their last results."""
    ours_result, their_result = ours(), theirs()
    best = [math.inf, math.inf]
    for _ in range(repeats):
        for side, function in enumerate((ours, theirs)):
            start = time.perf_counter()
            result = function()
            best[side] = min(best[side], time.perf_counter() - start)
            if side == 0:
                ours_result = result
            else:
                their_result = result
    return best[0], best[1], ours_result, their_result


def run_case(kind, crystal, setting, threads):
    crystal_keywords, count = CRYSTALS[crystal]
    count = LODE_STRUCTURES if kind == "LODE" else count
    structures = rattled_crystals(count, rattle=0.15, shuffle=True, **crystal_keywords)
    batch = korvex.batch_from_atoms(structures)
    species = sorted(set(batch[0].tolist()))
    keywords = _our_keywords(kind, setting)
    calculator = _featomic_calculator(kind, setting)
    seconds, peer_seconds, result, tensor = interleaved_best(
        lambda: dc.compute_featomic_spherical(*batch, species=species, num_threads=threads, **keywords),
        lambda: calculator.compute(structures))
    reference = _dense(tensor, _column_maps(species)[kind], result.shape, batch[4])
    atoms = len(batch[0])
    return {
        "family": _describe(kind, setting), "structures": f"{count} x {atoms // count} atoms, {crystal}",
        "threads": threads, "korvex_seconds": seconds,
        "peer": f"featomic 0.6.7 (RAYON_NUM_THREADS={threads})", "peer_seconds": peer_seconds,
        "ratio": peer_seconds / seconds, "max_abs_diff": float(np.abs(result - reference).max()),
        "atoms_per_second": atoms / seconds, "peer_atoms_per_second": atoms / peer_seconds,
    }


def run_threads(threads: int, quick: bool = False) -> list[dict]:
    if threads == 1:
        return [run_case(*case, threads) for case in sweep(quick)]
    # Two threads: one setting of each kind shows the scaling; the sweep shows the rest.
    return [run_case(kind, "NaCl", setting, threads) for kind, setting in (
        ("expansion", dict(width=0.3, cutoff=5.0)), ("power spectrum", dict(width=0.3, cutoff=5.0)),
        ("LODE", dict(width=1.0, k_cutoff=1.2 * math.pi, radius=5.0)))]


def run(quick: bool = False) -> list[dict]:
    rows = []
    for threads in (1, 2):
        environment = dict(os.environ, RAYON_NUM_THREADS=str(threads))
        command = [sys.executable, "-m", "benchmarks.bench_featomic", "--threads", str(threads)]
        output = subprocess.run(command + (["--quick"] if quick else []), env=environment, capture_output=True,
                                text=True, check=True).stdout
        rows += json.loads(output.strip().splitlines()[-1])
    return rows


def main():
    quick = "--quick" in sys.argv
    if "--threads" in sys.argv:
        print(json.dumps(run_threads(int(sys.argv[sys.argv.index("--threads") + 1]), quick)))
        return
    for row in run(quick):
        print(f"{row['family']:55s} {row['structures']:28s} threads {row['threads']}  korvex {row['korvex_seconds']:.4f} s "
              f"featomic {row['peer_seconds']:.4f} s  ratio {row['ratio']:.2f}  max |diff| {row['max_abs_diff']:.2e}",
              flush=True)


if __name__ == "__main__":
    main()
