#!/usr/bin/env python3
"""The layers of src/ as the includes show them, checked against the rules the layout promises.

    check_layers.py SRC            checks the tree; prints each breach as FILE:LINE: why; exit 1 on any
    check_layers.py --self-test SRC  breaks copies of the tree on purpose and shows that each breach is found

The rules, from the bottom up:
  src/base/             the C++ standard library only
  src/platform/*.h      each facility's contract: the standard library and base/ only, so that every
                        system can implement it
  src/platform/*.cpp    a side that every system shares: as a contract, and the portable C libraries
                        vendored under third_party/ (Monocypher)
  src/platform/SYSTEM/  one system's side (posix/, win32/): anything of that system, but nothing of
                        core/ or app/ and nothing of another system's folder
  src/core/             the standard library and Boost; of this tree base/, core/ and the
                        platform's contracts, never a system's folder: no Qt, POSIX, OpenSSL or Windows
  src/app/, src/tools/  anything below them
and no two units (a header and its source are one unit) include each other, directly or round a circle.
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile

STANDARD = set("""
algorithm any array atomic barrier bit bitset cassert cctype cerrno cfenv cfloat charconv chrono cinttypes
climits clocale cmath codecvt compare complex concepts condition_variable coroutine csetjmp csignal cstdarg
cstddef cstdint cstdio cstdlib cstring ctime cuchar cwchar cwctype deque exception execution expected
filesystem format forward_list fstream functional future initializer_list iomanip ios iosfwd iostream
istream iterator latch limits list locale map memory memory_resource mutex new numbers numeric optional
ostream queue random ranges ratio regex scoped_allocator semaphore set shared_mutex source_location span
sstream stack stdexcept stop_token streambuf string string_view syncstream system_error thread tuple
type_traits typeindex typeinfo unordered_map unordered_set utility valarray variant vector version
assert.h ctype.h errno.h float.h inttypes.h limits.h locale.h math.h setjmp.h signal.h stdarg.h stddef.h
stdint.h stdio.h stdlib.h string.h time.h uchar.h wchar.h wctype.h
""".split())
SYSTEMS = ("posix", "win32")
VENDORED = {"monocypher.h", "monocypher-ed25519.h"}
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')


def layer_of(rel):
    """The layer of a path relative to src/: base, contract, shared (a side of every system), a
    system's name, core or app."""
    parts = rel.split("/")
    if parts[0] == "base":
        return "base"
    if parts[0] == "platform":
        if len(parts) > 2:
            return parts[1]
        return "shared" if rel.endswith(".cpp") else "contract"
    if parts[0] == "core":
        return "core"
    return "app"


def unit_of(rel):
    return os.path.splitext(rel)[0]


def breaches(src):
    found = []
    edges = {}
    for folder, _, names in os.walk(src):
        for name in sorted(names):
            if not name.endswith((".h", ".cpp")):
                continue
            path = os.path.join(folder, name)
            rel = os.path.relpath(path, src).replace(os.sep, "/")
            layer = layer_of(rel)
            with open(path, encoding="utf-8", errors="replace") as f:
                for number, line in enumerate(f, 1):
                    m = INCLUDE.match(line)
                    if not m:
                        continue
                    quoted, target = m.group(1) == '"', m.group(2)
                    close = '"' if quoted else ">"
                    where = f"src/{rel}:{number}: includes {m.group(1)}{target}{close}"
                    why = judge(layer, quoted, target)
                    if why:
                        found.append(f"{where}, {why}")
                    if quoted and os.path.exists(os.path.join(src, target)) and unit_of(target) != unit_of(rel):
                        edges.setdefault(unit_of(rel), set()).add(unit_of(target))
    found += circles(edges)
    return found


def judge(layer, quoted, target):
    """Why this include breaks the layer's rule, or None."""
    if not quoted:
        if target in STANDARD:
            return None
        if layer == "core" and target.startswith("boost/"):
            return None
        if layer in ("base", "contract", "shared", "core"):
            return f"a header of neither the standard library nor the {layer}'s libraries: the {describe(layer)} reaches the system only through src/platform/*.h"
        return None
    top = target.split("/")[0]
    target_layer = layer_of(target)
    if layer == "shared" and target in VENDORED:
        return None
    if layer == "base" and top != "base":
        return "outside base/: the base stands on the standard library alone"
    if layer in ("contract", "shared") and target_layer not in ("base", "contract"):
        return "a platform contract may use only base/ and other contracts"
    if layer in SYSTEMS and (top in ("core", "app", "tools") or (target_layer in SYSTEMS and target_layer != layer)):
        return f"the {layer} side of the platform may use only base/, the contracts and its own folder"
    if layer == "core" and (target_layer in SYSTEMS or top in ("app", "tools")):
        return "the core may use only base/, core/ and the platform's contracts (src/platform/*.h)"
    return None


def describe(layer):
    return {"base": "base", "contract": "platform contract", "shared": "platform's shared side", "core": "core"}[layer]


def circles(edges):
    """Every circle of units, each once, as 'circle: a -> b -> a'."""
    found, done = [], set()
    def visit(unit, path, on_path):
        for nxt in sorted(edges.get(unit, ())):
            if nxt in on_path:
                ring = path[path.index(nxt):]
                key = frozenset(ring)
                if key not in done:
                    done.add(key)
                    found.append("circle of includes: " + " -> ".join(f"src/{u}" for u in ring + [nxt]))
            elif nxt not in finished:
                visit(nxt, path + [nxt], on_path | {nxt})
        finished.add(unit)
    finished = set()
    for unit in sorted(edges):
        if unit not in finished:
            visit(unit, [unit], {unit})
    return found


# Each row breaks a copy of the tree in one way; the check must name the file and what it included.
SELF_TEST = [
    ("core/Manifest.cpp", "#include <unistd.h>\n", "src/core/Manifest.cpp:1: includes <unistd.h>"),
    ("core/Manifest.cpp", "#include <QString>\n", "src/core/Manifest.cpp:1: includes <QString>"),
    ("core/Manifest.cpp", "#include <windows.h>\n", "src/core/Manifest.cpp:1: includes <windows.h>"),
    ("core/Manifest.cpp", '#include "platform/posix/Any.h"\n', 'src/core/Manifest.cpp:1: includes "platform/posix/Any.h"'),
    ("base/SysUtils.h", "#include <openssl/evp.h>\n", "src/base/SysUtils.h:1: includes <openssl/evp.h>"),
    ("platform/Waiter.h", "#include <poll.h>\n", "src/platform/Waiter.h:1: includes <poll.h>"),
    ("platform/Signature.h", '#include "monocypher.h"\n', 'src/platform/Signature.h:1: includes "monocypher.h"'),
    ("platform/SignatureCheck.cpp", "#include <unistd.h>\n", "src/platform/SignatureCheck.cpp:1: includes <unistd.h>"),
    ("platform/FileFlush.cpp", '#include "platform/posix/Any.h"\n', 'src/platform/FileFlush.cpp:1: includes "platform/posix/Any.h"'),
    ("platform/posix/Waiter.cpp", '#include "core/Manifest.h"\n', 'src/platform/posix/Waiter.cpp:1: includes "core/Manifest.h"'),
    ("core/RetryPolicy.h", '#include "core/Manifest.h"\n', "circle of includes:"),
]


def self_test(src):
    clean = breaches(src)
    if clean:
        print("the tree breaks the rules already; the self-test needs a clean one:\n" + "\n".join(clean))
        return 1
    failed = 0
    for rel, line, expected in SELF_TEST:
        with tempfile.TemporaryDirectory() as scratch:
            copy = os.path.join(scratch, "src")
            shutil.copytree(src, copy)
            victim = os.path.join(copy, rel)
            if rel == "core/RetryPolicy.h":
                # A circle: Manifest already includes nothing of RetryPolicy, so make it.
                with open(os.path.join(copy, "core/Manifest.h"), "a") as f:
                    f.write('#include "core/RetryPolicy.h"\n')
            with open(victim) as f:
                text = f.read()
            with open(victim, "w") as f:
                f.write(line + text)
            result = subprocess.run([sys.executable, __file__, copy], capture_output=True, text=True)
            seen = result.stdout.replace(copy + "/", "src/")
            if result.returncode != 1 or expected not in seen:
                failed += 1
                print(f"NOT FOUND: {line.strip()} in src/{rel}: exit {result.returncode}\n{seen}")
            else:
                print(f"found: {line.strip()} in src/{rel}")
    return 1 if failed else 0


def main(argv):
    if len(argv) == 3 and argv[1] == "--self-test":
        return self_test(argv[2])
    if len(argv) != 2:
        print(__doc__)
        return 2
    found = breaches(argv[1])
    for line in found:
        print(line)
    print(f"{len(found)} breach(es) of the layers" if found else "the layers hold")
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
