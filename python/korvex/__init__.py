"""Korvex: parallel, cancellable descriptors of periodic atomic structures.

The compiled module ``_descriptor_cpp`` holds the computations; this package adds conveniences
around it (ASE conversion with vacuum padding of non-periodic structures, SOAP and ACSF options
builders, one notebook function per descriptor family in ``korvex.descriptors``, whole datasets on a
Dask cluster in ``korvex.distributed``, the ``korvex`` command line, demo).
"""

import importlib.util
import os
from importlib import metadata

# Threads that have finished their share of a parallel loop sleep instead of spinning, so that on a shared
# node they leave the cores to the threads still working and to other processes. OpenMP reads this once,
# when the extension loads it: set OMP_WAIT_POLICY yourself to choose otherwise.
os.environ.setdefault("OMP_WAIT_POLICY", "PASSIVE")


def _add_build_beside_values_module():
    """Find ``korvex._gradients`` where the build of the ``_descriptor_cpp`` on the path put it.

    An installation has both modules in site-packages (``_gradients`` inside this package); a development
    build (``PYTHONPATH=build/dev:python``) has ``build/dev/_descriptor_cpp`` and ``build/dev/korvex/_gradients``.
    Looking beside ``_descriptor_cpp`` keeps the two modules of one build together.
    """
    found = importlib.util.find_spec("_descriptor_cpp")
    if found is None or not found.origin:
        return
    beside = os.path.join(os.path.dirname(os.path.abspath(found.origin)), "korvex")
    known = {os.path.realpath(path) for path in __path__}
    if os.path.isdir(beside) and os.path.realpath(beside) not in known:
        __path__.append(beside)


_add_build_beside_values_module()

from korvex.acsf import acsf_options  # noqa: E402  (after the wait policy)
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
