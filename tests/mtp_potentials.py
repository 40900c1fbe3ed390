"""A small writer of MLIP-2 potential files (version 1.1.0) with moment-tensor bases of any level.

The basis is built here from first principles: basic moments M(mu, nu) with the distinct components
(a, b, c) of a symmetric rank-nu tensor, and invariant scalars made of them by the product rows:
pair contractions M(mu1, nu) : M(mu2, nu), chains (M(mu1, k + 1) . M(mu2, 1)) : M(mu3, k) and
products of two scalars. The level of M(mu, nu) is 2 + 4 mu + nu, that of a product the sum.
"""

from __future__ import annotations

import itertools
import json
from dataclasses import dataclass, field
from math import factorial

import numpy as np


def components(rank):
    """Distinct components (a, b, c) of a symmetric tensor of this rank."""
    return [(a, b, rank - a - b) for a in range(rank, -1, -1) for b in range(rank - a, -1, -1)]


def multiplicity(a, b, c):
    return factorial(a + b + c) // (factorial(a) * factorial(b) * factorial(c))


@dataclass
class MomentBasis:
    basic: list = field(default_factory=list)    # rows (mu, a, b, c)
    times: list = field(default_factory=list)    # rows (p, q, multiplier, target)
    scalars: list = field(default_factory=list)  # moment indices of the output scalars
    count: int = 0                               # moments in all

    def new_moment(self):
        self.count += 1
        return self.count - 1


def moment_basis(level):
    """The invariant scalars of level <= `level`, each radial function mu with 2 + 4 mu <= level used."""
    mus = range((level - 2) // 4 + 1)
    basis = MomentBasis()

    def lev(mu, nu):
        return 2 + 4 * mu + nu

    # Recipes first, so that the basic moments they use can take the first moment indices.
    pairs = [((mu1, nu), (mu2, nu)) for nu in range(1, level) for mu1 in mus for mu2 in mus
             if mu1 <= mu2 and lev(mu1, nu) + lev(mu2, nu) <= level]
    chains = [((mu1, k + 1), (mu2, 1), (mu3, k)) for k in range(level) for mu1 in mus for mu2 in mus for mu3 in mus
              if lev(mu1, k + 1) + lev(mu2, 1) + lev(mu3, k) <= level]
    used = {(mu, 0) for mu in mus} | {key for recipe in pairs + chains for key in recipe}
    tensors = {}  # (mu, nu) -> {(a, b, c): moment}
    for mu, nu in sorted(used):
        tensors[mu, nu] = {}
        for abc in components(nu):
            tensors[mu, nu][abc] = basis.new_moment()
            basis.basic.append((mu, *abc))

    def contract(left, right, rank):
        """Full contraction of two symmetric tensors of equal rank into a new scalar moment."""
        t = basis.new_moment()
        for abc in components(rank):
            basis.times.append((left[abc], right[abc], multiplicity(*abc), t))
        return t

    def contract_vector(tensor, vector, rank):
        """C(a, b, c) = sum_i T(.. + e_i) v_i: rank-(rank + 1) tensor with a vector, still symmetric."""
        result = {}
        for a, b, c in components(rank):
            result[a, b, c] = t = basis.new_moment()
            for shifted, axis in (((a + 1, b, c), (1, 0, 0)), ((a, b + 1, c), (0, 1, 0)), ((a, b, c + 1), (0, 0, 1))):
                basis.times.append((tensor[shifted], vector[axis], 1, t))
        return result

    scalars = [(lev(mu, 0), tensors[mu, 0][0, 0, 0]) for mu in mus]
    for (mu1, nu), (mu2, _) in pairs:
        scalars.append((lev(mu1, nu) + lev(mu2, nu), contract(tensors[mu1, nu], tensors[mu2, nu], nu)))
    for first, vector, last in chains:
        chained = contract_vector(tensors[first], tensors[vector], last[1])
        scalars.append((lev(*first) + lev(*vector) + lev(*last), contract(chained, tensors[last], last[1])))
    # Products of two scalars (squares included), which read moments completed by earlier rows.
    for (l1, s1), (l2, s2) in itertools.combinations_with_replacement(list(scalars[:4]), 2):
        if l1 + l2 <= level:
            t = basis.new_moment()
            basis.times.append((s1, s2, 1, t))
            scalars.append((l1 + l2, t))
    basis.scalars = [moment for _, moment in scalars]
    return basis


def write_mlip2(path, species_count, level, *, radial_basis_type="RBChebyshev", min_dist=0.5, max_dist=5.0,
                radial_basis_size=8, seed=0, scaling=None, radial_scaling=None, potential_name="korvex_test",
                potential_tag=None, crlf=False, trailing=True, basis=None, coefficient_scale=0.3):
    """Writes an MLIP-2 file; returns (basis, radial coefficients of shape (S, S, R, B))."""
    basis = basis or moment_basis(level)
    funcs = 1 + max(row[0] for row in basis.basic)
    rng = np.random.default_rng(seed)
    coeffs = rng.normal(0.0, coefficient_scale, (species_count, species_count, funcs, radial_basis_size))

    def braces(values, fmt):
        return "{" + ", ".join(fmt(v) for v in values) + "}"

    lines = ["MTP", "version = 1.1.0"]
    if potential_name is not None:
        lines.append(f"potential_name = {potential_name}")
    if scaling is not None:
        lines.append(f"scaling = {scaling!r}")
    lines.append(f"species_count = {species_count}")
    if potential_tag is not None:
        lines.append(f"potential_tag = {potential_tag}".rstrip())
    lines.append(f"radial_basis_type = {radial_basis_type}")
    if radial_scaling is not None:
        lines.append(f"\tscaling = {radial_scaling!r}")
    lines += [f"\tmin_dist = {min_dist!r}", f"\tmax_dist = {max_dist!r}", f"\tradial_basis_size = {radial_basis_size}",
              f"\tradial_funcs_count = {funcs}", "\tradial_coeffs"]
    for i in range(species_count):
        for j in range(species_count):
            lines.append(f"\t\t{i}-{j}")
            lines += ["\t\t\t" + braces(row, lambda v: repr(float(v))) for row in coeffs[i, j]]
    lines += [f"alpha_moments_count = {basis.count}", f"alpha_index_basic_count = {len(basis.basic)}",
              "alpha_index_basic = " + braces(basis.basic, lambda row: braces(row, str)),
              f"alpha_index_times_count = {len(basis.times)}",
              "alpha_index_times = " + braces(basis.times, lambda row: braces(row, str)),
              f"alpha_scalar_moments = {len(basis.scalars)}",
              "alpha_moment_mapping = " + braces(basis.scalars, str)]
    if trailing:
        lines += ["species_coeffs = " + braces(rng.normal(size=species_count), lambda v: repr(float(v))),
                  "moment_coeffs = " + braces(rng.normal(size=len(basis.scalars)), lambda v: repr(float(v)))]
    text = ("\r\n" if crlf else "\n").join(lines) + ("\r\n" if crlf else "\n")
    with open(path, "w", newline="") as handle:
        handle.write(text)
    return basis, coeffs


# ---------------------------------------------------------------- MLIP-4 JSON potentials

def graph(radial, matrix):
    """An MLIP-4 basis function: radial indices, then the symmetric matrix row by row."""
    return [*radial, *np.asarray(matrix, int).ravel().tolist()]


def graph_nodes(g):
    return int(round((np.sqrt(4 * len(g) + 1) - 1) / 2))


def graph_union(g1, g2):
    """The product of two basis functions: both graphs side by side, nothing contracted between them."""
    d1, d2 = graph_nodes(g1), graph_nodes(g2)
    matrix = np.zeros((d1 + d2, d1 + d2), int)
    matrix[:d1, :d1] = np.reshape(g1[d1:], (d1, d1))
    matrix[d1:, d1:] = np.reshape(g2[d2:], (d2, d2))
    return graph(g1[:d1] + g2[:d2], matrix)


def mlip4_graphs(level):
    """The scalars of moment_basis(level) as MLIP-4 basis functions, in the order of basis.scalars."""
    mus = range((level - 2) // 4 + 1)

    def lev(mu, nu):
        return 2 + 4 * mu + nu

    scalars = [(lev(mu, 0), graph([mu], [[0]])) for mu in mus]
    for nu in range(1, level):
        for mu1 in mus:
            for mu2 in mus:
                if mu1 <= mu2 and lev(mu1, nu) + lev(mu2, nu) <= level:
                    scalars.append((lev(mu1, nu) + lev(mu2, nu), graph([mu1, mu2], [[nu, nu], [nu, nu]])))
    for k in range(level):
        for mu1 in mus:
            for mu2 in mus:
                for mu3 in mus:
                    total = lev(mu1, k + 1) + lev(mu2, 1) + lev(mu3, k)
                    if total <= level:
                        scalars.append((total, graph([mu1, mu2, mu3], [[k + 1, 1, k], [1, 1, 0], [k, 0, k]])))
    for (l1, g1), (l2, g2) in itertools.combinations_with_replacement(list(scalars[:4]), 2):
        if l1 + l2 <= level:
            scalars.append((l1 + l2, graph_union(g1, g2)))
    return [g for _, g in scalars]


def write_mlip4(path, species_count, functions, *, radial_class="RadialBasisChebyshev", radial=None, is_orth=False,
                coeffs=None, basis_size=6, seed=0, hypers=None, wrap=False, key="PairDescriptorPot", extra_params=None):
    """Writes an MLIP-4 JSON potential; returns the radial coefficients of shape (S, S, R, B)."""
    funcs = 1 + max(g[k] for g in functions for k in range(graph_nodes(g))) if functions else 0
    radial = radial if radial is not None else {"basis_size": basis_size, "mindist": 0.5, "maxdist": 5.0}
    size = radial["basis_size"]
    if coeffs is None:
        coeffs = np.random.default_rng(seed).normal(0.0, 0.3, (species_count, species_count, funcs, size))
    params = list(np.ravel(coeffs)) + [0.25] * (len(functions) + species_count if extra_params is None else extra_params)
    pot = {"species_order": list(range(species_count)), "params": [float(v) for v in params],
           "radial_basis": [radial_class, radial]}
    if hypers is not None:
        pot["hypers"] = hypers
    document = {key: pot, "mtp_basis": {"is_orth": is_orth, "basis_functions": functions}}
    with open(path, "w") as handle:
        json.dump(["PairDescriptorPot", document] if wrap else document, handle)
    return coeffs
