"""Ready-to-use SOAP options: the radial basis tables the calculator needs, built from their definitions.

Gaussian-type basis ("gto"): primitives r^l exp(-alpha r^2), one per radial index, whose value is 1e-3
at radii spaced evenly from 1 to r_cut; per degree l they are orthonormalised with Loewdin's S^(-1/2)
under the weight r^2 on [0, inf).

Polynomial basis ("polynomial"): (r_cut - r)^(n + 2), n = 1 ... n_max, on [0, r_cut], Loewdin-
orthonormalised under r^2 (closed-form overlaps) and tabulated on a 100-point Gauss-Legendre grid.
"""

from __future__ import annotations

import math
from decimal import Decimal, localcontext

import numpy as np

import _descriptor_cpp as dc

GTO_THRESHOLD = 1e-3
POLYNOMIAL_GRID_POINTS = 100
# Overlaps conditioned worse than this lose more than four digits of orthonormality in double precision,
# so their S^(-1/2) is taken in decimal arithmetic instead.
GTO_DOUBLE_CONDITIONING = 1e-12
SINGULAR_MESSAGE = "SOAP radial overlap matrix is singular; lower n_max or raise r_cut"


class _SingularOverlap(ValueError):
    pass


def _inverse_sqrt(matrix: np.ndarray, conditioning: float = np.finfo(float).eps) -> np.ndarray:
    """S^(-1/2) in double precision; refused when the smallest eigenvalue is below `conditioning` times
    the largest."""
    eigenvalues, vectors = np.linalg.eigh(matrix)
    if eigenvalues.min() <= conditioning * eigenvalues.max():
        raise _SingularOverlap(SINGULAR_MESSAGE)
    return (vectors / np.sqrt(eigenvalues)) @ vectors.T


def _inverse_sqrt_exact(matrix: list[list[Decimal]], digits: int) -> list[list[Decimal]]:
    """S^(-1/2) of a symmetric positive definite matrix by cyclic Jacobi rotations in decimal arithmetic.

    The polynomial overlaps span many orders of magnitude (condition numbers beyond 1e16 from n_max 8),
    so double precision would lose the small eigenvalues that dominate S^(-1/2).
    """
    size = len(matrix)
    a = [row[:] for row in matrix]
    v = [[Decimal(int(i == j)) for j in range(size)] for i in range(size)]
    tolerance = Decimal(10) ** (-digits + 10) * max(abs(a[i][i]) for i in range(size))
    for _ in range(100):
        if max((abs(a[p][q]) for p in range(size) for q in range(p + 1, size)), default=0) <= tolerance:
            break
        for p in range(size):
            for q in range(p + 1, size):
                if a[p][q] == 0:
                    continue
                theta = (a[q][q] - a[p][p]) / (2 * a[p][q])
                t = (1 if theta >= 0 else -1) / (abs(theta) + (theta * theta + 1).sqrt())
                c = 1 / (t * t + 1).sqrt()
                s = t * c
                for k in range(size):
                    akp, akq = a[k][p], a[k][q]
                    a[k][p], a[k][q] = c * akp - s * akq, s * akp + c * akq
                for k in range(size):
                    apk, aqk = a[p][k], a[q][k]
                    a[p][k], a[q][k] = c * apk - s * aqk, s * apk + c * aqk
                for k in range(size):
                    vkp, vkq = v[k][p], v[k][q]
                    v[k][p], v[k][q] = c * vkp - s * vkq, s * vkp + c * vkq
    eigenvalues = [a[k][k] for k in range(size)]
    if min(eigenvalues) <= 0:
        raise ValueError(SINGULAR_MESSAGE)
    scales = [1 / value.sqrt() for value in eigenvalues]
    return [[sum(v[i][k] * v[j][k] * scales[k] for k in range(size)) for j in range(size)] for i in range(size)]


def gto_basis(r_cut: float, n_max: int, l_max: int) -> tuple[np.ndarray, np.ndarray]:
    """Exponents alphas [l, n] and coefficients betas [l, n', n] of the orthonormal Gaussian-type basis."""
    radii = np.linspace(1.0, r_cut, n_max)
    alphas = np.empty((l_max + 1, n_max))
    betas = np.empty((l_max + 1, n_max, n_max))
    for l in range(l_max + 1):
        alpha = (l * np.log(radii) - np.log(GTO_THRESHOLD)) / radii**2
        # Overlap of r^l exp(-a r^2) and r^l exp(-b r^2) under r^2: Gamma(l + 3/2) / (2 (a + b)^(l + 3/2)).
        total = alpha[:, None] + alpha[None, :]
        overlap = 0.5 * np.exp(math.lgamma(l + 1.5) - (l + 1.5) * np.log(total))
        alphas[l] = alpha
        try:
            betas[l] = _inverse_sqrt(overlap, GTO_DOUBLE_CONDITIONING)
        except _SingularOverlap:
            betas[l] = _gto_inverse_sqrt_exact(alpha, l)
    return alphas, betas


def _gto_inverse_sqrt_exact(alpha: np.ndarray, l: int) -> np.ndarray:
    """S^(-1/2) of one degree's Gaussian-type overlaps in decimal arithmetic, for the bases whose overlap
    is too ill-conditioned for double precision (many radial functions packed into a large r_cut)."""
    digits = 60 + 4 * len(alpha)
    with localcontext() as context:
        context.prec = digits
        exponents = [Decimal(float(a)) for a in alpha]
        power = Decimal(l) + Decimal("1.5")
        # S = c T with T_ab = (a + b)^-(l + 3/2) and c = Gamma(l + 3/2) / 2, so S^(-1/2) = T^(-1/2) / sqrt(c).
        scaled = [[(-(a + b).ln() * power).exp() for b in exponents] for a in exponents]
        root = _inverse_sqrt_exact(scaled, digits)
    return np.array([[float(value) for value in row] for row in root]) / math.sqrt(0.5 * math.gamma(l + 1.5))


def polynomial_basis(r_cut: float, n_max: int, points: int = POLYNOMIAL_GRID_POINTS):
    """Grid (points,), weights (points,) and orthonormal basis values [n, g] of the polynomial basis."""
    nodes, weights = np.polynomial.legendre.leggauss(points)
    grid = 0.5 * r_cut * (nodes + 1.0)
    weights = 0.5 * r_cut * weights
    digits = 60 + 4 * n_max
    with localcontext() as context:
        context.prec = digits
        cut = Decimal(float(r_cut))
        powers = [n + 2 for n in range(1, n_max + 1)]
        # Integral over [0, r_cut] of r^2 (r_cut - r)^k is 2 r_cut^(k + 3) / ((k + 1)(k + 2)(k + 3)).
        overlap = [[2 * cut ** (p + q + 3) / ((p + q + 1) * (p + q + 2) * (p + q + 3)) for q in powers]
                   for p in powers]
        coefficients = _inverse_sqrt_exact(overlap, digits)
        # The combination cancels heavily, so it is evaluated in the same precision.
        distances = [cut - Decimal(float(r)) for r in grid]
        values = np.array([[float(sum(coefficients[n][k] * d ** powers[k] for k in range(n_max)))
                            for d in distances] for n in range(n_max)])
    return grid, weights, values


def soap_options(species, r_cut, n_max, l_max, sigma, basis="gto", **fields) -> dc.SoapOptions:
    """A complete ``SoapOptions`` for the given species and basis; any other field can be set by keyword.

    ``species_weights`` defaults to 1 for every species.
    """
    # The basis is built from these, so they are checked first, with the calculator's own message.
    if not (math.isfinite(float(r_cut)) and float(r_cut) > 0 and int(n_max) >= 1 and int(l_max) >= 0):
        raise ValueError("invalid SOAP parameters")
    options = dc.SoapOptions()
    options.species = [int(z) for z in species]
    options.r_cut = float(r_cut)
    options.n_max = int(n_max)
    options.l_max = int(l_max)
    options.sigma = float(sigma)
    options.species_weights = [1.0] * len(options.species)
    if basis == "gto":
        alphas, betas = gto_basis(options.r_cut, options.n_max, options.l_max)
        options.radial_basis = 0
        options.alphas = alphas.ravel().tolist()
        options.betas = betas.ravel().tolist()
    elif basis == "polynomial":
        grid, weights, values = polynomial_basis(options.r_cut, options.n_max)
        options.radial_basis = 1
        options.radial_grid = grid.tolist()
        options.radial_weights = weights.tolist()
        options.radial_values = values.ravel().tolist()
    else:
        raise ValueError(f"unknown SOAP radial basis {basis!r}; use 'gto' or 'polynomial'")
    for name, value in fields.items():
        if name.startswith("_") or not hasattr(options, name):
            raise TypeError(f"SoapOptions has no field {name!r}")
        setattr(options, name, value)
    return options
