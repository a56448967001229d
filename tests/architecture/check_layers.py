#!/usr/bin/env python3
"""Checks the layering of src/ and sim/ from their #include lines.

Each folder is one library. A file may include headers of its own folder and of the
folders its library is allowed to use (directly or through them), never one above it.
The core and the front-end logic never include Qt. Build files are CMakeLists.txt
reached by add_subdirectory; included build fragments (*.cmake) are refused, so a new
file cannot silently join a library by its name.
"""
import pathlib
import re
import sys

# What each folder may use directly; uses are transitive.
USES = {
    "common": [],
    "net/http": ["common"],
    "net/ws": ["common"],
    "core/base": ["common", "net/http"],
    "core/exchange": ["core/base", "net/http"],
    "core/streams": ["core/base", "net/ws"],
    "core/engine": ["core/base"],
    "core/journal": ["core/base"],
    "core/factory": ["core/engine", "core/exchange", "core/streams"],
    "frontend": ["core/base", "net/http"],
    "gui/logic": ["core/base", "frontend"],
    "gui/window": ["gui/logic"],
    "gui/app": ["gui/window", "core/factory", "core/journal", "frontend"],
    "app": ["gui/app"],
    "sim": ["common"],
}
NO_QT = ("common", "net/", "core/", "frontend")

INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^">]+)[">]', re.M)


def closure(unit, seen=None):
    seen = set() if seen is None else seen
    for used in USES[unit]:
        if used not in seen:
            seen.add(used)
            closure(used, seen)
    return seen


def unit_of(path):
    """The folder (library) a path under src/ or sim/ belongs to, or None."""
    text = str(path)
    if text.startswith("sim/"):
        return "sim"
    for unit in sorted(USES, key=len, reverse=True):
        if text.startswith("src/" + unit + "/") or text.startswith(unit + "/"):
            return unit
    return None


def check(root):
    problems = []
    for cmake in sorted(root.glob("**/*.cmake")):
        rel = cmake.relative_to(root)
        if rel.parts[0] in ("src", "sim", "tests", "bench"):
            problems.append(f"{rel}: build fragment; use a CMakeLists.txt in its folder")
    for folder in ("src", "sim"):
        for path in sorted((root / folder).rglob("*")):
            if path.suffix not in (".h", ".cpp"):
                continue
            rel = path.relative_to(root)
            unit = unit_of(rel)
            if unit is None:
                problems.append(f"{rel}: in no known library folder")
                continue
            allowed = closure(unit) | {unit}
            for kind, target in INCLUDE.findall(path.read_text(encoding="utf-8")):
                if kind == "<":
                    if re.match(r"Q[A-Za-z]*($|/)", target) and unit.startswith(NO_QT):
                        problems.append(f"{rel}: Qt header <{target}> in a Qt-free library")
                    continue
                target_unit = unit_of(target)
                if target_unit is None:
                    if "/" in target:
                        problems.append(f'{rel}: "{target}" is in no known library folder')
                    continue
                if target_unit not in allowed:
                    problems.append(f'{rel}: {unit} may not include "{target}" ({target_unit})')
    return problems


def main():
    root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else ".").resolve()
    problems = check(root)
    for line in problems:
        print(line)
    print(f"layering: {len(problems)} problem(s)")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
