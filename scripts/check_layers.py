#!/usr/bin/env python3
"""Fails on any upward include between the kernel's folders.

Each folder under src/ (and the Python module) has a layer; a file may include
only its own layer and lower ones. The two front doors share the top layer but
may not include each other. Prints every upward include and exits 1 on any.
"""
import pathlib
import re
import sys

# Lowest first. A new folder gets its layer here, or the check fails.
LAYERS = {
    "util": 1,
    "kernel_error": 1,
    "logging": 2,
    "config": 2,
    "runtime": 2.5,
    "types": 3,
    "client": 4,
    "auth": 4,
    "reader": 5,
    "result_stream": 5,
    "metadata": 5,
    "telemetry": 5,
    "statement": 6,
    "session": 6,
    "metadata_v0": 6,
    "c_abi": 7,
    "python": 7,
}

# Front doors: same layer, but they share code only below them.
SEPARATE = {"c_abi", "python"}

# Headers a lower folder may name from above: the transport's records carry
# result readers.
ALLOWED = {
    ("client", "reader/result_reader.hpp"),
    ("client", "reader/result_reader_fwd.hpp"),
}

INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"', re.MULTILINE)
SOURCE_SUFFIXES = {".hpp", ".cpp", ".h", ".c"}


def source_roots(root):
    """(folder name, directory) for every layered folder in the tree."""
    yield from ((d.name, d) for d in sorted((root / "src").iterdir()) if d.is_dir())
    python_src = root / "python" / "src"
    if python_src.is_dir():
        yield ("python", python_src)


def folder_of(path, roots):
    for name, directory in roots:
        if path.is_relative_to(directory):
            return name
    return None


def resolve(including_file, target, root, module_root):
    """The file a quoted include names, looked up as the compiler does."""
    for base in (including_file.parent, root / "src", root / "include", module_root):
        candidate = (base / target).resolve()
        if candidate.is_file():
            return candidate
    return None


def check(root):
    root = root.resolve()
    roots = list(source_roots(root))
    module_root = root / "python" / "src"
    faults = []
    for name, _ in roots:
        if name not in LAYERS:
            faults.append(f"{name}: folder has no layer (add it to scripts/check_layers.py)")
    for name, directory in roots:
        if name not in LAYERS:
            continue
        for path in sorted(directory.rglob("*")):
            if path.suffix not in SOURCE_SUFFIXES or not path.is_file():
                continue
            text = path.read_text(encoding="utf-8", errors="replace")
            for target in INCLUDE.findall(text):
                found = resolve(path, target, root, module_root)
                if found is None:
                    continue
                other = folder_of(found, roots)
                if other is None or other == name or other not in LAYERS:
                    continue
                rel = found.relative_to(root / "src") if found.is_relative_to(root / "src") else None
                if rel is not None and (name, rel.as_posix()) in ALLOWED:
                    continue
                upward = LAYERS[other] > LAYERS[name]
                across = name in SEPARATE and other in SEPARATE
                if upward or across:
                    shown = path.relative_to(root).as_posix()
                    faults.append(f"{shown} -> {target} ({name} {LAYERS[name]} includes {other} {LAYERS[other]})")
    return faults


def main():
    root = pathlib.Path(sys.argv[1]) if len(sys.argv) > 1 else pathlib.Path(__file__).resolve().parent.parent
    faults = check(root)
    for fault in faults:
        print(f"upward include: {fault}")
    if faults:
        print(f"check_layers: {len(faults)} upward include(s)", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
