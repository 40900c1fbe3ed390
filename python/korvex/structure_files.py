"""Structure files: reading them with ASE and selecting structures by ``FILE@INDEX``.

Shared by the command line and the cluster runner; problems are reported as ``InputError``, one line each.
"""

from __future__ import annotations

import os
import re

# "file@index": an integer or a Python slice such as ":1000", "-1", "10:20:2".
SELECTION = re.compile(r"^-?\d*(:-?\d*){0,2}$")


class InputError(Exception):
    """A problem with the input (a file, a selection, a parameter), reported as one line."""


def split_selection(source: str) -> tuple[str, str]:
    """``(file, index)`` of "file@index". A file of the whole name wins; otherwise the text after the
    last '@' selects structures of the file named before it."""
    path, separator, index = source.rpartition("@")
    if os.path.isfile(source) or not (separator and path and os.path.exists(path)):
        return source, ":"
    if not (index and SELECTION.match(index)):
        raise InputError(f"cannot read {source!r}: {index!r} is not a structure index (an integer or a slice "
                         f"such as :1000)")
    return path, index


def selected_positions(count: int, index: str, source: str) -> range:
    """Positions among ``count`` structures that the selection ``index`` picks, in order."""
    parts = index.split(":")
    if len(parts) == 1:
        position = int(parts[0])
        if not -count <= position < count:
            raise InputError(f"cannot read {source!r}: structure index {index} is out of range")
        return range(count)[position:position + 1 or None]
    bounds = [int(part) if part else None for part in parts]
    if len(bounds) == 3 and bounds[2] == 0:
        raise InputError(f"cannot read {source!r}: slice step cannot be zero")
    return range(count)[slice(*bounds)]


def read_structures_at(path: str, positions: range) -> list:
    """The structures at ``positions`` (consecutive, in steps) of the file ``path``."""
    if not len(positions):
        return []
    # Readers do not all take slices that run backwards: read forwards and reverse.
    forwards = positions if positions.step > 0 else positions[::-1]
    found = _read(path, slice(forwards.start, forwards.stop, forwards.step), path)
    return found if positions.step > 0 else found[::-1]


def read_structures(source: str) -> list:
    """The structures of ``source`` ("file" or "file@index") as a list of ASE Atoms."""
    path, index = split_selection(source)
    if os.path.isdir(path):
        raise InputError(f"cannot read {path!r}: it is a directory")
    if not os.path.isfile(path):
        raise InputError(f"cannot read {path!r}: no such file")
    structures = _read(path, index, source)
    if not structures:
        raise InputError(f"no structures found in {path!r}" if source == path else f"{source!r} selects no structures")
    return structures


def _read(path: str, index, source: str) -> list:
    from ase import Atoms

    try:
        found = _read_file(path, index)
    except (IndexError, StopIteration):  # readers differ in how they report a missing index
        raise InputError(f"cannot read {source!r}: structure index {index} is out of range") from None
    except Exception as error:
        problem = one_line(error) if str(error).strip() else f"not a readable structure file ({type(error).__name__})"
        raise InputError(f"cannot read structures from {path!r}: {problem}") from error
    return [found] if isinstance(found, Atoms) else list(found)


def _read_file(path: str, index: str):
    import ase.io
    from ase.io.formats import UnknownFileTypeError, filetype

    if "@" not in os.path.basename(path):
        return ase.io.read(path, index=index)
    # ASE would split the name at its '@' again: read through an open file, its format guessed from the
    # name or, failing that, from the contents.
    try:
        format = filetype(path, read=False)
    except UnknownFileTypeError:
        with open(path, "rb") as stream:
            format = filetype(stream)
    with open(path) as stream:
        return ase.io.read(stream, index=index, format=format)


def partially_occupied(atoms) -> bool:
    """Whether a site of ``atoms`` (as read from a CIF) holds less than one atom or several species."""
    sites = atoms.info.get("occupancy") or {}
    return any(len(shares) > 1 or any(share < 1 for share in shares.values()) for shares in sites.values())


def one_line(error: BaseException) -> str:
    text = str(error).strip()
    if isinstance(error, KeyError) and text:  # str(KeyError) is the quoted key
        text = f"missing {text}"
    return text.splitlines()[0] if text else type(error).__name__
