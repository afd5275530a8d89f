"""The FUSE test volume, whose statfs answers, fails or hangs on command,
driven from Python tests."""
import os
import subprocess
import tempfile

from support import LineReader

TEST_VOLUME = os.environ["SHAREGAUGE_TEST_VOLUME"]


class TestVolume:
    """The FUSE volume whose statfs answers, fails or hangs on command;
    `options` are the daemon's (--fsname NAME: the mount table's device)."""

    def __init__(self, *options):
        self.options = options

    def __enter__(self):
        self.root = tempfile.mkdtemp(prefix="sharegauge-watch-volume-")
        self.daemon = subprocess.Popen([TEST_VOLUME, self.root, *self.options], stdin=subprocess.PIPE,
                                       stdout=subprocess.PIPE, text=True, bufsize=1)
        self.replies = LineReader(self.daemon.stdout, "the FUSE test volume")
        if self.replies.line().strip() != "mounted":
            raise RuntimeError("FUSE test volume did not mount: these tests need /dev/fuse, fuse3 and root")
        return self

    def command(self, line):
        self.daemon.stdin.write(line + "\n")
        reply = self.replies.line().strip()
        if reply != "ok":
            raise RuntimeError(f"test volume: {line!r} gave {reply!r}")

    def __exit__(self, *exc):
        self.daemon.stdin.close()  # releases every hang and ends the volume
        self.daemon.wait(timeout=30)
        self.daemon.stdout.close()
        with open("/proc/self/mounts") as mounts:
            if any(line.split()[1] == self.root for line in mounts):
                subprocess.run(["umount", "-l", self.root], check=False, stderr=subprocess.DEVNULL)
        os.rmdir(self.root)
