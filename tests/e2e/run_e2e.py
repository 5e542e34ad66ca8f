#!/usr/bin/env python3
"""End-to-end runs of velmora in a real X window.

  run_e2e.py SCENARIO --velmora EXE --server TDS_SERVER --out DIR
  run_e2e.py installed --velmora EXE --server TDS_SERVER --out DIR --desktop-entry FILE

The scenario "installed" starts the program through the menu entry's Exec
line instead of a copy of EXE; the test command's package stage runs it
once the package is installed.

Each scenario starts its own display, window manager, test server and
program, drives the program through its window, and checks what lands on
disk byte for byte. Screenshots go to DIR.
"""
import csv
import os
import shutil
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from desktop import (Failure, HeldOfficeStart, TdsServer, Velmora, check_equal, installed_layout, main, read,  # noqa: E402
                     run, wait_file, wait_for)

HERE = os.path.dirname(os.path.abspath(__file__))
CUSTOMERS = "SELECT id, name, city, born, vip, credit_limit, notes FROM customers ORDER BY id"


def expected(name):
    with open(os.path.join(HERE, "expected", name), "rb") as f:
        return f.read()


def export_text(app, path):
    app.export_text(path)
    app.expect_message("Velmora", "The export is finished !")


def exec_line(desktop_entry):
    """The command of a menu entry's Exec key, without its field codes."""
    import shlex
    with open(desktop_entry) as f:
        lines = [line.strip() for line in f]
    group = lines.index("[Desktop Entry]")
    for line in lines[group + 1:]:
        if line.startswith("["):
            break
        if line.startswith("Exec="):
            return [w for w in shlex.split(line[len("Exec="):]) if not (len(w) == 2 and w[0] == "%")]
    raise Failure("no Exec line in " + desktop_entry)


def scenario_installed(ctx):
    """The installed program, started as the menu starts it: its window
    shows, and after a connect it remembers both names in the user's data
    folder (~/.local/share/velmora), not beside itself."""
    if not ctx.args.desktop_entry:
        raise Failure("give --desktop-entry")
    command = exec_line(ctx.args.desktop_entry)
    server = TdsServer(ctx.procs, ctx.args.server, ctx.work)
    lists = os.path.join(ctx.display.env["HOME"], ".local", "share", "velmora")
    app = Velmora(ctx.procs, ctx.display, None, os.path.join(ctx.work, "program"), command=command, lists=lists)
    ctx.display.screenshot(app.window, os.path.join(ctx.args.out, "installed-start.png"))
    app.connect(server.name, "demo", server.user, server.password)
    wait_for("the names to be remembered", lambda: os.path.exists(os.path.join(lists, "dbnames.ini"))
             and app.list_file("dbnames.ini") == b"demo\r\n")
    check_equal("servers.ini", app.list_file("servers.ini"), server.name.encode() + b"\r\n")
    app.execute(CUSTOMERS)
    ctx.display.screenshot(app.window, os.path.join(ctx.args.out, "installed-result.png"))
    app.click(app.CLOSE)
    app.expect_message("Velmora", "Do you want to save the changes you made to query ?", key="n")
    check_equal("the exit code", app.wait_exit(), 0)
    program = os.path.dirname(os.path.realpath(shutil.which(command[0])))
    for name in ("servers.ini", "dbnames.ini"):
        if os.path.exists(os.path.join(program, name)):
            raise Failure(name + " was made beside the installed program, in " + program)


def scenario_session(ctx):
    """Connect, run, browse, export, save, open, and close with the save
    question, all through the window; the file dialogs start in the query
    file's folder, or else the last one chosen in, in the next run too."""
    server = TdsServer(ctx.procs, ctx.args.server, ctx.work)
    app = Velmora(ctx.procs, ctx.display, ctx.args.velmora, os.path.join(ctx.work, "program"))
    # Missing name lists are created empty at start.
    check_equal("servers.ini at start", app.list_file("servers.ini"), b"")
    check_equal("dbnames.ini at start", app.list_file("dbnames.ini"), b"")

    app.connect(server.name, "demo", server.user, server.password)
    # Remembered once the connection stood.
    wait_for("the names to be remembered", lambda: app.list_file("dbnames.ini") == b"demo\r\n")
    check_equal("servers.ini", app.list_file("servers.ini"), server.name.encode() + b"\r\n")

    app.execute(CUSTOMERS)
    ctx.display.screenshot(app.window, os.path.join(ctx.args.out, "result.png"))

    # The navigator moves the highlighted row: First, Next, Last, Prior.
    tops = []
    for button in (app.FIRST, app.NEXT, app.LAST, app.PRIOR):
        before = tops[-1] if tops else None
        app.click(button)
        tops.append(wait_for("the highlighted row to move", lambda: (
            app.selected_row_top() not in (None, before) and app.selected_row_top())))
    first, second, last, prior = tops
    step = second - first
    if step <= 0 or last <= second or prior != last - step:
        raise Failure("the rows highlighted by First, Next, Last, Prior: %r" % tops)

    out = os.path.join(ctx.work, "customers.txt")
    export_text(app, out)
    check_equal("the export", read(out), expected("customers.txt"))
    # The last record is current after an export.
    wait_for("the last row highlighted after the export", lambda: app.selected_row_top() == last)

    # Save As adds the default extension; New empties; Open brings it back.
    query = os.path.join(ctx.work, "customers")
    app.click(app.SAVE_AS)
    app.choose_file("Save As", query)
    wait_file("the saved query", query + ".sql", CUSTOMERS.encode())
    # With no query file (New), Open starts in the folder last chosen in: a
    # bare name is found there.
    app.click(app.NEW)
    app.click(app.OPEN)
    app.choose_file("Open", "customers.sql")
    # The result New closed has left the grid before Execute, and the click
    # counts once the statement reaches the server.
    wait_for("the closed result to leave the grid", lambda: app.selected_row_top() is None)
    before = app.wait_grid_settled()
    runs = read(server.log).count(CUSTOMERS.encode())
    app.click_until(app.EXECUTE, "the opened query at the server",
                    lambda: read(server.log).count(CUSTOMERS.encode()) > runs)
    app.wait_grid_settled(before)
    # The export's dialog starts in the query file's folder.
    out2 = os.path.join(ctx.work, "again.txt")
    app.click_for_window(app.EXPORT_TXT, "^Save As$")
    app.choose_file("Save As", "again.txt")
    app.expect_message("Velmora", "The export is finished !")
    check_equal("the export of the opened query", read(out2), expected("customers.txt"))
    # The CSV file type: its extension added, and its fields, read back by
    # another program's CSV reader, are the values of the ';' export.
    csv_out = os.path.join(ctx.work, "customers")
    app.export_text(csv_out, file_type="C", shot=os.path.join(ctx.args.out, "csv-file-type.png"))
    app.expect_message("Velmora", "The export is finished !")
    with open(csv_out + ".csv", newline="", encoding="utf-8") as f:
        fields = list(csv.reader(f))
    check_equal("the CSV read back", "".join(";".join(row) + "\r\n" for row in fields).encode(),
                expected("customers.txt"))
    # The dialog offers the file type chosen last.
    export_text(app, os.path.join(ctx.work, "again"))
    check_equal("the remembered file type", read(os.path.join(ctx.work, "again.csv")), read(csv_out + ".csv"))

    # A change, then the close box (Alt+F4 through the window manager):
    # the save question, answered Yes, saves to the named file.
    app.click(app.EDITOR)
    app.display.key("ctrl+End")
    app.display.type(" DESC")
    ctx.display.tool("windowactivate", "--sync", app.window, check=False)
    ctx.display.key("alt+F4")
    app.expect_message("Velmora", "Do you want to save the changes you made to query ?")
    rc = app.wait_exit()
    check_equal("the exit code", rc, 0)
    check_equal("the query saved on closing", read(query + ".sql"), (CUSTOMERS + " DESC").encode())

    # The next run's Open starts in that folder too.
    app = Velmora(ctx.procs, ctx.display, ctx.args.velmora, os.path.join(ctx.work, "program"))
    app.click(app.OPEN)
    dlg = ctx.display.wait_window("^Open$")
    time.sleep(0.5)  # only for the picture: the dialog lists the folder
    ctx.display.screenshot(dlg, os.path.join(ctx.args.out, "open-in-last-folder.png"))
    app.choose_file("Open", "customers.sql")
    app.click(app.EDITOR)
    ctx.display.key("ctrl+a")
    ctx.display.clear_clipboard()
    ctx.display.key("ctrl+c")
    check_equal("the query opened by its bare name", app.wait_clipboard(), CUSTOMERS + " DESC")
    app.click(app.CLOSE)
    check_equal("the exit code of the next run", app.wait_exit(), 0)


def scenario_remembered(ctx):
    """A second start offers the names of the first, and a name typed is
    used as typed; a name in other
    letter case is not added again; the close box of the frame closes an
    unnamed query after the question, answered No, without a dialog."""
    server = TdsServer(ctx.procs, ctx.args.server, ctx.work)
    folder = os.path.join(ctx.work, "program")
    os.makedirs(folder)
    with open(os.path.join(folder, "servers.ini"), "wb") as f:
        f.write(server.name.encode() + b"\r\n")
    with open(os.path.join(folder, "dbnames.ini"), "wb") as f:
        f.write(b"DEMO\r\n")
    app = Velmora(ctx.procs, ctx.display, ctx.args.velmora, folder)
    # A name typed is used as typed, never completed to a list item, also
    # after its list was opened (Alt+Down) and closed (Esc); the first click
    # on Connect connects.
    app.type_names(server.name, "de")
    ctx.display.screenshot(app.window, os.path.join(ctx.args.out, "typed-name.png"))
    before = app.shown_windows()
    ctx.display.key("alt+Down")
    app.wait_popup("the list of database names", before)
    time.sleep(0.5)  # only for the picture: the list opens and fades in
    ctx.display.screenshot("root", os.path.join(ctx.args.out, "typed-name-list-open.png"))
    ctx.display.key("Escape")
    wait_for("the list to close", lambda: not (app.shown_windows() - before))
    app.click(app.CONNECT)
    app.login(server.user, server.password)
    box, shown = app.message("Error")
    app.answer(box)
    check_equal("the database of the login", b"database=de " in read(server.log), True)
    check_equal("the report of the refused database", shown.startswith("EDBEngineError: "), True)
    app.connect_from_lists(None, server.password)  # the prompt has the user name of the one before
    app.execute("SELECT 1 AS one")
    check_equal("servers.ini", app.list_file("servers.ini"), server.name.encode() + b"\r\n")
    check_equal("dbnames.ini", app.list_file("dbnames.ini"), b"DEMO\r\n")
    # The frame's close box, top right of the title bar.
    fx, fy, fw, fh = ctx.display.frame(app.window)
    app.ready()
    ctx.display.click_at(fx + fw - 10, fy + 9)
    app.expect_message("Velmora", "Do you want to save the changes you made to query ?", key="n")
    check_equal("the exit code", app.wait_exit(), 0)


def scenario_upgraded(ctx):
    """Earlier builds kept the name lists beside the program: the installed
    program's first start copies them into the empty data folder byte for
    byte and offers them, the old files stay; a list the user has emptied
    since is not filled again at the next start."""
    server = TdsServer(ctx.procs, ctx.args.server, ctx.work)
    folder = installed_layout(ctx)
    os.makedirs(folder)
    old = {"servers.ini": server.name.encode() + b"\r\nold-server\r\n", "dbnames.ini": b"demo\r\nshop\r\n"}
    for name, data in old.items():
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)
    lists = os.path.join(ctx.display.env["HOME"], ".local", "share", "velmora")
    app = Velmora(ctx.procs, ctx.display, ctx.args.velmora, folder, lists=lists)
    for name, data in old.items():
        check_equal(name + " copied", app.list_file(name), data)
    app.connect_from_lists(server.user, server.password, shot=os.path.join(ctx.args.out, "upgraded-servers.png"))
    app.execute("SELECT 1 AS one")
    app.click(app.CLOSE)
    app.expect_message("Velmora", "Do you want to save the changes you made to query ?", key="n")
    check_equal("the exit code", app.wait_exit(), 0)

    with open(os.path.join(lists, "servers.ini"), "wb"):
        pass  # the user takes every name out
    app = Velmora(ctx.procs, ctx.display, ctx.args.velmora, folder, lists=lists)
    ctx.display.screenshot(app.window, os.path.join(ctx.args.out, "upgraded-again.png"))
    check_equal("servers.ini at the second start", app.list_file("servers.ini"), b"")
    check_equal("dbnames.ini at the second start", app.list_file("dbnames.ini"), old["dbnames.ini"])
    for name, data in old.items():
        check_equal(name + " beside the program", read(os.path.join(folder, name)), data)
    app.click(app.CLOSE)
    check_equal("the exit code", app.wait_exit(), 0)


def scenario_hostile_input(ctx):
    """A login in Cyrillic with a euro sign, a server message that looks
    like HTML, a query file holding a NUL, and cells of 1,000,000
    characters, all through the window."""
    user, password, database = "пользователь€", "пароль€", "база€"
    init = os.path.join(ctx.work, "init.sql")
    with open(init, "wb") as f:
        f.write(b"CREATE TABLE t (id int);\nINSERT INTO t VALUES (1);\nINSERT INTO t VALUES (2);\n")
    server = TdsServer(ctx.procs, ctx.args.server, ctx.work,
                       ["--user", user + ":" + password, "--database", database + "=:memory:",
                        "--init", database + "=" + init])
    app = Velmora(ctx.procs, ctx.display, ctx.args.velmora, os.path.join(ctx.work, "program"))

    def paste_text(text):
        # Pasted, as a user with another keyboard layout would: xdotool's
        # typing of characters beyond the keyboard drops some under load.
        subprocess.run(["xclip", "-i", "-selection", "clipboard"], input=text.encode(), env=ctx.display.env, timeout=30)
        wait_for("the text on the clipboard", lambda: ctx.display.clipboard() == text)
        ctx.display.key("ctrl+v")
    app.click(app.SERVER)
    ctx.display.key("ctrl+a")
    ctx.display.type(server.name)
    ctx.display.key("Tab")
    ctx.display.key("ctrl+a")
    paste_text(database)
    app.click(app.CONNECT)
    dlg = ctx.display.wait_window("^Database Login$")
    ctx.display.tool("windowactivate", "--sync", dlg, check=False)
    paste_text(user)
    ctx.display.key("Tab")
    paste_text(password)
    ctx.display.screenshot(dlg, os.path.join(ctx.args.out, "non_ascii_prompt.png"))
    ctx.display.key("Return")
    wait_for("the login prompt to close", lambda: dlg not in ctx.display.windows(".*"))
    app.dialog_closed()
    app.execute("SELECT id FROM t ORDER BY id")
    ctx.display.screenshot(app.window, os.path.join(ctx.args.out, "non_ascii_login.png"))
    check_equal("the login the server saw", ("LOGIN user=%s database=%s " % (user, database)).encode() in read(server.log), True)

    # The server's message shows its tags as they are.
    app.set_query("SELECT * FROM [<b>bold</b>]")
    app.click(app.EXECUTE)
    box, shown = app.message("Error")
    ctx.display.screenshot(box, os.path.join(ctx.args.out, "markup_message.png"))
    # The report adds its full stop after the server's own.
    check_equal("the report", shown, "EDBEngineError: Invalid object name '<b>bold</b>'..")
    app.answer(box)

    # A name in other scripts comes back whole in the report, emoji and
    # combining marks too (it was cut where its UTF-8 outran its characters).
    name = "Таблица_заказов_Παραγγελίες_顧客_📦_e\u0301"
    app.click(app.EDITOR)
    ctx.display.key("ctrl+a")
    paste_text("SELECT * FROM [%s]" % name)
    app.click(app.EXECUTE)
    box, shown = app.message("Error")
    ctx.display.screenshot(box, os.path.join(ctx.args.out, "non_ascii_message.png"))
    check_equal("the report in other scripts", shown, "EDBEngineError: Invalid object name '%s'.." % name)
    app.answer(box)

    # A NUL from a query file: refused before the server, nothing deleted.
    nul = os.path.join(ctx.work, "nul.sql")
    with open(nul, "wb") as f:
        f.write(b"DELETE FROM t\x00 WHERE id = 1")
    app.click(app.OPEN)
    app.choose_file("Open", nul)
    # A click the window takes while it settles after the dialog is lost on
    # a loaded machine: clicked again until the refusal shows.
    app.click_until(app.EXECUTE, "the refusal", lambda: ctx.display.windows("^Error$"))
    app.expect_message("Error", "EDatabaseError: qryVarSel: The SQL text cannot be passed to the driver: "
                                "it holds a NUL character (line 1).")
    check_equal("a DELETE on the server", b"DELETE" in read(server.log), False)
    app.execute("SELECT COUNT(*) AS n FROM t")
    out = os.path.join(ctx.work, "count.txt")
    export_text(app, out)
    check_equal("the rows after the refusal", read(out), b"n\r\n2\r\n")

    # Cells of 1,000,000 characters: the grid shows their start at once
    # (it took seconds a repaint), the export every character.
    rows, size = 6, 1000000
    app.execute("WITH c(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM c WHERE n < %d) "
                "SELECT n, hex(zeroblob(%d)) AS a, hex(zeroblob(%d)) AS b FROM c" % (rows, size // 2, size // 2))
    ctx.display.screenshot(app.window, os.path.join(ctx.args.out, "long_values.png"))
    out = os.path.join(ctx.work, "long.txt")
    export_text(app, out)
    want = b"n;a;b\r\n" + b"".join(b"%d;%s;%s\r\n" % (i, b"0" * size, b"0" * size) for i in range(1, rows + 1))
    check_equal("the export of the long values", read(out) == want, True)
    app.click_for_window(app.CLOSE, "^Velmora$")
    box, shown = app.message("Velmora")
    check_equal("the question on closing", shown.startswith("Do you want to save the changes you made to "), True)
    app.answer(box, "n")
    check_equal("the exit code", app.wait_exit(), 0)


def no_window_comes(display, title_regex, wait=1.0):
    """Nothing shows within a moment (for keys that must do nothing)."""
    time.sleep(wait)
    if display.windows(title_regex):
        raise Failure("a window %s came up" % title_regex)


def scenario_keys(ctx):
    """Each key against what it runs, as a user presses it in the window:
    the run keys only while Execute is enabled, on the selection when there
    is one, Ctrl+Enter without a line
    break, Enter with one, New, Open, Save (nothing while disabled), Save As,
    the grid's Ctrl+A and Shift+Down, and the editor's keys."""
    server = TdsServer(ctx.procs, ctx.args.server, ctx.work)
    app = Velmora(ctx.procs, ctx.display, ctx.args.velmora, os.path.join(ctx.work, "program"))
    run_keys = ("F5", "ctrl+Return", "ctrl+KP_Enter", "F9")

    # Not connected: Execute is disabled, so the run keys do nothing.
    app.set_query("SELECT 1 AS one")
    before = app.grid_pixels()
    for key in run_keys:
        app.press(key)
    no_window_comes(ctx.display, "^Error$")
    check_equal("the result area after the run keys while not connected", app.grid_pixels() == before, True)

    app.connect(server.name, "demo", server.user, server.password)
    # Each run key runs Execute: the result is the one of the text.
    for n, key in enumerate(run_keys, start=2):
        sql = "SELECT %d AS n%d" % (n * 11, n)
        app.set_query(sql)
        before = app.grid_pixels()
        app.press(key)
        app.wait_grid_settled(before)
        check_equal("the result of " + key, app.copy_first_row(), str(n * 11))
    # Ctrl+Shift+H: what was run, newest first; a search narrows it and Enter puts
    # the statement back into the editor, where F5 runs it again.
    app.set_query("-- to be replaced")
    app.press("ctrl+shift+h")
    history = ctx.display.wait_window("^History$")
    ctx.display.tool("windowactivate", "--sync", history, check=False)
    ctx.display.type("n3")
    ctx.display.screenshot(history, os.path.join(ctx.args.out, "history.png"))
    ctx.display.key("Return")
    ctx.display.wait_window("^History$", gone=True)
    app.dialog_closed()
    runs = read(server.log).count(b"SELECT 33 AS n3")
    before = app.grid_pixels()
    app.press("F5")
    app.wait_grid_settled(before)
    check_equal("the statement put back from the history", app.copy_first_row(), "33")
    check_equal("its run at the server", read(server.log).count(b"SELECT 33 AS n3"), runs + 1)
    # With a selection the run keys run that only, and the error's line is
    # the editor's: the server's line 2 of the selection is line 3.
    app.set_query("SELECT 77 AS sel\nSELECT 88 AS whole WHERE 1 = :no\nSELECT * FROM\n  no_such_table")
    app.press("ctrl+Home", "shift+End")
    before = app.grid_pixels()
    app.press("F5")
    app.wait_grid_settled(before)
    check_equal("the result of F5 on the first line selected", app.copy_first_row(), "77")
    app.click(app.EDITOR)
    ctx.display.key("ctrl+End", "shift+Up", "shift+Up", "shift+End")
    ctx.display.screenshot(app.window, os.path.join(ctx.args.out, "selection-to-run.png"))
    app.press("ctrl+Return")
    app.expect_message("Error", "EDBEngineError: Invalid object name 'no_such_table'..")
    app.ready()
    ctx.display.screenshot(app.window, os.path.join(ctx.args.out, "selection-error-line.png"))
    app.press("shift+End")
    ctx.display.clear_clipboard()
    ctx.display.key("ctrl+c")
    check_equal("the line the selection's error names", app.wait_clipboard(), "SELECT * FROM")
    # As a click: an empty text is "not defined".
    app.set_query("")
    app.press("F5")
    app.expect_message("Error", "The query is not defined!")

    query = os.path.join(ctx.work, "keys.sql")
    app.set_query(CUSTOMERS)
    app.press("ctrl+Return")  # runs, and puts no line break in the text
    app.press("ctrl+shift+s")
    app.choose_file("Save As", query)
    wait_file("the query saved by Ctrl+Shift+S", query, CUSTOMERS.encode())
    app.press("Return")  # Enter still breaks the line
    app.display.type("-- by keys")
    app.press("ctrl+s")
    saved = (CUSTOMERS + "\r\n-- by keys").encode()
    wait_file("the query saved by Ctrl+S", query, saved)
    # Save is disabled again: Ctrl+S does nothing, not even Save As.
    app.press("ctrl+s")
    no_window_comes(ctx.display, "^Save As$")
    check_equal("the query file after Ctrl+S while Save is disabled", read(query), saved)

    app.press("ctrl+n")  # empty and unnamed
    app.press("F5")
    app.expect_message("Error", "The query is not defined!")
    app.press("ctrl+o")
    app.choose_file("Open", query)
    before = app.grid_pixels()
    app.press("F9")
    app.wait_grid_settled(before)
    check_equal("the first row of the opened query", app.copy_first_row().split("\t")[:2], ["1", "José Müller"])

    # The grid's selection for the copy commands: Ctrl+A, Shift+Down.
    app.copy_first_row()
    ctx.display.key("ctrl+a")
    rows = app.copy_current_row()
    check_equal("Ctrl+A, Ctrl+C: every row", (rows.startswith("1\tJosé Müller"), "\r\n6\tNobody" in rows), (True, True))
    app.copy_first_row()
    ctx.display.key("shift+Down")
    rows = app.copy_current_row()
    check_equal("Shift+Down, Ctrl+C: two rows", ("\r\n2\t" in rows, "\r\n3\t" in rows), (True, False))

    editor_keys(ctx, app)

    # The keys in the tooltips.
    app.ready()
    ctx.display.tool("mousemove", *app.at(app.EXECUTE))
    time.sleep(2.0)
    ctx.display.screenshot("root", os.path.join(ctx.args.out, "tooltip-execute.png"))
    ctx.display.tool("mousemove", *app.at(app.SAVE_AS))
    time.sleep(2.0)
    ctx.display.screenshot("root", os.path.join(ctx.args.out, "tooltip-save-as.png"))


def editor_keys(ctx, app):
    """Find and Replace, Ctrl+Z after a replace and after New, zoom, and
    completion, as a user presses them."""
    def copied():
        ctx.display.clear_clipboard()
        ctx.display.key("ctrl+c")
        return app.wait_clipboard()

    def editor_text():
        app.click(app.EDITOR)
        ctx.display.key("ctrl+a")
        return copied()

    app.set_query("select 1 AS one -- SELECT")
    app.press("ctrl+f")
    ctx.display.type("select")
    ctx.display.key("Return")  # the first one
    ctx.display.key("Escape")  # back in the editor, the found text selected
    check_equal("Ctrl+F, Enter", copied(), "select")
    ctx.display.key("F3")
    check_equal("F3", copied(), "SELECT")
    ctx.display.key("shift+F3")
    check_equal("Shift+F3", copied(), "select")
    app.press("ctrl+h")
    ctx.display.type("one")  # in place of the proposed "select"
    ctx.display.key("Tab")
    ctx.display.type("uno")
    ctx.display.key("Return", "Return")  # finds it, replaces it
    ctx.display.key("Escape")
    check_equal("Ctrl+H", editor_text(), "select 1 AS uno -- SELECT")
    ctx.display.key("ctrl+z")
    check_equal("Ctrl+Z after the replace", editor_text(), "select 1 AS one -- SELECT")
    app.press("ctrl+n")
    app.press("F5")
    app.expect_message("Error", "The query is not defined!")
    app.press("ctrl+z")
    check_equal("Ctrl+Z after Ctrl+N", editor_text(), "select 1 AS one -- SELECT")

    # Zoom: the editor and the grid together, and back as they were.
    def editor_pixels():
        return ctx.display.pixels(app.window, 16, 76, 585, 103)
    grid = app.grid_pixels()
    app.press("F5")  # a row in the grid
    app.wait_grid_settled(grid)
    app.press("End")
    before = editor_pixels(), app.grid_pixels()
    for key in ("ctrl+equal", "ctrl+plus", "ctrl+KP_Add", "ctrl+minus", "ctrl+KP_Subtract"):
        app.press(key)
        wait_for("the editor and the grid both zoomed by " + key,
                 lambda: editor_pixels() != before[0] and app.grid_pixels() != before[1])
        app.press("ctrl+0")
        wait_for("the zoom back by Ctrl+0", lambda: (editor_pixels(), app.grid_pixels()) == before)
    ctx.display.key("ctrl+equal", "ctrl+equal")
    ctx.display.screenshot(app.window, os.path.join(ctx.args.out, "zoomed.png"))
    ctx.display.key("ctrl+0")

    # Ctrl+Space: the tables after FROM (read at this first Ctrl+Space),
    # narrowed by what is typed; the list is a window of its own.
    def completion_list(what, shot=None):
        before = app.shown_windows()
        app.press("ctrl+space")
        app.wait_popup(what, before)
        if shot:
            ctx.display.screenshot("root", os.path.join(ctx.args.out, shot))
        return before
    app.set_query("SELECT * FROM ")
    completion_list("the list of tables", "completion-from.png")
    ctx.display.type("order_l")
    time.sleep(0.5)  # for the picture only
    ctx.display.screenshot("root", os.path.join(ctx.args.out, "completion-narrowed.png"))
    ctx.display.key("Return")
    check_equal("Ctrl+Space after FROM, typing, Enter", editor_text(), "SELECT * FROM order_lines")
    # After "alias.": that table's columns; Esc closes the list.
    app.set_query("SELECT o. FROM orders o")
    app.press("Home")
    for _ in range(len("SELECT o.")):
        app.press("Right")
    before = completion_list("the columns of the alias", "completion-alias.png")
    ctx.display.key("Escape")
    wait_for("the list closed by Esc", lambda: not (app.shown_windows() - before))
    completion_list("the columns of the alias again")
    ctx.display.type("to")
    ctx.display.key("Return")
    check_equal("Ctrl+Space after an alias, Enter", editor_text(), "SELECT o.total FROM orders o")


def scenario_large_file(ctx):
    """Ten Opens of a 10.7 MB query file: the program holds a few copies of
    it at most, not one more per Open, and Ctrl+Z still brings back the
    text that the last Open cleared."""
    app = Velmora(ctx.procs, ctx.display, ctx.args.velmora, os.path.join(ctx.work, "program"))
    path = os.path.join(ctx.work, "big.sql")
    with open(path, "wb") as f:
        f.write(b"".join(b"SELECT col%d, 'text', 42 FROM t\r\n" % i for i in range(320000)))
    size = os.path.getsize(path)

    def resident():
        with open("/proc/%d/status" % app.proc.pid) as f:
            return next(int(line.split()[1]) * 1024 for line in f if line.startswith("VmRSS:"))

    def first_line():
        """The editor's first line, copied: the window has taken in the text."""
        app.press("ctrl+Home", "shift+End")
        ctx.display.clear_clipboard()
        ctx.display.key("ctrl+c")
        return app.wait_clipboard()

    app.click(app.EDITOR)
    for n in range(10):
        if n == 3:  # the history holds what it keeps from here on
            check_equal("the first line after three Opens", first_line(), "SELECT col0, 'text', 42 FROM t")
            before = resident()
        app.press("ctrl+o")
        app.choose_file("Open", path)
    check_equal("the first line after ten Opens", first_line(), "SELECT col0, 'text', 42 FROM t")
    # Each Open used to add four times the file's size; what may grow now is
    # the allocator's slack, a few copies of the text in UTF-16 at most.
    grown = resident() - before
    print("seven more Opens of %d bytes: %d bytes more resident" % (size, grown))
    # (Not under the address sanitizer, whose quarantine keeps freed blocks.)
    if grown > 10 * size and "ASAN_OPTIONS" not in os.environ:
        raise Failure("seven more Opens of %d bytes took %d bytes more" % (size, grown))
    app.press("ctrl+z")  # the last Open's text goes
    app.press("ctrl+z")  # and the one it cleared comes back
    check_equal("the first line after Ctrl+Z twice", first_line(), "SELECT col0, 'text', 42 FROM t")
    ctx.display.screenshot(app.window, os.path.join(ctx.args.out, "large-file-undone.png"))
    app.click(app.CLOSE)
    app.expect_message("Velmora", "Do you want to save the changes you made to query ?", key="n")
    check_equal("the exit code", app.wait_exit(), 0)


def scenario_copy(ctx):
    """Rows copied from the grid as a spreadsheet pastes them (Ctrl+C and the
    context menu, read back from the clipboard), decimals of 38 digits
    whole, the catalogue's tables in
    the grid, and a column fitted to its texts by a double click on the
    edge of its title."""
    server = TdsServer(ctx.procs, ctx.args.server, ctx.work)
    app = Velmora(ctx.procs, ctx.display, ctx.args.velmora, os.path.join(ctx.work, "program"))
    app.connect(server.name, "demo", server.user, server.password)

    app.execute("SELECT id, name, city, notes FROM customers WHERE id IN (3, 6) ORDER BY id")
    third = '3\tSmith; Jones & Co\tLondon\t"Line one\nLine two\nLine three"'
    check_equal("Ctrl+C on the first record", app.copy_first_row(), third)
    app.click(app.NEXT)
    check_equal("Ctrl+C on the next record (NULL empty)", app.copy_current_row(), "6\tNobody\t\t")
    app.context_menu(os.path.join(ctx.args.out, "context-menu.png"))
    ctx.display.key("Up", "Return")  # the last entry: Copy all rows with headers
    check_equal("Copy all rows with headers", app.wait_clipboard(),
                "id\tname\tcity\tnotes\r\n" + third + "\r\n6\tNobody\t\t")

    # Text beyond ASCII reaches the other program as it is.
    app.execute("SELECT id, name, notes FROM customers WHERE id IN (2, 5) ORDER BY id")
    check_equal("Ctrl+C on Cyrillic text", app.copy_first_row(),
                '2\tИван Петров\t"Первая строка\r\nВторая строка"')
    app.click(app.NEXT)
    check_equal("Ctrl+C on CJK text and an emoji", app.copy_current_row(),
                "5\t山田太郎\tEmoji outside the BMP: \U0001F600")

    # Every digit of a decimal(38, s), however many a double would keep.
    app.execute("CREATE TABLE #exact (a decimal(38,10), b numeric(38,0))\n"
                "INSERT INTO #exact VALUES (-1234567890123456789012345678.0123456789, "
                "99999999999999999999999999999999999999)\n"
                "SELECT a, b FROM #exact")
    check_equal("Ctrl+C on decimals of 38 digits", app.copy_first_row(),
                "-1234567890123456789012345678.0123456789\t99999999999999999999999999999999999999")
    ctx.display.screenshot(app.window, os.path.join(ctx.args.out, "exact-decimals.png"))

    # The catalogue in the grid: the demo's tables.
    app.execute("exec sp_tables")
    app.context_menu()
    ctx.display.key("Up", "Return")
    tables = ("customers", "numbers", "order_lines", "orders", "products")
    check_equal("sp_tables copied from the grid", app.wait_clipboard(),
                "TABLE_QUALIFIER\tTABLE_OWNER\tTABLE_NAME\tTABLE_TYPE\tREMARKS" +
                "".join("\r\ndemo\tdbo\t%s\tTABLE\t" % t for t in tables))
    app.execute("SELECT TABLE_NAME, COLUMN_NAME, DATA_TYPE FROM INFORMATION_SCHEMA.COLUMNS "
                "WHERE TABLE_NAME = 'orders' ORDER BY ORDINAL_POSITION")
    ctx.display.screenshot(app.window, os.path.join(ctx.args.out, "catalogue.png"))

    # A column is fitted to its texts up to a width; one with a wider text is
    # narrower than the text until its title's right edge is double-clicked.
    app.execute("SELECT id, '%s' AS wide, city FROM customers ORDER BY id" % ("a wide text " * 12))
    ctx.display.screenshot(app.window, os.path.join(ctx.args.out, "before-fit.png"))
    before = app.grid_pixels()
    edge = app.title_edge(1)
    app.ready()
    ctx.display.tool("mousemove", *app.at(edge), "click", "--repeat", "2", "--delay", "80", "1")
    app.wait_grid_settled(before)
    ctx.display.screenshot(app.window, os.path.join(ctx.args.out, "fitted.png"))
    if app.title_edge(1)[0] <= edge[0] + 20:
        raise Failure("the wide column did not widen: its edge at %r, before %r" % (app.title_edge(1), edge))


def scenario_spreadsheet(ctx):
    """Export MS Excel 97 on a desktop: the office starts for the display,
    the new document's Calc window shows the header and the rows, left
    open and unsaved; after Velmora ends, the office stays for the user,
    who then closes it."""
    server = TdsServer(ctx.procs, ctx.args.server, ctx.work)
    held = HeldOfficeStart(os.path.join(ctx.work, "held-office"), ctx.display.env["PATH"])
    app = Velmora(ctx.procs, ctx.display, ctx.args.velmora, os.path.join(ctx.work, "program"),
                  env={"PATH": held.path})
    app.connect(server.name, "demo", server.user, server.password)
    app.execute(CUSTOMERS)
    app.click(app.EXPORT_XLS)
    # While the office starts (held here until the window was seen) the
    # window paints on, and the progress window says what is going on,
    # with Cancel.
    wait_for("the office's start", held.begun)
    ctx.display.wait_window(r"^Velmora - Working$", timeout=30)
    ctx.display.screenshot("root", os.path.join(ctx.args.out, "spreadsheet-progress.png"))
    held.let_go()
    # The first start on a new profile starts the office twice.
    calc = ctx.display.wait_window(r"^Untitled 1 - LibreOffice Calc$", timeout=120)
    app.expect_message("Velmora", "The export is finished !", timeout=60)
    ctx.display.wait_window(r"^Velmora - Working$", gone=True)
    # Once the message is gone, the new sheet is in front of Velmora.
    wait_for("the sheet in front of Velmora", lambda: ctx.display.on_top_of(calc, app.window), timeout=10)
    time.sleep(1)  # let both repaint
    ctx.display.screenshot("root", os.path.join(ctx.args.out, "spreadsheet-in-front.png"))
    probe = ctx.args.probe

    def cells():
        return run([probe, "cells", "8", "7"], env=ctx.display.env)
    check_equal("the cells of the sheet", wait_for("the last row in the sheet", lambda: (
        cells() if "Nobody" in cells() else None)), expected("customers-sheet.txt").decode())
    ctx.display.tool("windowactivate", "--sync", calc, check=False)
    time.sleep(1)  # the window repaints after it comes to the front
    ctx.display.screenshot(calc, os.path.join(ctx.args.out, "spreadsheet.png"))

    # A second export in the same run: a second document, no new office.
    offices = sorted(ctx.display.office_processes())
    ctx.display.tool("windowactivate", "--sync", app.window, check=False)  # back to Velmora
    app.execute("SELECT 1 AS one")
    app.click(app.EXPORT_XLS)
    ctx.display.wait_window(r"^Untitled 2 - LibreOffice Calc$")
    app.expect_message("Velmora", "The export is finished !")
    check_equal("the offices after the second export", sorted(ctx.display.office_processes()), offices)

    # Velmora ends; the office and its windows stay.
    wait_for("the second sheet in front", lambda: ctx.display.on_top_of(
        ctx.display.wait_window(r"^Untitled 2 - LibreOffice Calc$"), app.window), timeout=10)
    ctx.display.tool("windowactivate", "--sync", app.window, check=False)  # back to Velmora
    app.click(app.CLOSE)
    app.expect_message("Velmora", "Do you want to save the changes you made to query ?", key="n")
    check_equal("the exit code", app.wait_exit(), 0)
    time.sleep(1)
    check_equal("the offices after Velmora ended", sorted(ctx.display.office_processes()), offices)
    if calc not in ctx.display.windows(r".* - LibreOffice Calc$"):
        raise Failure("the Calc window went with Velmora")
    # The user closes the office: nothing of it is left.
    run([probe, "close"], env=ctx.display.env)
    wait_for("the office to end", lambda: not ctx.display.office_processes(), timeout=60)
    left = [p for p in ctx.display.office_pipe_files() if os.path.exists(p)]
    check_equal("the office's pipes left", left, [])


def scenario_trust(ctx):
    """A self-signed server: before the login prompt the certificate is
    shown and the question asked, No the default; No ends the connect with
    no login prompt, Yes pins it and the login follows; the next connect
    asks nothing; another pinned certificate is refused with a report that
    can be copied."""
    server = TdsServer(ctx.procs, ctx.args.server, ctx.work, self_signed="/CN=evil.example")
    fingerprint = subprocess.run(["openssl", "x509", "-in", server.certificate, "-noout", "-fingerprint",
                                  "-sha256"], capture_output=True, text=True, check=True).stdout
    fingerprint = fingerprint.strip().split("=", 1)[1]
    app = Velmora(ctx.procs, ctx.display, ctx.args.velmora, os.path.join(ctx.work, "program"))
    known = os.path.join(ctx.display.config, "velmora", "known_servers")

    def ask():
        app.click(app.CONNECT)
        box, text = app.message("Server Certificate")
        want = ("No trusted authority vouches for the certificate of server '%s' (self-signed certificate)."
                % server.name)
        check_equal("the question", text, want)
        return box

    app.type_names(server.name, "demo")
    box = ask()
    ctx.display.screenshot(box, os.path.join(ctx.args.out, "trust.png"))
    app.answer(box)  # Return: No, the default
    app.expect_message("Error", "EDatabaseError: Cannot connect to database 'demo': the certificate of server "
                       "'%s' was not trusted." % server.name)
    if ctx.display.windows("^Database Login$"):
        raise Failure("the login prompt came after No")
    if os.path.exists(known) or " LOGIN " in read(server.log).decode():
        raise Failure("No pinned the certificate or sent a login")

    box = ask()
    app.answer(box, "y")
    app.login(server.user, server.password)
    wait_for("the names to be remembered", lambda: app.list_file("dbnames.ini") == b"demo\r\n")
    check_equal("known_servers", read(known), ("%s SHA256:%s\n" % (server.name, fingerprint)).encode())

    app.disconnect()
    app.click(app.CONNECT)
    ctx.display.wait_window("^Database Login$")
    if ctx.display.windows("^Server Certificate$"):
        raise Failure("asked again for a pinned certificate")
    app.login(None, server.password)
    app.execute("SELECT 'pinned' AS v")
    ctx.display.screenshot(app.window, os.path.join(ctx.args.out, "trusted.png"))

    # Another certificate pinned for the server (as after a renewal): the
    # report says so before the login prompt, and its text can be selected
    # and copied, the line to remove with it.
    app.disconnect()
    other = ":".join(["AB"] * 32)
    with open(known, "w") as f:
        f.write("%s SHA256:%s\n" % (server.name, other))
    app.click(app.CONNECT)
    box, text = app.message("Error")
    ctx.display.screenshot(box, os.path.join(ctx.args.out, "changed.png"))
    want = ("EDBEngineError: The certificate of server '%s' has changed: the one trusted before has the SHA-256 "
            "fingerprint %s, the server now shows one with %s. Nothing was sent to it. If the change is expected, "
            "remove the line \"%s SHA256:%s\" from %s and connect again." % (server.name, other, fingerprint,
                                                                              server.name, other, known))
    check_equal("the copied report", text, want)
    app.answer(box)
    if ctx.display.windows("^Database Login$"):
        raise Failure("the login prompt came after a changed certificate")
    ctx.display.tool("windowactivate", "--sync", app.window, check=False)
    ctx.display.key("alt+F4")
    app.expect_message("Velmora", "Do you want to save the changes you made to query ?", key="n")
    check_equal("the exit code", app.wait_exit(), 0)


def scenario_route(ctx):
    """A gateway that sends the login on to another server, as Azure SQL's
    do: after the login prompt the routed server's certificate is asked
    about under its own name, and the session runs there; a gateway whose
    routed server routes again gets a report, and nothing runs."""
    database = TdsServer(ctx.procs, ctx.args.server, ctx.work, self_signed="/CN=routed.example", folder="database")
    gateway = TdsServer(ctx.procs, ctx.args.server, ctx.work, extra=["--route-to", database.name],
                        folder="gateway", password=database.password)
    app = Velmora(ctx.procs, ctx.display, ctx.args.velmora, os.path.join(ctx.work, "program"))
    app.connect(gateway.name, "demo", gateway.user, gateway.password)
    box, text = app.message("Server Certificate")
    check_equal("the question", text, "No trusted authority vouches for the certificate of server '%s' "
                "(self-signed certificate). Server '%s' redirected the connection to it." % (database.name, gateway.name))
    ctx.display.screenshot(box, os.path.join(ctx.args.out, "route-trust.png"))
    app.answer(box, "y")
    wait_for("the names to be remembered", lambda: app.list_file("dbnames.ini") == b"demo\r\n")
    check_equal("servers.ini", app.list_file("servers.ini"), gateway.name.encode() + b"\r\n")
    app.execute(CUSTOMERS)
    ctx.display.screenshot(app.window, os.path.join(ctx.args.out, "route-result.png"))
    if " SQL " in read(gateway.log).decode() or " SQL SELECT id, name" not in read(database.log).decode():
        raise Failure("the statement did not run on the routed server alone")

    app.disconnect()
    twice = TdsServer(ctx.procs, ctx.args.server, ctx.work, extra=["--route-to", gateway.name], folder="twice",
                      password=database.password)
    app.connect(twice.name, "demo", None, twice.password)
    box, text = app.message("Error")
    ctx.display.screenshot(box, os.path.join(ctx.args.out, "route-again.png"))
    check_equal("the report", text, "EDatabaseError: Cannot connect to database 'demo': server '%s', to which the "
                "connection was redirected, redirects it again, to '%s'; only one redirect is followed."
                % (gateway.name, database.name))
    app.answer(box)
def scenario_weak_trust(ctx):
    """The certificate an older SQL Server makes for itself (RSA-1024,
    SHA-1, self-signed): the question names its weakness and what to ask
    the administrator for; Yes connects and pins it, and the next connect
    asks nothing."""
    server = TdsServer(ctx.procs, ctx.args.server, ctx.work, self_signed="/CN=SSL_Self_Signed_Fallback",
                       extra=["--tls-rsa", "1024", "--tls-digest", "sha1"])
    app = Velmora(ctx.procs, ctx.display, ctx.args.velmora, os.path.join(ctx.work, "program"))
    known = os.path.join(ctx.display.config, "velmora", "known_servers")
    app.type_names(server.name, "demo")
    app.click(app.CONNECT)
    box, text = app.message("Server Certificate")
    ctx.display.screenshot(box, os.path.join(ctx.args.out, "weak-trust.png"))
    check_equal("the question", text,
                "No trusted authority vouches for the certificate of server '%s' (self-signed certificate). Beware: "
                "its key is too weak (RSA, 1024 bits) and it is signed with a weak digest (SHA1)." % server.name)
    app.answer(box, "y")
    app.login(server.user, server.password)
    wait_for("the pin", lambda: os.path.exists(known) and read(known).startswith(server.name.encode() + b" SHA256:"))
    app.execute("SELECT 'weak but pinned' AS v")
    ctx.display.screenshot(app.window, os.path.join(ctx.args.out, "weak-trusted.png"))
    app.disconnect()
    app.click(app.CONNECT)
    ctx.display.wait_window("^Database Login$")
    if ctx.display.windows("^Server Certificate$"):
        raise Failure("asked again for a pinned certificate")
    app.login(None, server.password)
    ctx.display.tool("windowactivate", "--sync", app.window, check=False)
    ctx.display.key("alt+F4")
    app.expect_message("Velmora", "Do you want to save the changes you made to query ?", key="n")
    check_equal("the exit code", app.wait_exit(), 0)


def scenario_messages(ctx):
    """What a statement said, in the status line and the Messages window;
    the colours of the editor with a parameter marker in a comment; the
    line of a server error marked; NULL beside an empty string in the grid."""
    server = TdsServer(ctx.procs, ctx.args.server, ctx.work)
    app = Velmora(ctx.procs, ctx.display, ctx.args.velmora, os.path.join(ctx.work, "program"))
    app.connect(server.name, "demo", server.user, server.password)
    out = ctx.args.out

    app.execute("PRINT 'hello'\nSELECT id, name, city, '' AS empty_text, phone FROM customers ORDER BY id\nSELECT 2")
    ctx.display.screenshot(app.window, os.path.join(out, "status-line-and-nulls.png"))
    app.click(app.MESSAGES)
    box = ctx.display.wait_window("^Messages$")
    ctx.display.tool("windowactivate", "--sync", box, check=False)
    ctx.display.clear_clipboard()
    ctx.display.key("ctrl+a", "ctrl+c")
    check_equal("the messages, copied", app.wait_clipboard(), "hello")
    ctx.display.screenshot(box, os.path.join(out, "messages.png"))
    ctx.display.key("alt+F4")
    ctx.display.wait_window("^Messages$", gone=True)

    # A marker in a comment is a parameter: coloured as one, and it stops the statement.
    app.set_query("SELECT id, name\nFROM customers -- later, WHERE city = :city\nWHERE name <> 'it''s :no' AND id > 2")
    ctx.display.screenshot(app.window, os.path.join(out, "editor-colours.png"))
    app.press("F5")
    app.expect_message("Error", "EDatabaseError: qryVarSel: Field 'city' is of an unknown type.")

    # The error's line: the report as it stands, the line marked.
    app.set_query("-- before any result\n\nSELECT * FROM\n  no_such_table")
    app.press("F5")
    app.expect_message("Error", "EDBEngineError: Invalid object name 'no_such_table'..")
    app.ready()
    ctx.display.screenshot(app.window, os.path.join(out, "error-line.png"))
    # The cursor is on that line: Shift+End takes it.
    app.press("shift+End")
    ctx.display.clear_clipboard()
    ctx.display.key("ctrl+c")
    check_equal("the marked line", app.wait_clipboard(), "SELECT * FROM")


def scenario_results(ctx):
    """A batch of several result sets: a tab for each above the grid, the
    first on show; Ctrl+PgDown and Ctrl+PgUp step through them, the copy
    and the text export take the one on show, and what the server said
    between them reaches the Messages window."""
    server = TdsServer(ctx.procs, ctx.args.server, ctx.work)
    app = Velmora(ctx.procs, ctx.display, ctx.args.velmora, os.path.join(ctx.work, "program"))
    app.connect(server.name, "demo", server.user, server.password)
    out = ctx.args.out
    app.execute("SELECT id, name, city FROM customers ORDER BY id\nPRINT 'between'\n"
                "SELECT id, sku, name FROM products ORDER BY id\nSELECT 42 AS answer")
    ctx.display.screenshot(app.window, os.path.join(out, "results-first.png"))
    check_equal("the first result's row", app.copy_first_row().split("\t")[:2], ["1", "José Müller"])

    def step(key, what, want):
        before = app.grid_pixels()
        app.press(key)
        app.wait_grid_settled(before)
        check_equal(what, app.copy_first_row().split("\t")[:2], want)
    step("ctrl+Next", "the second result's row after Ctrl+PgDown", ["1", "SKU-0001"])
    ctx.display.screenshot(app.window, os.path.join(out, "results-second.png"))
    step("ctrl+Next", "the third result after Ctrl+PgDown", ["42"])
    step("ctrl+Prior", "the second result after Ctrl+PgUp", ["1", "SKU-0001"])

    path = os.path.join(ctx.work, "second.txt")
    app.export_text(path)
    app.expect_message("Velmora", "The export is finished !")
    check_equal("the export's first lines", read(path).split(b"\r\n")[:2], [b"id;sku;name", "1;SKU-0001;Café crème".encode()])

    app.click(app.MESSAGES)
    box = ctx.display.wait_window("^Messages$")
    ctx.display.tool("windowactivate", "--sync", box, check=False)
    ctx.display.clear_clipboard()
    ctx.display.key("ctrl+a", "ctrl+c")
    check_equal("the messages, copied", app.wait_clipboard(), "between")
    ctx.display.key("alt+F4")
    ctx.display.wait_window("^Messages$", gone=True)

    # A procedure's result sets: the table, then its columns.
    app.execute("EXEC sp_help customers")
    check_equal("sp_help's first result", app.copy_first_row().split("\t")[:3], ["customers", "dbo", "user table"])
    step("ctrl+Next", "sp_help's columns", ["id", "int"])
    ctx.display.screenshot(app.window, os.path.join(out, "results-sp-help.png"))


def scenario_close_during_work(ctx):
    """One close request while work runs cancels it and closes the window,
    with the save question and no report: Alt+F4 while a text export waits
    for a silent server (the progress window in front, where the key
    goes), and the frame's close box while Last waits for one."""
    server = TdsServer(ctx.procs, ctx.args.server, ctx.work, ["--stall-after-rows", "5000", "--stall-on", "numbers"])
    for how in ("export", "last"):
        app = Velmora(ctx.procs, ctx.display, ctx.args.velmora, os.path.join(ctx.work, how))
        app.connect(server.name, "demo", server.user, server.password)
        stalls = read(server.log).count(b" STALL ")
        app.execute("SELECT n FROM numbers")  # the grid reads ahead: the server may go silent now
        if how == "export":
            app.export_text(os.path.join(ctx.work, "numbers.txt"))
        else:
            app.click(app.LAST)
        wait_for("the server to go silent", lambda: read(server.log).count(b" STALL ") > stalls)
        progress = ctx.display.wait_window(r"^Velmora - Working$")
        ctx.display.screenshot("root", os.path.join(ctx.args.out, "close-during-%s-progress.png" % how))
        if how == "export":
            wait_for("the focus in the progress window", lambda: ctx.display.focused_window() == progress)
            ctx.display.key("alt+F4")
        else:
            fx, fy, fw, fh = ctx.display.frame(app.window)
            ctx.display.click_at(fx + fw - 10, fy + 9)
        box, shown = app.message("Velmora")
        ctx.display.screenshot("root", os.path.join(ctx.args.out, "close-during-%s-question.png" % how))
        check_equal("the question after the close during " + how, shown,
                    "Do you want to save the changes you made to query ?")
        check_equal("a report of the cancel", ctx.display.windows("^Error$"), [])
        app.answer(box, "n")
        check_equal("the exit code", app.wait_exit(), 0)


def scenario_long_message(ctx):
    """A server error of 30,000 characters on a 1024 x 768 screen: its box
    stays within the screen, the text scrolls inside it, all of it can be
    copied, and OK closes it."""
    server = TdsServer(ctx.procs, ctx.args.server, ctx.work)
    app = Velmora(ctx.procs, ctx.display, ctx.args.velmora, os.path.join(ctx.work, "program"))
    app.connect(server.name, "demo", server.user, server.password)
    name = " ".join("word%05d" % i for i in range(3334))[:30000]
    query = os.path.join(ctx.work, "long.sql")
    with open(query, "wb") as f:
        f.write(("SELECT * FROM [%s]" % name).encode())
    app.click(app.OPEN)
    app.choose_file("Open", query)
    app.click(app.EXECUTE)
    box, shown = app.message("Error")
    ctx.display.screenshot("root", os.path.join(ctx.args.out, "long-message.png"))
    check_equal("the report", shown, "EDBEngineError: Invalid object name '%s'.." % name)
    x, y, w, h = ctx.display.frame(box)
    if x < 0 or y < 0 or x + w > 1024 or y + h > 768:
        raise Failure("the box's frame %r is not within the 1024 x 768 screen" % ((x, y, w, h),))
    app.answer(box)  # Return: OK


scenario_long_message.screen = "1024x768"


def scenario_grid(ctx):
    """The grid one works in: a click on a title sorts every row (fetched
    first), the filter box keeps the rows holding a text, Ctrl+C copies the
    selected cells, the columns widen once Last has fetched every row; the
    splitter lets the editor grow, the find bar sits above the text; the
    status line fits, and the Messages window opens on the screen and
    closes with Esc."""
    server = TdsServer(ctx.procs, ctx.args.server, ctx.work)
    app = Velmora(ctx.procs, ctx.display, ctx.args.velmora, os.path.join(ctx.work, "program"))
    app.connect(server.name, "demo", server.user, server.password)
    out = ctx.args.out
    ctx.display.screenshot(app.window, os.path.join(out, "grid-status-line.png"))

    # The server's rows for the truth: the last one and those holding 1999.
    app.execute("SELECT n, square, label, amount FROM numbers WHERE n = 20000")
    last_row = app.copy_first_row()
    app.execute("SELECT n, square, label, amount FROM numbers WHERE n <= 20000 AND "
                "(CAST(n AS TEXT) LIKE '%1999%' OR CAST(square AS TEXT) LIKE '%1999%' OR label LIKE '%1999%') "
                "ORDER BY n")
    first_holding = app.copy_first_row()

    # Two clicks on the title of n while only the first rows are there: the
    # rest comes, then descending, the last row on top, the columns wide
    # enough for it.
    query = "SELECT n, square, label, amount FROM numbers WHERE n <= 20000 ORDER BY n"
    app.execute(query)
    ctx.display.screenshot(app.window, os.path.join(out, "grid-first-rows.png"))
    for _ in range(2):
        before = app.grid_pixels()
        app.click(app.TITLE_OF_FIRST)
        app.wait_grid_settled(before)
    ctx.display.screenshot(app.window, os.path.join(out, "grid-sorted.png"))
    # The current record (the first the server sent) shows at the bottom now;
    # Ctrl+Home goes to the top of the view.
    app.click((app.ROW_INDICATOR, app.FIRST_ROW))
    before = app.grid_pixels()
    ctx.display.key("ctrl+Home")
    app.wait_grid_settled(before)
    app.click((app.ROW_INDICATOR, app.FIRST_ROW))
    check_equal("the first row sorted descending", app.copy_current_row(), last_row)
    app.click(app.TITLE_OF_FIRST)  # the third: as the server sent them

    # Last on a fresh result: the columns widen to the rows that came.
    app.execute(query)
    before = app.grid_pixels()
    app.click(app.LAST)
    app.wait_grid_settled(before)
    ctx.display.screenshot(app.window, os.path.join(out, "grid-after-last.png"))
    check_equal("the last row after Last", app.copy_first_row(), last_row)

    # The filter: Enter applies it; a cell's copy is that cell.
    app.click(app.FILTER)
    before = app.grid_pixels()
    ctx.display.type("1999")
    ctx.display.key("Return")
    app.wait_grid_settled(before)
    ctx.display.screenshot(app.window, os.path.join(out, "grid-filtered.png"))
    app.click((app.ROW_INDICATOR, app.FIRST_ROW))
    check_equal("the first row holding 1999", app.copy_current_row(), first_holding)
    app.click((30, app.FIRST_ROW))
    check_equal("Ctrl+C on one cell", app.copy_current_row(), first_holding.split("\t")[0])
    app.click(app.FILTER)
    before = app.grid_pixels()
    ctx.display.key("Escape")  # empties the box: every row again
    app.wait_grid_settled(before)

    # The find bar above the text, which stays readable.
    app.set_query("SELECT 1 AS one -- the find bar never covers this line")
    app.press("ctrl+f")
    ctx.display.type("one")
    ctx.display.screenshot(app.window, os.path.join(out, "find-bar.png"))
    ctx.display.key("Escape")

    # A larger window: the editor grows, the bars keep their heights.
    ctx.display.tool("windowsize", "--sync", app.window, 1200, 950, check=False)
    wait_for("the larger window", lambda: app.display.geometry(app.window)[3] > 900)
    app.find_window()
    ctx.display.screenshot(app.window, os.path.join(out, "window-larger.png"))
    ctx.display.tool("windowsize", "--sync", app.window, 724, 493, check=False)
    wait_for("the window at its first size", lambda: app.display.geometry(app.window)[3] < 500)
    app.find_window()

    # The Messages window of a window partly out of the screen at its right.
    app.execute("PRINT 'hello'\nSELECT 1 AS one")
    ctx.display.tool("windowmove", "--sync", app.window, 1280 - 450, 1024 - 493 - 40, check=False)
    wait_for("the window moved", lambda: app.display.geometry(app.window)[0] > 800)
    app.find_window()
    app.click(app.MESSAGES)
    box = ctx.display.wait_window("^Messages$")
    ctx.display.screen(os.path.join(out, "messages-on-screen.png"))
    x, y, w, h = ctx.display.frame(box)
    if x < 0 or y < 0 or x + w > 1280 or y + h > 1024:
        raise Failure("the Messages window's frame %r is not within the screen" % ((x, y, w, h),))
    ctx.display.tool("windowactivate", "--sync", box, check=False)
    ctx.display.key("Escape")
    ctx.display.wait_window("^Messages$", gone=True)


SCENARIOS = {name[len("scenario_"):]: f for name, f in globals().items() if name.startswith("scenario_")}

if __name__ == "__main__":
    sys.exit(main(SCENARIOS, __doc__))
