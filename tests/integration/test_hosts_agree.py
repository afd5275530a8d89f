"""Every host side by side on one share of the FUSE test volume: the watcher
(--json, and its textfile), its --check on that textfile, the Python
package's status() and the collectd plugin, each with its default hung
threshold and each taking the path as a share, see the same state at the
same moment while the share answers, answers slowly, hangs, denies and is
unmounted."""
import json
import os
import re
import subprocess
import tempfile
import threading
import time
import unittest

import sharegauge
from fuse_volume import TestVolume
from support import GIB, TIME_SCALE, LineReader, wait_until
from test_collectd import COLLECTD, Collectd

WATCH = os.environ["SHAREGAUGE_WATCH"]
# The collectd state's numbers, in the order of the states' table.
STATE_NAMES = sharegauge.STATES


class LatestRefresh:
    """The watcher's latest JSON refresh, read as it comes."""

    def __init__(self, stdout):
        self.latest = None
        self.lines = LineReader(stdout, "the watcher")
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        try:
            while line := self.lines.line(seconds=300):
                self.latest = json.loads(line)["drives"][0]
        except (TimeoutError, ValueError, OSError):
            pass


class HostsAgree(unittest.TestCase):
    def setUp(self):
        if not os.path.exists(COLLECTD):
            self.skipTest(f"no {COLLECTD} (collectd-core)")

    def test_the_watcher_its_check_python_and_collectd_see_one_state_at_one_moment(self):
        with TestVolume() as volume, tempfile.TemporaryDirectory() as folder:
            share = volume.root
            instance = share.lstrip("/").replace("/", "-")
            volume.command(f"free / {4 * GIB}")
            textfile = os.path.join(folder, "sharegauge.prom")
            watcher = subprocess.Popen([WATCH, "--json", "--textfile", textfile, "--interval", "0.2",
                                        "--expect-network", share], stdout=subprocess.PIPE,
                                       stderr=subprocess.DEVNULL)
            collectd = Collectd(f'LoadPlugin sharegauge\n<Plugin sharegauge>\n  Path "{share}"\n</Plugin>')
            try:
                refresh = LatestRefresh(watcher.stdout)

                def check():
                    done = subprocess.run([WATCH, "--check", textfile, "-v", share], capture_output=True,
                                          text=True, timeout=30)
                    found = re.search(r"state (\w+)", done.stdout.splitlines()[-1])
                    return found.group(1) if found else None, done.stdout

                def collectd_state():
                    rows = collectd.values(f"sharegauge-{instance}/sharegauge_state")
                    # The plugin's latest read; an older one is not this moment.
                    if not rows or time.time() - rows[-1][0] > 3 * TIME_SCALE:
                        return None
                    return STATE_NAMES[int(rows[-1][1])]

                def states():
                    status = sharegauge.status(share, expect_network=True)
                    return {"watcher": refresh.latest and refresh.latest["state"], "check": check()[0],
                            "python": status.state, "collectd": collectd_state()}

                def all_say(state, seconds=30):
                    seen = []
                    agreed = wait_until(lambda: seen.append(states()) or set(seen[-1].values()) == {state},
                                        seconds=seconds, interval=0.2)
                    self.assertTrue(agreed, f"not all {state}: {seen[-3:]}")

                all_say("ok")
                # Each query answers in 1.8 s: slow, not hung, in every host, and each says how slow.
                volume.command("slow / 1.8")
                self.assertTrue(wait_until(lambda: refresh.latest["description"].endswith("1.8 s a query")),
                                refresh.latest)
                ended = time.monotonic() + 8
                while time.monotonic() < ended:
                    now = states()
                    self.assertEqual(set(now.values()), {"ok"}, now)
                    time.sleep(0.2)
                self.assertIn("slow", sharegauge.status(share, expect_network=True).description)
                self.assertRegex(check()[1], r"slow: 1\.\d s a query")
                durations = collectd.values(f"sharegauge-{instance}/duration-query")
                self.assertTrue(durations and 1.7 < durations[-1][1] < 3, durations)
                # A query that has waited 10 s is hung everywhere.
                volume.command("slow / 0")
                volume.command("hang /")
                hung_since = time.monotonic()
                all_say("hung")
                while time.monotonic() < hung_since + 10:
                    time.sleep(0.2)
                all_say("hung", seconds=5)
                # Denied, then unmounted: the path is then the local folder below, gone for every host.
                volume.command("deny /")
                all_say("denied")
                volume.command(f"free / {4 * GIB}")
                all_say("ok")
                subprocess.run(["umount", "-l", share], check=True)
                all_say("gone")
            finally:
                watcher.kill()  # not waited for: a poller that the kernel holds keeps it a moment
                watcher.stdout.close()
                collectd.close()
                sharegauge.Monitor().close()


if __name__ == "__main__":
    unittest.main()
