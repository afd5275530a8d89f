"""The collectd plugin in a real collectd (its csv, load and logfile
plugins beside it), next to a share of the FUSE test volume that hangs
from the start; and, for comparison, collectd's own df plugin on the same
hung share, whose figures are printed, not judged."""
import glob
import os
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

from fuse_volume import TestVolume
from support import GIB, TIME_SCALE, wait_until

PLUGIN = os.environ["SHAREGAUGE_COLLECTD_PLUGIN"]
TYPES = os.environ["SHAREGAUGE_COLLECTD_TYPES"]
COLLECTD = "/usr/sbin/collectd"
SYSTEM_PLUGINS = "/usr/lib/collectd"
HUNG_STATE = 2  # the state's number in the types file's list


class Collectd:
    """collectd in the foreground with its own folder: plugins, csv files, log."""

    def __init__(self, plugins_config):
        self.folder = tempfile.mkdtemp(prefix="sharegauge-collectd-")
        plugins = os.path.join(self.folder, "plugins")
        os.mkdir(plugins)
        # Copies: collectd loads only regular files, not links.
        for name in ("csv", "load", "logfile", "df"):
            shutil.copy(os.path.join(SYSTEM_PLUGINS, name + ".so"), plugins)
        shutil.copy(PLUGIN, os.path.join(plugins, "sharegauge.so"))
        # The helper program that queries FUSE volumes goes beside it, as it is built.
        shutil.copy(os.path.join(os.path.dirname(PLUGIN), "sharegauge-query"), plugins)
        self.log = os.path.join(self.folder, "collectd.log")
        self.csv = os.path.join(self.folder, "csv")
        config = os.path.join(self.folder, "collectd.conf")
        with open(config, "w") as text:
            text.write(f'''Hostname "test"
FQDNLookup false
Interval 1
BaseDir "{self.folder}"
PIDFile "{self.folder}/collectd.pid"
PluginDir "{plugins}"
TypesDB "/usr/share/collectd/types.db" "{TYPES}"
LoadPlugin logfile
<Plugin logfile>
  LogLevel "info"
  File "{self.log}"
  PrintSeverity true
</Plugin>
LoadPlugin csv
<Plugin csv>
  DataDir "{self.csv}"
</Plugin>
LoadPlugin load
{plugins_config}
''')
        self.errors = os.path.join(self.folder, "stderr")
        with open(self.errors, "w") as errors:
            self.process = subprocess.Popen([COLLECTD, "-f", "-C", config], stdout=errors, stderr=errors)

    def values(self, instance_and_type):
        """(time, value) of one series, "sharegauge-root/df_complex-free", in order."""
        rows = []
        for file in sorted(glob.glob(os.path.join(self.csv, "test", instance_and_type + "-*"))):
            with open(file) as text:
                for line in text:
                    when, _, value = line.strip().partition(",")
                    if when != "epoch":
                        rows.append((float(when), float(value.split(",")[0])))
        return rows

    def series(self):
        return {os.path.relpath(path, os.path.join(self.csv, "test")).rsplit("-", 3)[0]
                for path in glob.glob(os.path.join(self.csv, "test", "*", "*"))}

    def log_lines(self):
        lines = []
        for file in (self.log, self.errors):
            if os.path.exists(file):
                with open(file) as text:
                    lines += text.read().splitlines()
        return lines

    def finished(self, gone=False):
        """Whether collectd has ended: its process is gone, or (unless `gone`)
        only a thread of it that the kernel holds in a hung share's call is
        left (its main thread has exited; the kernel reaps the process once
        that call returns)."""
        if self.process.poll() is not None:
            return True
        if gone:
            return False
        try:
            with open(f"/proc/{self.process.pid}/stat") as stat:
                return stat.read().rsplit(")", 1)[1].split()[0] == "Z"
        except FileNotFoundError:
            return True

    def stop(self, seconds, gone=False):
        """SIGTERM; the seconds until it finished (with `gone`, until its
        process is gone), or None if it did not in `seconds`."""
        started = time.monotonic()
        self.process.send_signal(signal.SIGTERM)
        if wait_until(lambda: self.finished(gone), seconds=seconds / TIME_SCALE, interval=0.01):
            return time.monotonic() - started
        return None

    def close(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait(timeout=60)
        subprocess.run(["rm", "-rf", self.folder], check=False)


def largest_gap(rows):
    times = [when for when, _ in rows]
    return max((b - a for a, b in zip(times, times[1:])), default=float("inf"))


class CollectdPlugin(unittest.TestCase):
    def setUp(self):
        if not os.path.exists(COLLECTD):
            self.skipTest(f"no {COLLECTD} (collectd-core)")

    def test_values_come_every_second_beside_a_hung_share_and_collectd_stops_in_time(self):
        with TestVolume() as volume:
            volume.command(f"free fine {5 * GIB}")
            volume.command("hang hung")
            fine, hung = os.path.join(volume.root, "fine"), os.path.join(volume.root, "hung")
            bound = tempfile.mkdtemp(prefix="sharegauge-collectd-bound-")
            started = []
            try:
                started.append(Collectd(f'''LoadPlugin sharegauge
<Plugin sharegauge>
  Path "/"
  Path "{fine}"
  Path "{hung}"
  ValuesPercentage true
</Plugin>'''))
                self.check_the_plugin(started[-1], fine, hung)
                # collectd's own df plugin on the same hung share (a bind
                # mount of it, which df sees as a mount point), for the record.
                subprocess.run(["mount", "--bind", hung, bound], check=True)
                started.append(Collectd(f'''LoadPlugin df
<Plugin df>
  MountPoint "/"
  MountPoint "{bound}"
  IgnoreSelected false
</Plugin>'''))
                self.report_df(started[-1])
            finally:
                volume.command("release")  # then the kernel lets every process go
                for collectd in started:
                    collectd.close()
                subprocess.run(["umount", "-l", bound], check=False, stderr=subprocess.DEVNULL)
                os.rmdir(bound)

    RUN = 8  # seconds of values

    def check_the_plugin(self, collectd, fine, hung):
        fine_instance, hung_instance = (path.lstrip("/").replace("/", "-") for path in (fine, hung))
        self.assertTrue(wait_until(lambda: len(collectd.values("sharegauge-root/df_complex-free")) >= self.RUN,
                                   seconds=60), f"too few values; log: {collectd.log_lines()}")
        for series in ("load/load", "sharegauge-root/df_complex-free", "sharegauge-root/percent_bytes-used"):
            rows = collectd.values(series)
            self.assertLess(largest_gap(rows), 2.5, f"{series}: {rows}")
        # The fine share: exactly the volume's answer, as df would dispatch it.
        self.assertEqual(collectd.values(f"sharegauge-{fine_instance}/df_complex-free")[-1][1], 5 * GIB)
        self.assertEqual(collectd.values(f"sharegauge-{fine_instance}/sharegauge_state")[-1][1], 0)
        # The hung one: its state and nothing else, and one warning.
        self.assertEqual(collectd.values(f"sharegauge-{hung_instance}/sharegauge_state")[-1][1], HUNG_STATE)
        self.assertEqual({series for series in collectd.series() if series.startswith(f"sharegauge-{hung_instance}/")},
                         {f"sharegauge-{hung_instance}/sharegauge_state"})
        warnings = [line for line in collectd.log_lines() if f"{hung}: starting -> hung" in line]
        self.assertEqual(len(warnings), 1, collectd.log_lines())
        self.assertIn("[warning]", warnings[0])
        # The plugin's query of the hung share is its helper process's: collectd
        # itself is gone from the process table at once.
        took = collectd.stop(1, gone=True)
        self.assertIsNotNone(took, "collectd was still in the process table 1 s after SIGTERM")
        print(f"sharegauge plugin: collectd stopped {took:.2f} s after SIGTERM")

    def report_df(self, collectd):
        started = time.monotonic()
        wait_until(lambda: len(collectd.values("load/load")) >= self.RUN, seconds=30)
        seconds = time.monotonic() - started
        took = collectd.stop(5)
        print(f"collectd's df plugin beside the hung share: {len(collectd.values('df-root/df_complex-free'))} "
              f"values for / and {len(collectd.values('load/load'))} of load in {seconds:.1f} s; "
              + ("it did not stop within 5 s of SIGTERM" if took is None else f"it stopped in {took:.2f} s"))


if __name__ == "__main__":
    unittest.main()
