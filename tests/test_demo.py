"""The demo (`./dev demo`) runs through every section: it shows every family the extension offers."""

from korvex import demo
from korvex.families import FAMILIES


def test_demo_shows_every_family_and_the_gradients(capsys):
    demo.main()
    output = capsys.readouterr().out
    assert "Gradients (korvex.descriptors" in output
    isolated = output[output.index("Notebook functions on structures that are not periodic"):]
    for family in FAMILIES:
        assert f"\n  {family.name} " in isolated, family.name
