"""SOAP of a whole extxyz dataset on a local Dask cluster against the in-process command.

One and two worker processes (one task and one OpenMP thread each) write a Zarr store; the
in-process command (one thread) writes a .npy file. Times include reading the file; the cluster is
started (and has imported the readers and the extension) before the clock runs. Run with ``python -m benchmarks.bench_distributed``.
"""

from __future__ import annotations

import shutil
import tempfile
import time
from pathlib import Path

import numpy as np

from benchmarks.common import rattled_crystals

STRUCTURES = 2000
SOAP = ["--r-cut", "5", "--n-max", "8", "--l-max", "6", "--sigma", "0.5", "--average", "off"]
PARAMETERS = dict(r_cut=5.0, n_max=8, l_max=6, sigma=0.5, average="off")


def _import_readers_and_extension():
    import ase.io  # noqa: F401

    import korvex.descriptors  # noqa: F401


def run() -> list[dict]:
    import zarr
    from ase.io import write

    from korvex import cli, distributed

    folder = Path(tempfile.mkdtemp(prefix="korvex-bench-"))
    try:
        source = folder / "structures.extxyz"
        write(source, rattled_crystals(STRUCTURES))
        started = time.perf_counter()
        assert cli.main(["soap", str(source), "-o", str(folder / "in-process.npy"), "--threads", "1", "--quiet",
                         *SOAP]) == 0
        in_process = time.perf_counter() - started
        reference = np.load(folder / "in-process.npy")
        rows = []
        for workers in (1, 2):
            client = distributed.local_cluster(workers)
            client.run(_import_readers_and_extension)  # part of starting the workers, as in this process
            try:
                output = folder / f"workers-{workers}.zarr"
                started = time.perf_counter()
                distributed.compute("soap", [source], output, client=client, threads=1, structures_per_task=50,
                                    **PARAMETERS)
                seconds = time.perf_counter() - started
            finally:
                cluster = client.cluster
                client.close()
                cluster.close()
            result = zarr.open_group(output)["descriptors"][:]
            atoms = len(reference)
            rows.append({
                "family": "soap on Dask", "structures": f"{STRUCTURES} x 64 atoms (extxyz)",
                "threads": f"{workers} worker{'s' if workers > 1 else ''} x 1", "korvex_seconds": seconds,
                "peer": "korvex command in process (1 thread)", "peer_seconds": in_process,
                "ratio": in_process / seconds, "max_abs_diff": float(np.abs(result - reference).max()),
                "atoms_per_second": atoms / seconds, "peer_atoms_per_second": atoms / in_process,
            })
        return rows
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def main():
    for row in run():
        print(f"{row['threads']:14s} {row['korvex_seconds']:.2f} s ({row['atoms_per_second']:.0f} atoms/s)  "
              f"in process {row['peer_seconds']:.2f} s  ratio {row['ratio']:.2f}  max |diff| {row['max_abs_diff']:.1e}")


if __name__ == "__main__":
    main()
