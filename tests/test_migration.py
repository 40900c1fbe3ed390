"""Both sides of every row of the documentation's migration tables give the same numbers."""

import importlib.util
import pathlib
import shutil
import sys
import warnings

import numpy as np
import pytest
from ase.build import bulk

import korvex
from korvex import descriptors
from korvex.families.nep import EXAMPLE_MODEL

DOCS = pathlib.Path(__file__).resolve().parents[1] / "docs"
sys.path.insert(0, str(DOCS / "_ext"))
from migration_cases import CASES  # noqa: E402

PEERS = sorted({case.peer for case in CASES})


def rattled_salts():
    """A cubic and an oblique rock-salt cell, rattled, with 8 atoms each."""
    cubic = bulk("NaCl", "rocksalt", a=5.64, cubic=True)
    cubic.rattle(0.1, seed=1)
    oblique = bulk("NaCl", "rocksalt", a=5.7).repeat((2, 2, 1))
    oblique.rattle(0.1, seed=2)
    return [cubic, oblique]


def assert_same(theirs, ours, case):
    if hasattr(theirs, "keys") and hasattr(theirs, "block"):  # TensorMaps: labels and every block
        assert ours.keys == theirs.keys
        scale = max(np.abs(block.values).max() for block in theirs.blocks())
        for key, block in theirs.items():
            mine = ours.block(key)
            assert mine.samples == block.samples and mine.properties == block.properties
            assert all(a == b for a, b in zip(mine.components, block.components))
            np.testing.assert_allclose(mine.values, block.values, rtol=case.rtol, atol=case.atol * scale)
        return
    theirs = np.asarray(theirs, dtype=float)
    assert theirs.shape == ours.shape
    assert np.abs(theirs).max() > 0
    np.testing.assert_allclose(ours, theirs, rtol=case.rtol, atol=case.atol * np.abs(theirs).max())


@pytest.mark.parametrize("peer", PEERS)
def test_both_sides_of_every_row_agree(peer, tmp_path, monkeypatch):
    cases = [case for case in CASES if case.peer == peer]
    # A module another test has already loaded (such as PyXtal_FF's stand-in package) cannot be found by importlib.
    if cases[0].requires not in sys.modules and importlib.util.find_spec(cases[0].requires) is None:
        pytest.skip(f"{cases[0].requires} is not installed")
    from benchmarks.peer_compat import dscribe_compatible_ase

    monkeypatch.chdir(tmp_path)
    shutil.copy(EXAMPLE_MODEL, "nep.txt")
    shutil.copy(pathlib.Path(korvex.__file__).parent / "data" / "example_level10.mtp", "pot.mtp")
    namespace = {"np": np, "descriptors": descriptors, "structures": rattled_salts()}
    for case in cases:  # one namespace per table: later rows use the imports of earlier ones
        with dscribe_compatible_ase(), warnings.catch_warnings():
            warnings.simplefilter("ignore")
            exec(case.peer_check or case.peer_code, namespace)
        theirs = namespace.pop("theirs")
        exec(case.korvex_code, namespace)
        ours = namespace.pop("ours")
        try:
            assert_same(theirs, ours, case)
        except AssertionError as error:
            raise AssertionError(f"row\n{case.korvex_code}") from error
