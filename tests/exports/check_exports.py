#!/usr/bin/env python3
"""Compares the dynamic symbols a shared library exports with the functions its header declares.

    check_exports.py --nm NM --header include/quor.h --macro QUOR_API --library libquor.so.1

Every function declared with the export macro must be exported, and nothing else may be: the
version node symbols (absolute symbols of type A) are ignored. Prints each difference and exits
with status 1 when there is one.
"""
import argparse
import re
import subprocess
import sys


def declared_functions(header_text, macro):
    text = re.sub(r"/\*.*?\*/", " ", header_text, flags=re.S)
    text = re.sub(r"//[^\n]*", " ", text)
    # Preprocessor lines (the macro's own definition among them) declare nothing.
    text = re.sub(r"^[ \t]*#.*?(?<!\\)$", " ", text, flags=re.M | re.S)
    pattern = re.compile(r"\b" + re.escape(macro) + r"\b[^;{}()]*?\b([A-Za-z_]\w*)\s*\(")
    return set(pattern.findall(text))


def exported_symbols(nm, library):
    listing = subprocess.run([nm, "-D", "--defined-only", library], check=True,
                             capture_output=True, text=True).stdout
    symbols = set()
    for line in listing.splitlines():
        fields = line.split()
        if len(fields) < 2:
            continue
        kind, name = fields[-2], fields[-1]
        if kind == "A":  # a version node such as QUOR_1
            continue
        symbols.add(name.split("@")[0])
    return symbols


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--nm", default="nm")
    parser.add_argument("--header", required=True)
    parser.add_argument("--macro", required=True)
    parser.add_argument("--library", required=True)
    args = parser.parse_args()

    with open(args.header, encoding="utf-8") as f:
        declared = declared_functions(f.read(), args.macro)
    exported = exported_symbols(args.nm, args.library)
    if not declared:
        print(f"no {args.macro} declarations found in {args.header}")
        return 1

    missing = sorted(declared - exported)
    extra = sorted(exported - declared)
    for name in missing:
        print(f"declared in {args.header} but not exported: {name}")
    for name in extra:
        print(f"exported but not declared in {args.header}: {name}")
    if missing or extra:
        return 1
    print(f"{len(exported)} exported symbols match {args.header}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
