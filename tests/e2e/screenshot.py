#!/usr/bin/env python3
"""The picture of the main window that the README shows: the real program
in a display of its own, connected to the demo database on 127.0.0.1,14330
as user demo, with rows in the grid.

  screenshot.py --velmora EXE --server TDS_SERVER --out FILE.png [--frame]

The window is taken at the size it starts with, alone (with --frame, in the
window manager's frame), and then made smaller with optipng when that is
installed.
"""
import argparse
import os
import re
import secrets
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from desktop import Display, Processes, Velmora, run, test_authority, wait_for  # noqa: E402

PORT = 14330  # the demo's port, so that the status line reads as the demo's does
QUERY = ("SELECT n, square, label, half, amount, even, day\n"
         "FROM numbers\n"
         "ORDER BY n")


def demo_server(procs, binary, work):
    """The test server with the demo database, its certificate from the
    run's authority (which the display's programs trust)."""
    password = "Pw-" + secrets.token_hex(6)
    out = open(os.path.join(work, "server.out"), "w+")
    proc = procs.start([binary, "--port", str(PORT), "--demo", "--user", "demo:" + password,
                        "--tls", os.path.join(work, "cert.pem") + "," + os.path.join(work, "key.pem"),
                        "--tls-authority", test_authority(work)], stdout=out, stderr=subprocess.STDOUT)

    def listening():
        if proc.poll() is not None:
            raise RuntimeError("the test server ended at start (is port %d taken?)" % PORT)
        out.seek(0)
        return re.search(r"listening on 127\.0\.0\.1:%d" % PORT, out.read())
    wait_for("the test server", listening)
    return "127.0.0.1,%d" % PORT, password


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--velmora", required=True)
    p.add_argument("--server", required=True)
    p.add_argument("--out", required=True)
    p.add_argument("--frame", action="store_true", help="with the window manager's frame and title")
    args = p.parse_args()
    procs = Processes()
    with tempfile.TemporaryDirectory(prefix="velmora-shot-") as work:
        try:
            display = Display(procs, work)
            server, password = demo_server(procs, args.server, work)
            app = Velmora(procs, display, args.velmora, os.path.join(work, "program"))
            app.connect(server, "demo", "demo", password)
            app.execute(QUERY)
            if args.frame:
                x, y, w, h = display.frame(app.window)
                run(["import", "-window", "root", "-crop", "%dx%d+%d+%d" % (w, h, x, y), "+repage", args.out],
                    env=display.env)
            else:
                display.screenshot(app.window, args.out)
        finally:
            procs.stop_all()
    if shutil.which("optipng"):
        # Without the text chunks (dates, the program that wrote it) too.
        run(["optipng", "-quiet", "-o7", "-strip", "all", args.out], timeout=300)
    print(args.out)


if __name__ == "__main__":
    main()
