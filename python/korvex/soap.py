"""Ready-to-use SOAP options: the radial basis tables the calculator needs, built from their definitions.

Gaussian-type basis ("gto"): primitives r^l exp(-alpha r^2), one per radial index, whose value is 1e-3
at radii spaced evenly from 1 to r_cut; per degree l they are orthonormalised with Loewdin's S^(-1/2)
under the weight r^2 on [0, inf).

Polynomial basis ("polynomial"): (r_cut - r)^(n + 2), n = 1 ... n_max, on [0, r_cut], Loewdin-
orthonormalised under r^2 (closed-form overlaps) and tabulated on a 100-point Gauss-Legendre grid.
"""

from __future__ import annotations

import numpy as np
from scipy.special import gammaln

import _descriptor_cpp as dc

GTO_THRESHOLD = 1e-3
POLYNOMIAL_GRID_POINTS = 100


def _inverse_sqrt(matrix: np.ndarray) -> np.ndarray:
    eigenvalues, vectors = np.linalg.eigh(matrix)
    if eigenvalues.min() <= np.finfo(float).eps * eigenvalues.max():
        raise ValueError("radial overlap matrix is singular, lower max_radial")
    return (vectors / np.sqrt(eigenvalues)) @ vectors.T


def gto_basis(r_cut: float, n_max: int, l_max: int) -> tuple[np.ndarray, np.ndarray]:
    """Exponents alphas [l, n] and coefficients betas [l, n', n] of the orthonormal Gaussian-type basis."""
    radii = np.linspace(1.0, r_cut, n_max)
    alphas = np.empty((l_max + 1, n_max))
    betas = np.empty((l_max + 1, n_max, n_max))
    for l in range(l_max + 1):
        alpha = (l * np.log(radii) - np.log(GTO_THRESHOLD)) / radii**2
        # Overlap of r^l exp(-a r^2) and r^l exp(-b r^2) under r^2: Gamma(l + 3/2) / (2 (a + b)^(l + 3/2)).
        total = alpha[:, None] + alpha[None, :]
        overlap = 0.5 * np.exp(gammaln(l + 1.5) - (l + 1.5) * np.log(total))
        alphas[l] = alpha
        betas[l] = _inverse_sqrt(overlap)
    return alphas, betas


def polynomial_basis(r_cut: float, n_max: int, points: int = POLYNOMIAL_GRID_POINTS):
    """Grid (points,), weights (points,) and orthonormal basis values [n, g] of the polynomial basis."""
    nodes, weights = np.polynomial.legendre.leggauss(points)
    grid = 0.5 * r_cut * (nodes + 1.0)
    weights = 0.5 * r_cut * weights
    powers = np.arange(1, n_max + 1) + 2.0
    # Integral over [0, r_cut] of r^2 (r_cut - r)^k is 2 r_cut^(k + 3) / ((k + 1)(k + 2)(k + 3)).
    k = powers[:, None] + powers[None, :]
    overlap = 2.0 * r_cut ** (k + 3) / ((k + 1) * (k + 2) * (k + 3))
    primitives = (r_cut - grid[None, :]) ** powers[:, None]
    values = _inverse_sqrt(overlap) @ primitives
    return grid, weights, values


def soap_options(species, r_cut, n_max, l_max, sigma, basis="gto", **fields) -> dc.SoapOptions:
    """A complete ``SoapOptions`` for the given species and basis; any other field can be set by keyword.

    ``species_weights`` defaults to 1 for every species.
    """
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
