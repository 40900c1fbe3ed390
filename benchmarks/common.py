"""Helpers shared by the benchmarks."""

from __future__ import annotations

import time


def best_time(function, repeats=3):
    """(fastest wall time in seconds, result of the last run) over `repeats` runs of function()."""
    best, result = float("inf"), None
    for _ in range(repeats):
        start = time.perf_counter()
        result = function()
        best = min(best, time.perf_counter() - start)
    return best, result
