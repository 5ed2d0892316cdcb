#!/usr/bin/env python3
"""Reads include/cardrw.h and writes what is generated from its list of
exports: the Python package's ctypes declarations and the reference pages
of docs/reference/; and the Python package's reference page from its
docstrings (docs/python-reference.md). With --check it writes nothing and
fails when a file is not what its source gives, when the header and
cmake/exports.txt do not list the same exports, or when a public name of
the Python package has no docstring.

usage: gen_api.py SOURCE-DIR [--check]"""
import ast
import pathlib
import re
import sys

DECLARATION = re.compile(
    r"CARDRW_API\s+(?P<ret>[\w\s\*]+?)\s*CARDRW_CALL\s+(?P<name>\w+)\s*\((?P<params>[^)]*)\)\s*;", re.S)
SECTION = re.compile(r"/\* ---- (?P<title>.+?) -+ \*/")
COMMENT = re.compile(r"/\*(?P<text>.*?)\*/", re.S)
# enum and struct definitions and typedefs: shown in the reference as written.
TYPE = re.compile(r"^(?:enum|struct) \w+ \{.*?^\};|^typedef [^;]*;", re.S | re.M)


class Export:
    def __init__(self, name, ret, params, comment, section):
        self.name, self.ret, self.params, self.comment, self.section = name, ret, params, comment, section


def normalise(c_type):
    c_type = re.sub(r"\s+", " ", c_type).strip()
    return re.sub(r"\s*\*", " *", c_type).replace("* *", "**")


def split_param(text):
    """'const uint8_t *data' -> ('const uint8_t *', 'data')"""
    text = re.sub(r"\s+", " ", text).strip()
    m = re.match(r"(?P<type>.*?[\s\*])(?P<name>\w+)$", text)
    if not m:
        raise ValueError(f"cannot read the parameter '{text}'")
    return normalise(m.group("type")), m.group("name")


def comment_text(raw):
    lines = []
    for line in raw.strip().splitlines():
        line = line.strip()
        if line == "*" or line.startswith("* "):  # a block comment's margin
            line = line[1:].strip()
        if line:
            lines.append(line)
    return " ".join(lines)


def read_header(path):
    """The exports in the header's order, each with the comment above it (or
    above the group it starts), the section it is in, and the types and
    macros of each section as the header writes them."""
    text = path.read_text()
    tokens = [(m.start(), "section", m) for m in SECTION.finditer(text)]
    tokens += [(m.start(), "comment", m) for m in COMMENT.finditer(text) if not SECTION.match(text, m.start())]
    tokens += [(m.start(), "export", m) for m in DECLARATION.finditer(text)]
    tokens += [(m.start(), "type", m) for m in TYPE.finditer(text)]
    tokens.sort(key=lambda t: t[0])
    exports, types = [], {}
    section, comment, last_end = "", "", 0
    for start, kind, m in tokens:
        if start < last_end:
            continue  # inside a type already taken whole
        if kind == "section":
            section, comment = m.group("title").strip(), ""
        elif kind == "comment":
            comment = comment_text(m.group("text"))
        elif kind == "type":
            types.setdefault(section, []).append((comment, m.group(0).strip()))
            comment = ""
        else:
            params = [p for p in m.group("params").split(",") if p.strip() and p.strip() != "void"]
            exports.append(Export(m.group("name"), normalise(m.group("ret")), [split_param(p) for p in params],
                                  comment, section))
        last_end = m.end()
    return exports, types


def read_export_list(path):
    names, compat_only = [], set()
    for line in path.read_text().splitlines():
        line = line.strip()
        if not line or line.startswith("#"):
            continue
        fields = line.split()
        names.append(fields[0])
        if len(fields) > 1 and fields[1] == "compat":
            compat_only.add(fields[0])
    return names, compat_only


def enum_constants(types):
    """Every enumerator of the header's enums, in the header's order: [(name, value), ...]."""
    constants = []
    for section in types.values():
        for _comment, definition in section:
            if definition.startswith("enum "):
                constants += [(n, int(v)) for n, v in re.findall(r"^\s*(\w+) = (-?\d+)", definition, re.M)]
    return constants


def python_declarations(exports, compat_only, constants):
    out = [
        "# Generated from include/cardrw.h by tools/gen_api.py; do not edit.",
        "# Every export: (result type, [(parameter type, parameter name), ...]),",
        "# the types as the header writes them.",
        "from typing import Dict, List, Set, Tuple",
        "",
        "EXPORTS: Dict[str, Tuple[str, List[Tuple[str, str]]]] = {",
    ]
    for e in exports:
        params = ", ".join(f"({t!r}, {n!r})" for t, n in e.params)
        out.append(f"    {e.name!r}: ({e.ret!r}, [{params}]),")
    out.append("}")
    out.append("")
    out.append("# Exported by the compatibility build only.")
    out.append("COMPAT_ONLY: Set[str] = {" + ", ".join(repr(n) for n in sorted(compat_only)) + "}")
    out.append("")
    out.append("# The enumerators of the header's enums (result codes, card states and types, ...).")
    out.append("CONSTANTS: Dict[str, int] = {")
    out += [f"    {n!r}: {v}," for n, v in constants]
    out.append("}")
    out.append("")
    return "\n".join(out)


def signature(e):
    params = ", ".join(f"{t}{'' if t.endswith('*') else ' '}{n}" for t, n in e.params) or "void"
    return f"{e.ret}{'' if e.ret.endswith('*') else ' '}{e.name}({params})"


def slug(title):
    return re.sub(r"[^a-z0-9]+", "-", title.lower()).strip("-")


def reference_pages(exports, types):
    """One page per section of the header, and an index."""
    sections = []
    for e in exports:
        if not sections or sections[-1][0] != e.section:
            sections.append((e.section, []))
        sections[-1][1].append(e)
    pages = {}
    index = ["# Reference", "", "Generated from `include/cardrw.h` by `tools/gen_api.py`; do not edit.",
             "Every function returns 0 or a negative result code unless its entry says otherwise;",
             "`cardrw_strerror(code)` gives a code's name and meaning ([troubleshooting](../troubleshooting.md)).",
             ""]
    # The types before the first section (result codes, card states, ...).
    for type_comment, definition in types.get("", []):
        if type_comment:
            index += [type_comment, ""]
        index += ["```c", definition, "```", ""]
    index += ["## Families", ""]
    for title, members in sections:
        name = slug(title) + ".md"
        lines = [f"# {title}", "", "Generated from `include/cardrw.h` by `tools/gen_api.py`; do not edit.", ""]
        for type_comment, definition in types.get(title, []):
            if type_comment:
                lines += [type_comment, ""]
            lines += ["```c", definition, "```", ""]
        comment = None
        for e in members:
            if e.comment != comment:
                if comment is not None:
                    lines.append("")
                comment = e.comment
                if comment:
                    lines += [comment, ""]
            lines.append(f"- `{signature(e)}`")
        lines.append("")
        pages[name] = "\n".join(lines)
        index.append(f"- [{title}]({name}): " + ", ".join(f"`{e.name}`" for e in members))
    index.append("")
    pages["index.md"] = "\n".join(index)
    return pages


def python_reference(package):
    """The Python package's reference page, from the docstrings of the names
    in its __all__ (a constant's from the comment above it), and the public
    names that have none."""
    modules = {path: ast.parse(path.read_text()) for path in sorted(package.glob("*.py"))}
    public = []
    for node in modules[package / "__init__.py"].body:
        if isinstance(node, ast.Assign) and any(getattr(t, "id", "") == "__all__" for t in node.targets):
            public = [ast.literal_eval(e) for e in node.value.elts]
    definitions = {}
    for path, tree in modules.items():
        lines = path.read_text().splitlines()
        for node in tree.body:
            if isinstance(node, (ast.ClassDef, ast.FunctionDef)):
                definitions.setdefault(node.name, (node, lines))
            elif isinstance(node, (ast.Assign, ast.AnnAssign)):
                targets = node.targets if isinstance(node, ast.Assign) else [node.target]
                for target in targets:
                    for name in [e.id for e in getattr(target, "elts", [target]) if isinstance(e, ast.Name)]:
                        definitions.setdefault(name, (node, lines))
    out = ["# Python reference", "",
           "Generated from the docstrings of `python/cardrw` by `tools/gen_api.py`; do not edit.", ""]
    problems = []

    def comment_above(node, lines):
        text, i = [], node.lineno - 2
        while i >= 0 and lines[i].lstrip().startswith("#"):
            text.insert(0, lines[i].lstrip().lstrip("#:").strip())
            i -= 1
        return " ".join(text)

    def signature(f):
        args = ast.unparse(f.args)
        args = re.sub(r"^self(, )?", "", args)
        returns = f" -> {ast.unparse(f.returns)}" if f.returns else ""
        return f"{f.name}({args}){returns}"

    def docstring_of(name, node):
        text = ast.get_docstring(node)
        if not text:
            problems.append(f"python/cardrw: {name} has no docstring")
        return text or ""

    def is_overload(f):
        return any(getattr(d, "id", "") == "overload" for d in f.decorator_list)

    for name in public:
        if name not in definitions:
            problems.append(f"python/cardrw: {name} is in __all__ but defined nowhere")
            continue
        node, lines = definitions[name]
        if isinstance(node, ast.FunctionDef):
            out += [f"## {name}", "", f"`{signature(node)}`", "", docstring_of(name, node), ""]
        elif isinstance(node, ast.ClassDef):
            bases = ", ".join(ast.unparse(b) for b in node.bases)
            out += [f"## {name}", "", f"`class {name}" + (f"({bases})`" if bases else "`"), "",
                    docstring_of(name, node), ""]
            init = next((f for f in node.body if isinstance(f, ast.FunctionDef) and f.name == "__init__"), None)
            fields = [f for f in node.body if isinstance(f, ast.AnnAssign) and isinstance(f.target, ast.Name)]
            members = [f for f in node.body if isinstance(f, ast.Assign) and bases.endswith("Enum")]
            if init and not bases.endswith(("Error", "Exception", "CardRefused", "WrongCode")):
                out += [f"`{signature(init).replace('__init__', name)}`", ""]
            elif fields and "dataclass" in ast.unparse(node.decorator_list[0] if node.decorator_list else node):
                out += ["Fields: " + ", ".join(f"`{ast.unparse(f)}`" for f in fields), ""]
            if members:
                out += ["Members: " + ", ".join(f"`{ast.unparse(m.targets[0])} = {ast.unparse(m.value)}`"
                                                for m in members), ""]
            for f in node.body:
                if isinstance(f, ast.FunctionDef) and not f.name.startswith("_") and not is_overload(f):
                    prop = any(getattr(d, "id", "") == "property" for d in f.decorator_list)
                    head = f"{name}.{f.name}" + ("" if prop else f"({signature(f).split('(', 1)[1]}")
                    if prop and f.returns:
                        head += f" -> {ast.unparse(f.returns)}"
                    out += [f"### {name}.{f.name}", "", f"`{head}`", "", docstring_of(f"{name}.{f.name}", f), ""]
        else:
            text = comment_above(node, lines)
            if not text:
                problems.append(f"python/cardrw: {name} has no comment above its definition")
            out += [f"## {name}", "", f"`{ast.unparse(node).split(chr(10))[0]}`", "", text, ""]
    return "\n".join(out).rstrip("\n") + "\n", problems


def main():
    root = pathlib.Path(sys.argv[1])
    check = "--check" in sys.argv[2:]
    exports, types = read_header(root / "include" / "cardrw.h")
    listed, compat_only = read_export_list(root / "cmake" / "exports.txt")
    problems = []
    declared = [e.name for e in exports]
    for name in listed:
        if name not in declared:
            problems.append(f"{name} is in cmake/exports.txt but not declared in include/cardrw.h")
    for name in declared:
        if name not in listed:
            problems.append(f"{name} is declared in include/cardrw.h but not in cmake/exports.txt")
    for e in exports:
        if not e.comment:
            problems.append(f"{e.name} has no comment in include/cardrw.h")
    # The troubleshooting page names every result code of the header.
    codes = re.findall(r"^\s*(err_\w+) = (-?\d+)", (root / "include" / "cardrw.h").read_text(), re.M)
    troubleshooting = (root / "docs" / "troubleshooting.md").read_text()
    for name, value in codes:
        if not re.search(rf"^\| {value} \| `{name}` \|", troubleshooting, re.M) and name != "err_ok":
            problems.append(f"docs/troubleshooting.md has no row for {name} ({value})")
    outputs = {root / "python" / "cardrw" / "_declarations.py": python_declarations(exports, compat_only, enum_constants(types))}
    reference = root / "docs" / "reference"
    pages = reference_pages(exports, types)
    for name, text in pages.items():
        outputs[reference / name] = text
    python_page, python_problems = python_reference(root / "python" / "cardrw")
    outputs[root / "docs" / "python-reference.md"] = python_page
    problems += python_problems
    if check:
        for path, text in outputs.items():
            if not path.exists() or path.read_text() != text:
                problems.append(f"{path.relative_to(root)} is not what the header gives: run tools/gen_api.py")
        if reference.exists():
            for path in reference.glob("*.md"):
                if path not in outputs:
                    problems.append(f"{path.relative_to(root)} belongs to no section of the header")
    else:
        reference.mkdir(parents=True, exist_ok=True)
        for path in reference.glob("*.md"):
            if path not in outputs:
                path.unlink()
        for path, text in outputs.items():
            path.write_text(text)
    if problems:
        print("\n".join(problems))
        return 1
    print(f"{len(exports)} exports: declarations and {len(pages)} reference pages " +
          ("as the header gives" if check else "written"))
    return 0


if __name__ == "__main__":
    sys.exit(main())
