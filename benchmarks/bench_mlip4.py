"""MTP with MLIP-4 potentials: atoms per second for bases of increasing size, beside the MLIP-2 mode on the
same basis where an MLIP-2 file can express it (Chebyshev radial basis, the same contractions); also the
time to load and compile each potential. No peer library reads MLIP-4 files.

    python -m benchmarks.bench_mlip4
"""

from __future__ import annotations

import tempfile
import time
from pathlib import Path

import numpy as np

import _descriptor_cpp as dc
from benchmarks.bench_mtp import SPECIES
from benchmarks.common import best_time, comparison_row, rattled_crystals
from korvex import batch_from_atoms
from tests.mtp_potentials import graph, mlip4_graphs, write_mlip2, write_mlip4

RADIAL = {"basis_size": 8, "mindist": 1.5, "maxdist": 5.0}


def random_functions(count, seed=0):
    """`count` distinct scalar contraction graphs of 1 to 4 nodes, ranks up to 4, radial indices up to 3."""
    rng = np.random.default_rng(seed)
    functions = set()
    while len(functions) < count:
        nodes = int(rng.integers(1, 5))
        matrix = np.zeros((nodes, nodes), int)
        for k in range(nodes):
            for j in range(k + 1, nodes):
                matrix[k, j] = matrix[j, k] = rng.integers(0, 3)
        np.fill_diagonal(matrix, matrix.sum(axis=1))
        if matrix.diagonal().max() <= 4:
            functions.add(tuple(graph(rng.integers(0, 4, nodes).tolist(), matrix)))
    return [list(g) for g in functions]


def _calculator(path, threads):
    options = dc.MtpOptions()
    options.species, options.potential_path, options.num_threads = SPECIES, str(path), threads
    return dc.MtpCalculator(options)


def run(structures=None, thread_counts=(1, 2), repeats=3) -> list[dict]:
    structures = rattled_crystals() if structures is None else structures
    batch = batch_from_atoms(structures)
    rows = []
    cases = [(f"level {level}", mlip4_graphs(level), level) for level in (16, 24, 28)]
    cases += [("random", random_functions(count), None) for count in (50, 200, 1000)]
    with tempfile.TemporaryDirectory() as directory:
        for label, functions, level in cases:
            mlip4 = Path(directory) / "pot.json"
            write_mlip4(mlip4, len(SPECIES), functions, radial=RADIAL)
            start = time.perf_counter()
            features = _calculator(mlip4, 1).feature_count
            compile_seconds = time.perf_counter() - start
            reference = None
            if level is not None:
                mlip2 = Path(directory) / "pot.mtp"
                write_mlip2(mlip2, len(SPECIES), level, min_dist=RADIAL["mindist"], max_dist=RADIAL["maxdist"],
                            radial_basis_size=RADIAL["basis_size"])
                order = sorted({tuple(g) for g in functions}, key=lambda g: (len(g), g))
                columns = [order.index(tuple(g)) for g in functions]
            for threads in thread_counts:
                calculator = _calculator(mlip4, threads)
                calculator.compute(*batch)
                seconds, result = best_time(lambda: calculator.compute(*batch), repeats)
                peer, peer_seconds, difference = "", None, None
                if level is not None:
                    other = _calculator(mlip2, threads)
                    other.compute(*batch)
                    peer_seconds, reference = best_time(lambda: other.compute(*batch), repeats)
                    peer = "korvex MLIP-2 mode, same basis"
                    difference = float(np.abs(result[:, columns] - reference[:, 1:]).max())
                row = comparison_row(f"mtp (MLIP-4 {label}, {features} functions)", structures, threads, seconds, peer,
                           peer_seconds, difference)
                row["compile_seconds"] = compile_seconds
                row["seconds_per_function_atom"] = seconds / (features * sum(len(a) for a in structures))
                rows.append(row)
    return rows


def main():
    for row in run():
        print(row)


if __name__ == "__main__":
    main()
