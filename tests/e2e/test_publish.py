#!/usr/bin/env python3
"""README.md's "Publishing an update", followed to the letter: its shell blocks are read from the
README and run as they stand, with the page's four names (KEY, BASE, RELEASE, SERVER) set to a fresh
key file, the build's loopback base URL, a release folder of version 2.0 and nginx's update folder:
the key pair, a build of the updater of its own with that key, the signed manifest and the upload.
The installer of version 1.0 is the same manifest command on the 1.0 folder, with the updater beside
the files. Then, as the product would, the published Update.ini is fetched into that program folder
and the updater started: it fetches every file of 2.0 in the manifest's order, ends with the
completion box, and starts the new program.

usage: test_publish.py SOURCE_DIR SCREENSHOTS ZELVOR_SIGN WORK_DIR
WORK_DIR keeps a copy of the source and its build-release/ between runs, so that a rerun only
rebuilds what the fresh key changes."""
import os
import re
import shutil
import stat
import subprocess
import sys
import tempfile
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import check, answer_completion, BASE_URL, Display, Nginx, ProgramFolder, wait_for  # noqa: E402

APP = "#!/bin/sh\necho {version} > \"$(dirname \"$0\")/started.txt\"\n"


def version_files(version):
    files = {
        "Zelvor": APP.format(version=version).encode(),
        "Assets.dat": os.urandom(1024 * 1024 + 3),
        "data/maps.pak": f"maps of {version}\n".encode() * 1000,
        "docs/What is new.txt": f"Zelvor {version}\n".encode(),
    }
    if version == "2.0":
        files["data/extra.pak"] = b"new in 2.0\n"
    return files


def lay_out(folder, files):
    for name, data in files.items():
        path = os.path.join(folder, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)
        if name == "Zelvor":
            os.chmod(path, 0o755)


def page_blocks(readme):
    """The shell blocks of the section "Publishing an update", in order, their indentation removed."""
    with open(readme) as f:
        text = f.read()
    start = text.index("\n## Publishing an update\n")
    section = text[start:text.index("\n## ", start + 1)]
    blocks = []
    for indent, body in re.findall(r"^( *)```sh\n(.*?)^\1```$", section, re.M | re.S):
        blocks.append("".join(line[len(indent):] + "\n" for line in body.splitlines()))
    return blocks


def run_shell(script, cwd, env):
    result = subprocess.run(["bash", "-euo", "pipefail", "-c", script], cwd=cwd, env=env, capture_output=True,
                            text=True)
    check(result.returncode == 0, f"the README's commands failed ({result.returncode}):\n{script}\n" \
                                   f"{result.stdout[-3000:]}{result.stderr[-3000:]}")
    return result


def main(source, shots, sign, work):
    blocks = page_blocks(os.path.join(source, "README.md"))
    names, commands = blocks[0], blocks[1:]
    check(set(re.findall(r"^(\w+)=", names, re.M)) == {"KEY", "BASE", "RELEASE", "SERVER"}, names)
    manifest_blocks = [b for b in commands if "zelvor-sign manifest" in b]
    check(len(commands) == 4 and len(manifest_blocks) == 1, commands)

    # The page runs in a clone of the repository: here a copy of the source kept in WORK_DIR.
    clone = os.path.join(work, "source")
    os.makedirs(clone, exist_ok=True)
    subprocess.run(["rsync", "-a", "--delete", "--exclude", "/build*", "--exclude", "/.git", source + "/", clone + "/"],
                   check=True)

    scratch = tempfile.mkdtemp(prefix="zelvor-publish-")
    server = os.path.join(scratch, "server")
    env = dict(os.environ,
               PATH=os.path.dirname(os.path.abspath(sign)) + os.pathsep + os.environ["PATH"],
               KEY=os.path.join(scratch, "keys", "zelvor-release.key"),
               BASE=BASE_URL,
               RELEASE=os.path.join(scratch, "release-2.0"),
               SERVER=os.path.join(server, "update"))
    os.makedirs(os.path.dirname(env["KEY"]))
    os.makedirs(env["SERVER"])
    new, old = version_files("2.0"), version_files("1.0")
    lay_out(env["RELEASE"], new)  # step 3: the new version's files

    # Steps 1, 2, 4 and 5, as the page has them, in one shell (PUBLIC_KEY passes from 1 to 2).
    run_shell("".join(commands), clone, env)
    updater = os.path.join(clone, "build-release", "ZelvorUpdate")
    check(os.access(updater, os.X_OK), updater)
    published = os.path.join(env["SERVER"], "Update.ini")
    with open(published, "rb") as f:
        manifest = f.read()
    check(manifest.startswith(b"[Version]\nVer=2.0\n[HTTP]\nZelvor=" + BASE_URL.encode() + b"Zelvor\n"), manifest)
    check(b"\n[Signature]\nEd25519." in manifest and b"\n[Release]\nProduct=Zelvor\nChannel=stable\nSequence=1\n" in manifest,
          manifest)
    for name, data in new.items():
        with open(os.path.join(env["SERVER"], name), "rb") as f:
            check(f.read() == data, f"{name} was not uploaded")

    # Step 6, the installer of 1.0: its files, the updater, and step 4 on its folder.
    old_release = os.path.join(scratch, "release-1.0")
    lay_out(old_release, old)
    check(manifest_blocks[0].count("--version 2.0") == 1, manifest_blocks[0])
    run_shell(manifest_blocks[0].replace("--version 2.0", "--version 1.0"), clone, dict(env, RELEASE=old_release))
    program = ProgramFolder(updater)
    # The block indexes are for the server: an installer lays out the files and the manifest.
    shutil.copytree(old_release, program.path, dirs_exist_ok=True, ignore=shutil.ignore_patterns("*.zelvor-blocks"))

    order = ["Zelvor", "Assets.dat", "data/extra.pak", "data/maps.pak", "docs/What is new.txt"]
    with Nginx(server, limit_rate="4m") as nginx, Display() as display:
        # The product learns of 2.0: the published Update.ini goes beside the updater, which it starts.
        with urllib.request.urlopen(BASE_URL + "Update.ini", timeout=10) as answer:
            program.write("Update.ini", answer.read())
        app = program.start(display)
        window = display.wait_window("Zelvor Update", timeout=60, pid=app.pid)
        box = display.wait_window("Zelvor", timeout=90, pid=app.pid)
        answer_completion(display, app, window, box, os.path.join(shots, "publish-completed.png"))
        requests = [r[1] for r in nginx.requests()]
        # Assets.dat, 1 MiB, has a block index that its 1.0 copy is searched against first.
        expected = ["GET /update/Update.ini HTTP/1.1"] + \
                   [f"GET /update/{m.replace(' ', '%20')} HTTP/1.1"
                    for n in order for m in ([n + ".zelvor-blocks"] if n == "Assets.dat" else []) + [n]]
        check(requests == expected, requests)

    wait_for(lambda: os.path.exists(program.file("started.txt")), 10, "the new program to start")
    files = program.files()
    with open(updater, "rb") as f:
        expected_files = dict(new, **{"Update.ini": manifest, "ZelvorUpdate": f.read(), "started.txt": b"2.0\n",
                                      "Zelvor.BAK": old["Zelvor"], "Assets.BAK": old["Assets.dat"],
                                      "data/maps.BAK": old["data/maps.pak"],
                                      "docs/What is new.BAK": old["docs/What is new.txt"],
                                      ".zelvor-update.state": b"ZelvorUpdate state 1\nformat 2\nsequence 1\n"})
    check(sorted(files) == sorted(expected_files), sorted(files))
    for name, data in expected_files.items():
        check(files[name] == data, f"{name} is not what version 2.0 has")
    check(stat.S_IMODE(os.stat(program.file("Zelvor")).st_mode) == 0o755)
    program.cleanup()
    shutil.rmtree(scratch, ignore_errors=True)
    print("e2e publish: 1 passed, 0 failed")


if __name__ == "__main__":
    main(*sys.argv[1:5])
