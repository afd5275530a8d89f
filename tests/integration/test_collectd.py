"""The collectd plugin in a real collectd (its csv, load and logfile
plugins beside it), next to a share of the FUSE test volume that hangs
from the start; and, for comparison, collectd's own df plugin on the same
hung share, whose figures are printed, not judged; and a Path on a folder
where no share is mounted, until one is."""
import glob
import os
import re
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
HUNG_STATE, DENIED_STATE, GONE_STATE = 2, 5, 6  # the states' numbers in the types file's list
NOBODY = 65534
MANUAL_PAGE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "packaging", "debian",
                           "sharegauge-collectd", "collectd-sharegauge.5")


class Collectd:
    """collectd in the foreground with its own folder: plugins, csv files, log."""

    def __init__(self, plugins_config, user=None, types_db=True):
        """`user`: the uid it runs as (its group the same number), with everything it reads in its folder;
        `types_db`: whether the configuration lists the plugin's types file."""
        self.folder = tempfile.mkdtemp(prefix="sharegauge-collectd-")
        plugins = os.path.join(self.folder, "plugins")
        os.mkdir(plugins)
        # Copies: collectd loads only regular files, not links.
        for name in ("csv", "load", "logfile", "df"):
            shutil.copy(os.path.join(SYSTEM_PLUGINS, name + ".so"), plugins)
        shutil.copy(PLUGIN, os.path.join(plugins, "sharegauge.so"))
        types = shutil.copy(TYPES, self.folder) if user is not None else TYPES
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
{f'TypesDB "/usr/share/collectd/types.db" "{types}"' if types_db else ""}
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
        command = [COLLECTD, "-f", "-C", config]
        if user is not None:
            for folder, _, files in os.walk(self.folder):
                for path in [folder] + [os.path.join(folder, name) for name in files]:
                    os.chown(path, user, user)
            command = ["setpriv", f"--reuid={user}", f"--regid={user}", "--clear-groups"] + command
        with open(self.errors, "w") as errors:
            self.process = subprocess.Popen(command, stdout=errors, stderr=errors)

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
  LocalPath "/"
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

    def test_a_fuse_mount_that_does_not_let_collectd_s_user_in_is_denied(self):
        # Root's FUSE mount, made without allow_other, read by nobody: its root
        # answers statfs with zeros, a folder on it is refused.
        if os.geteuid() != 0:
            self.skipTest("needs root, to read root's FUSE mount as another user")
        with TestVolume() as volume:
            volume.command(f"free share {GIB}")
            paths = [volume.root, os.path.join(volume.root, "share")]
            collectd = Collectd("LoadPlugin sharegauge\n<Plugin sharegauge>\n"
                                + "".join(f'  Path "{path}"\n' for path in paths) + "</Plugin>", user=NOBODY)
            try:
                for path in paths:
                    instance = "sharegauge-" + path.lstrip("/").replace("/", "-")
                    states = lambda: [value for _, value in collectd.values(f"{instance}/sharegauge_state")]
                    # Starting, at a read before the first answer; then denied.
                    self.assertTrue(wait_until(lambda: states()[-1:] == [DENIED_STATE], seconds=60),
                                    f"{path}: states {states()}; log: {collectd.log_lines()}")
                    self.assertEqual({series for series in collectd.series() if series.startswith(instance + "/")},
                                     {f"{instance}/sharegauge_state"})
            finally:
                collectd.close()

    def test_a_path_is_a_share_gone_until_one_is_mounted_there_unless_it_is_local(self):
        # A Path is meant to be a share, as df reports only mount points: on
        # an empty folder it is gone with no values, until a share is
        # mounted there (a bind mount of the test volume), which is logged.
        with TestVolume() as volume:
            volume.command(f"free / {3 * GIB}")
            share, local = (tempfile.mkdtemp(prefix="sharegauge-collectd-" + name + "-") for name in ("share", "local"))
            share_instance, local_instance = (path.lstrip("/").replace("/", "-") for path in (share, local))
            collectd = Collectd(f'''LoadPlugin sharegauge
<Plugin sharegauge>
  Path "{share}"
  LocalPath "{local}"
</Plugin>''')
            try:
                state = lambda instance: [value for _, value in collectd.values(f"sharegauge-{instance}/sharegauge_state")]
                self.assertTrue(wait_until(lambda: len(state(share_instance)) >= 3 and len(state(local_instance)) >= 3,
                                           seconds=60), collectd.log_lines())
                self.assertEqual(state(share_instance)[-1], GONE_STATE)
                self.assertEqual(state(local_instance)[-1], 0)
                self.assertEqual({series for series in collectd.series() if series.startswith(f"sharegauge-{share_instance}/")},
                                 {f"sharegauge-{share_instance}/sharegauge_state"})
                self.assertTrue(collectd.values(f"sharegauge-{local_instance}/df_complex-free"))
                subprocess.run(["mount", "--bind", volume.root, share], check=True)
                self.assertTrue(wait_until(lambda: collectd.values(f"sharegauge-{share_instance}/df_complex-free"),
                                           seconds=30), collectd.log_lines())
                self.assertEqual(collectd.values(f"sharegauge-{share_instance}/df_complex-free")[-1][1], 3 * GIB)
                self.assertEqual(state(share_instance)[-1], 0)
                lines = collectd.log_lines()
                self.assertTrue(any(f"{share}: now on sharegauge-test (fuse), was on " in line for line in lines), lines)
                self.assertTrue(any(f"{share}: gone -> ok" in line for line in lines), lines)
            finally:
                collectd.close()
                subprocess.run(["umount", "-l", share], check=False, stderr=subprocess.DEVNULL)
                for folder in (share, local):
                    os.rmdir(folder)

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
        self.assertFalse([line for line in collectd.log_lines() if "Replacing DS" in line],
                         "the plugin's own type and the types file's met")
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


class PastedDfBlock(unittest.TestCase):
    """A df block pasted into the plugin's, with DispatchAs "df" and no
    types file of the plugin's: the same identifiers as collectd's df plugin
    writes for the same mount, and the state beside them."""

    def setUp(self):
        if not os.path.exists(COLLECTD):
            self.skipTest(f"no {COLLECTD} (collectd-core)")

    def test_each_block_writes_what_df_writes_for_the_mount(self):
        # A device of its own: df reports each device once, the first mount of it.
        device = f"sharegauge-test-{os.getpid()}"
        with TestVolume("--fsname", device) as volume:
            root = volume.root
            self.assertRegex(root, r"^[\w/-]+$", "a mount point that needs no escaping in a regular expression")
            with open("/proc/self/mounts") as mounts:
                fstype = next(line.split()[2] for line in mounts if line.split()[1] == root)
            named = root.lstrip("/").replace("/", "-")
            cases = [
                # (the df block, the instance df writes)
                (f'MountPoint "/^{root}$/"\n  FSType "{fstype}"\n  IgnoreSelected false\n  LogOnce true\n'
                 '  ReportInodes true\n  ValuesPercentage true', named),
                (f'MountPoint "{root}"\n  Device "{device}"\n  ReportByDevice true\n  ValuesAbsolute true', device),
                # A selection that holds no mount: nothing from either.
                (f'MountPoint "/^{root}$/"\n  FSType "nfs4"', None),
            ]
            for block, instance in cases:
                with self.subTest(block=block):
                    df = self.run_collectd(f"LoadPlugin df\n<Plugin df>\n  {block}\n</Plugin>", instance)
                    ours = self.run_collectd(
                        f'LoadPlugin sharegauge\n<Plugin sharegauge>\n  {block}\n  DispatchAs "df"\n</Plugin>',
                        instance)
                    state = {f"df-{instance}/sharegauge_state"} if instance else set()
                    self.assertEqual(ours["series"], df["series"] | state, ours["log"])
                    if instance:
                        self.assertEqual(ours["free"], df["free"])
                        self.assertEqual(ours["state"], 0)
                    for log in (df["log"], ours["log"]):
                        self.assertFalse([line for line in log if re.search(
                            r"\[error\]|Dataset|Replacing DS|not found|unknown option", line)], log)

    def test_an_unknown_option_stops_the_start_naming_the_options_that_the_manual_page_lists(self):
        collectd = Collectd('LoadPlugin sharegauge\n<Plugin sharegauge>\n  ReportReserved true\n</Plugin>')
        try:
            self.assertTrue(wait_until(collectd.finished, seconds=30), "collectd started")
            log = "\n".join(collectd.log_lines())
        finally:
            collectd.close()
        listed = re.search(r'unknown option "ReportReserved" \(([^)]*)\)', log)
        self.assertIsNotNone(listed, log)
        with open(MANUAL_PAGE) as page:
            items = re.findall(r"^\.TP\n\.B[IR]? (\w+)", page.read().split(".SH OPTIONS")[1].split(".SH VALUES")[0],
                               re.M)
        self.assertEqual(listed.group(1).split(", "), items)

    def run_collectd(self, plugins_config, instance):
        """What a collectd with `plugins_config` wrote under df- in some seconds of values."""
        collectd = Collectd(plugins_config, types_db=False)
        try:
            wait_until(lambda: len(collectd.values("load/load")) >= 3, seconds=30)
            if instance:
                wait_until(lambda: len(collectd.values(f"df-{instance}/df_complex-free")) >= 2, seconds=30)
            collectd.stop(10)
            state = collectd.values(f"df-{instance}/sharegauge_state") if instance else []
            free = collectd.values(f"df-{instance}/df_complex-free") if instance else []
            return {"series": {series for series in collectd.series() if series.startswith("df-")},
                    "free": free[-1][1] if free else None, "state": state[-1][1] if state else None,
                    "log": collectd.log_lines()}
        finally:
            collectd.close()


if __name__ == "__main__":
    unittest.main()
