"""Directives that build pages from the code, so that the site cannot drift from it.

- ``korvex-parameters FAMILY``: the family's description and a table of its parameters (keyword, command-line
  option, unit, default, meaning), read from ``korvex.families.FAMILIES``.
- ``korvex-options RECORD``: the fields of an options record of the extension with the defaults of a fresh
  record and the meaning from ``extension_reference``.
- ``korvex-extension-api``: every public entry of ``_descriptor_cpp`` with its signature and meaning.
- ``korvex-migration PEER``: the migration table of one peer library from ``migration_cases`` (the rows
  the tests run on both sides).

A public entry, option field or family without a description or parameter table is a build warning, so an
addition to the extension or to ``FAMILIES`` fails ``./dev docs`` until it is documented.
"""

from __future__ import annotations

import inspect

from docutils import nodes
from sphinx.util import logging
from sphinx.util.docutils import SphinxDirective

logger = logging.getLogger(__name__)


def _cell(content) -> nodes.entry:
    entry = nodes.entry()
    if isinstance(content, nodes.Node):
        entry += content if isinstance(content, nodes.paragraph) else nodes.paragraph("", "", content)
    else:
        entry += nodes.paragraph("", str(content))
    return entry


def _table(headers: list[str], rows: list[list], widths: list[int] | None = None) -> nodes.table:
    table = nodes.table()
    group = nodes.tgroup(cols=len(headers))
    table += group
    for width in widths or [1] * len(headers):
        group += nodes.colspec(colwidth=width)
    head = nodes.thead()
    header_row = nodes.row()
    for header in headers:
        header_row += _cell(header)
    head += header_row
    group += head
    body = nodes.tbody()
    for row in rows:
        body_row = nodes.row()
        for content in row:
            body_row += _cell(content)
        body += body_row
    group += body
    return table


def _literal(text: str) -> nodes.literal:
    return nodes.literal(text, text)


def _code_block(code: str) -> nodes.literal_block:
    block = nodes.literal_block(code, code)
    block["language"] = "python"
    return block


class ParametersDirective(SphinxDirective):
    required_arguments = 1

    def run(self):
        import _descriptor_cpp
        from korvex.families import FAMILIES

        family = {family.name: family for family in FAMILIES}.get(self.arguments[0])
        if family is None:
            raise self.error(f"no descriptor family named {self.arguments[0]!r}")
        _documented_families(self.env).setdefault(self.env.docname, set()).add(family.name)
        result = []
        if not family.available(_descriptor_cpp):
            logger.warning("family %s is not available in the loaded extension", family.name, location=self.get_location())
        intro = nodes.paragraph()
        intro += nodes.strong("", family.summary[0].upper() + family.summary[1:] + ". ")
        intro += nodes.Text(family.description)
        result.append(intro)
        rows = []
        for parameter in family.parameters:
            unit = parameter.unit or ("dimensionless" if parameter.kind in ("float", "floats") else "–")
            default = parameter.describe_default().removeprefix("default: ")
            meaning = parameter.help
            if parameter.choices:
                meaning += f" (choices: {', '.join(parameter.choices)})"
            rows.append([_literal(parameter.name), _literal(parameter.option), parameter.kind, unit, default, meaning])
        result.append(_table(["keyword", "option", "type", "unit", "default", "meaning"], rows, [3, 4, 2, 3, 2, 9]))
        common = "species, threads, vacuum, control" if family.uses_species else "threads, vacuum, control"
        tail = nodes.paragraph()
        tail += nodes.Text(f"korvex.descriptors.{family.name}(structures, ...) and korvex {family.name} FILE ... "
                           f"take these parameters, plus {common} (see ")
        tail += _reference("notebook-functions", "the notebook functions")
        tail += nodes.Text(").")
        result.append(tail)
        return result


def _reference(target: str, text: str):
    from sphinx.addnodes import pending_xref

    node = pending_xref("", refdomain="std", reftype="ref", reftarget=target, refexplicit=True)
    node += nodes.inline(text, text)
    return node


class OptionsDirective(SphinxDirective):
    required_arguments = 1

    def run(self):
        import _descriptor_cpp

        from extension_reference import OPTION_FIELDS

        name = self.arguments[0]
        record = getattr(_descriptor_cpp, name)()
        fields = [field for field in dir(record) if not field.startswith("_")]
        described = OPTION_FIELDS.get(name, {})
        rows = []
        for field in fields:
            if field not in described:
                logger.warning("option field %s.%s has no description", name, field, location=self.get_location())
            unit, meaning = described.get(field, ("", ""))
            rows.append([_literal(field), _literal(repr(getattr(record, field))), unit or "–", meaning])
        for field in sorted(set(described) - set(fields)):
            logger.warning("described option field %s.%s does not exist", name, field, location=self.get_location())
        return [_table(["field", "default", "unit", "meaning"], rows, [3, 2, 2, 10])]


def _signature(entry) -> str:
    """The pybind11 signature line (its first docstring line), with the array annotations shortened."""
    doc = (getattr(entry, "__doc__", None) or "").strip().splitlines()
    text = doc[0] if doc else ""
    for long, short in (("typing.Annotated[numpy.typing.ArrayLike, numpy.float64]", "float64 array"),
                        ("typing.Annotated[numpy.typing.ArrayLike, numpy.int32]", "int32 array"),
                        ("typing.Annotated[numpy.typing.ArrayLike, numpy.int64]", "int64 array"),
                        ("numpy.ndarray[numpy.int32]", "int32 array"), ("numpy.typing.NDArray[numpy.float64]", "float64 array"),
                        ("numpy.ndarray[numpy.float64]", "float64 array"), ("_descriptor_cpp.", ""), ("typing.", ""),
                        ("collections.abc.Sequence[SupportsFloat | SupportsIndex]", "list[float]"),
                        ("collections.abc.Sequence[SupportsInt | SupportsIndex]", "list[int]"),
                        ("SupportsFloat | SupportsIndex", "float"), ("SupportsInt | SupportsIndex", "int"),
                        ("korvex::", ""), ("arg0", "options")):
        text = text.replace(long, short)
    return text


def _class_outline(name: str, entry) -> str:
    """The constructor, then one line per method (with its signature) or property of an extension class."""
    lines = [_signature(entry.__init__).split(" -> ")[0].replace(f"__init__(self: {name}, ", f"{name}(")
             .replace(f"__init__(self: {name})", f"{name}()")]
    if name.endswith("Options"):  # an options record's fields are in its table
        return lines[0]
    for member in (member for member in dir(entry) if not member.startswith("_")):
        if isinstance(inspect.getattr_static(entry, member), property):
            lines.append(f"    .{member}")
        else:
            arguments = _signature(getattr(entry, member)).split(member, 1)[-1]
            lines.append(f"    .{member}" + arguments.replace(f"(self: {name}, ", "(").replace(f"(self: {name})", "()"))
    return "\n".join(lines)


class ExtensionApiDirective(SphinxDirective):

    def run(self):
        import _descriptor_cpp

        from extension_reference import ENTRIES

        public = [name for name in dir(_descriptor_cpp) if not name.startswith("_")]
        for name in public:
            if name not in ENTRIES:
                logger.warning("_descriptor_cpp.%s has no description", name, location=self.get_location())
        for name in ENTRIES:
            if name not in public:
                logger.warning("described entry _descriptor_cpp.%s does not exist", name, location=self.get_location())
        result = []
        for name in public:
            entry = getattr(_descriptor_cpp, name)
            section = nodes.section(ids=[f"extension-{name.lower().replace('_', '-')}"])
            section += nodes.title(name, name)
            if inspect.isclass(entry) and not issubclass(entry, BaseException):
                section += _code_block(_class_outline(name, entry))
            elif callable(entry) and not inspect.isclass(entry):
                section += _code_block(_signature(entry).replace(", ", ",\n    ").replace("(", "(\n    ", 1))
            section += self.parse_text_to_nodes(ENTRIES.get(name, ""))
            result.append(section)
        return result


class MigrationDirective(SphinxDirective):
    required_arguments = 1

    def run(self):
        from migration_cases import CASES, PARAMETER_NAMES

        peer = self.arguments[0]
        cases = [case for case in CASES if case.peer == peer]
        if not cases or peer not in PARAMETER_NAMES:
            raise self.error(f"no migration cases or parameter names for {peer!r}")
        names = _table([peer, "Korvex"], [[_literal(theirs), _literal(ours)] for theirs, ours in PARAMETER_NAMES[peer]],
                       [1, 1])
        rows = []
        for case in cases:
            rows += [[peer, _code_block(case.peer_code.strip())], ["Korvex", _code_block(case.korvex_code.strip())],
                     ["agreement", case.agreement]]
        calls = _table(["", "the same numbers (run by the tests)"], rows, [1, 8])
        return [names, calls]


def _escape(line: str) -> str:
    """A line of plain text with the characters that reStructuredText would read as markup escaped."""
    for character in ("|", "*", "_ "):
        line = line.replace(character, "\\" + character)
    return line


def literal_blocks(lines: list[str]) -> list[str]:
    """The indented blocks of a plain-text docstring, dedented."""
    import textwrap

    blocks, current = [], []
    for line in lines + ["end"]:
        if line.strip() and line.startswith(" "):
            current.append(line)
        elif not line.strip():
            if current:
                current.append("")
        else:
            if current:
                blocks.append(textwrap.dedent("\n".join(current)).strip("\n"))
            current = []
    return blocks


def docstring_examples(obj) -> list[str]:
    """The code examples of an object's docstring as the site shows them: its indented blocks that start with an
    import or a ``>>>`` prompt."""
    lines = inspect.cleandoc(obj.__doc__ or "").splitlines()
    return [block for block in literal_blocks(lines) if block.startswith(("from ", "import ", ">>>"))]


def plain_docstring(app, what, name, obj, options, lines):
    """Korvex's docstrings are plain text written for help(): paragraphs and "- " lists stay as they are, other
    indented parts (examples, parameter lists) become literal blocks, and no other character reads as markup."""
    if not name.startswith("korvex"):
        return
    text, in_block, in_item = [], False, False
    for line in lines:
        indented = line.startswith(" ")
        if not line.strip():
            text.append("")
            in_item = False
        elif indented and in_item:  # continuation of a list item
            text.append(_escape(line))
        elif indented:
            if not in_block:
                # "Example::" keeps its text, without the marker: the block gets a language of its own.
                last = max((index for index, earlier in enumerate(text) if earlier.strip()), default=None)
                if last is not None and text[last].endswith("::"):
                    text[last] = text[last][:-1]
                code = line.lstrip().startswith(("from ", "import ", ">>>"))
                text += ["", f".. code-block:: {'python' if code else 'text'}", ""]
                in_block = True
            text.append("    " + line)
        else:
            if in_block and text[-1].strip():
                text.append("")
            in_block = False
            in_item = line.startswith("- ")
            text.append(_escape(line))
    lines[:] = text


def _documented_families(env) -> dict[str, set[str]]:
    """Document name -> the families whose parameter tables it shows."""
    if not hasattr(env, "korvex_families"):
        env.korvex_families = {}
    return env.korvex_families


def _forget_families(app, env, docname):
    _documented_families(env).pop(docname, None)


def _merge_families(app, env, docnames, other):
    _documented_families(env).update({name: _documented_families(other)[name] for name in docnames
                                      if name in _documented_families(other)})


def _check_every_family_documented(app, env):
    from korvex.families import FAMILIES

    documented = set().union(*_documented_families(env).values())
    for family in FAMILIES:
        if family.name not in documented:
            logger.warning("descriptor family %s has no parameter table on any page", family.name)


def setup(app):
    app.connect("autodoc-process-docstring", plain_docstring)
    app.connect("env-purge-doc", _forget_families)
    app.connect("env-merge-info", _merge_families)
    app.connect("env-check-consistency", _check_every_family_documented)
    app.add_directive("korvex-parameters", ParametersDirective)
    app.add_directive("korvex-options", OptionsDirective)
    app.add_directive("korvex-extension-api", ExtensionApiDirective)
    app.add_directive("korvex-migration", MigrationDirective)
    return {"parallel_read_safe": True, "parallel_write_safe": True}
