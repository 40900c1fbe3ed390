"""The demo (`./dev demo`) runs through every section: it shows every family the extension offers, and the
gradients of every family that has them."""

from korvex import demo
from korvex.families import FAMILIES


def test_demo_shows_every_family_and_the_gradients(capsys):
    demo.main()
    output = capsys.readouterr().out
    gradients = output[output.index("Gradients (korvex.descriptors"):]
    for family in FAMILIES:
        if family.has_gradients:
            assert f"\n  {family.name} " in gradients, family.name
    isolated = output[output.index("Notebook functions on structures that are not periodic"):]
    for family in FAMILIES:
        assert f"\n  {family.name} " in isolated, family.name
