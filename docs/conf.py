"""Sphinx configuration of the Korvex documentation (``./dev docs`` builds it with warnings as errors)."""

import pathlib
import sys

DOCS = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(DOCS / "_ext"))

project = "Korvex"
author = "The Korvex developers"
copyright = "2026, The Korvex developers"

extensions = [
    "myst_nb",
    "sphinx.ext.autodoc",
    "sphinx.ext.mathjax",
    "korvex_docs",
]

myst_enable_extensions = ["dollarmath", "colon_fence", "deflist"]
myst_heading_anchors = 3

# Every page with code cells is executed on every build, so no example can go stale; a failing cell fails
# the build.
nb_execution_mode = "force"
nb_execution_raise_on_error = True
nb_execution_timeout = 300
nb_merge_streams = True

autodoc_default_options = {"members": True, "member-order": "bysource"}
autodoc_typehints = "description"

html_theme = "furo"
html_title = "Korvex"
exclude_patterns = ["_build", "data/*.py"]
