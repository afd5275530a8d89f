"""What the Python tests share: the header's constants, waiting for an event
with a deadline (the sanitizer builds stretch it by SHAREGAUGE_TEST_TIME_SCALE),
and a free port on 127.0.0.1."""
import os
import re
import socket
import time

TIME_SCALE = int(os.environ.get("SHAREGAUGE_TEST_TIME_SCALE", "1"))


def _header_constant(name):
    header = os.path.join(os.path.dirname(__file__), "..", "..", "include", "sharegauge.h")
    with open(header) as text:
        return re.search(rf"#define {name} (\S+)", text.read()).group(1)


GIB = int(float(_header_constant("SHAREGAUGE_BYTES_PER_GIB")))
NO_READING_BITS = int(_header_constant("SHAREGAUGE_NO_READING_BITS").rstrip("ULul"), 16)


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
