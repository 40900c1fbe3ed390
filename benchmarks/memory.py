"""Peak memory of one call, above its output, each measured in a fresh interpreter.

Run as ``python -m benchmarks.memory``; prints one row per family and batch size. The peak resident
set of a child that builds the batch, then makes the call, minus the peak of a child that only
builds the batch and allocates an array of the output's size: what the computation itself holds.
"""

from __future__ import annotations

import json
import subprocess
import sys

CASES = {
    # family: the call, with `batch` in scope
    "ead": "dc.compute_ead(*batch, max_degree=3, cutoff=10.0, eta=[0.5, 1.0], rs=[0.0, 2.0, 4.0])",
    "mbtr": "dc.compute_mbtr(*batch, species=[11, 17], geometry=1, grid_n=100, grid_max=10.0, r_cut=0.0)",
    "ewald": "dc.compute_matrix(*batch, n_atoms_max=64, permutation='none', kind=1)",
}

CHILD = """
import json, resource, sys
import numpy as np
import _descriptor_cpp as dc
from benchmarks.memory import rocksalt_batch
batch = rocksalt_batch({count})
if {measure}:
    result = {call}
    size = result.nbytes
else:
    result = np.ones({shape}) if {shape} else None
    size = 0
print(json.dumps(dict(peak=resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024, size=size,
                      shape=list(result.shape) if result is not None else [])))
"""


def rocksalt_batch(count, seed=0):
    """`count` rattled 64-atom rock-salt cells as the five batch arrays."""
    import numpy as np
    from ase.build import bulk

    from korvex import batch_from_atoms

    rng = np.random.default_rng(seed)
    cells = []
    for _ in range(count):
        atoms = bulk("NaCl", "rocksalt", a=5.64, cubic=True).repeat((2, 2, 2))
        atoms.rattle(0.05, seed=int(rng.integers(1 << 30)))
        cells.append(atoms)
    return batch_from_atoms(cells)


def child(count, call, measure, shape=None):
    code = CHILD.format(count=count, call=call, measure=measure, shape=tuple(shape) if shape else None)
    output = subprocess.run([sys.executable, "-c", code], check=True, capture_output=True, text=True).stdout
    return json.loads(output)


def run(counts=(100, 400)) -> list[dict]:
    rows = []
    for family, call in CASES.items():
        for count in counts:
            measured = child(count, call, True)
            baseline = child(count, call, False, measured["shape"])
            rows.append(dict(family=family, structures=count, output_mb=measured["size"] / 2**20,
                             peak_above_output_mb=(measured["peak"] - baseline["peak"]) / 2**20))
    return rows


def main():
    for row in run():
        print(row)


if __name__ == "__main__":
    main()
