#!/usr/bin/env python3
"""Checks that libklex exports exactly its declared interface, with the right symbol versions.

    check_klex_exports.py --cc CC --readelf READELF --include-dir include \
        --library libklex.so.1 --system-zlib /lib/x86_64-linux-gnu/libz.so.1 \
        --version-script src/switch/klex.map

Expected, and nothing else:
  - every function that klex.h declares, zlib.h's under their z_ names included (as libklex's
    sources see them: with 64-bit offset functions), and z_gz_error, in the node KLEX_1;
  - zlib's plain names: every symbol the system zlib defines, each with the version the system
    zlib gives it (unversioned where zlib's is), so that every call of a program linked against
    zlib binds to libklex; a name left to zlib would reach it with libklex's streams or frames.
Also every symbol named in the version script must exist: the linker lets a script name symbols
that are not there. Prints each difference; exit status 1 when there is one.
"""
import argparse
import os
import re
import subprocess
import sys
import tempfile

OWN_NODE = "KLEX_1"
UNVERSIONED = None

# zconf.h maps gz_error to z_gz_error; the gzip-file layer exports it, declared in its own header.
GZIP_LAYER_EXPORTS = {"z_gz_error"}

OWN_NAME = re.compile(r"^(z_\w+|KLEX_\w+|quorVersion)$")


def declared_functions(cc, include_dir):
    """Functions declared by klex.h (zlib.h included), read from the preprocessed header."""
    with tempfile.TemporaryDirectory() as tmp:
        source = os.path.join(tmp, "interface.c")
        with open(source, "w", encoding="utf-8") as f:
            f.write("#include <klex.h>\n")
        text = subprocess.run([cc, "-E", "-P", "-D_LARGEFILE64_SOURCE", "-I", include_dir, source],
                              check=True, capture_output=True, text=True).stdout
    names = set()
    for statement in re.split(r"[;{}]", text):
        statement = " ".join(statement.split())
        if not statement or statement.startswith("typedef") or "(" not in statement:
            continue
        match = re.search(r"([A-Za-z_]\w*)\s*$", statement[:statement.index("(")])
        if match and OWN_NAME.match(match.group(1)):
            names.add(match.group(1))
    return names


def exported_symbols(readelf, library):
    """{name: version or None} of the defined dynamic symbols, version nodes left out."""
    listing = subprocess.run([readelf, "-W", "--dyn-syms", library], check=True,
                             capture_output=True, text=True).stdout
    symbols = {}
    for line in listing.splitlines():
        fields = line.split()
        if len(fields) < 8 or not fields[0].rstrip(":").isdigit() or fields[6] in ("UND", "ABS"):
            continue
        name, _, version = fields[7].partition("@")
        symbols[name] = version.lstrip("@") or UNVERSIONED
    return symbols


def version_script_names(path):
    with open(path, encoding="utf-8") as f:
        text = re.sub(r"/\*.*?\*/", " ", f.read(), flags=re.S)
    names = set()
    for body in re.findall(r"\{(.*?)\}", text, flags=re.S):
        for entry in re.split(r"[;\s]+", body):
            if entry and not entry.endswith(":") and not any(c in entry for c in "*?["):
                names.add(entry)
    return names


def describe(version):
    return version or "unversioned"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--cc", default="cc")
    parser.add_argument("--readelf", default="readelf")
    parser.add_argument("--include-dir", required=True)
    parser.add_argument("--library", required=True)
    parser.add_argument("--system-zlib", required=True)
    parser.add_argument("--version-script", required=True)
    args = parser.parse_args()

    zlib = exported_symbols(args.readelf, args.system_zlib)
    if "deflate" not in zlib:  # a listing this script cannot read would make every check pass
        print(f"no deflate among the symbols read from {args.system_zlib}")
        return 1
    expected = {name: OWN_NODE for name in declared_functions(args.cc, args.include_dir) | GZIP_LAYER_EXPORTS}
    expected.update(zlib)

    exported = exported_symbols(args.readelf, args.library)
    problems = []
    for name in sorted(zlib.keys() - exported.keys()):
        problems.append(f"the system zlib exports {name} ({describe(zlib[name])}), libklex does not")
    for name in sorted(expected.keys() - exported.keys() - zlib.keys()):
        problems.append(f"declared but not exported: {name} ({describe(expected[name])})")
    for name in sorted(exported.keys() - expected.keys()):
        problems.append(f"exported but not declared: {name} ({describe(exported[name])})")
    for name in sorted(expected.keys() & exported.keys()):
        if expected[name] != exported[name]:
            problems.append(f"{name} is exported {describe(exported[name])}, "
                            f"expected {describe(expected[name])}")
    for name in sorted(version_script_names(args.version_script) - exported.keys()):
        problems.append(f"the version script names {name}, which libklex does not define")

    for problem in problems:
        print(problem)
    if problems:
        return 1
    print(f"{len(exported)} exported symbols match the declared interface "
          f"({len(zlib)} of them zlib's plain names with zlib's versions)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
