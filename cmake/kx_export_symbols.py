#!/usr/bin/env python3
"""Turns a static library into one whose only global names are its interface.

The archive's objects are linked into one relocatable object in which every strong global
symbol whose demangled name (without its arguments) does not match the export pattern becomes
local. Weak symbols (inline functions and template instances that each user may make too)
stay as they are, so that the linker can still merge them.

usage: kx_export_symbols.py INPUT.a OUTPUT.a WORKDIR PATTERN  (tools from $LD $NM $OBJCOPY $AR)
"""
import os
import re
import subprocess
import sys


def tool(name, default):
    return os.environ.get(name) or default


def run(*args, stdin=None):
    return subprocess.run(args, input=stdin, check=True, capture_output=True, text=True).stdout


def main():
    src, dst, work, pattern = sys.argv[1:5]
    export = re.compile(pattern)
    os.makedirs(work, exist_ok=True)
    stem = os.path.splitext(os.path.basename(dst))[0]
    combined = os.path.join(work, stem + ".combined.o")
    localised = os.path.join(work, stem + ".o")
    run(tool("LD", "ld"), "-r", "--whole-archive", src, "-o", combined)

    strong, keep = [], []
    for line in run(tool("NM", "nm"), "-g", "--defined-only", combined).splitlines():
        parts = line.split(None, 2)
        if len(parts) != 3:
            continue
        _, kind, name = parts
        (keep if kind in "WwVv" else strong).append(name)
    demangled = run("c++filt", stdin="\n".join(strong) + "\n").splitlines()
    for mangled, plain in zip(strong, demangled):
        if export.match(re.sub(r"\[abi:\w+\]", "", plain.split("(", 1)[0])):
            keep.append(mangled)

    keep_file = os.path.join(work, stem + ".keep")
    with open(keep_file, "w") as f:
        f.write("\n".join(keep) + "\n")
    run(tool("OBJCOPY", "objcopy"), "--keep-global-symbols=" + keep_file, combined, localised)
    if os.path.exists(dst):
        os.remove(dst)
    run(tool("AR", "ar"), "qcs", dst, localised)


if __name__ == "__main__":
    main()
