"""Running DScribe 2.1.2 next to the pinned ASE.

DScribe 2.1.2 builds its internal copy of a structure by passing ``calculator`` and ``info`` to
``ase.Atoms`` positionally, in the order of older ASE releases; ASE 3.30 has ``info`` and
``velocities`` in those places and refuses the call. Inside ``dscribe_compatible_ase()`` that legacy
call is mapped onto the current keywords; nothing else changes.
"""

from __future__ import annotations

import contextlib

import ase

# Positional arguments after `symbols` in the legacy order: positions ... constraint, calculator, info.
_LEGACY_POSITIONAL_COUNT = 14


@contextlib.contextmanager
def dscribe_compatible_ase():
    original = ase.Atoms.__init__

    def legacy_aware_init(self, symbols=None, *args, calculator=None, **kwargs):
        if len(args) == _LEGACY_POSITIONAL_COUNT:
            *args, calculator, kwargs["info"] = args
        original(self, symbols, *args, calculator=calculator, **kwargs)

    ase.Atoms.__init__ = legacy_aware_init
    try:
        yield
    finally:
        ase.Atoms.__init__ = original
