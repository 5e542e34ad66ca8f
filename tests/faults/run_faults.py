#!/usr/bin/env python3
"""Fault runs of velmora in a real X window: the server drops mid-fetch and
mid-export, refuses a login, the program's folder or a list file cannot be
written, the disk is full, the export target is read-only, a query file
vanishes between the dialog and the load, the office dies during a
spreadsheet export. Each run reads the report the program shows, checks
that nothing on disk is lost, and that the window still works afterwards.

  run_faults.py SCENARIO --velmora EXE --server TDS_SERVER --out DIR
"""
import os
import pwd
import signal
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
from desktop import Failure, TdsServer, Velmora, check_equal, main, read, wait_for  # noqa: E402


def write(path, data, mode=None, owner=None):
    with open(path, "wb") as f:
        f.write(data)
    if mode is not None:
        os.chmod(path, mode)
    if owner is not None:
        os.chown(path, owner.pw_uid, owner.pw_gid)


def check_report(what, shown, type_name, *parts):
    """An error report: "TYPE: message." with the message's parts in it."""
    print("%s: %r" % (what, shown))
    if not shown.startswith(type_name + ": ") or not shown.endswith(".") or any(p not in shown for p in parts):
        raise Failure("%s: the report is %r, not %s with %r" % (what, shown, type_name, parts))


NOBODY = pwd.getpwnam("nobody")


def as_nobody():
    """Root writes read-only files and folders: the program runs as nobody."""
    os.setgroups([])
    os.setgid(NOBODY.pw_gid)
    os.setuid(NOBODY.pw_uid)


def nobody_folder(ctx, name):
    path = os.path.join(ctx.work, name)
    os.makedirs(path)
    os.chown(path, NOBODY.pw_uid, NOBODY.pw_gid)
    return path


def still_works(ctx, app, server, connected, out_dir, first_login=False, list_reports=0):
    """The window goes on: disconnect if need be, connect again (the user
    name stays from the last prompt), run a query and export it. A name
    list that cannot be written is reported again on connecting."""
    if connected:
        app.click(app.CONNECT)  # "Disconnect"
    if first_login:
        app.connect(server.name, "demo", server.user, server.password)
    else:
        app.click(app.CONNECT)
        app.login(None, server.password)
    for _ in range(list_reports):
        app.expect_message("Error", "EInOutError: File access denied.")
    app.execute("SELECT 1 AS one, N'ok; fine' AS two")
    out = os.path.join(out_dir, "afterwards-%d.txt" % time.monotonic_ns())
    app.export_text(out)
    app.expect_message("Velmora", "The export is finished !")
    check_equal("the export afterwards", read(out), b"one;two\r\n1;ok; fine\r\n")
    # And it ends as it should: Close, the question for the unnamed query
    # answered No, a clean exit (under the sanitizers: no leak either).
    app.click(app.CLOSE)
    app.expect_message("Velmora", "Do you want to save the changes you made to query ?", key="n")
    check_equal("the exit code", app.wait_exit(), 0)


def connected(ctx, server_args=()):
    """The test server, and the program connected to its demo database."""
    server = TdsServer(ctx.procs, ctx.args.server, ctx.work, list(server_args))
    app = Velmora(ctx.procs, ctx.display, ctx.args.velmora, os.path.join(ctx.work, "program"))
    app.connect(server.name, "demo", server.user, server.password)
    return server, app


def numbers_export(n):
    return b"n\r\n" + b"".join(b"%d\r\n" % i for i in range(1, n + 1))


def scenario_drop_mid_fetch(ctx):
    """The server drops the connection after 200 rows; the grid shows the
    first block, moving to the last record needs more and fails."""
    server, app = connected(ctx, ["--fail-after-rows", "200"])
    lists = app.list_file("servers.ini"), app.list_file("dbnames.ini")
    app.execute("SELECT n FROM numbers")
    app.click(app.LAST)
    # A failure of the grid's own movement reaches the toolkit's handler.
    box, shown = app.message("Velmora")
    print("the report:", repr(shown))
    if not shown.endswith(".") or "EDBEngineError" in shown:
        raise Failure("the lost connection shows %r" % shown)
    app.answer(box)
    check_equal("the lists after the drop", (app.list_file("servers.ini"), app.list_file("dbnames.ini")), lists)
    still_works(ctx, app, server, True, ctx.work)


def scenario_drop_mid_export(ctx):
    """The server drops the connection after 300 rows while the text export
    reads them: the report, and the file keeps every line written."""
    server, app = connected(ctx, ["--fail-after-rows", "300"])
    app.execute("SELECT n FROM numbers WHERE n <= 1000")
    out = os.path.join(ctx.work, "numbers.txt")
    app.export_text(out)
    box, shown = app.message("Error")
    check_report("the drop mid-export", shown, "EDBEngineError")
    app.answer(box)
    got = read(out)
    full = numbers_export(1000)
    if not full.startswith(got) or not got.endswith(b"\r\n") or got.count(b"\r\n") < 129:
        raise Failure("the export kept %d bytes, not a run of whole lines past the first block" % len(got))
    still_works(ctx, app, server, True, ctx.work)


def scenario_login_refused(ctx):
    """A wrong password: the report, the window not connected, nothing
    remembered; the next prompt keeps the user name, and logs in."""
    server = TdsServer(ctx.procs, ctx.args.server, ctx.work)
    app = Velmora(ctx.procs, ctx.display, ctx.args.velmora, os.path.join(ctx.work, "program"))
    app.connect(server.name, "demo", server.user, "wrong-" + server.password)
    box, shown = app.message("Error")
    check_report("the refused login", shown, "EDBEngineError", "Login failed for user 'velmora'")
    app.answer(box)
    check_equal("servers.ini after the refusal", app.list_file("servers.ini"), b"")
    check_equal("dbnames.ini after the refusal", app.list_file("dbnames.ini"), b"")
    # Not connected: Execute does nothing, so Connect is still "Connect".
    still_works(ctx, app, server, False, ctx.work)
    check_equal("servers.ini", app.list_file("servers.ini"), server.name.encode() + b"\r\n")


def scenario_folder_not_writable(ctx):
    """The program's folder cannot take the missing list files: each is
    reported once at start, the window opens and works, nothing is made."""
    server = TdsServer(ctx.procs, ctx.args.server, ctx.work)
    folder = os.path.join(ctx.work, "program")  # root's, 0755
    out_dir = nobody_folder(ctx, "out")
    app = Velmora(ctx.procs, ctx.display, ctx.args.velmora, folder, preexec_fn=as_nobody,
                  env={"HOME": out_dir, "TMPDIR": out_dir}, wait_for_window=False)
    for _ in range(2):
        box, shown = app.message("Error")
        check_report("a list file that cannot be made", shown, "EInOutError", "File access denied")
        app.answer(box)
    app.find_window()
    # Each connection tries to remember both names, and reloading each
    # list tries to make its file again.
    still_works(ctx, app, server, False, out_dir, first_login=True, list_reports=2)
    for name in ("servers.ini", "dbnames.ini"):
        if os.path.exists(os.path.join(folder, name)):
            raise Failure(name + " was made")


def scenario_read_only_files(ctx):
    """A read-only list file: the connection stands, the append is
    reported, the file is unchanged. A read-only export target: reported,
    unchanged, and the grid still shows the rows."""
    server = TdsServer(ctx.procs, ctx.args.server, ctx.work)
    folder = nobody_folder(ctx, "program")
    write(os.path.join(folder, "servers.ini"), b"other\r\n", 0o444, NOBODY)
    write(os.path.join(folder, "dbnames.ini"), b"", 0o644, NOBODY)
    out_dir = nobody_folder(ctx, "out")
    app = Velmora(ctx.procs, ctx.display, ctx.args.velmora, folder, preexec_fn=as_nobody,
                  env={"HOME": out_dir, "TMPDIR": out_dir})
    app.connect(server.name, "demo", server.user, server.password)
    box, shown = app.message("Error")
    check_report("the read-only list", shown, "EInOutError", "File access denied")
    app.answer(box)
    check_equal("the read-only servers.ini", app.list_file("servers.ini"), b"other\r\n")
    wait_for("the database name remembered", lambda: app.list_file("dbnames.ini") == b"demo\r\n")

    # Still connected: the statement runs.
    app.execute("SELECT id, name FROM customers ORDER BY id")
    target = os.path.join(out_dir, "readonly.txt")
    write(target, b"keep me\r\n", 0o444, NOBODY)
    app.export_text(target, replace=True)
    box, shown = app.message("Error")
    check_equal("the read-only target's report", shown, "EInOutError: File access denied.")
    app.answer(box)
    check_equal("the read-only target", read(target), b"keep me\r\n")
    if app.selected_row_top() is None:
        raise Failure("the grid shows no current row after the failed export")
    still_works(ctx, app, server, True, out_dir, list_reports=1)


def scenario_disk_full(ctx):
    """An export to a full disk (/dev/full): reported, and the next export
    to a real file is whole."""
    server, app = connected(ctx)
    app.execute("SELECT n FROM numbers WHERE n <= 1000")
    # The dialog adds ".txt" to a name without an extension: the full disk
    # is reached through a name that has one.
    full = os.path.join(ctx.work, "full.txt")
    os.symlink("/dev/full", full)
    app.export_text(full, replace=True)
    box, shown = app.message("Error")
    check_equal("the full disk's report", shown, "EInOutError: Disk full.")
    app.answer(box)
    out = os.path.join(ctx.work, "numbers.txt")
    app.export_text(out)
    app.expect_message("Velmora", "The export is finished !")
    check_equal("the export after the full disk", read(out), numbers_export(1000))


def scenario_query_file_vanishes(ctx):
    """The chosen query file is gone when the dialog closes: the report,
    an empty unnamed query, and the window goes on."""
    server, app = connected(ctx)
    query = os.path.join(ctx.work, "gone.sql")
    write(query, b"SELECT 1")
    app.click(app.OPEN)
    dlg = app.display.wait_window("^Open$")
    app.display.tool("windowactivate", "--sync", dlg, check=False)
    app.display.key("ctrl+a")
    app.display.type(query)
    os.remove(query)  # between the choice and the load
    app.display.key("Return")
    box, shown = app.message("Error")
    check_equal("the vanished file's report", shown, "EFOpenError: Cannot open file %s." % query)
    app.answer(box)
    # The editor is empty: there is no query to execute.
    app.click(app.EXECUTE)
    app.expect_message("Error", "The query is not defined!")
    still_works(ctx, app, server, True, ctx.work)


def scenario_office_killed(ctx):
    """The office is killed while the spreadsheet export runs: the report,
    the grid back, and the text export still works."""
    server = TdsServer(ctx.procs, ctx.args.server, ctx.work)
    app = Velmora(ctx.procs, ctx.display, ctx.args.velmora, os.path.join(ctx.work, "program"))
    app.connect(server.name, "demo", server.user, server.password)
    app.execute("SELECT n, label, half FROM numbers WHERE n <= 300000")
    app.click(app.EXPORT_XLS)
    wait_for("the office to start", lambda: app.descendants("soffice.bin"), timeout=60)
    # Long enough for the office to start (it starts twice with a new
    # profile) and take the new workbook; the 900,000 cells take longer.
    time.sleep(2.5)
    for pid in app.descendants("soffice.bin"):
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
    box, shown = app.message("Error", timeout=60)
    if not shown.startswith(("EOleException: ", "EOleSysError: ")) or not shown.endswith("."):
        raise Failure("the dead office shows %r" % shown)
    print("the report:", shown)
    app.answer(box)
    if app.selected_row_top() is None:
        raise Failure("the grid shows no current row after the failed export")
    still_works(ctx, app, server, True, ctx.work)


SCENARIOS = {name[len("scenario_"):]: f for name, f in globals().items() if name.startswith("scenario_")}

if __name__ == "__main__":
    sys.exit(main(SCENARIOS, __doc__))
