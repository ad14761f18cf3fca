#!/usr/bin/env python3
"""The engine library exports only velnor_ and Velnor names.

Lists the archive's global symbols with nm and fails on any strong definition whose demangled
name is not velnor_... or Velnor...; weak definitions are inline functions and template
instances that every user may make too. A table of names checks both directions.
usage: check_exports.py libvelnor.a
"""
import re
import subprocess
import sys

EXPORTED = re.compile(r"^(velnor_\w+|Velnor\w*(::~?\w+)*)$")

# (name as nm shows it after demangling, without arguments; exported?; why)
CASES = [
    ("velnor_session_init", True, "the interface is there"),
    ("velnor_thread_set_name", True, "runtime support is interface too"),
    ("velnor_constants_generate_json", True, "a name with an ABI tag"),
    ("ctrl_message_send", False, "control-channel helper"),
    ("ctrl_process_rx", False, "control-channel helper"),
    ("session_set_quit_reason", False, "session helper"),
    ("stream_connection_send_idr_request", False, "stream helper"),
    ("vl_bitreader_init", False, "bit reader of the parsers"),
    ("skip_startcode", False, "bit reader of the parsers"),
    ("tkproto_TakionMessage_msg", False, "the message schema's descriptors"),
]


def main():
    out = subprocess.run(["nm", "-g", "--defined-only", sys.argv[1]], check=True,
                         capture_output=True, text=True).stdout
    strong = []
    for line in out.splitlines():
        parts = line.split(None, 2)
        if len(parts) == 3 and parts[1] not in "WwVvUu":
            strong.append(parts[2])
    demangled = subprocess.run(["c++filt"], input="\n".join(strong) + "\n", check=True,
                               capture_output=True, text=True).stdout.splitlines()
    # The name without its arguments and without an ABI tag ("[abi:cxx11]").
    names = {re.sub(r"\[abi:\w+\]", "", d.split("(", 1)[0]) for d in demangled}
    failed = 0
    leaked = sorted(n for n in names if not EXPORTED.match(n))
    for n in leaked:
        print(f"FAIL exported but not an interface name: {n}")
    failed += len(leaked)
    for name, exported, why in CASES:
        if (name in names) != exported:
            print(f"FAIL {name}: expected {'exported' if exported else 'internal'} ({why})")
            failed += 1
    print(f"{len(names)} exported names checked, {failed} problems")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
