"""MTP against motep's C engine on the same structures and MLIP-2 potential (level 16, two species):
atoms per second and largest difference; also the built-in basis at max_rank 4, which has no peer.

    python -m benchmarks.bench_mtp
"""

from __future__ import annotations

import tempfile
from pathlib import Path

import numpy as np

import _descriptor_cpp as dc
from benchmarks.common import best_time, comparison_row, rattled_crystals
from korvex import batch_from_atoms
from tests.mtp_potentials import write_mlip2

SPECIES = [11, 17]
LEVEL = 16


def run(structures=None, thread_counts=(1, 2), repeats=3) -> list[dict]:
    from motep.calculator import make_mtp_engine
    from motep.io.mlip.mtp import read_mtp

    structures = rattled_crystals() if structures is None else structures
    batch = batch_from_atoms(structures)
    rows = []
    with tempfile.TemporaryDirectory() as directory:
        path = str(Path(directory) / f"level{LEVEL}.mtp")
        write_mlip2(path, len(SPECIES), LEVEL, min_dist=1.5, max_dist=5.0, radial_basis_size=8)
        data = read_mtp(path)
        data.species = SPECIES
        engine = make_mtp_engine("cext")(data, mode="run")

        def peer_moments():
            moments = []
            for atoms in structures:
                engine.calculate(atoms)
                moments.append(engine.mbd.vatoms.T.copy())
            return np.concatenate(moments)

        peer_moments()
        peer_seconds, peer_rows = best_time(peer_moments, repeats)
        for threads in thread_counts:
            options = dc.MtpOptions()
            options.species, options.potential_path, options.num_threads = SPECIES, path, threads
            calculator = dc.MtpCalculator(options)
            calculator.compute(*batch)
            seconds, result = best_time(lambda: calculator.compute(*batch), repeats)
            rows.append(comparison_row(f"mtp (MLIP-2 level {LEVEL})", structures, threads, seconds, "motep 0.2.0 cext engine",
                             peer_seconds, float(np.abs(result[:, 1:] - peer_rows).max())))

    for threads in thread_counts:
        options = dc.MtpOptions()
        options.species, options.max_rank, options.num_threads = SPECIES, 4, threads
        calculator = dc.MtpCalculator(options)
        calculator.compute(*batch)
        seconds, _ = best_time(lambda: calculator.compute(*batch), repeats)
        rows.append(comparison_row("mtp (built-in, max_rank 4)", structures, threads, seconds, "", None, None))
    return rows


def main():
    for row in run():
        print(row)


if __name__ == "__main__":
    main()
