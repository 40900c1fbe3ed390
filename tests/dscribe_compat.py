"""Lets DScribe 2.1.2 build its periodic systems under the pinned ASE.

DScribe 2.1.2 hands both ``momenta`` and ``velocities`` to ``ase.Atoms`` when it copies a system;
ASE 3.23 and later reject that combination. Both carry the same (zero) motion, so dropping the
velocities while DScribe runs changes nothing it computes.
"""

from __future__ import annotations

import contextlib
import inspect
import warnings

import ase.atoms


@contextlib.contextmanager
def dscribe_compatible_ase():
    base = ase.atoms._LimitedAtoms
    original = base.__init__
    signature = inspect.signature(original)

    def init(self, *args, **kwargs):
        bound = signature.bind(self, *args, **kwargs)
        if bound.arguments.get("momenta") is not None and bound.arguments.get("velocities") is not None:
            bound.arguments["velocities"] = None
        original(*bound.args, **bound.kwargs)

    base.__init__ = init
    try:
        with warnings.catch_warnings():
            # DScribe 2.1.2 also uses ASE's deprecated calculator accessors.
            warnings.simplefilter("ignore", FutureWarning)
            yield
    finally:
        base.__init__ = original
