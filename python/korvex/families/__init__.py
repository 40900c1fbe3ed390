"""The descriptor families offered by the command line and the notebook functions.

Each family is one declarative entry in ``FAMILIES``: its parameters with units, defaults and range
checks, the rows it produces, the neighbour radius that decides the vacuum around non-periodic
structures, and how to call the extension. The command line (``korvex.cli``), the notebook
functions (``korvex.descriptors``) and the tests are all built from this table. A family whose
extension entry is missing from the loaded module is not offered.

The shared machinery lives in ``korvex.families.base``; each family (or group of closely related
families) has its own module here, and its entries are listed below in the order of the help.
"""

from __future__ import annotations

from korvex.families import (
    acsf,
    ead,
    featomic,
    matrix,
    mbtr,
    mtp,
    neighbors,
    nep,
    pyxtal,
    sbessel,
    soap,
    soapturbo,
)
from korvex.families.base import (REQUIRED, Family, Job, LoopControl, Parameter, ParameterError, check_species,
                                  normalise_species, option_name, prepare, species_of)

FAMILIES: tuple[Family, ...] = (
    *neighbors.FAMILIES,
    *soap.FAMILIES,
    *soapturbo.FAMILIES,
    *acsf.FAMILIES,
    *sbessel.FAMILIES,
    *mtp.FAMILIES,
    *nep.FAMILIES,
    *mbtr.FAMILIES,
    *ead.FAMILIES,
    *pyxtal.FAMILIES,
    *featomic.FAMILIES,
    *matrix.FAMILIES,
)


def available_families(module) -> list[Family]:
    return [family for family in FAMILIES if family.available(module)]


__all__ = ["FAMILIES", "REQUIRED", "Family", "Job", "LoopControl", "Parameter", "ParameterError", "available_families",
           "check_species", "normalise_species", "option_name", "prepare", "species_of"]
