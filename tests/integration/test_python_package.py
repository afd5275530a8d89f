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
        sharegauge.disk_usage(4.2)


def test_a_descriptor_and_a_relative_path_as_psutil_and_os_statvfs_take_them(tmpfs, monkeypatch):
    expected = psutil.disk_usage(tmpfs)
    descriptor = os.open(tmpfs, os.O_RDONLY)
    try:
        assert sharegauge.disk_usage(descriptor) == expected == psutil.disk_usage(descriptor)
        # A file deleted since it was opened: still its volume, as os.statvfs says.
        with open(os.path.join(tmpfs, "gone"), "w") as gone:
            os.unlink(gone.name)
            assert sharegauge.disk_usage(gone.fileno()) == expected
    finally:
        os.close(descriptor)
    # A descriptor that is not open: psutil's EBADF; one that holds no file: an OSError too.
    with pytest.raises(OSError) as theirs:
        psutil.disk_usage(descriptor)
    with pytest.raises(OSError) as ours:
        sharegauge.disk_usage(descriptor)
    assert (type(ours.value), ours.value.errno) == (type(theirs.value), theirs.value.errno) == (OSError, errno.EBADF)
    reading, writing = os.pipe()
    try:
        with pytest.raises(OSError):
            sharegauge.disk_usage(reading)
    finally:
        os.close(reading), os.close(writing)
    # A relative path is the working folder's at the call: a later chdir changes nothing of it.
    os.mkdir(os.path.join(tmpfs, "inside"))
    monkeypatch.chdir(tmpfs)
    assert sharegauge.disk_usage("inside") == sharegauge.disk_usage(b"inside") == psutil.disk_usage("inside")
    monkeypatch.chdir("/")
    assert sharegauge.disk_usage(os.path.join(tmpfs, "inside")) == expected
    assert sharegauge.status(os.path.join(tmpfs, "inside")).state == "ok"
    # An error keeps psutil's type and names the path as given.
    for path in ("nowhere", ""):
        with pytest.raises(FileNotFoundError) as theirs:
            psutil.disk_usage(path)
        with pytest.raises(FileNotFoundError) as ours:
            sharegauge.disk_usage(path)
        assert (ours.value.errno, ours.value.filename) == (theirs.value.errno, theirs.value.filename)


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


def test_a_denied_path_raises_permission_error(volume):
    # Root may enter every folder: the check drops to nobody in a child first.
    # Root's FUSE mount, made without allow_other, lets nobody in: its root
    # answers statfs with zeros, a folder on it is refused.
    volume.command(f"free share {GIB}")
    with tempfile.TemporaryDirectory() as closed:
        os.chmod(closed, 0o700)
        inside = os.path.join(closed, "inside")
        os.mkdir(inside)
        program = (
            "import os, sys, sharegauge\n"
            "os.setgroups([]); os.setgid(65534); os.setuid(65534)\n"
            "for path in sys.argv[1:]:\n"
            "    try:\n"
            "        print(sharegauge.disk_usage(path))\n"
            "    except PermissionError as denied:\n"
            "        print(denied.errno, sharegauge.status(path).state)\n")
        paths = [inside, volume.root, os.path.join(volume.root, "share")]
        run = subprocess.run([sys.executable, "-c", program] + paths, capture_output=True, text=True,
                             timeout=30 * TIME_SCALE, env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)))
        assert run.stdout.splitlines() == [f"{errno.EACCES} denied"] * len(paths), run.stderr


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
    # The query began at the registration or a moment after: it has waited up to the call's time.
    assert isinstance(raised.value, sharegauge.ShareHungError) and 0 < raised.value.waited <= took

    # A share that hangs after an answer: the last valid usage and its age come with the error.
    volume.command("hang share")
    assert wait_until(lambda: sharegauge.status(share).state == "hung")
    with pytest.raises(TimeoutError) as raised:
        sharegauge.disk_usage(share, timeout=0.5)
    assert raised.value.usage == before and raised.value.age > 0 and raised.value.waited > 0.5
    assert type(raised.value) is sharegauge.ShareHungError and isinstance(raised.value, TimeoutError)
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


def test_each_interpreter_gets_its_own_result_type(tmpfs):
    # A subinterpreter that imports the package, and is gone, leaves the main
    # interpreter's results as they were: its own named tuple, which pickles.
    program = (
        "import pickle, sys, _xxsubinterpreters as interpreters, sharegauge\n"
        "sub = interpreters.create()\n"
        "interpreters.run_string(sub, 'import sys, sharegauge\\n'\n"
        "    'assert isinstance(sharegauge.disk_usage(sys.argv[1]), sharegauge.sdiskusage)')\n"
        "interpreters.destroy(sub)\n"
        "for usage in (sharegauge.disk_usage(sys.argv[1]), sharegauge.status(sys.argv[1]).usage):\n"
        "    assert isinstance(usage, sharegauge.sdiskusage), type(usage)\n"
        "    assert pickle.loads(pickle.dumps(usage)) == usage\n"
        "print('ok')\n")
    run = subprocess.run([sys.executable, "-c", program, tmpfs], capture_output=True, text=True,
                         timeout=30 * TIME_SCALE, env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)))
    assert run.stdout == "ok\n", run.stderr


def test_an_interpreter_exits_cleanly_while_a_daemon_thread_waits_on_a_hung_share(volume):
    volume.command("hang never")
    never = os.path.join(volume.root, "never")
    program = (
        "import sys, threading, sharegauge, sharegauge._native as native\n"
        "threading.Thread(target=sharegauge.disk_usage, args=(sys.argv[1], 3600), daemon=True).start()\n"
        "while not native.check(sys.argv[1])[0]: pass\n"
        "print('waiting', flush=True)\n")
    run = subprocess.Popen([sys.executable, "-c", program, never], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                           text=True, env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)))
    try:
        assert run.stdout.readline() == "waiting\n"

        # The kernel holds the exit for the poller's hung query: the
        # interpreter has ended once its main thread is a zombie.
        def main_thread_ended():
            with open(f"/proc/{run.pid}/stat") as stat:
                return stat.read().rsplit(")", 1)[1].split()[0] == "Z"
        wait_until(main_thread_ended, seconds=10)
    finally:
        volume.command("release")
    assert run.wait(timeout=30 * TIME_SCALE) == 0, run.stderr.read()


def test_a_child_forked_during_a_hang_counts_it_from_when_it_began(volume):
    volume.command(f"free share {GIB}")
    share = os.path.join(volume.root, "share")
    before = sharegauge.disk_usage(share)
    volume.command("hang share")
    assert wait_until(lambda: sharegauge.status(share).state == "hung")
    with pytest.raises(TimeoutError):
        sharegauge.disk_usage(share, timeout=1.0)
    readable, writable = os.pipe()
    child = os.fork()
    if child == 0:
        try:
            os.close(readable)
            try:
                outcome = f"usage {tuple(sharegauge.disk_usage(share, timeout=1.0))}"
            except TimeoutError as raised:
                outcome = f"TimeoutError {raised.usage == before}"
            os.write(writable, f"{sharegauge.status(share).state} {outcome}\n".encode())
        finally:
            os._exit(0)
    os.close(writable)
    with os.fdopen(readable) as answer:
        said = answer.readline().strip().split(maxsplit=1)
    volume.command("release")  # the child's own poller waits in the same hang
    os.waitpid(child, 0)
    assert said == ["hung", "TimeoutError True"], "the child took the hung share's last reading for a fresh one"


def test_one_hung_threshold_judges_disk_usage_and_status_alike(volume, monkeypatch):
    monkeypatch.setattr(sharegauge, "hung_after", 2.0)
    volume.command(f"free share {GIB}")
    share = os.path.join(volume.root, "share")
    before = sharegauge.disk_usage(share)
    volume.command("hang share")
    # Through the hang, whenever status() says the same before and after a
    # disk_usage call, disk_usage says it too: the last usage while ok, TimeoutError once hung.
    seen = set()
    deadline = time.monotonic() + 30 * TIME_SCALE
    while "hung" not in seen:
        assert time.monotonic() < deadline, seen
        first = sharegauge.status(share)
        try:
            usage = sharegauge.disk_usage(share, timeout=0.5)
        except TimeoutError as hung:
            usage = hung
        last = sharegauge.status(share)
        if first.state == last.state:
            seen.add(last.state)
            assert usage == before if last.state == "ok" else isinstance(usage, TimeoutError), (last, usage)
        time.sleep(0.05)
    assert "ok" in seen  # the first 2 s of the hang served the last usage
    assert sharegauge.status(share).description.startswith("hung for ")
    volume.command("release")
    assert wait_until(lambda: sharegauge.status(share).state == "ok")


def test_a_path_meant_to_be_a_share_is_gone_on_a_local_folder(volume):
    folder = tempfile.mkdtemp(prefix="sharegauge-python-folder-")
    try:
        assert wait_until(lambda: sharegauge.status(folder).state == "ok")
        gone = sharegauge.status(folder, expect_network=True)
        assert (gone.state, gone.description) == ("gone", "gone: its share is not mounted")
        assert wait_until(lambda: sharegauge.status(volume.root, expect_network=True).state == "ok")
    finally:
        os.rmdir(folder)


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
