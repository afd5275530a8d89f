"""What the Python tests share: the header's constants, waiting for an event
with a deadline (the sanitizer builds stretch it by SHAREGAUGE_TEST_TIME_SCALE),
reading a program's output line by line with one, and a free port on 127.0.0.1."""
import os
import re
import select
import socket
import time

TIME_SCALE = int(os.environ.get("SHAREGAUGE_TEST_TIME_SCALE", "1"))


def header_constant(name):
    header = os.path.join(os.path.dirname(__file__), "..", "..", "include", "sharegauge.h")
    with open(header) as text:
        return re.search(rf"#define {name} (\S+)", text.read()).group(1)


GIB = int(float(header_constant("SHAREGAUGE_BYTES_PER_GIB")))
NO_READING_BITS = int(header_constant("SHAREGAUGE_NO_READING_BITS").rstrip("ULul"), 16)


def wait_until(done, seconds=20, interval=0.02):
    """Polls `done` until it holds or `seconds` (scaled) pass; whether it held."""
    deadline = time.monotonic() + seconds * TIME_SCALE
    while not done():
        if time.monotonic() > deadline:
            return False
        time.sleep(interval)
    return True


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


class LineReader:
    """The lines a program writes to a pipe, each waited for with a deadline:
    a program that stops writing fails the test there instead of hanging it.
    It reads the pipe's descriptor itself, so nothing else may read the pipe."""

    def __init__(self, pipe, what="the program"):
        self.fd = pipe.fileno()
        self.what = what
        self.pending = b""
        self.ended = False

    def _fill(self, deadline):
        ready, _, _ = select.select([self.fd], [], [], max(0.0, deadline - time.monotonic()))
        if not ready:
            return False
        chunk = os.read(self.fd, 65536)
        self.ended = not chunk
        self.pending += chunk
        return True

    def line(self, seconds=30):
        """The next line, its newline kept; "" once the pipe has ended."""
        deadline = time.monotonic() + seconds * TIME_SCALE
        while b"\n" not in self.pending and not self.ended:
            if not self._fill(deadline):
                raise TimeoutError(f"{self.what} wrote no line within {seconds * TIME_SCALE} s")
        line, newline, self.pending = self.pending.partition(b"\n")
        return (line + newline).decode(errors="replace")

    def rest(self, seconds=30):
        """Everything until the pipe ends."""
        deadline = time.monotonic() + seconds * TIME_SCALE
        while not self.ended:
            if not self._fill(deadline):
                raise TimeoutError(f"{self.what} did not close its output within {seconds * TIME_SCALE} s")
        text, self.pending = self.pending, b""
        return text.decode(errors="replace")
