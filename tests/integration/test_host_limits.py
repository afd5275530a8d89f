"""The library in a host under the system's own limits, through the shared
object: a pids limit that refuses threads."""
import math
import os
import tempfile
import time
import unittest

from fuse_volume import TestVolume
from host_driver import HostProcess
from support import GIB, wait_until

HOST = os.environ["SHAREGAUGE_HOST"]
LIBRARY = os.environ["SHAREGAUGE_LIBRARY"]
PIDS = "/sys/fs/cgroup/pids"  # cgroup v1; v2 has the same files under the unified root


def enabled_for_children(root):
    """cgroup v2: whether a group made under `root` gets the pids controller."""
    try:
        with open(os.path.join(root, "cgroup.subtree_control")) as control:
            return "pids" in control.read().split()
    except OSError:
        return False


def pids_cgroup_root():
    """The root to make a pids group under, and why there is none."""
    if os.geteuid() != 0:
        return None, "needs root"
    if os.path.exists(os.path.join(PIDS, "cgroup.procs")):
        root = PIDS
    elif enabled_for_children("/sys/fs/cgroup"):
        root = "/sys/fs/cgroup"
    else:
        return None, "no pids cgroup controller"
    # A container may show the hierarchy read-only.
    try:
        os.rmdir(tempfile.mkdtemp(prefix="sharegauge-probe-", dir=root))
    except OSError as error:
        return None, f"cannot make a group under {root}: {error}"
    return root, ""


ROOT, NO_ROOT = pids_cgroup_root()


@unittest.skipUnless(ROOT, NO_ROOT)
class PidsLimit(unittest.TestCase):
    def setUp(self):
        self.host = HostProcess([HOST])
        self.assertEqual(self.host.ask("load " + LIBRARY), "ok")
        self.group = tempfile.mkdtemp(prefix="sharegauge-pids-", dir=ROOT)
        self.folders = [tempfile.mkdtemp(prefix="sharegauge-limit-") for _ in range(6)]

    def tearDown(self):
        self.set_limit("max")
        self.host.ask("cleanup")
        self.assertEqual(self.host.close(), 0, "the host did not exit cleanly")
        with open(os.path.join(ROOT, "cgroup.procs"), "w") as procs:
            procs.write(str(os.getpid()))  # nothing of the test's left inside
        os.rmdir(self.group)
        for folder in self.folders:
            os.rmdir(folder)

    def set_limit(self, value):
        with open(os.path.join(self.group, "pids.max"), "w") as limit:
            limit.write(str(value))

    def test_paths_refused_a_poller_read_by_themselves_once_threads_can_be_had(self):
        baseline = self.host.threads()
        with open(os.path.join(self.group, "cgroup.procs"), "w") as procs:
            procs.write(str(self.host.process.pid))
        self.set_limit(baseline + 2)  # room for two pollers
        for folder in self.folders:
            self.host.ask("add " + folder)
        self.assertTrue(wait_until(lambda: sum(not math.isnan(self.host.reading(f)) for f in self.folders) == 2))
        self.assertEqual(self.host.threads(), baseline + 2)

        self.set_limit("max")
        # No call into the library from here on until every poller runs.
        self.assertTrue(wait_until(lambda: self.host.threads() == baseline + len(self.folders), seconds=10),
                        "the refused pollers did not come back by themselves")
        self.assertTrue(wait_until(lambda: all(not math.isnan(self.host.reading(f)) for f in self.folders)))

    def helpers(self):
        """The host's children that run the helper program of FUSE queries."""
        found = []
        for task in os.listdir(f"/proc/{self.host.process.pid}/task"):
            with open(f"/proc/{self.host.process.pid}/task/{task}/children") as children:
                for child in children.read().split():
                    try:
                        with open(f"/proc/{child}/comm") as comm:
                            if comm.read().strip() == "sharegauge-quer":
                                found.append(int(child))
                    except FileNotFoundError:
                        pass
        return found

    def test_a_fuse_path_whose_helper_the_limit_refuses_reads_from_its_poller_until_one_starts(self):
        with TestVolume() as volume:
            volume.command(f"free share {3 * GIB}")
            share = os.path.join(volume.root, "share")
            baseline = self.host.threads()
            with open(os.path.join(self.group, "cgroup.procs"), "w") as procs:
                procs.write(str(self.host.process.pid))
            self.set_limit(baseline + 1)  # room for the poller, none for the helper
            self.host.ask("add " + share)
            self.assertTrue(wait_until(lambda: self.host.reading(share) == 3.0))
            self.assertEqual(self.helpers(), [], "a helper started beyond the limit")
            volume.command(f"free share {4 * GIB}")
            self.assertTrue(wait_until(lambda: self.host.reading(share) == 4.0), "the poller's own query stopped")

            self.set_limit("max")
            # Tried again by itself, a period after the refusal and then at doubling intervals, at
            # least once a minute.
            self.assertTrue(wait_until(lambda: len(self.helpers()) == 1, seconds=70), "no helper started")
            volume.command(f"free share {5 * GIB}")
            self.assertTrue(wait_until(lambda: self.host.reading(share) == 5.0))
            self.host.ask("cleanup")
            self.assertTrue(wait_until(lambda: not self.helpers()), "the helper outlived the FUSE path")

    def test_a_host_child_handler_that_reads_leaves_the_child_working(self):
        # A plugin host's fork handler, registered before the library, reads a
        # drive in the child; the starter was refused earlier and its retry
        # is due, so that read claims it before the library's own handler runs.
        baseline = self.host.threads()
        with open(os.path.join(self.group, "cgroup.procs"), "w") as procs:
            procs.write(str(self.host.process.pid))
        self.set_limit(baseline)  # no room: the poller and the starter are refused
        folder = self.folders[0]
        self.host.ask("add " + folder)
        self.assertTrue(math.isnan(self.host.reading(folder)))
        self.set_limit("max")  # room for the fork, and nothing calls the library
        time.sleep(1.5)  # until the refused starter's retry is due, with no call meanwhile
        self.assertEqual(self.host.ask("readinchild " + folder, timeout=90), "ok")


if __name__ == "__main__":
    unittest.main()
