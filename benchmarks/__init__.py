"""Side-by-side benchmarks against peer libraries (``./dev bench``)."""

import os

# NumPy's BLAS keeps its own threads spinning after every call, which takes a core away from the
# computation being timed; the benchmarks use no BLAS work worth parallelising.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

# Korvex as its users load it: the package sets OpenMP's wait policy before the extension loads.
import korvex  # noqa: E402,F401
