"""The shared object in a Python host through ctypes, as docs/python.md shows it,
including workers forked by multiprocessing after the drives were added."""
import ctypes
import multiprocessing
import os
import unittest

from fuse_volume import TestVolume
from support import GIB, TIME_SCALE, wait_until

library = ctypes.CDLL(os.environ["SHAREGAUGE_LIBRARY"])
library.AddNetworkDrive.argtypes = [ctypes.c_char_p]
library.CheckNetworkDrive.argtypes = [ctypes.c_char_p, ctypes.POINTER(ctypes.c_double)]
library.CheckNetworkDrive.restype = ctypes.c_int32


def read_until(path, expected, seconds=20.0):
    """The reading once it equals `expected`, or the last one seen (None: not registered)."""
    gib = ctypes.c_double()
    found = [0]

    def reads_expected():
        found[0] = library.CheckNetworkDrive(path, ctypes.byref(gib))
        return found[0] == 1 and gib.value == expected
    wait_until(reads_expected, seconds, interval=0.01)
    return gib.value if found[0] == 1 else None


def worker_reading(path_and_expected):
    path, expected = path_and_expected
    return os.getpid(), read_until(path, expected)


class ForkedWorkers(unittest.TestCase):
    def test_workers_forked_after_the_add_follow_the_volume(self):
        with TestVolume() as volume:
            volume.command(f"free share {GIB}")
            path = (volume.root + "/share").encode()
            library.AddNetworkDrive(path)
            self.assertEqual(read_until(path, 1.0), 1.0)
            with multiprocessing.get_context("fork").Pool(3) as pool:
                # The pool forks its workers as it starts; the volume changes only after.
                volume.command(f"free share {5 * GIB}")
                # With a deadline: a deadlocked worker is what this test looks for.
                results = pool.map_async(worker_reading, [(path, 5.0)] * 6, chunksize=1).get(60 * TIME_SCALE)
            self.assertEqual([reading for _, reading in results], [5.0] * 6)
            self.assertNotIn(os.getpid(), [pid for pid, _ in results])
            self.assertEqual(read_until(path, 5.0), 5.0)  # and the parent still polls
            library.CleanupAllNetworkDrives()


if __name__ == "__main__":
    unittest.main()
