#!/usr/bin/env python3
"""The real program killed with SIGKILL, again and again, at random moments of a run against a slow
nginx, then run once more to the end.

Kills come at a random time within the first 3 s after the start (a run goes on where the killed one
stopped, so that run after run these reach files further down the list), or the moment a file's new
copy is complete (the replacement follows), or the moment a new partial copy appears (between two
files). Which phase each kill really hit is read from the folder afterwards:
- start-up: nothing fetched yet;
- mid-body: a partial copy holds part of the new file;
- between files: the previous file replaced, the next one's copy empty or not begun;
- around the replacement: a whole new copy written and the target not yet renamed over;
- after the last file: every file replaced.

After each kill the folder must hold what the program promises:
- every target name holds its copy from before this run or its complete new copy (by digest), and
  the files replaced in this run (a new inode) are the first ones of the list;
- the backup a replacement made stays: for each backup name, the last file of that name replaced in
  this run that had a copy before it is kept there as the very same file (inode and digest). Only
  the file in flight, when its new copy is whole, may have the backup name empty or holding its own
  present copy: its replacement deletes an older backup (by design, Main.exe and Main.dll share
  Main.BAK) before it links the new one;
- no partial copy is taken for a file, and once the run has begun fetching, only the files from the
  first one not replaced on may have one, all but the last of them whole (copies on their way to
  disk while the next is fetched): what a killed run left behind is gone;
- a partial copy may also stay with its record, for a later run to go on with: the record names the
  file's URL and counts no more bytes than the copy holds; only the file in flight may have had its
  record or copy changed by the run;
- nothing else appears in the folder.
A run that finds a partial copy with its record asks for that file from the recorded count on, so
what a killed run had on disk is not fetched again. The last run, not killed, must complete and leave
every file new, every promised backup, and no partial copy or record."""
import os
import random
import signal
import stat
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import check, BASE_URL, Display, Nginx, ProgramFolder, sha256, wait_for  # noqa: E402

MIN_KILLS = 60
MAX_KILLS = 200
MIN_PER_PHASE = 3  # and as many runs that resume a copy a killed run left
RATE = 100_000  # mid-body, between files, around the replacement
MiB = 1 << 20
# Records of what is on disk follow the background flush, every 16 MiB: the big file's first 16 MiB
# go at once, its rest at RATE, so that it is often killed with a record beside its copy.
BIG = "data/video.pak"
BIG_FAST = 16 * MiB
# A run of the whole list from 1.0 takes about 8 s; a run killed within 3 s of its start leaves the
# next one to go on where it stopped, so that timed kills land in later files too.
TIMED_WITHIN = 3.0
PHASES = ["start-up", "mid-body", "between files", "around the replacement", "after the last file"]


def script(version, size):
    head = f"#!/bin/sh\necho {version} > \"$(dirname \"$0\")/started.txt\"\nexit 0\n".encode()
    return head + b"#" * (size - len(head) - 1) + b"\n"


class Layout:
    def __init__(self, rng):
        # In list order. Main.exe and Main.dll share Main.BAK; readme.txt is new in 2.0.
        # With nginx's limit_rate, the first RATE bytes of each answer go at once, the rest at RATE a
        # second: most of a run is spent in the middle of bodies.
        sizes = {"ZelvorApp": 130_000, BIG: BIG_FAST + 300_000, "Main.exe": 260_000, "Main.dll": 190_000,
                 "data/maps.pak": 300_000, "readme.txt": 60_000}
        self.names = list(sizes)
        self.new = {n: script("2.0", s) if n == "ZelvorApp" else rng.randbytes(s) for n, s in sizes.items()}
        self.old = {"ZelvorApp": script("1.0", 120_000), "Main.exe": rng.randbytes(250_000),
                    "Main.dll": rng.randbytes(150_000), "data/maps.pak": rng.randbytes(280_000),
                    BIG: rng.randbytes(BIG_FAST + 100_000)}
        self.new_digest = {n: sha256_bytes(d) for n, d in self.new.items()}

    def backup(self, name):
        base, slash, leaf = name.rpartition("/")
        stem = leaf.rsplit(".", 1)[0] if "." in leaf else leaf
        return f"{base}{slash}{stem}.BAK"

    def partial(self, name):
        return self.hidden(name, ".zelvor-part")

    def record(self, name):
        return self.hidden(name, ".zelvor-resume")

    def hidden(self, name, suffix):
        base, slash, leaf = name.rpartition("/")
        return f"{base}{slash}.{leaf}{suffix}"


def read_record(root, layout, name):
    """The record beside name's partial copy as a dict of its lines, or None; a record that is not
    one of the program's is returned as {} (and fails the check)."""
    try:
        with open(os.path.join(root, layout.record(name))) as f:
            lines = f.read().split("\n")
    except FileNotFoundError:
        return None
    if lines[0] != "ZelvorUpdate resume 1" or lines[-1] != "":
        return {}
    fields = dict(line.split("=", 1) for line in lines[1:-1] if "=" in line)
    return fields if fields.get("ondisk", "").isdigit() else {}


def records(root, layout):
    return {n: r for n in layout.names if (r := read_record(root, layout, n)) is not None}


def sha256_bytes(data):
    import hashlib
    return hashlib.sha256(data).hexdigest()


def snapshot(root):
    """Every entry below root: relative name -> (inode, size, digest or None for a folder)."""
    state = {}
    for folder, dirs, files in os.walk(root):
        for name in dirs + files:
            path = os.path.join(folder, name)
            st = os.lstat(path)
            rel = os.path.relpath(path, root)
            digest = sha256(path) if stat.S_ISREG(st.st_mode) else None
            state[rel] = (st.st_ino, st.st_size, digest)
    return state


class Checker:
    def __init__(self, layout, root):
        self.layout = layout
        self.root = root
        self.errors = []

    def fail(self, kill, message):
        self.errors.append(f"kill {kill}: {message}")

    def check(self, kill, before, after, fetched, final=False, kept=None, left=None):
        """Checks the folder after a run against its state before; returns (phase, detail). kept and
        left: the records found before and after the run."""
        L = self.layout
        kept, left = kept or {}, left or {}
        names = L.names
        replaced = [n for n in names if n in after and (n not in before or after[n][0] != before[n][0])]
        k = len(replaced)
        if replaced != names[:k]:
            self.fail(kill, f"files replaced out of order: {replaced}")
        for n in names:
            if n not in after:
                if n in before:
                    self.fail(kill, f"{n} is gone")
                continue
            digest = after[n][2]
            if n in replaced:
                if digest != L.new_digest[n]:
                    self.fail(kill, f"{n} was replaced by something else than its complete new copy")
            elif before.get(n) != after[n]:
                self.fail(kill, f"{n} changed without being replaced")
        flight = names[k] if k < len(names) else None
        part = after.get(L.partial(flight)) if flight else None
        whole_copy = part is not None and part[2] == L.new_digest[flight]

        # The backups.
        backup_detail = ""
        for b in sorted({L.backup(n) for n in names}):
            sharing = [n for n in names if L.backup(n) == b]
            promised = [n for n in sharing if n in replaced and n in before]
            expected = before[promised[-1]] if promised else before.get(b)
            actual = after.get(b)
            if flight in sharing and whole_copy and flight in before:
                allowed = [expected, None, before[flight]]
                if actual == expected:
                    backup_detail = "backup not yet touched"
                elif actual is None:
                    backup_detail = "older backup deleted"
                elif actual == before[flight]:
                    backup_detail = "backup made"
            else:
                allowed = [expected]
            if actual not in allowed:
                what = f"the backup of {promised[-1]}" if promised else "its previous state"
                self.fail(kill, f"{b} does not hold {what}: {actual} not in {allowed}")

        # Partial copies: never taken for a file (checked above by digest), and each a true beginning
        # of its new copy. Once the run has begun fetching, what is left are the run's own from the
        # first file not replaced on: whole copies on their way to disk, then at most one growing.
        begun = fetched or k > 0
        # Copies with their record that the run left as they were wait for a later run; any other is
        # the run's own, in the order of the list.
        resumable = [n for n in names[k:] if n in left and kept.get(n) == left[n] and L.partial(n) in after
                     and before.get(L.partial(n)) == after[L.partial(n)]]
        for n, record in left.items():
            if final:
                self.fail(kill, f"the record of {n} stayed after a completed run")
            elif names.index(n) < k:
                self.fail(kill, f"the record of {n} stayed after it was replaced")
            elif not record or record.get("url") != BASE_URL + n or "validator" not in record:
                self.fail(kill, f"the record of {n} is not its own: {record}")
            elif L.partial(n) in after and int(record["ondisk"]) > after[L.partial(n)][1]:
                self.fail(kill, f"the record of {n} counts {record['ondisk']} bytes of a copy of {after[L.partial(n)][1]}")
        waiting = [n for n in names if L.partial(n) in after and n not in resumable]
        if begun or final:
            if waiting != names[k:k + len(waiting)]:
                self.fail(kill, f"partial copies of {waiting} were left while the run was at {flight}")
            for n in waiting[:-1]:
                if after[L.partial(n)][2] != L.new_digest[n]:
                    self.fail(kill, f"the copy of {n} is incomplete while {waiting[-1]} is fetched")
        for n in waiting:
            p = L.partial(n)
            if not begun and n != flight and before.get(p) != after[p]:
                self.fail(kill, f"a partial copy of {n} changed before the run began")
            with open(os.path.join(self.root, p), "rb") as f:
                data = f.read()
            if not L.new[n].startswith(data):
                self.fail(kill, f"the partial copy of {n} is not a beginning of its new copy")

        # Nothing else.
        known = set(names) | {L.backup(n) for n in names} | {L.partial(n) for n in names}
        known |= {L.record(n) for n in names} | {L.hidden(n, ".zelvor-resnew") for n in names}
        known |= {"Update.ini", "ZelvorUpdate", "data", "started.txt"}
        if not final:
            known.add(".zelvor-update.lock")  # a killed run's lock stays; the next run takes it over
        strays = sorted(set(after) - known)
        if strays:
            self.fail(kill, f"unexpected entries: {strays}")

        if k == len(names):
            return "after the last file", ""
        if part is not None:
            if whole_copy:
                return "around the replacement", backup_detail
            return ("mid-body" if part[1] > 0 else "between files"), ""
        if k == 0 and not fetched:
            return "start-up", ""
        return "between files", ""


def reset_to_installed(program, layout):
    for n, data in layout.old.items():
        path = program.file(n)
        if os.path.lexists(path):
            os.remove(path)
        program.write(n, data, mode=0o755 if n == "ZelvorApp" else None)
    if os.path.lexists(program.file("readme.txt")):
        os.remove(program.file("readme.txt"))


def watch_and_kill(app, program, layout, mode, rng):
    """Kills app according to mode; returns when it is dead."""
    deadline = time.monotonic() + (rng.uniform(0.05, TIMED_WITHIN) if mode == "timed" else 30)
    # A partial copy left by an earlier kill counts only once this run has been seen to replace it.
    armed = {n: not os.path.exists(program.file(layout.partial(n))) for n in layout.names}
    found = records(program.path, layout)
    while time.monotonic() < deadline and app.poll() is None:
        if mode == "record written":
            now = records(program.path, layout)
            if any(now.get(n) != found.get(n) for n in now):
                time.sleep(rng.uniform(0, 2.5))  # somewhere in the slow rest of the file
                break
            time.sleep(0.002)
        elif mode != "timed":
            hit = False
            for n in layout.names:
                p = program.file(layout.partial(n))
                try:
                    size = os.stat(p).st_size
                except FileNotFoundError:
                    armed[n] = True
                    continue
                if armed[n] and (mode == "copy begun" or size == len(layout.new[n])):
                    hit = True
                if mode == "copy complete" and size < len(layout.new[n]):
                    armed[n] = True
                elif mode == "copy begun":
                    armed[n] = False
            if hit:
                # The copy reaches the disk, the backup is made and the copy renamed within some
                # milliseconds (copies that arrive together go to disk together).
                if mode == "copy complete":
                    time.sleep(rng.choice([0, rng.uniform(0, 0.002), rng.uniform(0, 0.006), rng.uniform(0.006, 0.025)]))
                break
            time.sleep(0.0002)
        else:
            time.sleep(0.002)
    if app.poll() is None:
        app.send_signal(signal.SIGKILL)
    app.wait(10)


def check_resumed(checker, kill, layout, kept, before, requests):
    """A run that found a copy with its record asks for the rest of it, from the recorded count on,
    the first time it asks for that file at all. Returns how many such requests it made."""
    resumed = 0
    for n, record in kept.items():
        if not record or record.get("url") != BASE_URL + n or layout.partial(n) not in before:
            continue
        if int(record["ondisk"]) > before[layout.partial(n)][1]:
            continue
        asked = [r for r in requests if r["request"] == f"GET /update/{n} HTTP/1.1"]
        if not asked:
            continue  # the run ended before it came to the file
        if asked[0]["range"] != f"bytes={record['ondisk']}-":
            checker.fail(kill, f"{n} was asked for with range '{asked[0]['range']}', its record counts {record['ondisk']} bytes")
        resumed += 1
    return resumed


def main(exe, shots):
    seed = int(os.environ.get("ZELVOR_KILL_SEED", str(random.SystemRandom().randrange(1 << 30))))
    rng = random.Random(seed)
    print(f"e2e kill: seed {seed} (ZELVOR_KILL_SEED repeats it)")
    layout = Layout(rng)
    server = tempfile.mkdtemp(prefix="zelvor-server-")
    for n, data in layout.new.items():
        path = os.path.join(server, "update", n)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)
    program = ProgramFolder(exe)
    reset_to_installed(program, layout)
    program.manifest(layout.names)
    checker = Checker(layout, program.path)
    counts = {p: 0 for p in PHASES}
    details = {}
    modes = ["timed", "copy complete", "record written", "timed", "copy begun", "copy complete"]
    kills = 0
    resumed = 0
    big = {f"/update/{BIG}": f"limit_rate_after {BIG_FAST};"}
    with Nginx(server, limit_rate=f"{RATE // 1000}k", locations=big) as nginx, Display() as display:
        before = None
        while kills < MAX_KILLS:
            enough = kills >= MIN_KILLS and all(counts[p] >= MIN_PER_PHASE for p in PHASES[1:4])
            if enough and resumed >= MIN_PER_PHASE:
                break
            if kills % 10 == 0:
                reset_to_installed(program, layout)  # back to 1.0 now and then, so backups change hands
                before = None
            if before is None:
                before = snapshot(program.path)
                kept = records(program.path, layout)
            logged = len(nginx.logged())
            app = program.start(display)
            watch_and_kill(app, program, layout, modes[kills % len(modes)], rng)
            kills += 1
            time.sleep(0.05)  # nginx logs the request the kill cut short
            after = snapshot(program.path)
            left = records(program.path, layout)
            requests = nginx.logged()[logged:]
            resumed += check_resumed(checker, kills, layout, kept, before, requests)
            phase, detail = checker.check(kills, before, after, bool(requests), kept=kept, left=left)
            counts[phase] += 1
            if detail:
                details[detail] = details.get(detail, 0) + 1
            if checker.errors:
                break
            # Nothing touches the folder between a killed run and the next: what one left, the next finds.
            before, kept = after, left

        # The rerun, not killed, completes.
        if not checker.errors:
            logged = len(nginx.logged())
            app = program.start(display)
            box = display.wait_window("Zelvor", timeout=60, pid=app.pid)
            display.answer(box, "Return")
            code = app.wait(20)
            check(code == 0, f"the completing run ended with {code}")
            after = snapshot(program.path)
            resumed += check_resumed(checker, "rerun", layout, kept, before, nginx.logged()[logged:])
            phase, _ = checker.check("rerun", before, after, True, final=True, kept=kept,
                                     left=records(program.path, layout))
            if phase != "after the last file":
                checker.fail("rerun", f"the rerun ended {phase}")
            for n in layout.names:
                if after.get(layout.partial(n)):
                    checker.fail("rerun", f"a partial copy of {n} stayed")
            wait_for(lambda: os.path.exists(program.file("started.txt")), 10, "the updated program to start")
            if program.read("started.txt") != b"2.0\n":
                checker.fail("rerun", "the started program is not the new one")

    for e in checker.errors[:20]:
        print(e)
    summary = ", ".join(f"{p} {counts[p]}" for p in PHASES)
    sub = ", ".join(f"{d}: {c}" for d, c in sorted(details.items()))
    print(f"e2e kill: {kills} kills survived ({summary}; in the replacement: {sub}); "
          f"{resumed} runs went on with a copy a killed run left, from its recorded count; "
          f"{len(layout.names)} files, {sum(map(len, layout.new.values())) // 1000} kB a run")
    if checker.errors:
        print(f"e2e kill: 0 passed, 1 failed (seed {seed})")
        sys.exit(1)
    program.cleanup()
    print("e2e kill: every target old or new by digest, every promised backup kept, no partial copy "
          "taken or left but with its record, resumed from the recorded count, the rerun completed")
    print("e2e kill: 1 passed, 0 failed")


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2] if len(sys.argv) > 2 else tempfile.gettempdir())
