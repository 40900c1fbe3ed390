"""Example structures built on the fly (no data files needed)."""

from __future__ import annotations


def example_structures():
    """A small, varied set of periodic structures: name -> ASE Atoms."""
    from ase.build import bulk

    rattled_si = bulk("Si", "diamond", a=5.43, cubic=True).repeat((2, 2, 2))
    rattled_si.rattle(stdev=0.05, seed=7)
    nacl = bulk("NaCl", "rocksalt", a=5.64, cubic=True).repeat((2, 2, 2))
    cu = bulk("Cu", "fcc", a=3.61).repeat((3, 3, 3))
    ti = bulk("Ti", "hcp", a=2.95, c=4.68).repeat((2, 2, 2))
    return {"Si diamond 2x2x2 (rattled)": rattled_si, "NaCl rocksalt 2x2x2": nacl,
            "Cu fcc primitive 3x3x3 (oblique)": cu, "Ti hcp 2x2x2": ti}
