"""Helpers shared by the benchmarks.

Timing: ``timed_runs`` makes one warm-up call, then times several runs in the same process and reports
the best and the median; time both libraries with it, in the same process, so that neither pays for
imports, first-touch allocations or lazily built tables the other does not. ``best_time`` is the older,
shorter form (best only, no separate warm-up).

Memory: ``peak_memory_above_output`` runs one call in a fresh Python process and reports how far its
peak resident memory rose above what the process held before the call plus the size of the result, so
the figure is the working memory of the computation, and one run cannot inherit pages, caches or
allocator pools from another.

Busy machine: ``competing_busy_process`` keeps one core busy with another process for as long as the
``with`` block lasts, to time a call on a shared node.

Structures: ``rattled_crystals`` gives the rattled two-species cells most benchmarks share.
"""

from __future__ import annotations

import contextlib
import importlib
import json
import statistics
import subprocess
import sys
import time

MIB = 1024.0 * 1024.0


def best_time(function, repeats=3):
    """(fastest wall time in seconds, result of the last run) over `repeats` runs of function()."""
    best, result = float("inf"), None
    for _ in range(repeats):
        start = time.perf_counter()
        result = function()
        best = min(best, time.perf_counter() - start)
    return best, result


def timed_runs(function, repeats=5):
    """One warm-up call, then `repeats` timed runs of function() in this process.

    Returns a dict with the fastest (``best``) and the median (``median``) wall time in seconds and the
    ``result`` of the last run.
    """
    function()
    seconds = []
    for _ in range(repeats):
        start = time.perf_counter()
        result = function()
        seconds.append(time.perf_counter() - start)
    return {"best": min(seconds), "median": statistics.median(seconds), "result": result}


def result_bytes(result) -> int:
    """Bytes held by a result: an array, a (nested) list or tuple of arrays, or a metatensor TensorMap (the
    values and gradients of its blocks, with their samples)."""
    if isinstance(result, (list, tuple)):
        return sum(result_bytes(item) for item in result)
    if hasattr(result, "blocks"):
        parts = []
        for block in result.blocks():
            parts += [block.values, block.samples.values]
            for name in block.gradients_list():
                parts += [block.gradient(name).values, block.gradient(name).samples.values]
        return result_bytes(parts)
    return int(getattr(result, "nbytes", 0))


def peak_memory_above_output(module: str, factory: str, *args) -> float:
    """Peak memory in MiB that one call needs beyond its result, measured in a fresh process.

    ``module.factory(*args)`` (arguments JSON-serialisable) must prepare the inputs and return the call
    as a function of no arguments; only that call is measured. Its peak resident memory above the
    resident memory before the call, less the bytes of the result it returns, is the figure.
    """
    command = [sys.executable, "-m", "benchmarks.common", "--peak-memory", module, factory, json.dumps(args)]
    completed = subprocess.run(command, check=True, capture_output=True, text=True)
    return float(completed.stdout.strip().splitlines()[-1])


def _resident_bytes(field: str) -> int:
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1]) * 1024
    raise RuntimeError(f"/proc/self/status has no {field}")


def _measure_peak_memory(module: str, factory: str, args: list) -> float:
    call = getattr(importlib.import_module(module), factory)(*args)
    before = _resident_bytes("VmRSS")
    # Writing 5 to clear_refs resets the peak (VmHWM) to the current resident size.
    with open("/proc/self/clear_refs", "w") as clear_refs:
        clear_refs.write("5")
    result = call()
    peak = _resident_bytes("VmHWM")
    return max(0.0, (peak - before - result_bytes(result)) / MIB)


@contextlib.contextmanager
def competing_busy_process():
    """Keeps one core busy with a spinning Python process while the block runs."""
    busy = subprocess.Popen([sys.executable, "-c", "while True: pass"])
    try:
        time.sleep(0.2)  # let it start spinning before anything is timed
        yield busy.pid
    finally:
        busy.kill()
        busy.wait()


if __name__ == "__main__":
    if len(sys.argv) == 5 and sys.argv[1] == "--peak-memory":
        print(_measure_peak_memory(sys.argv[2], sys.argv[3], json.loads(sys.argv[4])))
    else:
        raise SystemExit("usage: python -m benchmarks.common --peak-memory MODULE FACTORY JSON_ARGS")


def rattled_crystals(count=100, repeat=(2, 2, 2), seed=0, rattle=0.1, shuffle=False, formula="NaCl",
                     structure="rocksalt", a=5.64):
    """`count` cubic two-species crystals (64-atom rock salt by default), every position moved by a normal
    deviate of width `rattle`; `shuffle` also mixes the species over the sites."""
    import numpy as np
    from ase.build import bulk

    rng = np.random.default_rng(seed)
    crystals = []
    for _ in range(count):
        atoms = bulk(formula, structure, a=a, cubic=True).repeat(repeat)
        if shuffle:
            numbers = atoms.get_atomic_numbers()
            rng.shuffle(numbers)
            atoms.set_atomic_numbers(numbers)
        atoms.positions += rng.normal(scale=rattle, size=atoms.positions.shape)
        crystals.append(atoms)
    return crystals


def comparison_row(family, structures, threads, seconds, peer=None, peer_seconds=None, difference=None) -> dict:
    """A result row with the ratio and atoms per second of both sides (peer None: no peer)."""
    atoms = sum(len(atoms) for atoms in structures)
    return {"family": family, "structures": len(structures), "threads": threads, "korvex_seconds": seconds,
            "peer": peer, "peer_seconds": peer_seconds,
            "ratio": None if peer_seconds is None else peer_seconds / seconds, "max_abs_diff": difference,
            "atoms_per_second": atoms / seconds,
            "peer_atoms_per_second": None if peer_seconds is None else atoms / peer_seconds}
