#!/usr/bin/python3
"""The real program under Xvfb as a screen reader meets it, through the assistive tools' bus
(AT-SPI) on a D-Bus session of the test's own: the window's buttons, list and gauge by their
names and roles, the list's rows under its column captions, the gauge's figure followed as it moves
during a slow download, the file that is coming announced as its row is selected, and the run
stopped from the keyboard alone (Tab through the controls, Enter on "Close", Esc and Enter in the
question)."""
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import check, make_update, Display, Nginx, ProgramFolder, wait_for  # noqa: E402

BUS_LAUNCHER = "/usr/libexec/at-spi-bus-launcher"
QUESTION = "File not download Completed, Aborted\uff1f"
SMALL = b"f" * (20 * 1024 + 5)  # shows "20 KB" once it is in
BIG = 8 * 1024 * 1024


class AssistiveBus:
    """A D-Bus session and the assistive tools' bus behind it (at-spi-bus-launcher, which starts
    the registry), as a desktop starts them for a screen reader. env() is the environment that
    reaches them."""

    def __init__(self, display):
        self.display = display
        self.daemon = None
        self.launcher = None
        self.address = None

    def __enter__(self):
        read, write = os.pipe()
        self.daemon = subprocess.Popen(["dbus-daemon", "--session", "--nofork", f"--print-address={write}"],
                                       pass_fds=(write,), env=self.display.env(), stdout=subprocess.DEVNULL,
                                       stderr=subprocess.DEVNULL)
        os.close(write)
        with os.fdopen(read) as f:
            self.address = f.readline().strip()
        if not self.address:
            raise RuntimeError("dbus-daemon did not start")
        self.launcher = subprocess.Popen([BUS_LAUNCHER, "--launch-immediately"], env=self.env(),
                                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_for(self._bus_up, 20, "the assistive tools' bus")
        return self

    def _bus_up(self):
        if self.launcher.poll() is not None:
            raise RuntimeError("at-spi-bus-launcher ended at once")
        # Asked before the launcher owns its name, the session bus would start a second one.
        result = subprocess.run(["dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus",
                                 "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner", "string:org.a11y.Bus"],
                                env=self.env(), capture_output=True, text=True)
        return result.returncode == 0 and "boolean true" in result.stdout

    def env(self):
        return dict(self.display.env(), DBUS_SESSION_BUS_ADDRESS=self.address)

    def __exit__(self, *exc):
        for process in (self.launcher, self.daemon):
            if process and process.poll() is None:
                process.terminate()
                try:
                    process.wait(10)
                except subprocess.TimeoutExpired:
                    process.kill()
                    process.wait()


class Reader:
    """What a screen reader does on the bus: finds the program's objects, reads them, and hears
    the events the program sends while it pumps GLib's loop."""

    def __init__(self):
        import gi
        gi.require_version("Atspi", "2.0")
        from gi.repository import GLib
        import pyatspi
        self.pyatspi = pyatspi
        self.context = GLib.MainContext.default()
        self.events = []  # (type, role name, name, detail1, value or None), in the order heard
        pyatspi.Registry.registerEventListener(self._heard, "object:property-change:accessible-value",
                                               "object:state-changed:selected", "object:state-changed:focused")

    def _heard(self, event):
        try:
            source = event.source
            value = None
            if event.type.startswith("object:property-change:accessible-value"):
                value = source.queryValue().currentValue
            self.events.append((event.type, source.getRoleName(), source.name, event.detail1, value))
        except Exception as e:  # an object gone by the time it is read: the event still counts
            self.events.append((event.type, "", "", event.detail1, repr(e)))

    def pump(self):
        while self.context.iteration(False):
            pass

    def until(self, predicate, timeout, what):
        def pumped():
            self.pump()
            return predicate()
        return wait_for(pumped, timeout, what)

    def application(self, pid):
        desktop = self.pyatspi.Registry.getDesktop(0)
        for i in range(desktop.childCount):
            app = desktop.getChildAtIndex(i)
            if app is not None and app.get_process_id() == pid:
                return app
        return None

    def find(self, root, role, name=None):
        """The descendants of root with this role (and name)."""
        return self.pyatspi.findAllDescendants(
            root, lambda a: a.getRole() == role and (name is None or a.name == name))

    def one(self, root, role, name):
        found = self.find(root, role, name)
        check(len(found) == 1, f"{len(found)} objects of role {role} named {name!r}")
        return found[0]

    def states(self, accessible):
        return accessible.getState()

    def text_of(self, root):
        """Every name and text below root, as a reader would speak the box."""
        words = []
        for a in [root] + self.pyatspi.findAllDescendants(root, lambda a: True):
            if a.name:
                words.append(a.name)
            try:
                text = a.queryText()
                words.append(text.getText(0, text.characterCount))
            except NotImplementedError:
                pass
        return " ".join(words)

    def values(self):
        return [e[4] for e in self.events if e[0].startswith("object:property-change:accessible-value")]

    def selected(self):
        return [e[2] for e in self.events if e[0] == "object:state-changed:selected" and e[3] == 1]

    def focused(self):
        return [e[2] for e in self.events if e[0] == "object:state-changed:focused" and e[3] == 1]


def rows(reader, table):
    """The list as a reader reads it: its column captions, then each row's cells."""
    t = table.queryTable()
    captions = [t.getColumnDescription(c) or (t.getColumnHeader(c).name if t.getColumnHeader(c) else "")
                for c in range(t.nColumns)]
    cells = [[t.getAccessibleAt(r, c).name for c in range(t.nColumns)] for r in range(t.nRows)]
    return captions, cells


def main(exe, shots):
    files = {"first.txt": SMALL, "second.dat": os.urandom(BIG), "third.txt": b"new third\n"}
    server = make_update(files)
    program = ProgramFolder(exe)
    program.old_copies(files)
    before = {name: program.read(name) for name in files}

    with Nginx(server, limit_rate="512k") as nginx, Display() as display, AssistiveBus(display) as bus:
        os.environ.update(bus.env())  # the reader's library finds the bus through them
        reader = Reader()
        pyatspi = reader.pyatspi
        app = program.start(display, env=dict(bus.env(), QT_ACCESSIBILITY="1", QT_LINUX_ACCESSIBILITY_ALWAYS_ON="1"))
        window = display.wait_window("Zelvor Update", pid=app.pid)
        accessible = reader.until(lambda: reader.application(app.pid), 20, "the program on the assistive bus")
        frame = reader.until(lambda: (reader.find(accessible, pyatspi.ROLE_FRAME, "Zelvor Update") or [None])[0], 20,
                             "the window on the assistive bus")

        # The controls by their roles and names; the picture says what it is.
        update = reader.one(frame, pyatspi.ROLE_PUSH_BUTTON, "Update")
        close = reader.one(frame, pyatspi.ROLE_PUSH_BUTTON, "Close")
        gauge = reader.one(frame, pyatspi.ROLE_PROGRESS_BAR, "Progress")
        check(gauge.description == "How much of the current file has arrived", gauge.description)
        tables = [t for role in (pyatspi.ROLE_TABLE, pyatspi.ROLE_TREE_TABLE, pyatspi.ROLE_TREE)
                  for t in reader.find(frame, role, "Files")]
        check(len(tables) == 1, [t.getRoleName() for t in tables])
        table = tables[0]
        picture = reader.find(frame, pyatspi.ROLE_IMAGE, "Zelvor") + reader.find(frame, pyatspi.ROLE_LABEL, "Zelvor")
        check(len(picture) == 1 and picture[0].description, "the side picture is named and described")
        value = gauge.queryValue()
        check((value.minimumValue, value.maximumValue) == (0, 100), (value.minimumValue, value.maximumValue))

        # The run is under way: the second file is coming, slowly.
        reader.until(lambda: "second.dat" in reader.selected(), 20, "the run to reach the second file")
        check(not reader.states(update).contains(pyatspi.STATE_SENSITIVE), "Update is disabled during the run")
        reader.until(lambda: len({v for v in reader.values() if isinstance(v, float) and 0 < v < 100}) >= 3, 60,
                     "the gauge's figure to move during the second file")
        captions, cells = rows(reader, table)
        check(captions == ["File Name", "Downloads"], captions)
        check([row[0] for row in cells] == list(files), cells)
        check(cells[0][1] == "20 KB", cells)
        check(cells[1][1].endswith(" KB") and cells[1][1] != "0 KB", cells)
        check(reader.states(table.queryTable().getAccessibleAt(1, 0)).contains(pyatspi.STATE_SELECTED),
              "the row of the file that is coming is the selected one")
        # Each file coming is told as its row is selected, in the list's order (the first may have
        # come before the program was on the bus).
        selected = reader.selected()
        check(selected and selected[-1] == "second.dat" and selected == [n for n in files if n in selected][:len(selected)],
              selected)

        # From the keyboard: the focus is on the list or on Close, and Tab moves it between the two,
        # past the disabled Update, the reader told of each move; Enter on Close asks, Esc answers No
        # and the download goes on, Enter again and Enter on Yes stop it.
        display.xdotool("windowfocus", "--sync", window)

        def focus():
            on = [name for name, a in (("Close", close), ("Files", table), ("Update", update))
                  if reader.states(a).contains(pyatspi.STATE_FOCUSED)]
            # The list's focus is its current cell's to the reader.
            if not on and any(reader.states(table.queryTable().getAccessibleAt(r, 0)).contains(pyatspi.STATE_FOCUSED)
                              for r in range(len(files))):
                on = ["Files"]
            return on[0] if len(on) == 1 else None

        start = reader.until(focus, 10, "the focus on a control")
        check(start in ("Close", "Files"), start)
        visited = [start]
        for _ in range(2):
            display.press(window, "Tab")
            visited.append(reader.until(lambda: focus() not in (None, visited[-1]) and focus(), 10, "Tab to move the focus"))
        check(visited in (["Close", "Files", "Close"], ["Files", "Close", "Files"]), visited)
        if focus() != "Close":
            display.press(window, "Tab")
            reader.until(lambda: focus() == "Close", 10, "the focus on Close")
        check("Close" in reader.focused(), reader.focused())

        def question():
            boxes = [b for b in reader.find(accessible, pyatspi.ROLE_DIALOG) + reader.find(accessible, pyatspi.ROLE_ALERT)
                     if QUESTION in reader.text_of(b)]
            return boxes[0] if boxes else None

        display.press(window, "Return")
        box = display.wait_window("Zelvor", timeout=10, pid=app.pid)
        dialog = reader.until(question, 10, "the question on the assistive bus")
        check(len(reader.find(dialog, pyatspi.ROLE_PUSH_BUTTON, "&Yes") + reader.find(dialog, pyatspi.ROLE_PUSH_BUTTON, "Yes")) == 1,
              reader.text_of(dialog))
        display.answer(box, "Escape")  # No
        heard = len(reader.values())
        reader.until(lambda: len(reader.values()) > heard, 30, "the gauge to move on after No")
        check(app.poll() is None, "No keeps the run going")
        display.screenshot(window, os.path.join(shots, "accessibility-running.png"))

        display.press(window, "Return")
        box = display.wait_window("Zelvor", timeout=10, pid=app.pid)
        reader.until(question, 10, "the question again")
        display.answer(box, "Return")  # Yes, the default
        code = app.wait(20)
        check(code == 0, f"exit code {code}: {app.stdout.read().decode(errors='replace')}")

        # The figure as the reader heard it: percentages, moving up through the second file, told at
        # the screen's pace rather than once per block (8 MiB comes in hundreds of blocks).
        values = [v for v in reader.values() if isinstance(v, float)]
        check(all(0 <= v <= 100 for v in values), values)
        check(len(values) <= 101 * 2, f"{len(values)} value events for two files")
        # It goes down only where the next file starts: two files begun, two rising runs at most.
        drops = [i for i in range(1, len(values)) if values[i] < values[i - 1]]
        check(len(drops) <= 1, f"the figure went back within a file: {values}")
        during = values[drops[-1]:] if drops else values
        check(len(set(during)) >= 3, f"the second file's figures: {values}")

    check(program.read("first.txt") == files["first.txt"])
    check(program.read("second.dat") == before["second.dat"], "the stopped file keeps its previous copy")
    check(program.read("third.txt") == before["third.txt"])
    program.cleanup()
    print("e2e accessibility: 1 passed, 0 failed")


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2] if len(sys.argv) > 2 else tempfile.gettempdir())
