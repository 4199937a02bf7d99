#!/usr/bin/env python3
"""What a maker gets from a build folder: `cmake --install` into a prefix, `cpack -G TGZ` and
`cpack -G DEB`. Each holds exactly the release tool, the updater and the README; the Debian package's
Depends are computed from the binaries and satisfied by this Debian system; and the zelvor-sign of the
unpacked package runs from its own root: --version, and a signed manifest of a small release folder.

In the Windows build (--windows): `cpack -G ZIP` holds exactly the two programs, the README and
Monocypher's licence in one folder; each program imports system DLLs alone (none needs a DLL beside
it); both are signed with a self-made code-signing certificate by osslsigncode and verified, and
the unpacked, signed zelvor-sign.exe runs under Wine.

usage: test_packages.py BUILD_DIR VERSION
       test_packages.py --windows BUILD_DIR VERSION WINE_RUN"""
import os
import re
import subprocess
import sys
import tarfile
import tempfile
import zipfile

EXPECTED = ["bin/ZelvorUpdate", "bin/zelvor-sign", "share/doc/zelvor-update/LICENCE-monocypher.md",
            "share/doc/zelvor-update/README.md"]


def check(condition, message=None):
    """A check that runs however Python is started (`assert` goes with -O and PYTHONOPTIMIZE)."""
    if not condition:
        raise AssertionError(message if message is not None else "check failed")


def run(*command, **kwargs):
    result = subprocess.run(command, capture_output=True, text=True, **kwargs)
    if result.returncode != 0:
        raise AssertionError(f"{' '.join(command)} ended with {result.returncode}:\n{result.stdout}{result.stderr}")
    return result.stdout


def files_below(root):
    found = []
    for base, _, names in os.walk(root):
        found += [os.path.relpath(os.path.join(base, n), root) for n in names]
    return sorted(found)


def check_tool(sign, version, scratch):
    """The installed tool runs: its version, and a manifest of a small release signed with a fresh key."""
    check(run(sign, "--version") == f"zelvor-sign {version}\n", run(sign, "--version"))
    key = os.path.join(scratch, "release.key")
    public = run(sign, "keygen", key).strip()
    check(len(public) == 44, public)
    release = os.path.join(scratch, "release")
    os.makedirs(os.path.join(release, "data"))
    for name in ("Zelvor", "data/maps.pak"):
        with open(os.path.join(release, name), "w") as f:
            f.write(name)
    manifest = os.path.join(scratch, "Update.ini")
    run(sign, "manifest", "--files", release, "--base", "https://u.example/update/", "--first", "Zelvor",
        "--key", key, manifest)
    with open(manifest) as f:
        text = f.read()
    check(text.startswith("[HTTP]\nZelvor=https://u.example/update/Zelvor\ndata/maps.pak="), text)
    check("\n[Signature]\nEd25519." in text, text)
    # The installed tool concludes of it what an updater built with that key would.
    check(run(sign, "verify", "--public-key", public, manifest).startswith(manifest + ": taken, 2 files, format 2"),
          run(sign, "verify", "--public-key", public, manifest))


def satisfied(depends):
    """Whether every dependency (with its alternatives and version) is met by the installed packages,
    as dpkg -i would judge it; returns the ones that are not."""
    unmet = []
    for group in depends.split(","):
        ok = False
        for alternative in group.split("|"):
            m = re.fullmatch(r"\s*([a-z0-9.+-]+)(?::\w+)?\s*(?:\(\s*([<>=]+)\s*([^)\s]+)\s*\))?\s*", alternative)
            check(m, f"cannot read the dependency {alternative!r}")
            name, op, version = m.groups()
            installed = subprocess.run(["dpkg-query", "-W", "-f=${Status} ${Version}", name], capture_output=True,
                                       text=True).stdout
            if not installed.startswith("install ok installed "):
                continue
            have = installed.split()[-1]
            if op is None or subprocess.run(["dpkg", "--compare-versions", have, {"<<": "lt", "<=": "le", "=": "eq",
                                                                                   ">=": "ge", ">>": "gt"}[op],
                                             version]).returncode == 0:
                ok = True
        if not ok:
            unmet.append(group.strip())
    return unmet


def main(build, version):
    with tempfile.TemporaryDirectory(prefix="zelvor-packages-") as scratch:
        # cmake --install
        prefix = os.path.join(scratch, "prefix")
        run("cmake", "--install", build, "--prefix", prefix)
        check(files_below(prefix) == EXPECTED, files_below(prefix))
        check(os.access(os.path.join(prefix, "bin/ZelvorUpdate"), os.X_OK))
        os.makedirs(os.path.join(scratch, "installed"))
        check_tool(os.path.join(prefix, "bin/zelvor-sign"), version, os.path.join(scratch, "installed"))

        # cpack, from the build's own configuration, the packages and cpack's work files kept out of the build
        out = os.path.join(scratch, "packages")
        for generator in ("TGZ", "DEB"):
            run("cpack", "--config", os.path.join(build, "CPackConfig.cmake"), "-G", generator, "-B", out,
                cwd=scratch)
        made = sorted(n for n in os.listdir(out) if os.path.isfile(os.path.join(out, n)))
        arch = run("dpkg", "--print-architecture").strip()
        tarball, deb = f"zelvor-update-{version}-Linux.tar.gz", f"zelvor-update_{version}_{arch}.deb"
        check(made == sorted([tarball, deb]), made)

        with tarfile.open(os.path.join(out, tarball)) as tar:
            members = sorted(m.name for m in tar.getmembers() if m.isfile())
        top = f"zelvor-update-{version}-Linux/"
        check(members == [top + f for f in EXPECTED], members)

        deb = os.path.join(out, deb)
        fields = {f: run("dpkg-deb", "--field", deb, f).strip() for f in ("Package", "Version", "Depends")}
        check(fields["Package"] == "zelvor-update" and fields["Version"] == version, fields)
        depends = fields["Depends"]
        # Computed by dpkg-shlibdeps from what the binaries link, with the versions they need.
        for library in ("libc6", "libqt6core6", "libqt6widgets6", "libssl3", "libstdc++6"):
            check(re.search(rf"(^|, ){re.escape(library)} \(>= [^)]+\)", depends), f"{library} not in {depends}")
        # The connection is the program's own, on OpenSSL: the toolkit is there for the window alone.
        check("libqt6network6" not in depends, f"the package needs Qt's networking: {depends}")
        unmet = satisfied(depends)
        check(not unmet, f"dpkg -i would refuse the package on this system: unmet {unmet}")
        contents = sorted(line.split()[-1].lstrip(".") for line in run("dpkg-deb", "--contents", deb).splitlines()
                          if line.startswith("-"))
        check(contents == ["/usr/" + f for f in EXPECTED], contents)

        # The package unpacked into a throw-away root; its tool runs from there on the system's libraries.
        root = os.path.join(scratch, "root")
        run("dpkg", "-x", deb, root)
        for binary in ("ZelvorUpdate", "zelvor-sign"):
            linked = run("ldd", os.path.join(root, "usr/bin", binary))
            check("not found" not in linked, linked)
            if binary == "zelvor-sign":
                check("libQt" not in linked, f"the release tool needs no Qt: {linked}")
        os.makedirs(os.path.join(scratch, "unpacked"))
        check_tool(os.path.join(root, "usr/bin/zelvor-sign"), version, os.path.join(scratch, "unpacked"))
    print(f"packages: cmake --install, {tarball} and {os.path.basename(deb)} (Depends: {depends}) checked")


WINDOWS_EXPECTED = ["LICENCE-monocypher.md", "README.md", "ZelvorUpdate.exe", "zelvor-sign.exe"]
# What Windows itself provides: the programs are linked statically against everything else.
SYSTEM_DLLS = {"advapi32.dll", "bcrypt.dll", "comctl32.dll", "crypt32.dll", "gdi32.dll", "kernel32.dll",
               "msvcrt.dll", "ole32.dll", "oleacc.dll", "rstrtmgr.dll", "secur32.dll", "shell32.dll", "user32.dll", "winhttp.dll", "ws2_32.dll",
               "shlwapi.dll", "uxtheme.dll", "oleaut32.dll", "shcore.dll", "ntdll.dll", "api-ms-win-crt-runtime-l1-1-0.dll"}


def windows(build, version, wine_run):
    with tempfile.TemporaryDirectory(prefix="zelvor-packages-") as scratch:
        out = os.path.join(scratch, "packages")
        run("cpack", "--config", os.path.join(build, "CPackConfig.cmake"), "-G", "ZIP", "-B", out, cwd=scratch)
        made = sorted(n for n in os.listdir(out) if os.path.isfile(os.path.join(out, n)))
        archive = f"zelvor-update-{version}-win64.zip"
        check(made == [archive], made)
        top = f"zelvor-update-{version}-win64/"
        with zipfile.ZipFile(os.path.join(out, archive)) as z:
            members = sorted(n for n in z.namelist() if not n.endswith("/"))
            check(members == [top + f for f in WINDOWS_EXPECTED], members)
            z.extractall(os.path.join(scratch, "unpacked"))
        unpacked = os.path.join(scratch, "unpacked", top)
        for program in ("ZelvorUpdate.exe", "zelvor-sign.exe"):
            dump = run("x86_64-w64-mingw32-objdump", "-p", os.path.join(unpacked, program))
            imported = {line.split("DLL Name:")[1].strip().lower() for line in dump.splitlines() if "DLL Name:" in line}
            check(imported and imported <= SYSTEM_DLLS, f"{program} imports {sorted(imported - SYSTEM_DLLS)}")
        # The publishing page's first step: both programs signed with a code-signing certificate (a
        # self-made one here) by osslsigncode, in place, each signature then verified; the signed
        # program still runs.
        key, certificate = os.path.join(scratch, "maker.key"), os.path.join(scratch, "maker.crt")
        run("openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", certificate,
            "-days", "2", "-subj", "/CN=Zelvor test code signing", "-addext", "extendedKeyUsage=codeSigning")
        for program in ("ZelvorUpdate.exe", "zelvor-sign.exe"):
            path = os.path.join(unpacked, program)
            run("osslsigncode", "sign", "-certs", certificate, "-key", key, "-n", "Zelvor Update",
                "-i", "https://zelvor.example/", "-h", "sha256", "-in", path, "-out", path + ".signed")
            os.replace(path + ".signed", path)
            run("osslsigncode", "verify", "-CAfile", certificate, "-in", path)
        # Its output through a file: a pipe held by a Wine helper would never close.
        with tempfile.TemporaryFile() as output:
            code = subprocess.run([wine_run, os.path.join(unpacked, "zelvor-sign.exe"), "--version"],
                                  stdin=subprocess.DEVNULL, stdout=output, stderr=subprocess.STDOUT).returncode
            output.seek(0)
            said = output.read().decode(errors="replace").replace("\r\n", "\n")
        check(code == 0 and said == f"zelvor-sign {version}\n", f"{code}: {said!r}")
    print(f"packages: {archive} checked: {', '.join(WINDOWS_EXPECTED)}")


if __name__ == "__main__":
    if sys.argv[1:2] == ["--windows"]:
        windows(*sys.argv[2:5])
    else:
        main(*sys.argv[1:3])
