"""A private X display with a window manager, the TDS test server, and the
real velmora program in it, driven as a user drives it: keys, clicks at
positions inside the window, the clipboard, screenshots.

Every wait is bounded; a run that cannot go on fails with what it saw.
"""
import errno
import hashlib
import os
import re
import secrets
import shutil
import signal
import subprocess
import tempfile
import time
import urllib.parse

WAIT = 20.0  # seconds for anything the program should do at once


class Failure(Exception):
    pass


class Skip(Exception):
    """The run cannot be made here (say, no right to mount); ctest shows it
    as skipped with this reason, never as passed."""


SKIPPED = 77  # the exit code that the tests' SKIP_RETURN_CODE names


def wait_for(what, probe, timeout=WAIT, interval=0.05):
    """Calls probe until it gives something true; that is the result."""
    end = time.monotonic() + timeout
    while True:
        got = probe()
        if got:
            return got
        if time.monotonic() > end:
            raise Failure("timed out waiting for " + what)
        time.sleep(interval)


def run(args, env=None, timeout=WAIT, check=True):
    r = subprocess.run(args, env=env, capture_output=True, timeout=timeout)
    if check and r.returncode != 0:
        raise Failure("%s failed (%d): %s" % (args[0], r.returncode, r.stderr.decode(errors="replace")))
    return r.stdout.decode(errors="replace")


def read(path):
    with open(path, "rb") as f:
        return f.read()


def check_equal(what, got, want):
    if got != want:
        raise Failure("%s differs:\n got  %r\n want %r" % (what, got, want))


def wait_file(what, path, want):
    """Waits until the file holds exactly want (a save shows nothing when
    it is done)."""
    def holds():
        try:
            return read(path) == want
        except FileNotFoundError:
            return False
    try:
        wait_for(what, holds)
    except Failure:
        check_equal(what, read(path) if os.path.exists(path) else None, want)


class SmallDisk:
    """A really small file system: a tmpfs mounted on a new folder of the
    run (root may mount one), made full or read-only as a user's disk is.
    Unmounted when the run ends."""

    FILLER = "filler"

    def __init__(self, ctx, name, size=64 * 1024):
        self.path = os.path.join(ctx.work, name)
        os.makedirs(self.path)
        r = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=%d,mode=0755" % size, "tmpfs", self.path],
                           capture_output=True, timeout=WAIT)
        if r.returncode != 0:
            raise Skip("cannot mount a small tmpfs on %s (%s); run as root" %
                       (self.path, r.stderr.decode(errors="replace").strip()))
        ctx.cleanups.append(lambda: subprocess.run(["umount", "-l", self.path], capture_output=True))

    def file(self, name):
        return os.path.join(self.path, name)

    def fill(self, free_pages=0):
        """Writes a filler file until the disk refuses more, then gives
        back free_pages pages of it."""
        block = b"f" * 4096
        with open(self.file(self.FILLER), "ab", buffering=0) as f:
            try:
                while True:
                    f.write(block)
            except OSError as e:
                if e.errno != errno.ENOSPC:
                    raise
            size = os.fstat(f.fileno()).st_size
            os.ftruncate(f.fileno(), max(0, size - free_pages * 4096))

    def free(self):
        os.remove(self.file(self.FILLER))


class HeldOfficeStart:
    """An soffice first on the program's PATH that starts the real one only
    once the run lets it: the office's start is under way and held there,
    however fast the machine, so that what shows during it can be waited
    for. The folder also links the office's window plug-ins, by which the
    program tells an office that can show windows."""

    def __init__(self, folder, path):
        real = shutil.which("soffice", path=path)
        if not real:
            raise Failure("no soffice on PATH")
        self.folder = folder
        os.makedirs(folder)
        program = os.path.dirname(os.path.realpath(real))
        for name in os.listdir(program):
            if name.startswith("libvclplug_"):
                os.symlink(os.path.join(program, name), os.path.join(folder, name))
        script = os.path.join(folder, "soffice")
        with open(script, "w") as f:
            f.write("#!/bin/sh\n: > '%s'\nwhile [ ! -e '%s' ]; do sleep 0.05; done\nexec '%s' \"$@\"\n"
                    % (self.file("begun"), self.file("go"), real))
        os.chmod(script, 0o755)
        self.path = folder + ":" + path

    def file(self, name):
        return os.path.join(self.folder, name)

    def begun(self):
        return os.path.exists(self.file("begun"))

    def let_go(self):
        open(self.file("go"), "w").close()


class Processes:
    """Everything started for one run; all of it ends with the run."""

    def __init__(self):
        self.procs = []

    def start(self, args, **kw):
        p = subprocess.Popen(args, start_new_session=True, **kw)
        self.procs.append(p)
        return p

    def stop(self, p, grace=5.0):
        if p.poll() is None:
            p.send_signal(signal.SIGTERM)
            try:
                p.wait(grace)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait(grace)

    def stop_all(self):
        for p in reversed(self.procs):
            self.stop(p)


class Display:
    """Xvfb on a free display number, and openbox so that windows get a
    frame with a close box, focus, and Alt+F4."""

    def __init__(self, procs, workdir, screen="1280x1024"):
        self.procs = procs
        r, w = os.pipe()
        self.xvfb = procs.start(["Xvfb", "-displayfd", str(w), "-screen", "0", screen + "x24",
                                 "-nolisten", "tcp", "-noreset"], pass_fds=(w,),
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(w)
        with os.fdopen(r) as f:
            number = f.readline().strip()
        if not number:
            raise Failure("Xvfb did not start")
        self.name = ":" + number
        self.env = dict(os.environ, DISPLAY=self.name)
        self.env.pop("WAYLAND_DISPLAY", None)
        self.env.pop("QT_QPA_PLATFORM", None)
        self.env.pop("XDG_DATA_HOME", None)  # the name lists of an installed program: under HOME
        # A home of the run's own: its office and profile meet no other.
        home = os.path.join(workdir, "home")
        runtime = os.path.join(home, "run")
        os.makedirs(runtime, mode=0o700, exist_ok=True)
        self.config = os.path.join(home, ".config")
        # The test authority is the one trusted (the standard variable of
        # the TLS library), so the servers it signs are taken silently.
        self.env.update(HOME=home, XDG_CONFIG_HOME=self.config, XDG_RUNTIME_DIR=runtime,
                        SSL_CERT_FILE=test_authority(workdir))
        self.wm = procs.start(["openbox", "--sm-disable"], env=self.env,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_for("the window manager", lambda: "window id" in
                 run(["xprop", "-root", "_NET_SUPPORTING_WM_CHECK"], env=self.env, check=False))

    def office_processes(self):
        """The office's processes that run on the run's profile."""
        found = []
        for pid in filter(str.isdigit, os.listdir("/proc")):
            try:
                with open("/proc/%s/comm" % pid) as f:
                    comm = f.read().strip()
                if comm not in ("soffice.bin", "oosplash"):
                    continue
                with open("/proc/%s/environ" % pid, "rb") as f:
                    env = f.read().split(b"\0")
            except OSError:
                continue
            if ("XDG_CONFIG_HOME=" + self.config).encode() in env:
                found.append(int(pid))
        return found

    def office_pipe_files(self):
        """The socket files of the office's pipes: its own, named after its
        profile as LibreOffice names it, and the one Velmora reaches it by."""
        url = "file://" + urllib.parse.quote(os.path.join(self.config, "libreoffice", "4"), safe="/-_.~")
        digest = hashlib.md5(url.encode("utf-16-le")).digest()
        names = ["SingleOfficeIPC_" + "".join("%x" % b for b in digest), "velmora_" + digest.hex()]
        return [os.path.join("/tmp", "OSL_PIPE_%d_%s" % (os.getuid(), n)) for n in names]

    def end_office(self, probe=None):
        """Ends an office left on the run's profile: closed as a user closes
        it when a probe can reach it, else killed, and its pipes cleared."""
        if not self.office_processes():
            return
        if probe:
            run([probe, "close"], env=self.env, check=False)
            try:
                wait_for("the office to end", lambda: not self.office_processes(), timeout=30)
            except Failure:
                pass
        for pid in self.office_processes():
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        wait_for("the killed office to go", lambda: not self.office_processes())
        for path in self.office_pipe_files():
            if os.path.exists(path):
                os.unlink(path)

    def tool(self, *args, check=True):
        return run(["xdotool"] + [str(a) for a in args], env=self.env, check=check)

    def windows(self, title_regex):
        """Visible windows whose whole title matches."""
        out = self.tool("search", "--onlyvisible", "--name", title_regex, check=False)
        return [int(w) for w in out.split()]

    def wait_window(self, title_regex, timeout=WAIT, gone=False):
        if gone:
            wait_for("no window " + title_regex, lambda: not self.windows(title_regex), timeout)
            return None
        return wait_for("a window " + title_regex, lambda: (self.windows(title_regex) or [None])[-1], timeout)

    def stacking(self):
        """The window manager's client windows, bottom to top."""
        out = run(["xprop", "-root", "_NET_CLIENT_LIST_STACKING"], env=self.env, check=False)
        return [int(w, 16) for w in re.findall(r"0x[0-9a-f]+", out)]

    def on_top_of(self, upper, lower):
        """Whether the client window holding upper is stacked above lower's
        (either may be an inner window of its client)."""
        order = self.stacking()

        def client(w):
            while w and w not in order:
                out = run(["xwininfo", "-children", "-id", str(w)], env=self.env, check=False)
                m = re.search(r"Parent window id: (0x[0-9a-f]+)", out)
                w = int(m.group(1), 16) if m else 0
            return w
        a, b = client(upper), client(lower)
        return a in order and b in order and order.index(a) > order.index(b)

    def focused_window(self):
        """The window that has the X input focus."""
        out = self.tool("getwindowfocus", "-f", check=False).strip()
        return int(out) if out.isdigit() else None

    def geometry(self, window):
        """Left, top, width, height of the window's inside, on the screen."""
        out = run(["xwininfo", "-id", str(window)], env=self.env)
        val = lambda key: int(re.search(key + r":\s+(-?\d+)", out).group(1))
        return val("Absolute upper-left X"), val("Absolute upper-left Y"), val("Width"), val("Height")

    def frame(self, window):
        """Left, top, width, height of the frame the window manager put
        around the window: its outermost ancestor below the root."""
        while True:
            out = run(["xwininfo", "-tree", "-id", str(window)], env=self.env)
            parent = int(re.search(r"Parent window id: (0x[0-9a-f]+)", out).group(1), 16)
            root = int(re.search(r"Root window id: (0x[0-9a-f]+)", out).group(1), 16)
            if parent == root:
                return self.geometry(window)
            window = parent

    def key(self, *keys):
        self.tool("key", "--clearmodifiers", "--delay", "30", *keys)

    def type(self, text):
        self.tool("type", "--clearmodifiers", "--delay", "15", "--", text)

    def click_at(self, x, y, button=1):
        # The server takes the move and the click in this order; waiting
        # for the move (--sync) hangs when the pointer is there already.
        self.tool("mousemove", x, y, "click", button)

    def clipboard(self):
        return run(["xclip", "-o", "-selection", "clipboard"], env=self.env, check=False)

    def clear_clipboard(self):
        subprocess.run(["xclip", "-i", "-selection", "clipboard"], input=b"", env=self.env, timeout=WAIT)

    def screenshot(self, window, path):
        run(["import", "-window", str(window), path], env=self.env)

    def screen(self, path):
        run(["import", "-window", "root", path], env=self.env, check=False)

    def pixels(self, window, x, y, w, h):
        """A part of the window from a screenshot: width, height and the
        RGB bytes row by row."""
        data = subprocess.run(["import", "-window", str(window), "-crop", "%dx%d+%d+%d" % (w, h, x, y),
                               "-depth", "8", "ppm:-"], env=self.env, capture_output=True, timeout=WAIT).stdout
        m = re.match(rb"P6\s+(\d+)\s+(\d+)\s+255\s", data)
        if not m:
            raise Failure("no screenshot")
        return int(m.group(1)), int(m.group(2)), data[m.end():]


def installed_layout(ctx):
    """PREFIX/bin for the program, with its menu entry in PREFIX/share, as
    an installation lays it out."""
    prefix = os.path.join(ctx.work, "prefix")
    entry = os.path.join(prefix, "share", "applications", "org.velmora.Velmora.desktop")
    os.makedirs(os.path.dirname(entry))
    open(entry, "wb").close()
    return os.path.join(prefix, "bin")


def test_authority(workdir):
    """The run's certificate authority; the first test server started makes it."""
    return os.path.join(workdir, "authority.pem")


class TdsServer:
    """tools/tds_test_server with the demo database on a free loopback port.
    Its certificate is signed by the run's test authority, or self-signed
    with the given subject (then the program asks whether to trust it).
    A second server of a run keeps its files in a folder of its own and
    may take the first one's account (password)."""

    def __init__(self, procs, binary, workdir, extra=(), self_signed=None, folder=None, password=None):
        self.user = "velmora"
        self.password = password or "Pw-" + secrets.token_hex(6)
        files = os.path.join(workdir, folder) if folder else workdir
        os.makedirs(files, exist_ok=True)
        self.log = os.path.join(files, "requests.log")
        out = open(os.path.join(files, "server.out"), "w+")
        # Velmora asks for an encrypted session: the server makes a
        # certificate of its own for this run.
        cert, key = os.path.join(files, "cert.pem"), os.path.join(files, "key.pem")
        self.certificate = cert
        make = ["--tls-self-signed", self_signed] if self_signed else ["--tls-authority", test_authority(workdir)]
        self.proc = procs.start([binary, "--port", "0", "--demo", "--user", self.user + ":" + self.password,
                                 "--log", self.log, "--tls", cert + "," + key] + make + list(extra),
                                stdout=out, stderr=subprocess.STDOUT)

        def port():
            if self.proc.poll() is not None:
                raise Failure("the test server ended at start")
            out.seek(0)
            m = re.search(r"listening on 127\.0\.0\.1:(\d+)", out.read())
            return m and int(m.group(1))
        self.port = wait_for("the test server", port)
        self.name = "127.0.0.1,%d" % self.port


class Velmora:
    """The program, copied into a folder of its own so that its name lists
    belong to this run, in the given display."""

    TITLE = r"^Velmora - .*"
    # Positions inside the window: the panels stack 44, 146, the rest, 37
    # pixels high; the controls sit where the layout puts them.
    SERVER = (150, 26)
    DATABASE = (460, 25)
    CONNECT = (660, 26)
    EDITOR = (300, 125)
    EXECUTE = (660, 85)
    NEW = (660, 106)
    OPEN = (660, 127)
    SAVE = (660, 148)
    SAVE_AS = (660, 169)
    # From the bottom: the status line (27 pixels high at the display's
    # default font), above it the button bar.
    STATUS_LINE = 27
    FIRST, PRIOR, NEXT, LAST = (41, -46), (107, -46), (173, -46), (239, -46)
    EXPORT_XLS = (352, -46)
    EXPORT_TXT = (488, -46)
    CLOSE = (660, -46)
    MESSAGES = (330, -13)  # the status line's button of the last message
    # The result area: the titles, the first row, and the filter box below the grid.
    TITLE_OF_FIRST = (30, 206)
    FIRST_ROW = 224
    FILTER = (150, -73)

    def __init__(self, procs, display, binary, folder, env=None, preexec_fn=None, wait_for_window=True,
                 lists=None, command=None):
        """A copy of binary in folder, started there; or, with command, that
        command as it stands (an installed program), its output in folder.
        lists is where the name lists are looked for (default: folder)."""
        self.display = display
        self.folder = folder
        self.lists = lists or folder
        os.makedirs(folder, exist_ok=True)
        if command is None:
            self.exe = os.path.join(folder, "velmora")
            shutil.copy2(binary, self.exe)
            command = [self.exe]
        e = dict(display.env, LC_ALL="C.UTF-8", LANG="C.UTF-8")
        e.update(env or {})
        self.output = open(os.path.join(folder, "velmora.out"), "w+")
        self.proc = procs.start(command, env=e, cwd=tempfile.gettempdir(), stdout=self.output,
                                stderr=subprocess.STDOUT, preexec_fn=preexec_fn)
        if wait_for_window:
            self.find_window()

    def find_window(self):
        self.window = self.display.wait_window(self.TITLE)
        self.left, self.top, self.width, self.height = self.display.geometry(self.window)

    def descendants(self, name):
        """Processes of that name that the program started, at any depth."""
        parents = {}
        for pid in filter(str.isdigit, os.listdir("/proc")):
            try:
                with open("/proc/%s/stat" % pid) as f:
                    stat = f.read()
            except OSError:
                continue
            comm = stat[stat.index("(") + 1:stat.rindex(")")]
            parents[int(pid)] = (int(stat[stat.rindex(")") + 2:].split()[1]), comm)
        found, todo = [], [self.proc.pid]
        while todo:
            p = todo.pop()
            for child, (parent, comm) in parents.items():
                if parent == p:
                    todo.append(child)
                    if comm == name:
                        found.append(child)
        return found

    def at(self, pos):
        x, y = pos
        return self.left + x, self.top + (y if y >= 0 else self.height + y)

    def click(self, pos):
        self.ready()
        self.display.click_at(*self.at(pos))

    def list_file(self, name):
        with open(os.path.join(self.lists, name), "rb") as f:
            return f.read()

    def wait_exit(self, timeout=WAIT):
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            raise Failure("velmora did not end")

    def log(self):
        self.output.seek(0)
        return self.output.read()

    # What a user does with the dialogs.

    def message(self, caption, timeout=WAIT):
        """Waits for a message box of that caption; the box and its text,
        read as a user copies it: a click into the text, Ctrl+A, Ctrl+C."""
        box = self.display.wait_window("^" + re.escape(caption) + "$", timeout)
        self.display.tool("windowactivate", "--sync", box, check=False)
        x, y, _, _ = self.display.geometry(box)

        def copied():
            self.display.clear_clipboard()
            self.display.click_at(x + 70, y + 18)
            self.display.key("ctrl+a", "ctrl+c")
            return wait_for("the copied text", self.display.clipboard, timeout=10, interval=0.1)
        for _ in range(3):
            try:
                return box, copied()
            except Failure:
                pass
        raise Failure("could not copy the text of the box " + caption)

    def answer(self, box, key="Return"):
        self.display.key(key)
        wait_for("the box to close", lambda: box not in self.display.windows(".*"))
        self.dialog_closed()

    def dialog_closed(self):
        self.closed_at = time.monotonic()

    def ready(self):
        """Before a click into the window: waits until it has the input
        focus. The toolkit takes the activation after a dialog a little
        later and then puts the focus back on the control that had it, so
        a click right after a dialog would lose its focus to that control;
        a user is never that quick."""
        wait_for("the focus in the window", lambda: self.display.focused_window() == self.window)
        rest = getattr(self, "closed_at", 0) + 0.6 - time.monotonic()
        if rest > 0:
            time.sleep(rest)

    def expect_message(self, caption, text, key="Return", timeout=WAIT):
        box, shown = self.message(caption, timeout)
        if shown != text:
            raise Failure("the box %r shows %r, not %r" % (caption, shown, text))
        self.answer(box, key)

    def choose_file(self, title, path, replace=False, file_type=None, shot=None):
        """Types the full path into the file dialog's name box and confirms;
        with replace, also says Yes when the dialog asks before replacing
        an existing file (its question comes with the same title). With
        file_type, first picks the file type that starts with that letter
        (the type box comes right after the name box)."""
        dlg = self.display.wait_window("^" + title + "$")
        self.display.tool("windowactivate", "--sync", dlg, check=False)
        self.display.key("ctrl+a")
        self.display.type(path)
        if file_type:
            self.display.key("Tab")
            self.display.type(file_type)
            if shot:
                self.display.screenshot(dlg, shot)
            self.display.key("alt+n")  # back to "File name:"
        self.display.key("Return")
        if replace:
            question = wait_for("the question before replacing", lambda: [
                w for w in self.display.windows("^" + title + "$") if w != dlg])[-1]
            self.display.tool("windowactivate", "--sync", question, check=False)
            self.answer(question, "y")
        wait_for("the file dialog to close", lambda: dlg not in self.display.windows(".*"))
        self.dialog_closed()

    def click_until(self, pos, what, probe, timeout=WAIT):
        """Clicks pos until probe gives a true value, and returns it. While
        database work runs the window takes no input, and the grid may show
        its rows before the work behind them has ended (slowly so under the
        sanitizers); a user clicks again when nothing happens."""
        end = time.monotonic() + timeout
        while True:
            self.click(pos)
            try:
                return wait_for(what, probe, min(5, max(0.1, end - time.monotonic())))
            except Failure:
                if time.monotonic() >= end:
                    raise

    def disconnect(self):
        """Disconnect, and wait until the button reads Connect again: the
        close runs as database work, during which a click would be lost,
        and a second Connect click would start a second connect."""
        x, y = self.CONNECT
        label = lambda: self.display.pixels(self.window, x - 30, y - 6, 60, 12)
        before = label()
        self.click(self.CONNECT)
        wait_for("the button to read Connect", lambda: label() != before)

    def click_for_window(self, pos, title_regex, timeout=WAIT):
        """Clicks pos until a window of that title shows."""
        return self.click_until(pos, "a window " + title_regex,
                                lambda: (self.display.windows(title_regex) or [None])[-1], timeout)

    def export_text(self, path, replace=False, file_type=None, shot=None):
        """Export To Text File, into path; file_type, when given, is the
        first letter of the file type to pick in the dialog (shot: a
        screenshot of the dialog then)."""
        self.click_for_window(self.EXPORT_TXT, "^Save As$")
        self.choose_file("Save As", path, replace, file_type, shot)

    def login(self, user, password):
        """Answers the login prompt; without a user the prompt's own (the
        last one confirmed, where the focus then starts in the password)."""
        dlg = self.display.wait_window("^Database Login$")
        self.display.tool("windowactivate", "--sync", dlg, check=False)
        if user is not None:
            self.display.type(user)
            self.display.key("Tab")
        self.display.type(password)
        self.display.key("Return")
        wait_for("the login prompt to close", lambda: dlg not in self.display.windows(".*"))
        self.dialog_closed()

    def type_names(self, server, database):
        """Types the server and the database names over what the boxes hold."""
        self.click(self.SERVER)
        self.display.key("ctrl+a")
        self.display.type(server)
        self.display.key("Tab")
        self.display.key("ctrl+a")
        self.display.type(database)

    def connect(self, server, database, user, password):
        self.type_names(server, database)
        self.click(self.CONNECT)
        self.login(user, password)

    def connect_from_lists(self, user, password, shot=None):
        """Connects with the first entry of each drop-down list; shot, when
        given, is a picture of the screen with the server list open."""
        for combo in (self.SERVER, self.DATABASE):
            self.click(combo)
            self.display.key("alt+Down")
            if shot and combo == self.SERVER:
                time.sleep(0.5)  # only for the picture: the list opens and fades in
                self.display.screenshot("root", shot)
            self.display.key("Return")
        self.click(self.CONNECT)
        self.login(user, password)

    def set_query(self, sql):
        """Types the text, each line break with the Return key."""
        self.click(self.EDITOR)
        self.display.key("ctrl+a")
        self.display.key("Delete")
        for n, line in enumerate(sql.split("\n")):
            if n:
                self.display.key("Return")
            if line:
                self.display.type(line)

    def execute(self, sql):
        """Types the statement, clicks Execute, and waits for the result."""
        self.set_query(sql)
        before = self.grid_pixels()
        self.click(self.EXECUTE)
        self.wait_grid_settled(before)

    def grid_pixels(self):
        # The result area: below the two bars, above the button bar.
        return self.display.pixels(self.window, 0, 190, self.width, self.height - 190 - 37 - self.STATUS_LINE)

    def wait_grid_settled(self, before=None, timeout=WAIT):
        """Waits until the result area differs from before and stops changing."""
        last = [None]

        def settled():
            now = self.grid_pixels()
            done = now == last[0] and (before is None or now != before)
            last[0] = now
            return done
        wait_for("the result area to settle", settled, timeout, interval=0.2)
        return last[0]

    GRID_TOP = 190  # the result area's top inside the window

    def press(self, *keys):
        """Keys into the window, once it has the focus back."""
        self.ready()
        self.display.key(*keys)

    def wait_clipboard(self):
        return wait_for("text on the clipboard", self.display.clipboard)

    def copy_current_row(self):
        """Ctrl+C in the grid, read back from the clipboard."""
        self.display.clear_clipboard()
        self.display.key("ctrl+c")
        return self.wait_clipboard()

    ROW_INDICATOR = 7  # the column left of the first, where a click selects the whole row

    def copy_first_row(self):
        """A click on the highlighted first row's indicator (the whole row),
        then Ctrl+C."""
        top = wait_for("a highlighted row", self.selected_row_top)
        self.click((self.ROW_INDICATOR, self.GRID_TOP + top + 5))
        return self.copy_current_row()

    def shown_windows(self):
        """The program's visible windows, popups among them (a menu or a
        list has no title to wait for)."""
        out = self.display.tool("search", "--onlyvisible", "--pid", self.proc.pid, check=False)
        return {int(w) for w in out.split()}

    def wait_popup(self, what, before):
        """Waits for a window of the program that was not there before."""
        return wait_for(what, lambda: self.shown_windows() - before)

    def context_menu(self, shot=None):
        """Opens the grid's context menu on the highlighted row."""
        top = wait_for("a highlighted row", self.selected_row_top)
        self.ready()
        before = self.shown_windows()
        self.display.click_at(*self.at((60, self.GRID_TOP + top + 5)), button=3)
        self.wait_popup("the context menu", before)
        if shot:
            self.display.screenshot("root", shot)

    def title_edge(self, column):
        """Where the right edge of a column's title is, in the window: found
        from the grid's column lines across the highlighted row."""
        top = wait_for("a highlighted row", self.selected_row_top)
        width, _, rgb = self.grid_pixels()
        y = top + 3
        lines = []
        for x in range(20, width):
            r, g, b = rgb[(y * width + x) * 3:(y * width + x) * 3 + 3]
            if abs(r - g) < 10 and abs(g - b) < 10 and 90 < r < 235 and (not lines or x > lines[-1] + 3):
                lines.append(x)
        if len(lines) <= column:
            raise Failure("no line at the right of column %d: %r" % (column, lines))
        return lines[column], self.GRID_TOP + 10

    def selected_row_top(self):
        """Top of the highlighted row in the grid, from the window's pixels;
        None when no row is highlighted."""
        width, height, rgb = self.grid_pixels()
        x = 40  # inside the first column
        for y in range(height):
            r, g, b = rgb[(y * width + x) * 3:(y * width + x) * 3 + 3]
            if b > 150 and b > r + 60:
                return y
        return None


def main(scenarios, doc, make_display=None):
    """Runs the one scenario named on the command line, in a display of its
    own; on a failure, a screenshot of the screen and the programs' output."""
    import argparse
    import traceback
    p = argparse.ArgumentParser(description=doc)
    p.add_argument("scenario", choices=sorted(scenarios))
    p.add_argument("--velmora", required=True)
    p.add_argument("--server", required=True)
    p.add_argument("--out", required=True)
    p.add_argument("--probe", help="office_probe, which reads the office back")
    p.add_argument("--desktop-entry", help="the installed program's menu entry, whose Exec line starts it")
    args = p.parse_args()
    os.makedirs(args.out, exist_ok=True)
    if make_display is None:
        # A scenario may ask for a screen of its own size.
        screen = getattr(scenarios[args.scenario], "screen", "1280x1024")
        make_display = lambda ctx: Display(ctx.procs, ctx.work, screen)  # noqa: E731

    class Context:
        pass
    ctx = Context()
    ctx.args = args
    ctx.procs = Processes()
    ctx.display = None
    ctx.cleanups = []
    with tempfile.TemporaryDirectory(prefix="velmora-run-") as work:
        os.chmod(work, 0o755)  # programs run as nobody reach their folders through it
        ctx.work = work
        try:
            ctx.display = make_display(ctx)
            scenarios[args.scenario](ctx)
            print("ok:", args.scenario)
            return 0
        except Skip as e:
            print("skipped:", e)
            return SKIPPED
        except Exception:
            traceback.print_exc()
            if ctx.display:
                shot = os.path.join(args.out, "failed-%s.png" % args.scenario)
                ctx.display.screen(shot)
                print("the screen at the failure:", shot)
            for root, _, files in os.walk(work):
                for name in files:
                    if name in ("velmora.out", "server.out", "requests.log"):
                        with open(os.path.join(root, name), errors="replace") as f:
                            print("--- %s\n%s" % (name, f.read()[-4000:]))
            return 1
        finally:
            if ctx.display:
                ctx.display.end_office(args.probe)
            ctx.procs.stop_all()
            for cleanup in reversed(ctx.cleanups):
                cleanup()
