"""Featomic-compatible family: special functions against mpmath and SciPy, the descriptors against featomic
(black box) and against physical invariances."""

import pathlib
import subprocess

import mpmath
import numpy as np
import pytest
import scipy.special

ROOT = pathlib.Path(__file__).resolve().parents[1]
CPP_RUNNER = ROOT / "build" / "dev" / "korvex_cpp_tests"


def evaluate(function, rows):
    """Values of a special function of the C++ core, through the C++ test runner's evaluation mode."""
    text = "\n".join(" ".join(repr(float(x)) for x in row) for row in rows) + "\n"
    output = subprocess.run([str(CPP_RUNNER), "evaluate", function], input=text, capture_output=True, text=True,
                            check=True).stdout.split("\n")
    return [float(line) if line[:1] in "-0123456789in" else line for line in output[:len(rows)]]


# (a, b, z) over every branch: direct series (small and large positive z, small negative z), the
# terminating polynomial, Kummer's transformation with f <= |b| + 30 (series of G) and beyond (asymptotic G),
# with and without the upward recurrence in the first parameter (b - a >= 2 or not).
KUMMER_CASES = [
    (1.5, 1.5, 0.0), (0.5, 1.5, 1e-3), (2.0, 1.5, 3.7), (3.5, 2.5, 29.9), (4.0, 5.5, 80.0),
    (1.5, 3.5, -0.5), (2.0, 1.5, -7.9),
    (3.5, 1.5, -4.0), (4.5, 2.5, -12.0), (5.0, 2.0, -50.0), (7.5, 1.5, -200.0),
    (1.5, 2.5, -9.0), (1.0, 2.5, -20.0), (2.0, 7.5, -30.0), (0.5, 10.5, -35.0),
    (1.5, 2.5, -45.0), (2.5, 3.5, -100.0), (1.0, 9.5, -400.0), (3.0, 4.5, -1500.0),
    (0.7, 1.2, -60.0), (-0.3, 2.2, -70.0), (2.5, 1.5, -1e4),
]


def test_hypergeometric_1f1_matches_mpmath():
    ours = evaluate("hypergeometric_1f1", KUMMER_CASES)
    for (a, b, z), value in zip(KUMMER_CASES, ours):
        reference = float(mpmath.hyp1f1(a, b, z))
        assert value == pytest.approx(reference, rel=1e-10, abs=1e-300), (a, b, z)


def test_hypergeometric_1f1_overflow_is_reported():
    assert evaluate("hypergeometric_1f1", [(1.5, 1.5, 800.0)]) == ["Featomic radial integral overflow"]


def test_exponential_integral_matches_scipy():
    x = np.concatenate([np.geomspace(1e-8, 0.99, 15), [1.0, 1.0000001, 1.5, 5.0, 10.0, 30.0, 200.0, 700.0]])
    ours = np.array(evaluate("exponential_integral_e1", x[:, None]))
    np.testing.assert_allclose(ours, scipy.special.exp1(x), rtol=1e-13, atol=0)
    assert evaluate("exponential_integral_e1", [(0.0,), (-1.0,)]) == [np.inf, np.inf]
