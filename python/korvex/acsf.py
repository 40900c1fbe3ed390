"""Building ``AcsfOptions`` from readable lists of symmetry-function parameters."""

from __future__ import annotations

from numbers import Real
from typing import Iterable, Sequence

import _descriptor_cpp as dc


def _flatten(terms: Iterable, width: int, name: str, fields: str) -> tuple[list[float], int]:
    values: list[float] = []
    count = 0
    for term in terms:
        if width == 1 and isinstance(term, Real):
            term = (term,)
        term = tuple(term)
        if len(term) != width:
            raise ValueError(f"each {name} term must be {fields}, got {term!r}")
        values.extend(float(value) for value in term)
        count += 1
    return values, count


def acsf_options(species: Sequence[int], r_cut: float = 6.0, g2: Iterable = (), g3: Iterable = (),
                 g4: Iterable = (), g5: Iterable = (), num_threads: int = 0) -> dc.AcsfOptions:
    """Return a ready ``AcsfOptions`` for ``AcsfCalculator``.

    acsf_options(species, r_cut=6.0, g2=(), g3=(), g4=(), g5=(), num_threads=0)

    species      atomic numbers; their order (not sorted) fixes the order of the feature blocks
    r_cut        cutoff radius, in the unit of the positions
    g2           (eta, r_s) pairs of the Gaussian radial terms
    g3           kappa values of the cosine radial terms, as (kappa,) tuples or plain numbers
    g4, g5       (eta, zeta, lambda) triples of the angular terms, with (G4) and without (G5)
                 the cutoff on the distance between the two neighbours
    num_threads  worker threads; 0 means all of OpenMP's threads

    The term lists are flattened into ``g2_params`` ... ``g5_params`` and ``n_g2`` ... ``n_g5`` are set
    to the number of terms. A term of the wrong length raises ValueError; the values themselves are
    checked by ``AcsfCalculator.compute``.
    """
    options = dc.AcsfOptions()
    options.species = [int(number) for number in species]
    options.r_cut = float(r_cut)
    options.g2_params, options.n_g2 = _flatten(g2, 2, "g2", "(eta, r_s)")
    options.g3_params, options.n_g3 = _flatten(g3, 1, "g3", "(kappa,)")
    options.g4_params, options.n_g4 = _flatten(g4, 3, "g4", "(eta, zeta, lambda)")
    options.g5_params, options.n_g5 = _flatten(g5, 3, "g5", "(eta, zeta, lambda)")
    options.num_threads = int(num_threads)
    return options
