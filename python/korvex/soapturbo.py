"""Building ``SoapTurboOptions`` from one value for every species or one value per species."""

from __future__ import annotations

from numbers import Real
from typing import Sequence

import _descriptor_cpp as dc

PER_SPECIES = ("alpha_max", "atom_sigma_r", "atom_sigma_r_scaling", "atom_sigma_t", "atom_sigma_t_scaling",
               "amplitude_scaling", "central_weight")


def per_species(name: str, value, species_count: int) -> list:
    """``value`` repeated for every species when it is a single number, else the list as given (which
    must then hold one value per species)."""
    values = [value] if isinstance(value, Real) else list(value)
    if len(values) == 1:
        return values * species_count
    if len(values) != species_count:
        raise ValueError(f"{name} takes one value or one per species ({species_count}), got {len(values)}")
    return values


def soapturbo_options(species: Sequence[int], alpha_max=6, l_max: int = 6, rcut_hard: float = 5.0,
                      rcut_soft: float = 4.5, atom_sigma_r=0.5, atom_sigma_t=0.5, atom_sigma_r_scaling=0.0,
                      atom_sigma_t_scaling=0.0, amplitude_scaling=1.0, central_weight=1.0, nf: float = 4.0,
                      radial_enhancement: int = 0, basis: str = "poly3", compression: str = "",
                      central_species: Sequence[int] = (), num_threads: int = 0) -> dc.SoapTurboOptions:
    """Return a ready ``SoapTurboOptions`` for ``SoapTurboCalculator``.

    soapturbo_options(species, alpha_max=6, l_max=6, rcut_hard=5.0, rcut_soft=4.5, atom_sigma_r=0.5,
                      atom_sigma_t=0.5, atom_sigma_r_scaling=0.0, atom_sigma_t_scaling=0.0,
                      amplitude_scaling=1.0, central_weight=1.0, nf=4.0, radial_enhancement=0,
                      basis="poly3", compression="", central_species=(), num_threads=0)

    species          atomic numbers; their order fixes the order of the radial blocks
    alpha_max, atom_sigma_r, atom_sigma_t, atom_sigma_r_scaling, atom_sigma_t_scaling,
    amplitude_scaling, central_weight
                     one value for every species, or a list with one value per species
    basis            "poly3" (polynomials only) or "poly3gauss" (polynomials and one Gaussian)
    compression      "", "trivial" or "0_0" ... "2_2"
    central_species  atomic numbers whose atoms get rows; empty: every species

    Lengths are in the unit of the positions. The values are checked by ``SoapTurboCalculator.compute``.
    """
    if basis not in ("poly3", "poly3gauss"):
        raise ValueError(f"basis must be poly3 or poly3gauss, got {basis!r}")
    options = dc.SoapTurboOptions()
    options.species = [int(number) for number in species]
    given = dict(alpha_max=alpha_max, atom_sigma_r=atom_sigma_r, atom_sigma_r_scaling=atom_sigma_r_scaling,
                 atom_sigma_t=atom_sigma_t, atom_sigma_t_scaling=atom_sigma_t_scaling,
                 amplitude_scaling=amplitude_scaling, central_weight=central_weight)
    for name in PER_SPECIES:
        values = per_species(name, given[name], len(options.species))
        setattr(options, name, [int(v) for v in values] if name == "alpha_max" else [float(v) for v in values])
    options.central_species = [int(number) for number in central_species]
    options.l_max = int(l_max)
    options.rcut_hard, options.rcut_soft, options.nf = float(rcut_hard), float(rcut_soft), float(nf)
    options.radial_enhancement = int(radial_enhancement)
    options.basis = 1 if basis == "poly3gauss" else 0
    options.compression = str(compression)
    options.num_threads = int(num_threads)
    return options
