#!/usr/bin/env python3
"""zelvor-sign.exe under Wine, on a release whose names lie beyond every ANSI code page (its
arguments, the release's files, the key and the manifest): the key is made, the manifest lists every
file with "/" between folders and the right digest, --first finds its file whatever the case, and
sign rewrites the digests of a manifest in such a folder.

Usage: test_sign_tool.py WINE_RUN ZELVOR_SIGN_EXE"""
import hashlib
import os
import shutil
import subprocess
import sys
import tempfile

BASE = "http://localhost:8787/update/"
FOREIGN = "\u0420\u0435\u043b\u0438\u0437-\u65e5\u672c"  # Cyrillic and Japanese: no ANSI code page holds both


def windows_path(path):
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def run(wine_run, sign, *args):
    with tempfile.TemporaryFile() as out:  # files, not pipes: Wine's helpers would hold a pipe open
        code = subprocess.run([wine_run, sign, *args], stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT,
                              timeout=120).returncode
        out.seek(0)
        return code, out.read().decode("utf-8", errors="replace")


def sections(text):
    """The manifest's sections: name -> list of (key, value)."""
    result, current = {}, None
    for line in text.splitlines():
        if line.startswith("[") and line.endswith("]"):
            current = result.setdefault(line[1:-1], [])
        elif current is not None and "=" in line:
            current.append(tuple(line.split("=", 1)))
    return result


def key_name(path):
    plain = all(c.isascii() and (c.isalnum() or c in "._-/") for c in path)
    return path if plain else "file-" + hashlib.sha256(path.encode()).hexdigest()[:16]


def main(wine_run, sign):
    failures = []

    def check(condition, what):
        if not condition:
            failures.append(what)
            print(f"FAILED: {what}", flush=True)

    work = tempfile.mkdtemp(prefix=f"zelvor-sign-{FOREIGN}-")
    try:
        release = os.path.join(work, f"{FOREIGN} release")
        files = {f"{FOREIGN}.txt": b"a file of a foreign name\r\n", "Sub/Setup.exe": b"MZ the program",
                 "readme.txt": b"read me\r\n", f"Sub/{FOREIGN}/deep.dat": os.urandom(5000)}
        for name, data in files.items():
            os.makedirs(os.path.dirname(os.path.join(release, name)), exist_ok=True)
            with open(os.path.join(release, name), "wb") as f:
                f.write(data)
        key = os.path.join(work, f"{FOREIGN}.pem")
        code, output = run(wine_run, sign, "keygen", windows_path(key))
        check(code == 0 and os.path.exists(key), f"keygen: {code} {output}")
        manifest = os.path.join(work, f"Update-{FOREIGN}.ini")
        code, output = run(wine_run, sign, "manifest", "--files", windows_path(release), "--base", BASE,
                           "--first", "sub/SETUP.EXE", "--version", "2.0", "--key", windows_path(key),
                           windows_path(manifest))
        check(code == 0, f"manifest: {code} {output}")
        if code == 0:
            with open(manifest, encoding="utf-8") as f:
                written = sections(f.read())
            order = ["Sub/Setup.exe"] + sorted((n for n in files if n != "Sub/Setup.exe"), key=lambda n: n.encode())
            check(written.get("HTTP") == [(key_name(n), BASE + n) for n in order],
                  f"[HTTP] lists every file under its name, Setup.exe first: {written.get('HTTP')}")
            check(written.get("SHA256") == [(key_name(n), hashlib.sha256(files[n]).hexdigest()) for n in order],
                  f"[SHA256]: {written.get('SHA256')}")
            check(len(written.get("Signature", [])) == 1, f"[Signature]: {written.get('Signature')}")
        code, output = run(wine_run, sign, "manifest", "--files", windows_path(release), "--base", BASE,
                           "--first", "Sub/Missing.exe", windows_path(manifest))
        check(code == 1 and "--first" in output, f"--first names no file: {code} {output}")

        # sign: the digests of a hand-made manifest in that folder, made anew.
        signed = os.path.join(work, f"{FOREIGN}.ini")
        with open(signed, "w", encoding="utf-8", newline="\r\n") as f:
            f.write(f"[HTTP]\nOne={BASE}{FOREIGN}.txt\nTwo={BASE}Sub/{FOREIGN}/deep.dat\n[SHA256]\nOne={'0' * 64}\n")
        code, output = run(wine_run, sign, "sign", "--key", windows_path(key), "--files", windows_path(release),
                           "--base", BASE, windows_path(signed))
        check(code == 0, f"sign: {code} {output}")
        with open(signed, encoding="utf-8") as f:
            written = sections(f.read())
        check(written.get("SHA256") == [("One", hashlib.sha256(files[f"{FOREIGN}.txt"]).hexdigest()),
                                        ("Two", hashlib.sha256(files[f"Sub/{FOREIGN}/deep.dat"]).hexdigest())],
              f"sign's [SHA256]: {written.get('SHA256')}")
    finally:
        shutil.rmtree(work, ignore_errors=True)
    if failures:
        sys.exit(f"zelvor-sign under Wine: {len(failures)} failed")
    print("zelvor-sign under Wine: passed")


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    main(*sys.argv[1:])
