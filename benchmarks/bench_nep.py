"""NEP descriptors against calorine on the same structures and model: atoms per second and largest difference.

    python -m benchmarks.bench_nep
"""

from __future__ import annotations

import tempfile
from pathlib import Path

import numpy as np

import _descriptor_cpp as dc
from benchmarks.common import best_time, comparison_row, rattled_crystals
from korvex import batch_from_atoms

ELEMENTS = ("Si", "C")
N_MAX = (4, 4)
BASIS = (8, 8)
L_MAX = "4 2 1"
HIDDEN = 30


def write_model(path: Path, seed=0):
    """A NEP4 model with random network and descriptor parameters (the network only fills its place)."""
    rng = np.random.default_rng(seed)
    types = len(ELEMENTS)
    dim = (N_MAX[1] + 1) * 6 + N_MAX[0] + 1
    coefficients = ((N_MAX[0] + 1) * (BASIS[0] + 1) + (N_MAX[1] + 1) * (BASIS[1] + 1)) * types**2
    values = np.concatenate([rng.normal(size=HIDDEN * (dim + 2) * types + 1), rng.uniform(-1, 1, coefficients),
                             rng.uniform(0.5, 2.0, dim)])
    header = [f"nep4 {types} {' '.join(ELEMENTS)}", "cutoff 5.0 4.0 200 100", f"n_max {N_MAX[0]} {N_MAX[1]}",
              f"basis_size {BASIS[0]} {BASIS[1]}", f"l_max {L_MAX}", f"ANN {HIDDEN} 0"]
    path.write_text("\n".join(header + [repr(float(v)) for v in values]) + "\n")


def run(structures=None, thread_counts=(1, 2), repeats=3) -> list[dict]:
    from calorine.nep import get_descriptors

    structures = rattled_crystals(formula="SiC", structure="zincblende", a=4.36) if structures is None else structures
    batch = batch_from_atoms(structures)
    with tempfile.TemporaryDirectory() as directory:
        model = Path(directory) / "nep.txt"
        write_model(model)
        # calorine has no parallel mode: one call per structure, each reading the model.
        peer_call = lambda: np.concatenate([get_descriptors(structure, str(model)) for structure in structures])
        peer_call()
        peer_seconds, peer_rows = best_time(peer_call, repeats)

        rows = []
        for threads in thread_counts:
            options = dc.NepOptions()
            options.model_path, options.num_threads = str(model), threads
            calculator = dc.NepCalculator(options)
            calculator.compute(*batch)
            seconds, result = best_time(lambda: calculator.compute(*batch), repeats)
            rows.append(comparison_row("nep", structures, threads, seconds,
                                       "calorine 4.1 get_descriptors (one structure a call)", peer_seconds,
                                       float(np.abs(result - peer_rows).max())))
    return rows


def main():
    for row in run():
        print(row)


if __name__ == "__main__":
    main()
