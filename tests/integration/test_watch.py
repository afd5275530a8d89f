"""sharegauge-watch run as a user runs it, on a real directory, on the FUSE
test volume (answering and hung) and, under Wine, as the Windows build."""
import contextlib
import fcntl
import json
import glob
import os
import pty
import re
import shutil
import signal
import socket
import struct
import subprocess
import tempfile
import termios
import time
import unittest

from fuse_volume import TestVolume
from support import GIB, TIME_SCALE, LineReader, header_constant, wait_until

WATCH = os.environ["SHAREGAUGE_WATCH"]
WINDOWS_WATCH = os.environ.get("SHAREGAUGE_WINDOWS_WATCH", "")
WINEPREFIX = os.environ.get("SHAREGAUGE_WINEPREFIX", "")
WINE64 = os.environ.get("SHAREGAUGE_WINE64", "")
HOLD_FILE = os.environ.get("SHAREGAUGE_WINDOWS_HOLD_FILE", "")
EVENT_SOURCE = "HKLM\\SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\sharegauge-watch"


def documents():
    """The README and every document of docs/, as one text."""
    root = os.path.join(os.path.dirname(__file__), "..", "..")
    names = [os.path.join(root, "README.md")] + sorted(glob.glob(os.path.join(root, "docs", "*.md")))
    texts = []
    for name in names:
        with open(name) as document:
            texts.append(document.read())
    return "\n".join(texts)


def run(args, timeout=60, **kwargs):
    return subprocess.run(args, capture_output=True, text=True, timeout=timeout, **kwargs)


@contextlib.contextmanager
def running(args, **popen_arguments):
    """The program started with `args`, killed and its pipes closed when the
    block ends; never waited on, since a poller stuck in the kernel holds it."""
    process = subprocess.Popen(args, **popen_arguments)
    try:
        yield process
    finally:
        process.kill()
        for pipe in (process.stdout, process.stderr):
            if pipe is not None:
                pipe.close()


def content_of(file):
    """What `file` holds now, or "" while there is none."""
    try:
        with open(file) as text:
            return text.read()
    except FileNotFoundError:
        return ""


def refreshes(stdout):
    return [json.loads(line) for line in stdout.splitlines()]


def on_a_terminal(args, size=None, env=None):
    """(exit status, what the program wrote) of `args` run on a pseudo-terminal of `size` (rows, columns)."""
    leader, follower = pty.openpty()
    if size:
        fcntl.ioctl(follower, termios.TIOCSWINSZ, struct.pack("HHHH", size[0], size[1], 0, 0))
    watch = subprocess.Popen(args, stdout=follower, stderr=subprocess.DEVNULL, env=env)
    os.close(follower)
    screen = b""
    try:
        while True:
            try:
                chunk = os.read(leader, 4096)
            except OSError:  # the terminal closes when the program ends
                break
            if not chunk:
                break
            screen += chunk
        return watch.wait(timeout=30), screen.decode()
    finally:
        watch.kill()
        os.close(leader)


class LinuxWatch(unittest.TestCase):
    def test_json_reading_of_a_real_directory_matches_statvfs(self):
        with tempfile.TemporaryDirectory() as folder:
            done = run([WATCH, "--json", "--count", "3", "--interval", "0.5", folder])
            volume = os.statvfs(folder)
        self.assertEqual(done.returncode, 0, done.stderr)
        objects = refreshes(done.stdout)
        self.assertEqual(len(objects), 3)
        self.assertEqual([d["path"] for d in objects[-1]["drives"]], [folder])
        reading = objects[-1]["drives"][0]["free_gib"]
        self.assertIsNotNone(reading, "no reading after a second")
        # Other processes write meanwhile; the two looks may differ a little.
        self.assertAlmostEqual(reading, volume.f_bfree * volume.f_frsize / GIB, delta=1.0)
        drive = objects[-1]["drives"][0]
        self.assertEqual(drive["files"], volume.f_files)
        self.assertAlmostEqual(drive["files_free"], volume.f_ffree, delta=1000)
        self.assertIs(drive["readonly"], False)
        self.assertGreaterEqual(drive["query_s"], 0)
        # The documents name every field, and every series of the textfile.
        said = documents()
        for field in drive:
            self.assertTrue(f"`{field}`" in said, f"the documents do not name the JSON's field {field}")
        with tempfile.TemporaryDirectory() as folder:
            textfile = os.path.join(folder, "sharegauge.prom")
            run([WATCH, "--textfile", textfile, "--count", "1", folder])
            series = re.findall(r"^# TYPE (\w+) ", content_of(textfile), re.M)
        self.assertIn("sharegauge_free_bytes", series)
        for name in series:
            self.assertTrue(re.search(rf"\b{name}\b", said), f"the documents do not name the series {name}")

    def test_plain_lines_when_piped(self):
        done = run([WATCH, "--count", "2", "--interval", "0.2", "/"])
        self.assertEqual(done.returncode, 0, done.stderr)
        lines = done.stdout.splitlines()
        self.assertEqual(lines[0].split(), ["PATH", "SIZE", "FREE", "AVAIL", "USE%", "AGE", "STATE"], lines)
        self.assertEqual(len(lines), 3)
        self.assertNotIn("\x1b", done.stdout)

    def test_a_terminal_gets_one_table_redrawn_in_place(self):
        status, text = on_a_terminal([WATCH, "--count", "3", "--interval", "0.2", "/", "/nonexistent"])
        self.assertEqual(status, 0)
        # Each refresh after the first moves back over the title, the header
        # and the rows, and clears them; problems come first, in colour.
        self.assertEqual(text.count("\x1b[4F\x1b[J"), 2, repr(text))
        self.assertEqual(text.count("PATH"), 3)
        self.assertRegex(text, r"/nonexistent +- +- +- +- +-  \x1b\[31mmissing: no such path\x1b\[0m\r\n/ ")
        self.assertRegex(text, r"\n/ +[\d.]+ [KMGTP]iB +[\d.]+ [KMGTP]iB +[\d.]+ [KMGTP]iB +\d+% +\d+ s  "
                               r"\x1b\[32mok\x1b\[0m")

    def test_a_full_share_is_a_problem_on_a_terminal(self):
        with TestVolume() as volume:
            volume.command("free full 0")
            volume.command(f"free roomy {GIB}")
            full, roomy = volume.root + "/full", volume.root + "/roomy"
            watch = [WATCH, "--count", "2", "--interval", "0.3"]
            status, text = on_a_terminal(watch + [roomy, full])
            self.assertEqual(status, 0)
            self.assertIn("2 paths, 1 problem", text)
            # Listed first, in the warning colour, saying what is left.
            self.assertRegex(text.rsplit("PATH", 1)[1],
                             rf"\r\n{re.escape(full)} .*\x1b\[33mok, 0% left\x1b\[0m\r\n{re.escape(roomy)} ")
            # The threshold is the user's: at 100% every share is short of room.
            status, text = on_a_terminal(watch + ["--low-space", "100%", roomy, full])
            self.assertIn("2 paths, 2 problems", text)

    def test_a_terminal_table_fits_the_screen_and_honours_no_color(self):
        paths = ["/nonexistent/" + str(i) for i in range(20)]
        status, text = on_a_terminal([WATCH, "--count", "1", *paths], size=(8, 40),
                                     env=dict(os.environ, NO_COLOR="1"))
        self.assertEqual(status, 0)
        lines = text.split("\r\n")
        self.assertNotIn("\x1b[3", text, "NO_COLOR is set")
        self.assertTrue(all(len(line) <= 40 for line in lines), lines)
        self.assertEqual(len([line for line in lines if line]), 7, lines)  # 8 rows: the cursor's line stays free
        self.assertIn("... and 16 more", lines)

    def test_a_terminal_gets_the_full_table_wherever_it_fits_and_cuts_a_path_before_a_state(self):
        with tempfile.TemporaryDirectory() as folder:
            deep = os.path.join(folder, "projects-of-the-finance-department")
            os.mkdir(deep)
            missing = "/nonexistent/sharegauge/" + "x" * 20
            # (paths, columns, full table, the path shown)
            cases = [([folder], 80, True, folder),
                     ([deep], 80, True, "..." + deep[-20:]),  # cut from the left, the figures kept
                     ([missing], 80, False, missing),  # no figures to show: the state whole instead
                     ([missing], 50, False, "..." + missing[-14:])]
            for paths, columns, full, shown in cases:
                with self.subTest(paths=paths, columns=columns):
                    status, text = on_a_terminal([WATCH, "--count", "1", *paths], size=(24, columns),
                                                 env=dict(os.environ, NO_COLOR="1"))
                    self.assertEqual(status, 0)
                    title, header, line = text.split("\r\n")[:3]
                    self.assertRegex(title, r"  1 path(, 1 problem)?$")
                    self.assertEqual(header.split(), ["PATH", "SIZE", "FREE", "AVAIL", "USE%", "AGE", "STATE"] if full
                                     else ["PATH", "AVAIL", "STATE"])
                    self.assertTrue(line.startswith(shown + " "), line)
                    self.assertLessEqual(len(line), columns)
                    self.assertTrue(line.endswith("  ok" if paths != [missing] else "  missing: no such path"), line)

    @unittest.skipUnless(shutil.which("tmux"), "Debian's tmux is not installed")
    def test_in_tmux_the_table_fits_every_size_with_the_hung_share_on_screen(self):
        with TestVolume() as volume:
            volume.command("hang hung")
            for i in range(60):
                volume.command(f"free share{i:02} {(i + 1) * GIB}")
            # Misspelt paths too, which must not push the hung share off a small screen.
            paths = ([volume.root + f"/share{i:02}" for i in range(60)] +
                     ["/nonexistent/sharegauge/missing" + str(i) for i in range(6)] + [volume.root + "/hung"])
            for columns, rows in ((40, 10), (80, 24), (200, 50)):
                with self.subTest(size=f"{columns}x{rows}"):
                    session = f"sharegauge-{os.getpid()}-{columns}"
                    subprocess.run(["tmux", "new-session", "-d", "-s", session, "-x", str(columns), "-y", str(rows),
                                    WATCH, "--interval", "0.3", *paths], check=True)
                    try:
                        def screen():
                            return subprocess.run(["tmux", "capture-pane", "-p", "-t", session], capture_output=True,
                                                  text=True).stdout.splitlines()
                        self.assertTrue(wait_until(lambda: any("hung for" in line for line in screen())),
                                        "\n".join(screen()))
                        shown = screen()
                        self.assertTrue(shown[0].startswith("sharegauge-watch"), shown)
                        self.assertTrue(shown[1].startswith("PATH"), shown)
                        self.assertTrue(all(len(line) <= columns for line in shown), shown)
                        self.assertTrue(any(line.startswith("... and ") for line in shown), shown)
                        self.assertIn("hung", shown[2], "problems come first, a hang before a missing path")
                        if columns >= 80:
                            self.assertIn("67 paths, 7 problems", shown[0])
                        else:
                            self.assertTrue(any(line.endswith("...") for line in shown[2:]),
                                            "a row cut short does not say so")
                    finally:
                        subprocess.run(["tmux", "kill-session", "-t", session])
            volume.command("release")

    def test_a_state_change_on_the_terminal_leaves_one_table_below_it(self):
        with TestVolume() as volume:
            volume.command(f"free share {GIB}")
            share = volume.root + "/share"
            session = f"sharegauge-{os.getpid()}-change"
            subprocess.run(["tmux", "new-session", "-d", "-s", session, "-x", "120", "-y", "20",
                            WATCH, "--interval", "0.2", share], check=True)
            try:
                def screen():
                    return subprocess.run(["tmux", "capture-pane", "-p", "-t", session], capture_output=True,
                                          text=True).stdout.splitlines()
                self.assertTrue(wait_until(lambda: any(" ok" in line for line in screen())), "\n".join(screen()))
                volume.command("fail share")
                self.assertTrue(wait_until(lambda: any(line.endswith("ok -> failing: Input/output error")
                                                       for line in screen())), "\n".join(screen()))
                volume.command(f"free share {GIB}")
                self.assertTrue(wait_until(lambda: any(line.endswith("failing -> ok") for line in screen())),
                                "\n".join(screen()))
                shown = screen()
                self.assertTrue(wait_until(
                    lambda: sum(line.startswith("sharegauge-watch ") for line in screen()) == 1), "\n".join(shown))
                shown = [line for line in screen() if line]
                # The two lines, then the one live table.
                self.assertTrue(shown[0].endswith("ok -> failing: Input/output error"), shown)
                self.assertTrue(shown[1].endswith("failing -> ok"), shown)
                self.assertTrue(shown[2].startswith("sharegauge-watch "), shown)
            finally:
                subprocess.run(["tmux", "kill-session", "-t", session])
            # The terminal's hangup ends a watcher on a terminal; it reloads only without one.
            def watchers():
                return subprocess.run(["pgrep", "-f", share], capture_output=True, text=True).stdout.split()
            self.assertTrue(wait_until(lambda: not watchers()), f"still running after the hangup: {watchers()}")

    def test_exact_readings_and_states_on_the_test_volume(self):
        with TestVolume() as volume:
            volume.command(f"free fifty {50 * GIB}")
            volume.command("hang hung")
            fifty, hung = volume.root + "/fifty", volume.root + "/hung"
            with running([WATCH, "--json", "--count", "3", "--interval", "0.3", fifty, hung],
                         stdout=subprocess.PIPE, text=True) as watch:
                # A hung share must not freeze the display...
                started = time.monotonic()
                lines = LineReader(watch.stdout, "the watcher")
                objects = [json.loads(lines.line()) for _ in range(3)]
                self.assertLess(time.monotonic() - started, 20)
                # ...but the kernel keeps the process until its query returns.
                volume.command(f"free hung {GIB}")
                self.assertEqual(watch.wait(timeout=30), 0)
        last = {d["path"]: d for d in objects[-1]["drives"]}
        self.assertEqual(last[fifty]["free_gib"], 50.0)
        self.assertEqual(last[fifty]["state"], "ok")
        self.assertEqual((last[fifty]["up"], last[fifty]["last_gib"]), (True, 50.0))
        self.assertLess(last[fifty]["age_s"], 5)
        # The test volume's size is its free bytes and one block; its mount says who it is.
        self.assertEqual((last[fifty]["size_bytes"], last[fifty]["free_bytes"]), (50 * GIB + 4096, 50 * GIB))
        self.assertEqual((last[fifty]["fstype"], last[fifty]["device"]), ("fuse", "sharegauge-test"))
        self.assertIsNone(last[hung]["free_gib"])
        self.assertIn(last[hung]["state"], ("starting", "hung"))
        self.assertEqual((last[hung]["up"], last[hung]["age_s"], last[hung]["last_gib"]), (False, None, None))

    def test_a_fuse_path_whose_query_helper_is_missing_is_read_in_process_and_says_why(self):
        # A copy of the watcher with no sharegauge-query beside it: the share
        # is read all the same, and its description says where and why.
        with TestVolume() as volume, tempfile.TemporaryDirectory() as folder:
            volume.command(f"free share {GIB}")
            watch = shutil.copy(WATCH, os.path.join(folder, "sharegauge-watch"))
            done = run([watch, "--json", "--count", "2", "--interval", "0.3", volume.root + "/share"])
            self.assertEqual(done.returncode, 0, done.stderr)
            drive = refreshes(done.stdout)[-1]["drives"][0]
            self.assertEqual((drive["state"], drive["free_gib"]), ("ok", 1.0))
            self.assertTrue(drive["description"].startswith("ok; queried in this process, since the helper program was "
                                                            "not found"), drive["description"])

    def test_a_fuse_mount_that_does_not_let_the_user_in_is_denied_in_every_view(self):
        # Root's FUSE mount, made without allow_other, read by nobody: its root
        # answers statfs with zeros, a folder on it is refused.
        if os.geteuid() != 0:
            self.skipTest("needs root, to read root's FUSE mount as another user")
        with TestVolume() as volume, tempfile.TemporaryDirectory() as folder:
            volume.command(f"free share {GIB}")
            os.chmod(folder, 0o755)
            os.chown(folder, 65534, 65534)
            # A copy that nobody may run, wherever the build lies.
            watch = shutil.copy(WATCH, os.path.join(folder, "sharegauge-watch"))
            as_nobody = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", watch]
            version = run(as_nobody + ["-V"])
            if version.returncode != 0:
                self.skipTest(f"nobody cannot run the watcher from {folder}: {version.stderr[-300:]}")
            paths, textfile = [volume.root, volume.root + "/share"], os.path.join(folder, "sharegauge.prom")
            done = run(as_nobody + ["--json", "--count", "2", "--interval", "0.3", "--textfile", textfile] + paths)
            self.assertEqual(done.returncode, 0, done.stderr)
            self.assertEqual([(d["path"], d["state"], d["free_gib"], d["size_bytes"])
                              for d in refreshes(done.stdout)[-1]["drives"]],
                             [(path, "denied", None, None) for path in paths])
            text = content_of(textfile)
            for path in paths:
                self.assertIn(f'sharegauge_state{{path="{path}",state="denied"}} 1\n', text)
                self.assertIn(f'sharegauge_up{{path="{path}"}} 0\n', text)
                self.assertNotIn(f'sharegauge_free_bytes{{path="{path}"}}', text)
            judged = run([WATCH, "--check", textfile])
            self.assertEqual(judged.returncode, 2, judged.stdout)
            self.assertEqual(judged.stdout.count("(denied)"), 2, judged.stdout)
            table = run(as_nobody + ["--count", "1"] + paths)
            self.assertEqual(table.returncode, 0, table.stderr)
            self.assertEqual(table.stdout.count("denied"), 2, table.stdout)

    def test_a_path_meant_to_be_a_share_is_gone_on_a_local_folder_and_judged_by_its_answers_on_one(self):
        with TestVolume() as volume, tempfile.TemporaryDirectory() as folder:
            volume.command(f"free fine {GIB}")
            volume.command("deny denied")
            fine, denied = volume.root + "/fine", volume.root + "/denied"
            done = run([WATCH, "--json", "--count", "2", "--expect-network", folder, fine, denied])
            drives = {d["path"]: d for d in json.loads(done.stdout.splitlines()[-1])["drives"]}
            self.assertEqual({path: (d["state"], d["up"]) for path, d in drives.items()},
                             {folder: ("gone", False), fine: ("ok", True), denied: ("denied", False)})
            self.assertEqual(drives[folder]["description"], "gone: its share is not mounted")
            self.assertIsNone(drives[folder]["free_gib"])
            # Without --expect-network a local folder is a path like any other.
            done = run([WATCH, "--json", "--count", "1", folder])
            self.assertEqual(json.loads(done.stdout.splitlines()[-1])["drives"][0]["state"], "ok")

    def test_a_share_that_stops_answering_keeps_its_last_value_and_ages(self):
        with TestVolume() as volume:
            volume.command(f"free fifty {50 * GIB}")
            fifty = volume.root + "/fifty"
            with running([WATCH, "--json", "--interval", "0.3", "--hung-after", "1", fifty], stdout=subprocess.PIPE,
                         text=True) as watch:
                lines = LineReader(watch.stdout, "the watcher")

                def drive():
                    return json.loads(lines.line())["drives"][0]
                self.assertTrue(any(drive()["up"] for _ in range(20)))
                volume.command("hang fifty")
                seen = [drive() for _ in range(12)]
                last = seen[-1]
                self.assertFalse(last["up"])
                self.assertEqual(last["last_gib"], 50.0)
                self.assertGreater(last["age_s"], 1.0)
                self.assertEqual(last["state"], "hung")
                self.assertRegex(last["description"], r"^hung for \d+ s$")
                volume.command(f"free fifty {60 * GIB}")
                self.assertTrue(any(drive()["last_gib"] == 60.0 for _ in range(20)), "no reading after the hang")
                watch.send_signal(signal.SIGTERM)
                self.assertEqual(watch.wait(timeout=30), 0)

    @unittest.skipUnless(os.geteuid() == 0, "mounting tmpfs volumes needs root")
    def test_read_only_is_the_volume_s_own_flag_not_a_read_only_view_of_it(self):
        # A read-only bind (as systemd's ProtectSystem= makes of every mount)
        # leaves a writable volume writable; a volume mounted read-only is so.
        with tempfile.TemporaryDirectory() as folder:
            writable, view, read_only = (os.path.join(folder, name) for name in ("writable", "view", "read-only"))
            for point in (writable, view, read_only):
                os.mkdir(point)
            mounts = [["mount", "-t", "tmpfs", "sharegauge-rw", writable], ["mount", "--bind", writable, view],
                      ["mount", "-o", "remount,bind,ro", view], ["mount", "-t", "tmpfs", "-o", "ro", "sharegauge-ro",
                                                                 read_only]]
            try:
                for command in mounts:
                    subprocess.run(command, check=True, capture_output=True, timeout=30)
                done = run([WATCH, "--json", "--count", "1", view, read_only])
                drives = {d["path"]: d["readonly"] for d in json.loads(done.stdout.splitlines()[-1])["drives"]}
            finally:
                for point in (view, writable, read_only):
                    subprocess.run(["umount", point], capture_output=True, timeout=30)
        self.assertEqual(drives, {view: False, read_only: True})

    def test_each_change_of_state_is_one_line_on_stderr(self):
        # Where stderr is the journal (JOURNAL_STREAM names it), each line
        # carries its priority: problems are warnings, recoveries info.
        for journal, problem, recovery in ((False, "", ""), (True, "<4>", "<6>")):
            with self.subTest(journal=journal), TestVolume() as volume:
                volume.command(f"free share {GIB}")
                share = volume.root + "/share"
                log, log_end = os.pipe()
                env = dict(os.environ)
                env.pop("JOURNAL_STREAM", None)
                if journal:
                    end = os.fstat(log_end)
                    env["JOURNAL_STREAM"] = f"{end.st_dev}:{end.st_ino}"
                with os.fdopen(log, "rb") as log_pipe, \
                        running([WATCH, "--json", "--interval", "0.2", "--hung-after", "1", share],
                                stdout=subprocess.PIPE,
                                stderr=log_end, text=True, env=env) as watch:
                    os.close(log_end)
                    said, shown = LineReader(log_pipe, "the watcher's log"), LineReader(watch.stdout, "the watcher")
                    self.assertTrue(any(json.loads(shown.line())["drives"][0]["state"] == "ok" for _ in range(30)))
                    volume.command("fail share")
                    self.assertRegex(said.line(),
                                     rf"^{problem}sharegauge-watch: {re.escape(share)}: ok -> failing: .+\n$")
                    volume.command("hang share")
                    self.assertEqual(said.line(), f"{problem}sharegauge-watch: {share}: failing -> hung\n")
                    self.assertTrue(any(json.loads(shown.line())["drives"][0]["description"] == "hung for 2 s"
                                        for _ in range(60)))
                    volume.command(f"free share {2 * GIB}")
                    self.assertRegex(
                        said.line(),
                        rf"^{recovery}sharegauge-watch: {re.escape(share)}: hung -> ok \(hung for \d+ s\)\n$")
                    # Refreshes that change nothing say nothing.
                    for _ in range(10):
                        shown.line()
                    watch.send_signal(signal.SIGTERM)
                    self.assertEqual(said.rest(), "")

    def test_output_and_process_end_at_once_while_a_query_is_still_stuck(self):
        with TestVolume() as volume:
            volume.command("hang hung")
            with running([WATCH, "--json", "--count", "2", "--interval", "0.2", volume.root + "/hung"],
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True) as watch:
                started = time.monotonic()
                output = LineReader(watch.stdout, "the watcher").rest()  # returns at end of file
                self.assertLess(time.monotonic() - started, 20)
                self.assertEqual(len(output.splitlines()), 2)
                # The stuck query is the helper process's: the watcher ends at once.
                self.assertEqual(watch.wait(timeout=1 * TIME_SCALE), 0)
                volume.command(f"free hung {GIB}")

    def test_ctrl_c_while_a_share_hangs_says_which_one_still_hangs_and_ends_at_once(self):
        with TestVolume() as volume:
            volume.command("hang hung")
            hung = volume.root + "/hung"
            with running([WATCH, "--json", "--interval", "0.3", hung], stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, text=True) as watch:
                lines = LineReader(watch.stdout, "the watcher")
                self.assertTrue(any(json.loads(lines.line())["drives"][0]["state"] == "hung" for _ in range(30)))
                watch.send_signal(signal.SIGINT)
                said = LineReader(watch.stderr, "the watcher").rest()  # closed before the process can end
                self.assertIn("still hung: " + hung + ",", said)
                self.assertEqual(watch.wait(timeout=1 * TIME_SCALE), 0)
                volume.command(f"free hung {GIB}")

    def test_a_stalled_watcher_draws_one_refresh_not_the_missed_ones(self):
        with running([WATCH, "--json", "--interval", "0.5", "/"], stdout=subprocess.PIPE, text=True) as watch:
            lines = LineReader(watch.stdout, "the watcher")
            lines.line()
            watch.send_signal(signal.SIGSTOP)
            time.sleep(2.5)  # the stall under test, not a wait for an event
            watch.send_signal(signal.SIGCONT)
            lines.line()
            resumed = time.monotonic()
            lines.line()
            self.assertGreater(time.monotonic() - resumed, 0.25, "the missed refreshes came in a burst")
            watch.send_signal(signal.SIGINT)
            self.assertEqual(watch.wait(timeout=10), 0)

    def test_ctrl_c_cleans_up_and_exits_zero(self):
        with running([WATCH, "--json", "/"], stdout=subprocess.PIPE, text=True) as watch:
            json.loads(LineReader(watch.stdout, "the watcher").line())
            watch.send_signal(signal.SIGINT)
            self.assertEqual(watch.wait(timeout=10), 0)

    def test_sighup_reloads_and_every_other_signal_stops_it_without_a_stale_textfile(self):
        with TestVolume() as volume, tempfile.TemporaryDirectory() as folder:
            volume.command(f"free one {GIB}")
            volume.command(f"free two {2 * GIB}")
            one, two = volume.root + "/one", volume.root + "/two"
            textfile = os.path.join(folder, "sharegauge.prom")
            with running([WATCH, "--textfile", textfile, "--interval", "0.2", one], stderr=subprocess.PIPE,
                         text=True) as watch:
                self.assertTrue(wait_until(lambda: f'sharegauge_up{{path="{one}"}} 1' in content_of(textfile)))
                # A SIGHUP alone: the same options again; it writes on.
                watch.send_signal(signal.SIGHUP)
                os.remove(textfile)
                self.assertTrue(wait_until(lambda: f'sharegauge_up{{path="{one}"}} 1' in content_of(textfile)))
                # New options by `reload`, which waits until the watcher has taken them.
                reloaded = run([WATCH, "reload", str(watch.pid), "--textfile", textfile, "--interval", "0.2", two])
                self.assertEqual(reloaded.returncode, 0, reloaded.stderr)
                self.assertTrue(wait_until(lambda: f'sharegauge_up{{path="{two}"}} 1' in content_of(textfile)))
                self.assertTrue(wait_until(lambda: f'path="{one}"' not in content_of(textfile)))
                # Options that do not parse are refused by `reload`, and the watcher goes on.
                refused = run([WATCH, "reload", str(watch.pid), "--textfile", textfile, "--interval", "0", two])
                self.assertEqual(refused.returncode, 2, refused.stderr)
                self.assertFalse(os.path.exists(textfile + ".reload"))
                self.assertIsNone(watch.poll())
                watch.send_signal(signal.SIGINT)
                self.assertEqual(watch.wait(timeout=30), 0)
            self.assertFalse(os.path.exists(textfile))
            # Any other signal that would end it: its file goes too, and the status says which.
            for number in (signal.SIGUSR1, signal.SIGQUIT, signal.SIGPIPE, signal.SIGALRM, signal.SIGRTMIN,
                           signal.SIGRTMIN + 3, signal.SIGRTMAX):
                with self.subTest(signal=number), \
                        running([WATCH, "--textfile", textfile, "--interval", "0.2", one],
                                stderr=subprocess.PIPE, text=True) as watch:
                    self.assertTrue(wait_until(lambda: os.path.exists(textfile)))
                    watch.send_signal(number)
                    self.assertEqual(watch.wait(timeout=30), 128 + number)
                    self.assertFalse(os.path.exists(textfile))

    def test_a_reload_that_changes_the_paths_keeps_what_a_kept_path_counted_and_logged(self):
        with TestVolume() as volume, tempfile.TemporaryDirectory() as folder:
            volume.command(f"free kept {GIB}")
            volume.command(f"free added {GIB}")
            kept, added = volume.root + "/kept", volume.root + "/added"
            textfile = os.path.join(folder, "sharegauge.prom")
            with running([WATCH, "--textfile", textfile, "--interval", "0.1", kept], stderr=subprocess.PIPE,
                         text=True) as watch:
                errors = LineReader(watch.stderr, "the watcher")
                state = lambda name: f'sharegauge_state{{path="{kept}",state="{name}"}} 1' in content_of(textfile)
                self.assertTrue(wait_until(lambda: state("ok")))
                volume.command("fail kept")
                self.assertTrue(wait_until(lambda: state("failing")))
                volume.command(f"free kept {GIB}")
                self.assertTrue(wait_until(lambda: state("ok")))
                before = content_of(textfile)
                problem = float(re.search(rf'sharegauge_problem_seconds_total\{{path="{re.escape(kept)}"\}} (\S+)',
                                          before).group(1))
                self.assertIn(f'sharegauge_state_changes_total{{path="{kept}"}} 2\n', before)
                self.assertIn("ok -> failing", errors.line())
                self.assertIn("failing -> ok", errors.line())
                reloaded = run([WATCH, "reload", str(watch.pid), "--textfile", textfile, "--interval", "0.1", kept,
                                added])
                self.assertEqual(reloaded.returncode, 0, reloaded.stderr)
                self.assertTrue(wait_until(lambda: f'sharegauge_up{{path="{added}"}} 1' in content_of(textfile)))
                self.assertTrue(wait_until(lambda: state("ok")))
                after = content_of(textfile)
                self.assertIn(f'sharegauge_state_changes_total{{path="{kept}"}} 2\n', after)
                self.assertEqual(float(re.search(
                    rf'sharegauge_problem_seconds_total\{{path="{re.escape(kept)}"\}} (\S+)', after).group(1)), problem)
                # The reload is said, and nothing of the kept path: it never left ok.
                self.assertRegex(errors.line(), r"reloaded: watching 2 paths")
                volume.command("fail added")
                self.assertIn(f"{added}: ok -> failing", errors.line())

    def test_the_watchdog_hears_from_a_reload_that_waits_for_a_hung_path(self):
        with TestVolume() as volume, tempfile.TemporaryDirectory() as folder, \
                socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM) as notify:
            volume.command(f"free fine {GIB}")
            volume.command("hang hung")
            fine, hung = volume.root + "/fine", volume.root + "/hung"
            textfile = os.path.join(folder, "sharegauge.prom")
            notify.bind(os.path.join(folder, "notify"))
            messages = []  # (time, message)

            def receive(seconds):
                notify.settimeout(seconds)
                try:
                    messages.append((time.monotonic(), notify.recv(4096).decode()))
                    return messages[-1][1]
                except TimeoutError:
                    return None

            env = dict(os.environ, NOTIFY_SOCKET=os.path.join(folder, "notify"))
            with running([WATCH, "--textfile", textfile, "--interval", "35", fine], env=env,
                         stderr=subprocess.DEVNULL) as watch:
                deadline = time.monotonic() + 30
                while receive(30) != "READY=1":
                    self.assertLess(time.monotonic(), deadline, "no READY=1")
                reloaded = run([WATCH, "reload", str(watch.pid), "--textfile", textfile, "--interval", "35", fine,
                                hung], env=env)
                self.assertEqual(reloaded.returncode, 0, reloaded.stderr)
                # The reload waits up to an interval (35 s) for the hung path's first answer: the watchdog
                # (WatchdogSec=30 in the unit) hears from it every second meanwhile.
                reloading = None
                while reloading is None:
                    message = receive(10)
                    self.assertIsNotNone(message, "no RELOADING=1")
                    if message == "RELOADING=1":
                        reloading = messages[-1][0]
                while time.monotonic() < reloading + 8:
                    receive(max(0.1, reloading + 8 - time.monotonic()))
                pings = [when for when, message in messages if message == "WATCHDOG=1" and when >= reloading]
                self.assertGreaterEqual(len(pings), 4, messages)
                self.assertLess(max(b - a for a, b in zip([reloading] + pings, pings)), 3, messages)
                self.assertNotIn("READY=1", [message for when, message in messages if when > reloading])

    def test_a_first_answer_is_no_change_of_state_whatever_it_is(self):
        with tempfile.TemporaryDirectory() as folder:
            missing, textfile = os.path.join(folder, "no-such-share"), os.path.join(folder, "sharegauge.prom")
            with running([WATCH, "--textfile", textfile, "--interval", "0.1", missing], stderr=subprocess.PIPE,
                         text=True) as watch:
                self.assertIn(f"{missing}: starting -> missing", LineReader(watch.stderr, "the watcher").line())
                self.assertTrue(wait_until(lambda: f'state="missing"}} 1' in content_of(textfile)))
                text = content_of(textfile)
                self.assertIn("the first from starting aside", text)
                self.assertNotIn(f'sharegauge_state_changes_total{{path="{missing}"}}', text)

    def test_a_flapping_share_is_counted_and_summarised_not_logged_at_every_change(self):
        with TestVolume() as volume, tempfile.TemporaryDirectory() as folder:
            volume.command(f"free flap {GIB}")
            flap = volume.root + "/flap"
            textfile = os.path.join(folder, "sharegauge.prom")
            with running([WATCH, "--textfile", textfile, "--interval", "0.1", flap], stderr=subprocess.PIPE,
                         text=True) as watch:
                state = lambda name: f'sharegauge_state{{path="{flap}",state="{name}"}} 1' in content_of(textfile)
                self.assertTrue(wait_until(lambda: state("ok")))
                for _ in range(5):  # ten changes of state
                    volume.command("fail flap")
                    self.assertTrue(wait_until(lambda: state("failing")))
                    volume.command(f"free flap {GIB}")
                    self.assertTrue(wait_until(lambda: state("ok")))
                text = content_of(textfile)
                self.assertIn(f'sharegauge_state_changes_total{{path="{flap}"}} 10\n', text)
                problem = re.search(r'sharegauge_problem_seconds_total\{path="[^"]*"\} (\S+)', text)
                self.assertGreater(float(problem.group(1)), 0)
                errors = LineReader(watch.stderr, "the watcher")
                said = [errors.line() for _ in range(4)]
                self.assertTrue(all(" -> " in line for line in said), said)
                self.assertIn("flapping: further changes this minute are summarised", said[-1])
                # The rest of the minute in one line, once the minute is over.
                summary = errors.line(seconds=90)
                self.assertRegex(summary, rf"^sharegauge-watch: {re.escape(flap)}: flapping: 6 more changes of state "
                                          r"in a minute, now ok\n$")

    def test_the_textfile_is_rewritten_every_few_seconds_and_at_once_for_a_change_of_state(self):
        with TestVolume() as volume, tempfile.TemporaryDirectory() as folder:
            volume.command(f"free fifty {50 * GIB}")
            fifty = volume.root + "/fifty"
            textfile = os.path.join(folder, "sharegauge.prom")
            writes = []  # (mtime in s, content) of each write seen

            def written():
                try:
                    stamp = os.stat(textfile).st_mtime_ns / 1e9
                except FileNotFoundError:
                    return False
                if not writes or writes[-1][0] != stamp:
                    writes.append((stamp, content_of(textfile)))
                return True
            with running([WATCH, "--textfile", textfile, "--interval", "0.2", fifty]):
                self.assertTrue(wait_until(lambda: written() and len(writes) >= 3, 60))
                # The share answers every second, yet nothing changed but its readings' timestamps.
                gaps = [later[0] - earlier[0] for earlier, later in zip(writes[1:], writes[2:])]
                self.assertTrue(all(gap >= 4.5 for gap in gaps), gaps)
                volume.command("hang fifty")
                hung = f'sharegauge_state{{path="{fifty}",state="hung"}} 1'
                self.assertTrue(wait_until(lambda: written() and hung in writes[-1][1]))
                self.assertLess(writes[-1][0] - writes[-2][0], 4.5, "a hang waited for the next rewrite")
                volume.command(f"free fifty {50 * GIB}")

    def test_another_volume_mounted_over_a_path_is_logged_and_counted(self):
        if os.geteuid() != 0:
            self.skipTest("needs root, to mount tmpfs volumes")
        with tempfile.TemporaryDirectory() as folder:
            path, textfile = os.path.join(folder, "share"), os.path.join(folder, "sharegauge.prom")
            os.mkdir(path)
            mounted = 0
            with running([WATCH, "--textfile", textfile, "--interval", "0.1", path], stderr=subprocess.PIPE,
                         text=True) as watch:
                self.assertTrue(wait_until(lambda: f'sharegauge_up{{path="{path}"}} 1' in content_of(textfile)))
                errors = LineReader(watch.stderr, "the watcher")
                try:
                    # Each step puts another volume under the path; the second is
                    # like the first in type and source, and only its mount tells.
                    steps = [
                        (["mount", "-t", "tmpfs", "swapped-in", path], r"swapped-in \(tmpfs\)", r"\S+ \(\S+\)"),
                        (["mount", "-t", "tmpfs", "swapped-in", path], r"swapped-in \(tmpfs, mount \d+\)",
                         r"swapped-in \(tmpfs, mount \d+\)"),
                        (["umount", path], r"swapped-in \(tmpfs, mount \d+\)", r"swapped-in \(tmpfs, mount \d+\)"),
                    ]
                    for count, (command, now, was) in enumerate(steps, 1):
                        with self.subTest(step=" ".join(command[:-1])):
                            subprocess.run(command, check=True)
                            mounted += 1 if command[0] == "mount" else -1
                            line = errors.line()
                            self.assertRegex(line, rf"^sharegauge-watch: {re.escape(path)}: now on {now}, "
                                                   rf"was on {was}\n$")
                            ids = re.findall(r"mount (\d+)", line)
                            self.assertEqual(len(set(ids)), len(ids), line)
                            self.assertTrue(wait_until(
                                lambda: f'sharegauge_filesystem_changes_total{{path="{path}"}} {count}\n'
                                        in content_of(textfile)), content_of(textfile))
                finally:
                    for _ in range(mounted):
                        subprocess.run(["umount", path], check=False)

    def test_the_parser_the_manual_page_and_the_completion_hold_to_the_help_s_table(self):
        """--help is made from the options' table: every option it lists, with
        its names, its value and its default, is what the parser takes and
        what the manual page and the completion say; the states are the table's."""
        packaging = os.path.join(os.path.dirname(__file__), "..", "..", "packaging", "debian", "sharegauge-watch")
        help_text = run([WATCH, "--help"]).stdout
        options = {}  # names -> (value, default, with --check only)
        for match in re.finditer(r"^  ((?:-\w, )?--[\w-]+(?:, --[\w-]+)?)(?: ([A-Z%]+))?((?:.*\n {22}.*)*.*)", help_text, re.M):
            default = re.search(r"\(default ([^)]+)\)", match.group(3).replace("\n", " "))
            options[match.group(1)] = (match.group(2), default and re.sub(r"\s+", " ", default.group(1)).strip(),
                                       "with --check:" in match.group(3))
        self.assertIn("-w, --warning", options)
        self.assertIn("-p, --path, --partition", options)
        rendered = run(["man", "--warnings", "-E", "UTF-8", "-l", "-Tutf8", "-Z", os.path.join(packaging, "sharegauge-watch.1")],
                       env=dict(os.environ, LC_ALL="C.UTF-8", MANWIDTH="80"))
        # groff reads the page without a warning, as lintian does.
        self.assertEqual(rendered.returncode, 0, rendered.stderr)
        self.assertEqual(rendered.stderr, "")
        manual = run(["man", "-E", "ascii", "-l", os.path.join(packaging, "sharegauge-watch.1")],
                     env=dict(os.environ, LC_ALL="C.UTF-8", MANWIDTH="200")).stdout
        manual_options = manual[manual.index("\nOPTIONS\n"):manual.index("\nSTATES\n")]
        entries = {}  # heading -> paragraph; groff puts a paragraph beside a short heading
        for heading, paragraph in re.findall(r"^ {7}(-\S.*?)\n((?: {14}.*\n)*)", manual_options, re.M):
            inline = re.match(r"(--[\w-]+) ([A-Z].*)", heading)
            entries[inline.group(1) if inline and not paragraph else heading] = inline.group(2) if inline and not paragraph else paragraph
        completion = os.path.join(packaging, "sharegauge-watch.bash-completion")

        def offered(words):
            done = run(["bash", "-c", f'. "{completion}"; COMP_WORDS=({words}); COMP_CWORD=$((${{#COMP_WORDS[@]}} - 1)); '
                                      f'_sharegauge_watch "{WATCH}"; echo "${{COMPREPLY[@]}}"'], cwd="/")
            self.assertEqual(done.stderr, "")
            return done.stdout.split()
        offered_options = offered("sharegauge-watch -")
        samples = {"LIMIT": "10%", "PERCENT%": "10%", "UNIT": "MiB", "N": "1", "SECONDS": "1"}
        for names, (value, default, check_only) in options.items():
            with self.subTest(option=names):
                heading = names + (" " + value if value else "")
                self.assertIn(heading, entries, "the manual page has no entry so headed")
                if default:
                    self.assertIn(f"(default {default})", re.sub(r"\s+", " ", entries[heading]))
                for name in names.split(", "):
                    self.assertIn(name, offered_options, "the completion does not offer it")
                    # A value is not completed as an option; a flag is followed by more options.
                    self.assertEqual(offered(f"sharegauge-watch --check x {name} -") == [], bool(value))
                    # The parser takes it, in the mode the help says, with a value where it names one.
                    args = [WATCH, "--check", "/nonexistent/x.prom", "-w", "10%"] if check_only else [WATCH]
                    args += [name] + ([samples.get(value, "/nonexistent")] if value else [])
                    if name not in ("-h", "--help", "-V", "--version", "-i", "-I", "--ignore-ereg-path",
                                    "--ignore-eregi-path", "--ignore-ereg-partition", "--ignore-eregi-partition",
                                    "--check", "--textfile", "-g", "--group"):
                        done = run(args + ["--count", "1"] if not check_only and name != "--count" else args, timeout=60)
                        self.assertNotIn("unknown option", done.stderr)
                        self.assertNotIn("needs a value", done.stderr)
                        self.assertNotIn("goes with", done.stderr)
        # The documents say the same defaults where they name them.
        said = re.sub(r"\s+", " ", documents())
        for names, (value, default, _) in options.items():
            long = [name for name in names.split(", ") if name.startswith("--")][0]
            for stated in re.findall(rf"`{re.escape(long)}[^`]*`[^.;`]{{0,40}}\(default ([\d.]+%?)", said):
                with self.subTest(readme=long):
                    self.assertEqual(stated, default)
        self.assertEqual(sorted(offered_options), sorted(n for names in options for n in names.split(", ")))
        self.assertEqual(len(entries), len(options), "the manual page's options are the help's")
        # -u's values are those the parser takes.
        for unit in offered("sharegauge-watch --check x -u ''"):
            with self.subTest(unit=unit):
                self.assertNotIn("-u takes", run([WATCH, "--check", "/nonexistent", "-u", unit]).stderr)
        # The states, in the table's order, which gives collectd's numbers.
        states = re.search(r"^States of a path, numbered from 0 in collectd: (.*)\.$", help_text, re.M).group(1).split(", ")
        self.assertEqual(states[0], "ok")
        manual_states = manual[manual.index("\nSTATES\n"):manual.index("\nEXIT STATUS\n")]
        self.assertEqual(re.findall(r"^ {7}(\w+)(?:$| +[A-Z])", manual_states, re.M), states)
        numbered = ", ".join(f"{number} {state}" for number, state in enumerate(states))
        root = os.path.join(os.path.dirname(__file__), "..", "..")
        for file in (os.path.join("docs", "collectd.md"), os.path.join("collectd", "sharegauge.types.db")):
            if os.path.exists(os.path.join(root, file)):
                with self.subTest(file=file), open(os.path.join(root, file)) as text:
                    said = re.sub(r"[\s#]+", " ", text.read())
                    self.assertIn(numbered, said)
        # Tab completes what a user starts.
        for words, expected in (("sharegauge-watch --tex", "--textfile"), ("sharegauge-watch --check x -u M", "MiB MB"),
                                ("sharegauge-watch rel", "reload"), ("sharegauge-watch --check x --iw", "--iwarning")):
            with self.subTest(words=words):
                self.assertEqual(offered(words), expected.split())

    def test_errors_name_the_cause_and_exit_two(self):
        cases = [
            (["--bogus"], "unknown option --bogus"),
            (["-q", "/"], "unknown option -q"),
            (["--count", "0", "/"], "--count"),
            (["--count"], "needs a value"),
            (["--interval", "soon", "/"], "--interval"),
            (["--textfile", "/nonexistent/folder/sharegauge.prom", "/"], "/nonexistent/folder/sharegauge.prom"),
            (["--warning", "5", "/"], "--warning goes with --check"),
        ]
        for args, expected in cases:
            with self.subTest(args=args):
                done = run([WATCH] + args)
                self.assertEqual(done.returncode, 2)
                self.assertEqual(len(done.stderr.splitlines()), 1, done.stderr)
                self.assertIn(expected, done.stderr)
                self.assertEqual(done.stdout, "")

    def test_a_check_s_usage_error_is_unknown_and_the_version_is_said(self):
        for args, said in ((["--check", "x.prom", "--critical", "lots"], "takes a number"),
                           (["--check", "x.prom", "-w", "5:1"], "takes a number"),
                           (["--check", "x.prom", "-w", "20M"], "takes a number"),
                           (["--check", "x.prom", "--json"], "it takes no --json")):
            with self.subTest(args=args):
                done = run([WATCH] + args)
                self.assertEqual(done.returncode, 3, done.stderr)
                self.assertIn(said, done.stderr)
        for flag in ("-V", "--version"):
            done = run([WATCH, flag])
            version = ".".join(header_constant(f"SHAREGAUGE_VERSION_{part}") for part in ("MAJOR", "MINOR", "PATCH"))
            self.assertEqual((done.returncode, done.stdout), (0, f"sharegauge-watch {version}\n"))
        # Every other place that says the version says the header's.
        root = os.path.join(os.path.dirname(__file__), "..", "..")
        for file, said in (("python/pyproject.toml", r'^version = "([^"]+)"$'),
                           ("python/sharegauge/__init__.py", r'^__version__ = "([^"]+)"$'),
                           ("packaging/debian/changelog", r"^sharegauge \(([^)]+)\) ")):
            with self.subTest(file=file), open(os.path.join(root, file)) as text:
                self.assertEqual(re.search(said, text.read(), re.M).group(1), version)

    def test_a_path_given_twice_is_watched_once(self):
        with tempfile.TemporaryDirectory() as folder:
            done = run([WATCH, "--json", "--count", "1", folder, folder, folder + "/"])
        self.assertEqual([d["path"] for d in refreshes(done.stdout)[0]["drives"]], [folder, folder + "/"])


@unittest.skipUnless(WINDOWS_WATCH, "no Windows build given")
class WindowsWatchUnderWine(unittest.TestCase):
    def test_json_reading_of_the_test_volume_on_z(self):
        env = dict(os.environ, WINEPREFIX=WINEPREFIX, WINEDEBUG="-all")
        with TestVolume() as volume:
            volume.command(f"free fifty {50 * GIB}")
            path = "Z:" + volume.root.replace("/", "\\") + "\\fifty\\"
            done = run([WINE64, WINDOWS_WATCH, "--json", "--count", "3",
                        "--interval", "0.5", path], env=env, timeout=120)
        self.assertEqual(done.returncode, 0, done.stderr)
        last = refreshes(done.stdout)[-1]["drives"][0]
        self.assertEqual(last["path"], path)
        self.assertEqual(last["free_gib"], 50.0)

    def test_textfile_and_check_on_z(self):
        env = dict(os.environ, WINEPREFIX=WINEPREFIX, WINEDEBUG="-all")
        with TestVolume() as volume, tempfile.TemporaryDirectory() as folder:
            volume.command(f"free fifty {50 * GIB}")
            path = "Z:" + volume.root.replace("/", "\\") + "\\fifty\\"
            textfile = "Z:" + folder.replace("/", "\\") + "\\sharegauge.prom"
            for _ in range(2):  # the second run replaces the first's file
                done = run([WINE64, WINDOWS_WATCH, "--textfile", textfile, "--count", "2", "--interval", "0.3",
                            path], env=env, timeout=120)
                self.assertEqual(done.returncode, 0, done.stderr)
            with open(os.path.join(folder, "sharegauge.prom")) as written:
                text = written.read()
            self.assertEqual(os.listdir(folder), ["sharegauge.prom"])
            label = path.replace("\\", "\\\\")
            self.assertIn(f'sharegauge_free_bytes{{path="{label}"}} 53687091200\n', text)
            judged = run([WINE64, WINDOWS_WATCH, "--check", textfile, "-u", "GB", "--warning", "60"], env=env,
                         timeout=120)
            self.assertEqual(judged.returncode, 1, judged.stdout)
            self.assertTrue(judged.stdout.startswith(f"DISK WARNING - free space: {path} 50GiB ("), judged.stdout)

    def test_a_textfile_held_open_by_a_reader_is_written_again_once_it_is_let_go(self):
        # A reader that shares read and write but not delete, as a scrape or an
        # editor opens it, makes every replace fail with Windows error 5.
        env = dict(os.environ, WINEPREFIX=WINEPREFIX, WINEDEBUG="-all")
        with TestVolume() as volume, tempfile.TemporaryDirectory() as folder:
            volume.command(f"free fifty {50 * GIB}")
            path = "Z:" + volume.root.replace("/", "\\") + "\\fifty\\"
            textfile = os.path.join(folder, "sharegauge.prom")
            windows_textfile = "Z:" + textfile.replace("/", "\\")
            errors = os.path.join(folder, "stderr")
            with open(errors, "w") as err:
                watch = subprocess.Popen([WINE64, WINDOWS_WATCH, "--textfile", windows_textfile, "--interval", "0.2",
                                          path], env=env, stdout=subprocess.DEVNULL, stderr=err)
            self.addCleanup(watch.wait, 60)
            self.addCleanup(watch.send_signal, signal.SIGINT)

            def said():
                return content_of(errors)

            def written():
                return content_of(textfile)
            self.assertTrue(wait_until(lambda: "sharegauge_free_bytes{" in written(), 60), said())
            holder = subprocess.Popen([WINE64, HOLD_FILE, windows_textfile], env=env, stdin=subprocess.PIPE,
                                      stdout=subprocess.PIPE, text=True)
            try:
                self.assertEqual(LineReader(holder.stdout, "the file holder").line(60).rstrip("\r\n"), "held")
                self.assertTrue(wait_until(lambda: "trying again at every refresh" in said(), 60), said())
                self.assertIn("Windows error 5", said())
                self.assertIsNone(watch.poll(), "the watcher ended on a failed replace")
            finally:
                holder.stdin.close()
                holder.wait(60)
                holder.stdout.close()
            self.assertTrue(wait_until(lambda: "writing " + windows_textfile + " again" in said(), 60), said())
            self.assertTrue(wait_until(
                lambda: re.search(r"^sharegauge_textfile_write_failures_total [1-9]", written(), re.M), 30),
                written())
            self.assertIsNone(watch.poll())

    def test_the_service_installs_starts_writes_stops_while_a_share_hangs_and_uninstalls(self):
        env = dict(os.environ, WINEPREFIX=WINEPREFIX, WINEDEBUG="-all")

        def wine(*args):
            return run([WINE64, *args], env=env, timeout=120)
        # A wineserver ends a few seconds after its last client and takes Wine's
        # service manager with it; the next one starts every automatic service
        # by itself. One idle client keeps them for the test, as a running
        # Windows machine keeps its own. It starts them with no pipe of ours.
        keeper = subprocess.Popen([WINE64, "cmd"], stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL, env=env)
        self.addCleanup(keeper.wait, 60)
        self.addCleanup(keeper.stdin.close)
        subprocess.run([WINE64, "cmd", "/c", "exit"], env=env, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=120)
        with TestVolume() as volume, tempfile.TemporaryDirectory() as folder:
            volume.command(f"free fifty {50 * GIB}")
            volume.command("hang hung")
            fifty = "Z:" + volume.root.replace("/", "\\") + "\\fifty\\"
            hung = "Z:" + volume.root.replace("/", "\\") + "\\hung\\"
            textfile = os.path.join(folder, "sharegauge.prom")
            # A textfile's folder that does not exist is refused at install...
            missing = wine(WINDOWS_WATCH, "service", "install", "--textfile", "Z:\\nonexistent\\x.prom", fifty)
            self.assertEqual(missing.returncode, 2, missing.stdout + missing.stderr)
            self.assertIn("does not exist", missing.stderr)
            # ...and one that went after it fails the start, with the watcher's status as the reason.
            gone = os.path.join(folder, "gone")
            os.mkdir(gone)
            doomed = wine(WINDOWS_WATCH, "service", "install", "--textfile", "Z:" + gone.replace("/", "\\") + "\\x.prom",
                          fifty)
            self.assertEqual(doomed.returncode, 0, doomed.stdout + doomed.stderr)
            os.rmdir(gone)
            try:
                # (Wine's net says "started" for any service that began to start.)
                wine("net", "start", "sharegauge-watch")
                self.assertTrue(wait_until(lambda: "STOPPED" in wine("sc", "query", "sharegauge-watch").stdout, 30))
                stopped = wine("sc", "query", "sharegauge-watch").stdout
                self.assertRegex(stopped, r"WIN32_EXIT_CODE +: 1066")  # a service-specific error...
                self.assertRegex(stopped, r"SERVICE_EXIT_CODE +: 2 ")  # ...the watcher's exit status
            finally:
                self.assertEqual(wine(WINDOWS_WATCH, "service", "uninstall").returncode, 0)
            installed = wine(WINDOWS_WATCH, "service", "install", "--textfile",
                             "Z:" + textfile.replace("/", "\\"), "--expect-network", fifty, hung)
            self.assertEqual(installed.returncode, 0, installed.stdout + installed.stderr)
            # Event Viewer finds the text of its events in the program's message table.
            source = wine("reg", "query", EVENT_SOURCE, "/v", "EventMessageFile")
            self.assertIn("sharegauge-watch.exe", source.stdout, source.stdout + source.stderr)
            try:
                again = wine(WINDOWS_WATCH, "service", "install", "--textfile", "Z:\\x.prom")
                self.assertEqual(again.returncode, 2)
                self.assertIn("installed already", again.stderr)
                started = wine("net", "start", "sharegauge-watch")
                self.assertEqual(started.returncode, 0, started.stdout + started.stderr +
                                 wine("sc", "query", "sharegauge-watch").stdout)
                def written():
                    return content_of(textfile)
                label = fifty.replace("\\", "\\\\")
                self.assertTrue(wait_until(
                    lambda: f'sharegauge_free_bytes{{path="{label}"}} 53687091200' in written(), 30),
                    "the service wrote no reading")
                self.assertIn('sharegauge_up{path="%s"} 0' % hung.replace("\\", "\\\\"), written())
                # Every option given to the install reaches the service.
                self.assertIn(f'sharegauge_filesystem_info{{path="{label}",expected="1"}} 1', written())
                stopping = time.monotonic()
                stopped = wine("net", "stop", "sharegauge-watch")
                self.assertEqual(stopped.returncode, 0, stopped.stdout + stopped.stderr)
                self.assertLess(time.monotonic() - stopping, 20, "the stop waited on the hung share")
            finally:
                removed = wine(WINDOWS_WATCH, "service", "uninstall")
                volume.command("release")
            self.assertEqual(removed.returncode, 0, removed.stdout + removed.stderr)
            self.assertNotEqual(wine("sc", "query", "sharegauge-watch").returncode, 0, "the service is still there")
            self.assertNotEqual(wine("reg", "query", EVENT_SOURCE).returncode, 0, "the event source is still there")


if __name__ == "__main__":
    unittest.main()
