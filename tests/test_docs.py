"""The documentation site builds with warnings as errors, and every example on it runs."""

import doctest
import importlib
import os
import pathlib
import re
import subprocess
import sys

import myst_nb  # noqa: F401  (the docs extra must be installed: a missing one fails here rather than skipping)

DOCS = pathlib.Path(__file__).resolve().parents[1] / "docs"
sys.path.insert(0, str(DOCS / "_ext"))
from korvex_docs import docstring_examples  # noqa: E402


KERNEL_MESSAGING_NOISE = ("IPKernelApp", "tornado.general:Uncaught exception in ZMQStream callback")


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
    # The kernels' own messaging layer logs transport notices and, now and then, a socket callback racing
    # the kernel's shutdown after its notebook has run; a failing cell or a Sphinx warning still fails the
    # build through -W and nb_execution_raise_on_error.
    warnings = [line for line in build.stderr.splitlines() if "WARNING" in line or "ERROR" in line
                if not any(noise in line for noise in KERNEL_MESSAGING_NOISE)]
    assert build.returncode == 0 and not warnings, build.stderr[-5000:]
    assert (tmp_path / "html" / "index.html").is_file()


def documented_objects():
    """The objects whose docstrings the API page shows: its automodule (with the module's public names),
    autofunction, autoclass and autoexception entries."""
    objects = {}
    for directive, name in re.findall(r"^\.\. (automodule|autofunction|autoclass|autoexception):: (\S+)$",
                                      (DOCS / "api.md").read_text(), re.M):
        if directive == "automodule":
            module = importlib.import_module(name)
            objects[name] = module
            for member in getattr(module, "__all__", []):
                objects[f"{name}.{member}"] = getattr(module, member)
        else:
            module_name, member = name.rsplit(".", 1)
            objects[name] = getattr(importlib.import_module(module_name), member)
    return objects


def test_docstring_examples_on_the_api_page_run(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    examples = {name: docstring_examples(obj) for name, obj in documented_objects().items()}
    assert any(examples.values())
    for name, blocks in examples.items():
        for block in blocks:
            if block.startswith(">>>"):
                test = doctest.DocTestParser().get_doctest(block, {}, name, None, 0)
                runner = doctest.DocTestRunner(optionflags=doctest.NORMALIZE_WHITESPACE)
                runner.run(test)
                assert runner.failures == 0, f"{name}:\n{block}"
            else:
                exec(compile(block, name, "exec"), {})
