"""Korvex: parallel, cancellable descriptors of periodic atomic structures.

The compiled module ``_descriptor_cpp`` holds the computations; this package adds conveniences
around it (ASE conversion, SOAP radial bases, command line, demo).
"""

from korvex.acsf import acsf_options
from korvex.soap import soap_options
from korvex.structures import batch_from_atoms

__all__ = ["acsf_options", "batch_from_atoms", "soap_options"]
