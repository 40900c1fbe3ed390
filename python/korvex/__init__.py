"""Korvex: parallel, cancellable descriptors of periodic atomic structures.

The compiled module ``_descriptor_cpp`` holds the computations; this package adds conveniences
around it (ASE conversion with vacuum padding of non-periodic structures, SOAP and ACSF options
builders, one notebook function per descriptor family in ``korvex.descriptors``, whole datasets on a
Dask cluster in ``korvex.distributed``, the ``korvex`` command line, demo).
"""

from importlib import metadata

from korvex.acsf import acsf_options
from korvex.soap import soap_options
from korvex.structures import Padding, batch_from_atoms, pad_to_periodic, periodic_batch_from_atoms


def _version() -> str:
    try:
        return metadata.version("korvex")
    except metadata.PackageNotFoundError:  # a source checkout on PYTHONPATH
        return "0+unknown"


__version__ = _version()

__all__ = ["Padding", "__version__", "acsf_options", "batch_from_atoms", "pad_to_periodic", "periodic_batch_from_atoms",
           "soap_options"]
