"""The library on a real network filesystem: sshfs through an OpenSSH server
on 127.0.0.1, read by the test host through the shared object and, under
Wine, through the DLL. Faults are real: a stopped sftp-server, a cut
connection, an sshfs that exits."""
import json
import math
import os
import signal
import subprocess
import tempfile
import time
import unittest

from host_driver import HostProcess
from sshfs_rig import SshfsRig, mounted, why_not_partitionable, why_unavailable
from support import GIB, TIME_SCALE, LineReader, wait_until

HOST = os.environ["SHAREGAUGE_HOST"]
LIBRARY = os.environ["SHAREGAUGE_LIBRARY"]
READ_P999_LIMIT_NS = int(os.environ["SHAREGAUGE_READ_P999_LIMIT_NS"])
WATCH = os.environ.get("SHAREGAUGE_WATCH", "")
WINDOWS_WATCH = os.environ.get("SHAREGAUGE_WINDOWS_WATCH", "")
WINE64 = os.environ.get("SHAREGAUGE_WINE64", "")
BLOCK = 4096  # sshfs reports the export's blocks; a reading may differ by one
MISSING = why_unavailable()
NOT_PARTITIONABLE = MISSING or why_not_partitionable()


def valid(reading):
    return reading is not None and not math.isnan(reading)


@unittest.skipIf(NOT_PARTITIONABLE, f"no partitionable sshfs rig: {NOT_PARTITIONABLE}")
class TheRigItself(unittest.TestCase):
    def test_its_clean_up_finishes_when_a_process_of_it_has_already_gone(self):
        rig = SshfsRig(partitionable=True).__enter__()
        rig.sshd.kill()  # gone, and reaped, before the clean-up looks at it
        rig.sshd.wait(timeout=30)
        rig.__exit__(None, None, None)
        self.assertIsNotNone(rig.sshfs.poll(), "sshfs still runs")
        self.assertFalse(mounted(rig.mount_point) or mounted(rig.export), "a mount stayed")
        namespaces = subprocess.run(["ip", "netns", "list"], capture_output=True, text=True).stdout
        self.assertNotIn(rig.namespace, namespaces.split())


@unittest.skipIf(MISSING, f"no sshfs rig: {MISSING}")
class SshfsThroughTheSharedObject(unittest.TestCase):
    def setUp(self):
        self.host = HostProcess([HOST])
        self.assertEqual(self.host.ask("load " + LIBRARY), "ok")
        self.local = tempfile.mkdtemp(prefix="sharegauge-local-")

    def tearDown(self):
        self.assertEqual(self.host.close(), 0, "the host did not exit cleanly")
        os.rmdir(self.local)

    def wait_reading(self, path, done, seconds=10):
        return wait_until(lambda: done(self.host.reading(path)), seconds)

    def assert_reads_export(self, rig):
        """Within a period the reading is the export's statvfs, to a block."""
        self.assertTrue(self.wait_reading(
            rig.mount_point, lambda gib: valid(gib) and abs(gib * GIB - rig.export_free_bytes()) <= BLOCK),
            f"read {self.host.reading(rig.mount_point)} GiB, the export has {rig.export_free_bytes() / GIB}")

    def test_readings_follow_the_exported_folder(self):
        with SshfsRig() as rig:
            self.host.ask("add " + rig.mount_point)
            self.assert_reads_export(rig)
            with open(os.path.join(rig.export, "filler"), "wb") as filler:
                filler.write(b"\0" * (16 << 20))
            self.assert_reads_export(rig)
            self.host.ask("cleanup")

    def test_a_stopped_server_blocks_no_read_and_no_clean_up(self):
        with SshfsRig() as rig:
            share = rig.mount_point
            for path in (share, self.local):
                self.host.ask("add " + path)
                self.assertTrue(self.wait_reading(path, valid))
            threads = self.host.threads()
            rig.hang()
            for _ in range(3):  # each re-add wakes the poller, which then waits on the server
                self.host.ask("add " + share)
            self.assertEqual(self.host.threads(), threads, "a re-add of a hung share started another poller")
            for path in (share, self.local):
                p50, p999, worst = map(int, self.host.ask(f"latency 10000 {path}").split())
                self.assertLess(p999, READ_P999_LIMIT_NS, f"{path}: p50 {p50} ns, p99.9 {p999} ns, max {worst} ns")
            self.assertTrue(math.isnan(self.host.reading(share)))
            started = time.monotonic()
            self.host.ask("cleanup")
            # A clean-up that waited on the share would wait until it resumes, below.
            self.assertLess(time.monotonic() - started, 10.0 * TIME_SCALE, "the clean-up waited on the hung share")
            self.assertIsNone(self.host.reading(share))
            rig.resume()
            # The stuck poller returns and ends; what it read is thrown away.
            self.assertTrue(wait_until(lambda: self.host.threads() == threads - 2, 20))
            self.assertIsNone(self.host.reading(share))

    def test_a_share_that_resumes_reads_again_within_about_a_period(self):
        with SshfsRig() as rig:
            self.host.ask("add " + rig.mount_point)
            self.assertTrue(self.wait_reading(rig.mount_point, valid))
            rig.hang()
            self.host.ask("add " + rig.mount_point)  # resets the reading; the poller's query waits
            self.assertTrue(math.isnan(self.host.reading(rig.mount_point)))
            rig.resume()
            # The waiting query answers at once: no period needs to pass (the deadline scales).
            self.assertTrue(self.wait_reading(rig.mount_point, valid, seconds=2.5),
                            "no reading within about a period of the share's resumption")
            self.host.ask("cleanup")

    @unittest.skipIf(NOT_PARTITIONABLE, NOT_PARTITIONABLE)
    def test_a_cut_connection_reads_no_reading_until_it_is_back(self):
        with SshfsRig(partitionable=True) as rig:
            self.host.ask("add " + rig.mount_point)
            self.assert_reads_export(rig)
            rig.partition()
            # sshfs gives up once the keep-alives go unanswered; then its requests fail.
            self.assertTrue(self.wait_reading(rig.mount_point, math.isnan, seconds=60))
            rig.heal()
            self.assertTrue(self.wait_reading(rig.mount_point, valid, seconds=60), "sshfs did not reconnect")
            self.assert_reads_export(rig)
            self.host.ask("cleanup")

    def test_the_mount_point_of_an_sshfs_that_exited_reads_no_reading(self):
        with SshfsRig() as rig:
            self.host.ask("add " + rig.mount_point)
            self.assert_reads_export(rig)
            rig.end_sshfs()
            # The folder below belongs to the local disk, whose free space it would show.
            self.assertTrue(self.wait_reading(rig.mount_point, math.isnan),
                            f"read {self.host.reading(rig.mount_point)} GiB from the disk below")
            rig.mount()
            self.assert_reads_export(rig)
            self.host.ask("cleanup")


@unittest.skipIf(MISSING, f"no sshfs rig: {MISSING}")
@unittest.skipUnless(WATCH, "sharegauge-watch is not built")
class TheWatcherOnAHungSshfsShare(unittest.TestCase):
    def test_it_is_gone_within_a_second_of_sigterm(self):
        # Its query of the hung share is the helper process's, which the
        # kernel holds until the share answers; the watcher itself ends.
        with SshfsRig() as rig, tempfile.TemporaryDirectory(prefix="sharegauge-watch-") as folder:
            textfile = os.path.join(folder, "sharegauge.prom")
            watch = subprocess.Popen([WATCH, "--textfile", textfile, rig.mount_point],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

            def says(text):
                try:
                    with open(textfile) as metrics:
                        return text in metrics.read()
                except FileNotFoundError:
                    return False
            try:
                self.assertTrue(wait_until(lambda: says(f'sharegauge_up{{path="{rig.mount_point}"}} 1'), 30))
                rig.hang()
                self.assertTrue(wait_until(lambda: says(f'path="{rig.mount_point}",state="hung"'), 30))
                started = time.monotonic()
                watch.send_signal(signal.SIGTERM)
                self.assertTrue(wait_until(lambda: watch.poll() is not None, seconds=1 / TIME_SCALE, interval=0.01),
                                "the watcher was still in the process table 1 s after SIGTERM")
                print(f"the watcher was gone {time.monotonic() - started:.3f} s after SIGTERM")
                self.assertEqual(watch.returncode, 0)
                self.assertFalse(os.path.exists(textfile))
            finally:
                rig.resume()
                watch.kill()
                watch.wait(timeout=60)


@unittest.skipIf(MISSING, f"no sshfs rig: {MISSING}")
@unittest.skipUnless(WINDOWS_WATCH, "no Windows build given")
class SshfsThroughTheDllUnderWine(unittest.TestCase):
    """A drive letter that Wine's configuration marks as a network drive, and
    a UNC share, both on the sshfs mount. The mount is never hung here: Wine's
    own server calls fstatfs on it and would freeze every Wine thread."""

    def setUp(self):
        self.prefix = tempfile.mkdtemp(prefix="sharegauge-wine-network-")
        self.env = dict(os.environ, WINEPREFIX=self.prefix, WINEDEBUG="-all")
        subprocess.run([WINE64, "wineboot", "-i"], env=self.env, check=True, timeout=300,
                       capture_output=True)

    def tearDown(self):
        subprocess.run([os.path.join(os.path.dirname(WINE64), "wineserver"), "-k"], env=self.env, check=False)
        subprocess.run(["rm", "-rf", self.prefix], check=False)

    def watch(self, *paths, wanted=None):
        """The watcher's first refresh where every drive (or each of `wanted`)
        has a reading, as path: free GiB; waited for with a deadline."""
        watch = subprocess.Popen([WINE64, WINDOWS_WATCH, "--json", "--interval", "0.5", *paths], env=self.env,
                                 stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        lines = LineReader(watch.stdout, "the watcher")
        deadline = time.monotonic() + 60 * TIME_SCALE
        found = {}
        try:
            while time.monotonic() < deadline:
                line = lines.line(60)
                if not line:
                    break
                found = {drive["path"]: drive["free_gib"] for drive in json.loads(line)["drives"]}
                if found and all(found.get(path) is not None for path in (wanted or found)):
                    return found
        finally:
            watch.kill()
            watch.wait(timeout=60)
        self.fail(f"no reading within the deadline: {found}")

    def test_a_network_drive_letter_and_a_unc_share(self):
        with SshfsRig() as rig:
            devices = os.path.join(self.prefix, "dosdevices")
            os.symlink(rig.mount_point, os.path.join(devices, "n:"))
            os.makedirs(os.path.join(devices, "unc", "fileserver01"))
            os.symlink(rig.mount_point, os.path.join(devices, "unc", "fileserver01", "projects"))
            subprocess.run([WINE64, "reg", "add", r"HKLM\Software\Wine\Drives", "/v", "n:", "/d", "network",
                            "/f"], env=self.env, check=True, capture_output=True, timeout=60)
            expected = rig.export_free_bytes() / GIB  # tmpfs: f_bavail, which Wine reads, is f_bfree
            found = self.watch(wanted=["N:\\"])  # every network drive, found by the drive type alone
            self.assertAlmostEqual(found["N:\\"], expected, delta=BLOCK / GIB)
            unc = r"\\fileserver01\projects" + "\\"
            self.assertAlmostEqual(self.watch(unc, wanted=[unc])[unc], expected, delta=BLOCK / GIB)


if __name__ == "__main__":
    unittest.main()
