"""A private Wayland session: weston's headless back end with its pixman
renderer (so that it can take screenshots), a D-Bus session bus and the
accessibility bus. Wayland gives no client a way to send keys or clicks to
another one, so the program is driven the way a screen reader drives it:
through its accessible objects (AT-SPI over D-Bus, here with gdbus), which
press its buttons and fill its fields.
"""
import glob
import os
import re
import signal
import subprocess

from desktop import WAIT, Failure, run, wait_for

ACCESSIBLE = "org.a11y.atspi.Accessible"
# Not searched below: the grid's cells, a drop-down's items, scroll bars.
# A walk costs two calls per object, and a result has many cells.
NOT_SEARCHED = ("table", "list", "scroll bar")
ROOT = ("org.a11y.atspi.Registry", "/org/a11y/atspi/accessible/root")


def gvariant_text(text):
    """text as a GVariant string for gdbus's command line."""
    return "'" + text.replace("\\", "\\\\").replace("'", "\\'") + "'"


class Weston:
    """weston --backend=headless-backend.so on a socket of the run, with a
    session bus and the accessibility bus beside it."""

    def __init__(self, ctx, width=1024, height=768):
        self.procs = ctx.procs
        home = os.path.join(ctx.work, "home")
        runtime = os.path.join(home, "run")
        os.makedirs(runtime, mode=0o700, exist_ok=True)
        self.config = os.path.join(home, ".config")
        env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "XDG_DATA_HOME", "WAYLAND_DISPLAY")}
        env.update(HOME=home, XDG_CONFIG_HOME=self.config, XDG_RUNTIME_DIR=runtime)
        bus = self.procs.start(["dbus-daemon", "--session", "--nofork", "--print-address"], env=env,
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        env["DBUS_SESSION_BUS_ADDRESS"] = bus.stdout.readline().decode().strip()
        if not env["DBUS_SESSION_BUS_ADDRESS"]:
            raise Failure("the session bus did not start")
        # The launcher starts the accessibility bus as its own child: the
        # group goes with it.
        launcher = self.procs.start(["/usr/libexec/at-spi-bus-launcher", "--launch-immediately"], env=env,
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        ctx.cleanups.append(lambda: self._end_group(launcher))
        self.socket = "velmora-wayland-%d" % os.getpid()
        self.log = os.path.join(ctx.work, "weston.log")
        self.weston = self.procs.start(
            ["weston", "--backend=headless-backend.so", "--use-pixman", "--socket=" + self.socket,
             "--width=%d" % width, "--height=%d" % height, "--idle-time=0", "--no-config", "--debug",
             "--log=" + self.log], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_for("weston's socket", lambda: self.weston.poll() is None and
                 os.path.exists(os.path.join(runtime, self.socket)))
        env.update(WAYLAND_DISPLAY=self.socket, QT_QPA_PLATFORM="wayland")
        self.env = env
        self.a11y = A11y(env)

    @staticmethod
    def _end_group(p):
        try:
            os.killpg(p.pid, signal.SIGTERM)
        except ProcessLookupError:
            pass

    def screenshot(self, path):
        """The whole output, through weston's screenshooter (weston runs
        with --debug, which lets a client ask for one)."""
        folder = os.path.dirname(path)
        before = set(glob.glob(os.path.join(folder, "wayland-screenshot-*.png")))
        r = subprocess.run(["weston-screenshooter"], env=self.env, cwd=folder, capture_output=True, timeout=WAIT)
        if r.returncode != 0:
            raise Failure("weston-screenshooter failed: " + r.stderr.decode(errors="replace"))
        made = set(glob.glob(os.path.join(folder, "wayland-screenshot-*.png"))) - before
        if len(made) != 1:
            raise Failure("weston-screenshooter made %r" % sorted(made))
        os.replace(made.pop(), path)

    def screen(self, path):
        try:
            self.screenshot(path)
        except Exception as e:  # the run has failed already; say why there is no picture
            print("no screenshot of the failure:", e)

    def end_office(self, probe=None):
        pass  # no office runs on this display


class A11y:
    """The accessible objects of the programs on the session's
    accessibility bus: found by role and name, pressed, filled."""

    def __init__(self, env):
        self.env = env
        out = run(["gdbus", "call", "--session", "--dest", "org.a11y.Bus", "--object-path", "/org/a11y/bus",
                   "--method", "org.a11y.Bus.GetAddress"], env=env)
        self.address = re.match(r"\('(.*)',\)", out.strip()).group(1)

    def call(self, node, method, *args, timeout=WAIT):
        bus, path = node
        r = subprocess.run(["gdbus", "call", "--address", self.address, "--dest", bus, "--object-path", path,
                            "--method", method] + list(args), env=self.env, capture_output=True, text=True,
                           timeout=timeout)
        return r.stdout if r.returncode == 0 else None

    def children(self, node):
        out = self.call(node, ACCESSIBLE + ".GetChildren") or ""
        return re.findall(r"\('([^']*)', (?:objectpath )?'([^']*)'\)", out)

    def role(self, node):
        out = self.call(node, ACCESSIBLE + ".GetRoleName") or ""
        m = re.match(r"\('(.*)',\)", out.strip())
        return m and m.group(1)

    def name(self, node):
        out = self.call(node, "org.freedesktop.DBus.Properties.Get", ACCESSIBLE, "Name") or ""
        m = re.match(r"""\(<['"](.*)['"]>,\)""", out.strip())
        return m and m.group(1)

    def text(self, node):
        out = self.call(node, "org.a11y.atspi.Text.GetText", "0", "-1") or ""
        m = re.match(r"""\(['"](.*)['"],\)""", out.strip(), re.S)
        return m and m.group(1)

    def all(self, role, under=ROOT):
        """Every object of that role below under, in the tree's order."""
        found, todo = [], [under]
        while todo:
            node = todo.pop(0)
            kind = self.role(node)
            if kind == role:
                found.append(node)
            if kind not in NOT_SEARCHED:
                todo.extend(self.children(node))
        return found

    def window(self, role, name, timeout=WAIT):
        """A top-level object of a program (its window, a dialog), by role
        and name; waits for it. Looks at the top of the tree only."""
        def probe():
            for app in self.children(ROOT):
                for top in self.children(app):
                    if self.role(top) == role and self.name(top) == name:
                        return top
            return None
        return wait_for("a window %r" % name, probe, timeout)

    def find(self, role, name, under=None, timeout=WAIT):
        """The first object of that role and name; waits for it."""
        def probe():
            args = (role,) if under is None else (role, under)
            return next((n for n in self.all(*args) if self.name(n) == name), None)
        return wait_for("a %s %r" % (role, name), probe, timeout)

    def press(self, node):
        # Its first action is the press; a modal dialog it opens does not
        # hold up the answer (the button's click comes after it).
        self.call(node, "org.a11y.atspi.Action.DoAction", "0")

    def set_text(self, node, text):
        if self.call(node, "org.a11y.atspi.EditableText.SetTextContents", gvariant_text(text)) is None:
            raise Failure("could not set the text of %r" % (node,))
