#!/usr/bin/env python3
"""Fault runs of velmora in a real X window: the server drops mid-fetch and
mid-export, refuses a login, the program's folder or a list file cannot be
written, the disk is full, the export target is read-only, a query file
vanishes between the dialog and the load, list and query files that are
FIFOs or link loops, the office dies during a spreadsheet export, the program
is killed mid-export. Each run reads the report the program shows, checks
that nothing on disk is lost, and that the window still works afterwards.

  run_faults.py SCENARIO --velmora EXE --server TDS_SERVER --out DIR
"""
import os
import pwd
import shutil
import signal
import stat
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
from desktop import (Failure, SmallDisk, TdsServer, Velmora, check_equal, installed_layout, main, read,  # noqa: E402
                     run, wait_file, wait_for)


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


def nobody_env(ctx, env):
    """env for a program run as nobody, plus the sanitizer's suppression
    list copied where nobody can read it (the source tree may be under a
    home that only root may enter, and a list it cannot read stops it)."""
    env = dict(env)
    options = os.environ.get("LSAN_OPTIONS")
    if options:
        parts = []
        for part in options.split(":"):
            if part.startswith("suppressions="):
                copy = os.path.join(ctx.work, "lsan.supp")
                shutil.copyfile(part[len("suppressions="):], copy)
                os.chmod(copy, 0o644)
                part = "suppressions=" + copy
            parts.append(part)
        env["LSAN_OPTIONS"] = ":".join(parts)
    return env


def nobody_folder(ctx, name):
    path = os.path.join(ctx.work, name)
    os.makedirs(path)
    os.chown(path, NOBODY.pw_uid, NOBODY.pw_gid)
    return path


def still_works(ctx, app, server, connected, out_dir, first_login=False, list_reports=0, before_close=None):
    """The window goes on: disconnect if need be, connect again (the user
    name stays from the last prompt), run a query and export it. A name
    list that cannot be written is reported again on connecting."""
    if connected:
        app.disconnect()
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
    if before_close:
        before_close()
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
    # Connected once both names are remembered (the connect may still run
    # for a moment after the login prompt has closed).
    wait_for("the names remembered", lambda: server.name.encode() in app.list_file("servers.ini")
             and b"demo" in app.list_file("dbnames.ini"))
    return server, app


def numbers_export(n):
    return b"n\r\n" + b"".join(b"%d\r\n" % i for i in range(1, n + 1))


def rows_sent_whole(server, how):
    """The rows the server's log says it sent whole of the one result that ended as how."""
    with open(server.log) as f:
        found = [int(line.split()[2]) for line in f
                 if line.split()[1:2] == ["SENT"] and line.rstrip().endswith("(%s)" % how)]
    if len(found) != 1:
        raise Failure("the server's log has %d results that ended as %s" % (len(found), how))
    return found[0]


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
    # The connection is gone: the window looks not connected, the next click is Connect.
    still_works(ctx, app, server, False, ctx.work)


def scenario_bad_packet_mid_fetch(ctx):
    """After 200 rows the server sends a packet that cannot be read: the
    report says so in words, not "Unknown error"."""
    server, app = connected(ctx, ["--fail-after-rows", "200", "--fail-how", "bad-packet"])
    app.execute("SELECT n FROM numbers")
    app.click(app.LAST)
    box, shown = app.message("Velmora")
    ctx.display.screenshot(box, os.path.join(ctx.args.out, "bad_packet.png"))
    check_equal("the report", shown,
                "The connection to the server was lost, or the server sent data that could not be read.")
    app.answer(box)
    # The driver can read nothing more on it: the window looks not connected.
    still_works(ctx, app, server, False, ctx.work)


def scenario_server_killed_idle(ctx):
    """The server dies while the connection is idle: the first Execute
    reports the driver's words for it, and the window at once looks as
    after Disconnect (the button reads Connect); a new server is reached
    with the next Connect."""
    server = TdsServer(ctx.procs, ctx.args.server, ctx.work)
    app = Velmora(ctx.procs, ctx.display, ctx.args.velmora, os.path.join(ctx.work, "program"))
    x, y = app.CONNECT
    label = lambda: app.display.pixels(app.window, x - 30, y - 6, 60, 12)
    not_connected = label()
    app.connect(server.name, "demo", server.user, server.password)
    wait_for("the button to read Disconnect", lambda: label() != not_connected)
    app.execute("SELECT 1 AS one")
    # Its row has come: the connection is idle.
    wait_for("the first statement's row", lambda: b"SENT 1 rows whole (end)" in read(server.log))
    server.proc.kill()
    server.proc.wait()
    app.set_query("SELECT 2 AS two")
    app.click(app.EXECUTE)
    box, shown = app.message("Error")
    check_equal("the report", shown, "EDBEngineError: Unexpected EOF from the server.")
    app.answer(box)
    wait_for("the button to read Connect", lambda: label() == not_connected)
    shot = os.path.join(ctx.args.out, "server_killed_idle.png")
    ctx.display.screenshot(app.window, shot)
    print("the window after the first failed Execute:", shot)
    # Another server on another port, its certificate from the run's authority.
    again = TdsServer(ctx.procs, ctx.args.server, ctx.work)
    app.click(app.SERVER)
    app.display.key("ctrl+a")
    app.display.type(again.name)
    still_works(ctx, app, again, False, ctx.work)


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
    # The clean-up after the report closes the file, beside the window:
    # it is in place a moment after the box went.
    wait_for("the export file", lambda: os.path.exists(out))
    # Every row the server sent whole is in the file, and the status line
    # says the result was cut short.
    sent = rows_sent_whole(server, "drop")
    check_equal("the export file", read(out), numbers_export(sent))
    shot = os.path.join(ctx.args.out, "cut_short.png")
    ctx.display.screenshot(app.window, shot)
    print("the window after the drop:", shot)
    still_works(ctx, app, server, False, ctx.work)  # the connection is gone: Connect is next


def cancel_progress(ctx, app, activity):
    """Waits for the progress window, looks at it, presses Esc in it; the
    report box that follows and the seconds from Esc to it."""
    dlg = ctx.display.wait_window("^Velmora - Working$", timeout=10)
    time.sleep(0.5)  # a few updates of its clock
    shot = os.path.join(ctx.args.out, "progress-%s.png" % activity)
    ctx.display.screenshot("root", shot)
    print("the progress window:", shot)
    # The main window still paints while the work runs: made taller, its
    # new lower part shows the button bar, not a black hole.
    ctx.display.tool("windowsize", "--sync", app.window, str(app.width), str(app.height + 60), check=False)

    def painted():
        _, _, rgb = ctx.display.pixels(app.window, 0, app.height + 10, app.width, 40)
        return rgb.count(b"\0") <= len(rgb) * 0.9
    try:
        wait_for("the window's new part painted", painted)
    except Failure:
        raise Failure("the window did not paint its new part while the work ran")
    ctx.display.screenshot("root", os.path.join(ctx.args.out, "resized-during-%s.png" % activity))
    ctx.display.tool("windowsize", "--sync", app.window, str(app.width), str(app.height), check=False)
    time.sleep(0.3)
    ctx.display.tool("windowactivate", "--sync", dlg, check=False)
    start = time.monotonic()
    ctx.display.key("Escape")
    return start


def cancelled(ctx, app, activity, caption, report):
    """Cancels the work in its progress window: the report in bounded time
    (the second of grace a silent server gets, and a generous margin: a
    loaded machine is slow, never stuck)."""
    start = cancel_progress(ctx, app, activity)
    box, shown = app.message(caption)
    took = time.monotonic() - start
    print("the report after %.2f s: %r" % (took, shown))
    check_equal("the report", shown, report)
    if took > 5.0:
        raise Failure("the cancel took %.2f s" % took)
    app.answer(box)
    ctx.display.screenshot(app.window, os.path.join(ctx.args.out, "after-cancelled-%s.png" % activity))


def scenario_stall_mid_fetch(ctx):
    """The server goes silent after 300 rows and answers the cancel: moving
    to the last record shows the progress window, Esc ends the fetch at
    once, the rows that came stay, and the window goes on connected."""
    server, app = connected(ctx, ["--stall-after-rows", "300", "--stall-on", "numbers", "--stall-answers-cancel"])
    app.execute("SELECT n FROM numbers")
    app.click(app.LAST)
    # The grid's own movement reports through the toolkit's handler.
    cancelled(ctx, app, "fetch", "Velmora", "The operation was cancelled; the rows fetched so far are kept.")
    if app.selected_row_top() is None:
        raise Failure("the grid shows no current row after the cancel")
    still_works(ctx, app, server, True, ctx.work)


def scenario_stall_mid_export(ctx):
    """The server goes silent after 3000 rows of a text export and never
    answers the cancel: the progress window shows the export, Esc ends it
    after the grace, the connection is dropped (the window is not connected),
    the file holds whole lines only, and the window goes on."""
    server, app = connected(ctx, ["--stall-after-rows", "3000", "--stall-on", "numbers"])
    app.execute("SELECT n FROM numbers")
    out = os.path.join(ctx.work, "numbers.txt")
    app.export_text(out)
    cancelled(ctx, app, "export", "Error",
              "EOperationCancelled: The operation was cancelled; the server did not answer, so the connection was "
              "closed; the rows fetched so far are kept.")
    got = read(out)
    if not numbers_export(3000).startswith(got) or not got.endswith(b"\r\n") or got.count(b"\r\n") < 129:
        raise Failure("the export kept %d bytes, not a run of whole lines" % len(got))
    # The rows that came stay in the grid, its current row on show.
    if app.selected_row_top() is None:
        raise Failure("the grid shows no current row after the dropped connection")
    still_works(ctx, app, server, False, ctx.work)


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
    """The program's folder cannot be written: the names are remembered in
    the user's data folder instead, with no report, and nothing is made
    beside the program."""
    server = TdsServer(ctx.procs, ctx.args.server, ctx.work)
    folder = os.path.join(ctx.work, "program")  # root's, 0755
    out_dir = nobody_folder(ctx, "out")
    app = Velmora(ctx.procs, ctx.display, ctx.args.velmora, folder, preexec_fn=as_nobody,
                  env=nobody_env(ctx, {"HOME": out_dir, "TMPDIR": out_dir}),
                  lists=os.path.join(out_dir, ".local/share/velmora"))
    still_works(ctx, app, server, False, out_dir, first_login=True, before_close=lambda: (
        check_equal("servers.ini", app.list_file("servers.ini"), server.name.encode() + b"\r\n"),
        check_equal("dbnames.ini", app.list_file("dbnames.ini"), b"demo\r\n")))
    check_equal("the data folder's mode", stat.S_IMODE(os.stat(app.lists).st_mode), 0o700)
    check_equal("the program's folder", sorted(os.listdir(folder)), ["velmora", "velmora.out"])


def scenario_data_folder_not_writable(ctx):
    """Neither the program's folder nor the home can take the missing list
    files: each is reported once at start, the window opens and works,
    nothing is made."""
    server = TdsServer(ctx.procs, ctx.args.server, ctx.work)
    folder = os.path.join(ctx.work, "program")  # root's, 0755
    home = nobody_folder(ctx, "nobody-home")
    os.chmod(home, 0o555)
    out_dir = nobody_folder(ctx, "out")
    app = Velmora(ctx.procs, ctx.display, ctx.args.velmora, folder, preexec_fn=as_nobody,
                  env=nobody_env(ctx, {"HOME": home, "TMPDIR": out_dir}), wait_for_window=False)
    for _ in range(2):
        box, shown = app.message("Error")
        check_report("a list file that cannot be made", shown, "EInOutError", "File access denied")
        app.answer(box)
    app.find_window()
    # Each connection tries to remember both names, and reloading each
    # list tries to make its file again.
    still_works(ctx, app, server, False, out_dir, first_login=True, list_reports=2)
    check_equal("the home", os.listdir(home), [])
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
                  env=nobody_env(ctx, {"HOME": out_dir, "TMPDIR": out_dir}))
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


def old_query():
    """An 11,890-byte query file, as in the report of the lost save."""
    text = b"".join(b"SELECT n, label FROM numbers WHERE n = %d\r\n" % i for i in range(400))
    return text[:11890]


def type_at_end(app, text):
    app.click(app.EDITOR)
    app.display.key("ctrl+End")
    app.display.type(text)


def editor_text(app):
    app.click(app.EDITOR)
    app.display.clear_clipboard()
    app.display.key("ctrl+a", "ctrl+c")
    return wait_for("the copied text", app.display.clipboard, timeout=10, interval=0.1)


def window_open(app):
    return app.window in app.display.windows(app.TITLE)


def new_files_in(pid, folder, target):
    """The sizes of the files in folder other than target that process pid
    holds open: where an export writes its new bytes."""
    fds = "/proc/%d/fd" % pid
    sizes = []
    for fd in os.listdir(fds):
        try:
            where = os.readlink(os.path.join(fds, fd))
            if where.startswith(folder + "/") and where != target:
                sizes.append(os.stat(os.path.join(fds, fd)).st_size)
        except OSError:
            pass  # closed meanwhile
    return sizes


def scenario_export_killed(ctx):
    """The program is killed (SIGKILL) in the middle of a text export over
    an old file, once lines of it are on the disk: the folder holds the old
    file with its old bytes and nothing else."""
    server, app = connected(ctx, ["--stall-after-rows", "200000", "--stall-on", "numbers"])
    folder = os.path.join(ctx.work, "exports")
    os.makedirs(folder)
    target = os.path.join(folder, "numbers.txt")
    write(target, b"the export of last week\r\n")
    app.execute("SELECT n FROM numbers")
    app.export_text(target, replace=True)
    wait_for("lines of the export on the disk", lambda: any(new_files_in(app.proc.pid, folder, target)))
    app.proc.send_signal(signal.SIGKILL)
    app.proc.wait()
    check_equal("the files in the folder", sorted(os.listdir(folder)), ["numbers.txt"])
    check_equal("the old export", read(target), b"the export of last week\r\n")
def still_open_with(app, holds):
    """After a close that must not close: the text, as the user copies it,
    comes back from the window once the close's handler has ended (the copy
    waits its turn behind it), and the window is still there then."""
    text = editor_text(app)
    if not window_open(app) or app.proc.poll() is not None:
        raise Failure("the window closed although the text was not saved")
    if not holds(text):
        raise Failure("the text is not kept: %r" % text[-80:])


def scenario_disk_full(ctx):
    """A full disk (a small tmpfs, filled): the export over an old file and
    the Save of a query are reported, and both old files keep every byte;
    closing with Yes and a failing save keeps the window and its text. Once
    there is room again, Save and the export work."""
    disk = SmallDisk(ctx, "disk")
    query, target = disk.file("query.sql"), disk.file("numbers.txt")
    write(query, old_query())
    write(target, b"the export of last week\r\n")
    disk.fill(free_pages=1)  # room for a page of the new bytes, not all
    server, app = connected(ctx)
    app.execute("SELECT n FROM numbers WHERE n <= 1000")
    app.export_text(target, replace=True)
    app.expect_message("Error", "EInOutError: Disk full.")
    check_equal("the old export", read(target), b"the export of last week\r\n")

    app.click(app.OPEN)
    app.choose_file("Open", query)
    # The loaded text is in the editor before anything is typed into it.
    wait_for("the loaded query", lambda: editor_text(app) == old_query().decode().replace("\r\n", "\n"))
    type_at_end(app, " -- and more for the full disk " + "x" * 300)
    wait_for("the typed text", lambda: editor_text(app).endswith("x" * 300))
    app.click(app.SAVE)
    box, shown = app.message("Error")
    ctx.display.screenshot("root", os.path.join(ctx.args.out, "disk_full-save.png"))
    check_equal("the failed save's report", shown, "EFCreateError: Cannot create file %s." % query)
    app.answer(box)
    check_equal("the query file after the failed save", read(query), old_query())

    # Close, Yes: the save fails again, so the window stays with its text.
    app.click(app.CLOSE)
    app.expect_message("Velmora", "Do you want to save the changes you made to query ?", key="y")
    app.expect_message("Error", "EFCreateError: Cannot create file %s." % query)
    still_open_with(app, lambda text: text.endswith("x" * 300))
    ctx.display.screenshot(app.window, os.path.join(ctx.args.out, "disk_full-kept.png"))
    check_equal("the query file after the close", read(query), old_query())

    disk.free()
    app.click(app.SAVE)
    new = old_query() + b" -- and more for the full disk " + b"x" * 300
    wait_file("the query saved once there is room", query, new)
    app.execute("SELECT n FROM numbers WHERE n <= 1000")  # Open closed the result
    app.export_text(target, replace=True)
    app.expect_message("Velmora", "The export is finished !")
    check_equal("the export once there is room", read(target), numbers_export(1000))
    app.click(app.CLOSE)
    app.expect_message("Velmora", "Do you want to save the changes you made to query ?", key="n")
    check_equal("the exit code", app.wait_exit(), 0)
    check_equal("the files on the disk", sorted(os.listdir(disk.path)), ["numbers.txt", "query.sql"])


def list_disk_full(ctx, data_folder):
    """Connecting reports "Disk full." for each name list, and neither list
    keeps a part of a name; with room again the names are remembered."""
    server = TdsServer(ctx.procs, ctx.args.server, ctx.work)
    if data_folder:
        # Installed (root may write its folder, the lists go to the data folder).
        disk = SmallDisk(ctx, "data")
        lists = os.path.join(disk.path, "velmora")
        os.makedirs(lists)
        folder = installed_layout(ctx)
        env = {"XDG_DATA_HOME": disk.path}
    else:
        disk = SmallDisk(ctx, "program", size=os.path.getsize(ctx.args.velmora) + 256 * 1024)
        folder = lists = disk.path
        env = {}
    servers = b"".join(b"server%d\r\n" % i for i in range(460))[:4080] + b"\r\n"
    write(os.path.join(lists, "servers.ini"), servers)
    write(os.path.join(lists, "dbnames.ini"), b"")
    app = Velmora(ctx.procs, ctx.display, ctx.args.velmora, folder, env=env, lists=lists)
    disk.fill()
    app.connect(server.name, "demo", server.user, server.password)
    for _ in range(2):
        app.expect_message("Error", "EInOutError: Disk full.")
    check_equal("servers.ini", app.list_file("servers.ini"), servers)
    check_equal("dbnames.ini", app.list_file("dbnames.ini"), b"")
    shot = "data_disk_full.png" if data_folder else "list_disk_full.png"
    ctx.display.screenshot(app.window, os.path.join(ctx.args.out, shot))
    # Connected all the same, and with room again the names are remembered.
    app.execute("SELECT 1 AS one")
    disk.free()
    app.disconnect()
    app.click(app.CONNECT)
    app.login(None, server.password)
    wait_for("the database name remembered", lambda: app.list_file("dbnames.ini") == b"demo\r\n")
    check_equal("servers.ini", app.list_file("servers.ini"), servers + server.name.encode() + b"\r\n")
    app.click(app.CLOSE)
    app.expect_message("Velmora", "Do you want to save the changes you made to query ?", key="n")
    check_equal("the exit code", app.wait_exit(), 0)
    if data_folder and os.path.exists(os.path.join(folder, "servers.ini")):
        raise Failure("servers.ini was made beside the installed program")


def scenario_list_disk_full(ctx):
    """The program's folder is on a full disk."""
    list_disk_full(ctx, data_folder=False)


def scenario_data_disk_full(ctx):
    """An installed program whose data folder is on a full disk."""
    list_disk_full(ctx, data_folder=True)


def scenario_upgrade_disk_full(ctx):
    """The lists of an earlier build beside an installed program whose empty
    data folder is on a full disk: the copy of each is reported, the window
    still offers the old names (a connect through them works), nothing is
    left in the data folder and the old lists are as they were; with room
    again the next start copies them."""
    server = TdsServer(ctx.procs, ctx.args.server, ctx.work)
    disk = SmallDisk(ctx, "data")
    lists = os.path.join(disk.path, "velmora")
    os.makedirs(lists)
    folder = installed_layout(ctx)
    os.makedirs(folder)
    old = {"servers.ini": server.name.encode() + b"\r\n", "dbnames.ini": b"demo\r\n"}
    for name, data in old.items():
        write(os.path.join(folder, name), data)
    env = {"XDG_DATA_HOME": disk.path}
    disk.fill()
    app = Velmora(ctx.procs, ctx.display, ctx.args.velmora, folder, env=env, lists=lists, wait_for_window=False)
    for _ in range(2):
        box, shown = app.message("Error")
        check_report("a copy that does not fit", shown, "EInOutError", "Disk full")
        app.answer(box)
    app.find_window()
    check_equal("the data folder", os.listdir(lists), [])
    app.connect_from_lists(server.user, server.password)
    app.execute("SELECT 1 AS one")
    ctx.display.screenshot(app.window, os.path.join(ctx.args.out, "upgrade_disk_full.png"))
    app.click(app.CLOSE)
    app.expect_message("Velmora", "Do you want to save the changes you made to query ?", key="n")
    check_equal("the exit code", app.wait_exit(), 0)
    for name, data in old.items():
        check_equal(name + " beside the program", read(os.path.join(folder, name)), data)
    check_equal("the data folder", os.listdir(lists), [])

    disk.free()
    app = Velmora(ctx.procs, ctx.display, ctx.args.velmora, folder, env=env, lists=lists)
    for name, data in old.items():
        check_equal(name + " copied", app.list_file(name), data)
    app.click(app.CLOSE)
    check_equal("the exit code", app.wait_exit(), 0)


def scenario_hostile_files(ctx):
    """servers.ini is a FIFO and dbnames.ini a link loop: each is reported
    at start and the window opens. Open, Save As and the export refuse a
    FIFO at once. Close, Yes, and a cancelled Save As keep the window."""
    server = TdsServer(ctx.procs, ctx.args.server, ctx.work)
    folder = os.path.join(ctx.work, "program")
    os.makedirs(folder)
    os.mkfifo(os.path.join(folder, "servers.ini"))
    os.symlink("loop.ini", os.path.join(folder, "dbnames.ini"))
    os.symlink("dbnames.ini", os.path.join(folder, "loop.ini"))
    app = Velmora(ctx.procs, ctx.display, ctx.args.velmora, folder, wait_for_window=False)
    app.expect_message("Error", "EInOutError: File access denied.")
    box, shown = app.message("Error")
    ctx.display.screenshot("root", os.path.join(ctx.args.out, "hostile_files-loop.png"))
    check_equal("the link loop's report", shown, "EInOutError: I/O error 40.")
    app.answer(box)
    app.find_window()
    ctx.display.screenshot(app.window, os.path.join(ctx.args.out, "hostile_files-start.png"))

    app.connect(server.name, "demo", server.user, server.password)
    # Nothing is appended to either; reloading them reports each again.
    app.expect_message("Error", "EInOutError: File access denied.")
    app.expect_message("Error", "EInOutError: I/O error 40.")
    app.execute("SELECT n FROM numbers WHERE n <= 10")
    pipe = os.path.join(ctx.work, "pipe.sql")
    os.mkfifo(pipe)
    app.click(app.OPEN)
    app.choose_file("Open", pipe)
    app.expect_message("Error", "EFOpenError: Cannot open file %s." % pipe)
    app.set_query("SELECT 1 AS one")
    app.click(app.SAVE_AS)
    app.choose_file("Save As", pipe, replace=True)
    app.expect_message("Error", "EFCreateError: Cannot create file %s." % pipe)
    out_pipe = os.path.join(ctx.work, "pipe.txt")
    os.mkfifo(out_pipe)
    app.execute("SELECT n FROM numbers WHERE n <= 10")
    app.export_text(out_pipe, replace=True)
    app.expect_message("Error", "EInOutError: File access denied.")
    for p in (os.path.join(folder, "servers.ini"), pipe, out_pipe):
        if not stat.S_ISFIFO(os.lstat(p).st_mode):
            raise Failure(p + " is no longer a FIFO")

    # Yes, then the Save As dialog cancelled: the window and its text stay.
    app.click(app.CLOSE)
    app.expect_message("Velmora", "Do you want to save the changes you made to query ?", key="y")
    dlg = ctx.display.wait_window("^Save As$")
    ctx.display.tool("windowactivate", "--sync", dlg, check=False)
    ctx.display.key("Escape")
    wait_for("the Save As dialog to close", lambda: dlg not in ctx.display.windows(".*"))
    app.dialog_closed()
    still_open_with(app, lambda text: text == "SELECT n FROM numbers WHERE n <= 10")
    ctx.display.screenshot(app.window, os.path.join(ctx.args.out, "hostile_files-kept.png"))
    # No closes.
    app.click(app.CLOSE)
    app.expect_message("Velmora", "Do you want to save the changes you made to query ?", key="n")
    check_equal("the exit code", app.wait_exit(), 0)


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
    # Killed once the first records are in the new workbook, while the rest
    # of its 900,000 cells arrive (an office that goes before the workbook
    # is made is started again).
    app.display.wait_window(r"^Untitled 1 - LibreOffice Calc$", timeout=120)

    def first_records():
        out = run([ctx.args.probe, "cells", "2", "1"], env=app.display.env, check=False)
        return out.split("\n")[:2] == ["n", "1#"]
    wait_for("the first records in the sheet", first_records, timeout=60)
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
