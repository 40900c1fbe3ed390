"""Thread count of the OpenMP runtime, set for the calling thread only.

The extension opens its parallel regions with the caller's ``num_threads`` where an entry takes
one, and otherwise with the runtime's maximum, which is a per-thread setting: setting it on the
thread that makes the call limits every region of that call, whatever was imported before.
"""

from __future__ import annotations

import contextlib
import ctypes
import os

# Runtimes the extension may be linked against; only one already loaded is used.
RUNTIME_LIBRARIES = ("libgomp.so.1", "libomp.so", "libomp.so.5", "libiomp5.so")


def _loaded_runtime():
    for name in RUNTIME_LIBRARIES:
        try:
            return ctypes.CDLL(name, mode=os.RTLD_NOLOAD)
        except OSError:
            continue
    return None


@contextlib.contextmanager
def openmp_threads(count: int):
    """Within the block, parallel regions opened by this thread use ``count`` threads.

    ``count`` below 1 leaves the runtime's setting alone (all cores by default), and so does a
    process without a loaded OpenMP runtime. The previous setting is restored afterwards.
    """
    runtime = _loaded_runtime() if count > 0 else None
    if runtime is None:
        yield
        return
    previous = runtime.omp_get_max_threads()
    runtime.omp_set_num_threads(count)
    try:
        yield
    finally:
        runtime.omp_set_num_threads(previous)
