"""The documentation site builds with warnings as errors, and every example on it runs."""

import os
import pathlib
import subprocess
import sys

import pytest

pytest.importorskip("sphinx")
pytest.importorskip("myst_nb")

DOCS = pathlib.Path(__file__).resolve().parents[1] / "docs"


def docs_environment() -> dict:
    """The examples call the `korvex` command installed beside this interpreter; they run in other directories,
    so a relative PYTHONPATH (a development build) is made absolute."""
    environment = dict(os.environ)
    environment["PATH"] = os.pathsep.join([str(pathlib.Path(sys.executable).parent), environment.get("PATH", "")])
    if environment.get("PYTHONPATH"):
        environment["PYTHONPATH"] = os.pathsep.join(
            str(pathlib.Path(entry).resolve()) for entry in environment["PYTHONPATH"].split(os.pathsep) if entry)
    return environment


def test_site_builds_without_warnings_and_runs_every_example(tmp_path):
    build = subprocess.run(
        [sys.executable, "-m", "sphinx", "-W", "--keep-going", "-q", "-b", "html", "-d", str(tmp_path / "doctrees"),
         str(DOCS), str(tmp_path / "html")],
        capture_output=True, text=True, env=docs_environment())
    warnings = [line for line in build.stderr.splitlines() if "WARNING" in line or "ERROR" in line
                if "IPKernelApp" not in line]
    assert build.returncode == 0 and not warnings, build.stderr[-5000:]
    assert (tmp_path / "html" / "index.html").is_file()
