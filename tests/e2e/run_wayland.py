#!/usr/bin/env python3
"""velmora under a Wayland compositor with Qt's wayland platform.

  run_wayland.py wayland --velmora EXE --server TDS_SERVER --out DIR

weston runs headless; the program is driven through its accessible
objects (tests/e2e/wayland.py) and the screenshots go to DIR.
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from desktop import TdsServer, check_equal, main, read, wait_for  # noqa: E402
from wayland import Weston  # noqa: E402

MAIN_WINDOW = "Velmora - SQL queries for Microsoft SQL Server"


def scenario_wayland(ctx):
    """The window, the certificate question of a self-signed server (Yes
    trusts it), the login prompt, a statement's result and the save
    question at the close, each on the Wayland display."""
    w = ctx.display
    a = w.a11y
    server = TdsServer(ctx.procs, ctx.args.server, ctx.work, self_signed="/CN=evil.example")
    folder = os.path.join(ctx.work, "program")
    os.makedirs(folder)
    exe = os.path.join(folder, "velmora")
    shutil.copy2(ctx.args.velmora, exe)
    # Qt's switch that exposes its widgets to the accessibility bus, as a
    # screen reader would turn it on. The headless compositor has no seat,
    # and Qt 6.4's text input over weston's protocol then dereferences the
    # missing input device when a line edit draws its cursor: naming a text
    # input protocol weston does not offer keeps that part of Qt out.
    env = dict(w.env, LC_ALL="C.UTF-8", LANG="C.UTF-8", QT_LINUX_ACCESSIBILITY_ALWAYS_ON="1",
               QT_WAYLAND_TEXT_INPUT_PROTOCOL="zwp_text_input_v2")
    out = open(os.path.join(folder, "velmora.out"), "w+")
    app = ctx.procs.start([exe], env=env, cwd=tempfile.gettempdir(), stdout=out, stderr=subprocess.STDOUT)
    window = a.window("filler", MAIN_WINDOW)
    buttons = {a.name(b): b for b in a.all("push button", window)}
    connect, execute, close = buttons["Connect"], buttons["Execute"], buttons["Close"]
    status_line = a.all("status bar", window)[0]
    w.screenshot(os.path.join(ctx.args.out, "wayland-start.png"))

    server_field, database_field = (next(c for c in a.children(combo) if a.role(c) == "text")
                                    for combo in a.all("combo box", window))
    a.set_text(server_field, server.name)
    a.set_text(database_field, "demo")
    a.press(connect)
    question = a.window("alert message", "Server Certificate")
    want = "No trusted authority vouches for the certificate of server '%s' (self-signed certificate)." % server.name
    wait_for("the question's text", lambda: any(want in (a.name(n) or "") for n in a.all("label", question)))
    w.screenshot(os.path.join(ctx.args.out, "wayland-trust.png"))
    a.press(a.find("push button", "Yes", under=question))

    login = a.window("dialog", "Database Login")
    a.set_text(a.find("text", "User Name:", under=login), server.user)
    a.set_text(a.find("text", "Password:", under=login), server.password)
    w.screenshot(os.path.join(ctx.args.out, "wayland-login.png"))
    a.press(a.find("push button", "OK", under=login))
    wait_for("the connection", lambda: a.name(connect) == "Disconnect")
    known = os.path.join(w.config, "velmora", "known_servers")
    check_equal("the trusted server", read(known).split(b" ")[0], server.name.encode())

    sql = "SELECT name, city FROM customers WHERE id <= 3 ORDER BY id"
    editor = next(t for t in a.all("text", window) if a.children(t))  # the memo has its scroll bars
    a.set_text(editor, sql)
    a.press(execute)
    wait_for("the statement at the server", lambda: sql.encode() in read(server.log))
    wait_for("the rows in the status line", lambda: any(re.match(r"3 rows", a.name(n) or "")
                                                        for n in a.all("label", status_line)))
    w.screenshot(os.path.join(ctx.args.out, "wayland-result.png"))

    a.press(close)
    save = a.window("alert message", "Velmora")
    a.press(a.find("push button", "No", under=save))
    check_equal("the exit code", app.wait(20), 0)


SCENARIOS = {"wayland": scenario_wayland}

if __name__ == "__main__":
    if not (shutil.which("weston") and shutil.which("gdbus") and os.path.exists("/usr/libexec/at-spi-bus-launcher")):
        print("skipped: weston, gdbus or at-spi2-core is missing (scripts/install-deps.sh installs them)")
        sys.exit(77)
    sys.exit(main(SCENARIOS, __doc__, make_display=Weston))
