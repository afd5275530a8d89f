"""The Python package, run by pytest on Debian's Python: disk_usage against
psutil's and shutil's, on the FUSE test volume while it answers, fails and
hangs, with every error it raises; status; and Monitor, both through the
compiled module and through the shared library by ctypes."""
import errno
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import threading
import time

import psutil
import pytest

import sharegauge
from fuse_volume import TestVolume
from support import GIB, TIME_SCALE, LineReader, wait_until

LIBRARY = os.environ["SHAREGAUGE_LIBRARY"]


@pytest.fixture(autouse=True)
def forget_paths():
    yield
    sharegauge.Monitor().close()


@pytest.fixture
def tmpfs():
    root = tempfile.mkdtemp(prefix="sharegauge-python-tmpfs-")
    subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64m", "sharegauge-test", root], check=True)
    try:
        with open(os.path.join(root, "filler"), "wb") as filler:
            filler.write(b"\0" * (5 << 20))
        yield root
    finally:
        subprocess.run(["umount", "-l", root], check=False)
        os.rmdir(root)


@pytest.fixture
def volume():
    with TestVolume() as test_volume:
        yield test_volume


def test_usage_is_psutil_s_on_a_tmpfs_and_on_root(tmpfs):
    # On a tmpfs nothing else writes, so every field is psutil's exactly.
    assert sharegauge.disk_usage(tmpfs) == psutil.disk_usage(tmpfs)
    total, used, free, percent = sharegauge.disk_usage(tmpfs)
    assert used >= 5 << 20 and (total, used, free) == tuple(shutil.disk_usage(tmpfs))
    # On / other programs write between the two calls: the same size, the rest close.
    ours, theirs = sharegauge.disk_usage("/"), psutil.disk_usage("/")
    assert ours.total == theirs.total
    assert abs(ours.used - theirs.used) < 256 << 20 and abs(ours.free - theirs.free) < 256 << 20
    assert abs(ours.percent - theirs.percent) <= 0.2
    assert ours._fields == theirs._fields


def test_a_path_as_str_bytes_or_path_like_names_one_registration(tmpfs):
    odd = os.path.join(os.fsencode(tmpfs), b"caf\xe9")  # not UTF-8: str holds it as a surrogate
    os.mkdir(odd)
    expected = psutil.disk_usage(tmpfs)
    for path in (odd, os.fsdecode(odd), pathlib.Path(os.fsdecode(odd))):
        assert sharegauge.disk_usage(path) == expected
    with pytest.raises(ValueError):
        sharegauge.disk_usage("/tmp\0/x")
    with pytest.raises(ValueError):
        sharegauge.disk_usage("/", timeout=-1)
    assert sharegauge.disk_usage(tmpfs, timeout=float("inf")) == expected  # a first wait with no bound
    with pytest.raises(TypeError):
        sharegauge.disk_usage(42)


def test_each_state_raises_its_os_error(volume):
    volume.command("fail failing")
    cases = [
        (os.path.join(volume.root, "nowhere", "x"), FileNotFoundError, errno.ENOENT, "missing"),
        (os.path.join(volume.root, "failing"), OSError, errno.EIO, "failing"),
    ]
    for path, kind, number, state in cases:
        with pytest.raises(kind) as raised:
            sharegauge.disk_usage(path)
        assert raised.value.errno == number and raised.value.filename == path
        assert sharegauge.status(path).state == state and sharegauge.status(path).error == number
    assert sharegauge.STATES == ("ok", "starting", "hung", "failing", "missing", "denied", "gone")


def test_a_denied_path_raises_permission_error():
    # Root may enter every folder: the check drops to nobody in a child first.
    with tempfile.TemporaryDirectory() as closed:
        os.chmod(closed, 0o700)
        inside = os.path.join(closed, "inside")
        os.mkdir(inside)
        program = (
            "import os, sys, sharegauge\n"
            "os.setgid(65534); os.setuid(65534)\n"
            "try:\n"
            "    sharegauge.disk_usage(sys.argv[1])\n"
            "except PermissionError as denied:\n"
            "    print(denied.errno, sharegauge.status(sys.argv[1]).state)\n")
        run = subprocess.run([sys.executable, "-c", program, inside], capture_output=True, text=True,
                             timeout=30 * TIME_SCALE, env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)))
        assert run.stdout.split() == [str(errno.EACCES), "denied"], run.stderr


def test_a_hung_share_answers_within_the_timeout_while_psutil_blocks(volume):
    volume.command(f"free share {7 * GIB}")
    share = os.path.join(volume.root, "share")
    before = sharegauge.disk_usage(share)
    assert before.free == 7 * GIB and sharegauge.status(share).state == "ok"

    # A share hung from its first query: psutil's call blocks in the kernel.
    volume.command("hang never")
    never = os.path.join(volume.root, "never")
    blocked = threading.Thread(target=psutil.disk_usage, args=(never,), daemon=True)
    blocked.start()
    timeout = 0.3
    started = time.monotonic()
    with pytest.raises(TimeoutError) as raised:
        sharegauge.disk_usage(never, timeout=timeout)
    took = time.monotonic() - started
    assert took < timeout + 0.05, f"disk_usage took {took:.3f} s with a timeout of {timeout} s"
    assert blocked.is_alive()
    assert raised.value.errno == errno.ETIMEDOUT and raised.value.usage is None and raised.value.age is None

    # A share that hangs after an answer: the last valid usage and its age come with the error.
    volume.command("hang share")
    assert wait_until(lambda: sharegauge.status(share).state == "hung")
    with pytest.raises(TimeoutError) as raised:
        sharegauge.disk_usage(share, timeout=0.5)
    assert raised.value.usage == before and raised.value.age > 0
    status = sharegauge.status(share)
    assert status.description.startswith("hung for ") and status.usage == before

    # Calls on the hung shares return at once and start no thread.
    threads = len(os.listdir("/proc/self/task"))
    for _ in range(500):
        for path in (share, never):
            with pytest.raises(TimeoutError):
                sharegauge.disk_usage(path, timeout=0.01)
    assert len(os.listdir("/proc/self/task")) == threads

    volume.command("release")
    blocked.join(timeout=30 * TIME_SCALE)
    assert wait_until(lambda: sharegauge.status(share).state == "ok")
    assert sharegauge.disk_usage(share) == before


TOUCH_HUNG_SHARE = """
import sys, time, sharegauge
path, library, then = sys.argv[1:]
if library:
    monitor = sharegauge.Monitor(library)
    monitor.add(path)
    time.sleep(0.3)
    assert monitor.free_gib(path) is None
else:
    try:
        sharegauge.disk_usage(path, timeout=0.3)
    except TimeoutError:
        pass
print("touched", flush=True)
if then == "sleep":
    time.sleep(600)
"""


@pytest.mark.parametrize("library", [None, LIBRARY], ids=["compiled module", "shared library by ctypes"])
@pytest.mark.parametrize("end", ["exit", "SIGKILL"])
def test_a_script_that_touched_a_hung_share_ends_at_once(volume, library, end):
    # The query that the kernel holds is the helper process's, not the script's.
    volume.command("hang hung")
    script = subprocess.Popen([sys.executable, "-c", TOUCH_HUNG_SHARE, os.path.join(volume.root, "hung"),
                               library or "", "sleep" if end == "SIGKILL" else "exit"],
                              stdout=subprocess.PIPE, env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)))
    try:
        assert LineReader(script.stdout, "the script").line() == "touched\n"
        started = time.monotonic()
        if end == "SIGKILL":
            script.kill()
        assert wait_until(lambda: script.poll() is not None, seconds=0.5, interval=0.005), \
            f"the script was still there 0.5 s after its {end}"
        print(f"{end}: the script was gone {time.monotonic() - started:.3f} s after it")
    finally:
        volume.command("release")
        script.kill()
        script.wait(timeout=30 * TIME_SCALE)
        script.stdout.close()


@pytest.mark.parametrize("library", [None, LIBRARY], ids=["compiled module", "shared library by ctypes"])
def test_monitor_is_the_three_functions(volume, library):
    volume.command(f"free share {3 * GIB}")
    share = os.path.join(volume.root, "share")
    with sharegauge.Monitor(library) as monitor:
        monitor.add(share)
        monitor.add(os.path.join(volume.root, "nowhere", "x"))
        assert wait_until(lambda: monitor.free_gib(share) is not None)
        assert monitor.free_gib(share) == 3.0
        assert monitor.free_gib(os.path.join(volume.root, "nowhere", "x")) is None
        with pytest.raises(KeyError):
            monitor.free_gib("/never/added")
    with pytest.raises(KeyError):
        monitor.free_gib(share)  # the clean-up forgot it
