"""Free space of network shares, read without ever waiting on them.

``disk_usage(path)`` is a drop-in for ``psutil.disk_usage`` and
``shutil.disk_usage`` that never blocks past its timeout, however hung the
share is: the first call registers the path with a poller of the library,
which asks the system for the volume's usage once a second, and later calls
return the latest answer at once. ``status(path)`` tells what the poller
knows of the path.

``hung_after`` is the package's one hung threshold, in seconds (default 5):
a query that has waited longer is hung, for ``disk_usage`` (TimeoutError)
and ``status`` ("hung") alike, and until then the last reading is served.
A share whose queries take longer than the library's second, 1.8 s say, is
slow, not hung: ``status`` says "ok, slow: 1.8 s a query". Set it once
for the process: ``sharegauge.hung_after = 10``. ``Monitor`` is the library's own three functions, for
hosts that want their lifecycle.

On Linux the library is compiled into the package. On Windows ``Monitor``
loads ``Sharegauge.dll`` (beside the package, or named by
``SHAREGAUGE_LIBRARY``), which reports free space only: there ``disk_usage``
and ``status`` raise ``NotImplementedError``.
"""
from __future__ import annotations

import collections
import errno
import math
import os
import sys
from typing import TYPE_CHECKING, NamedTuple, Optional, Union

if TYPE_CHECKING:
    from ._dll import LoadedLibrary

__all__ = ["disk_usage", "status", "Monitor", "Status", "sdiskusage", "ShareHungError", "STATES", "PathArg"]
__version__ = "1.0.0"

PathArg = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]

# psutil's own name and fields, so that code written for it sees no change.
sdiskusage = collections.namedtuple("sdiskusage", ["total", "used", "free", "percent"])
sdiskusage.__doc__ = """A volume's usage, as psutil.disk_usage defines it.

total: bytes in all; used: total minus all that is free; free: what an
unprivileged user may still write; percent: used over used plus free, in
percent, rounded to one decimal."""

class ShareHungError(TimeoutError):
    """What ``disk_usage`` raises for a volume whose query has hung past the
    timeout, or that gave no first answer in it: a TimeoutError (so an
    OSError, as psutil's errors are), errno ETIMEDOUT, with what the library
    still knows."""

    usage: Optional[sdiskusage] = None  # the last valid usage; None before one
    age: Optional[float] = None  # its age in seconds; None before one
    waited: float = 0.0  # seconds that the volume's query has waited


class Status(NamedTuple):
    """What the library knows of a path now."""

    state: str  # one of STATES
    age: Optional[float]  # seconds since the last valid answer; None before one
    error: Optional[int]  # errno of the latest failed query; None if it answered
    description: str  # "ok", "hung for 12 s", "failing: Input/output error", ...
    usage: Optional[sdiskusage]  # the last valid answer's usage; None before one


try:
    from . import _native
except ImportError:  # Windows, or a checkout without the built module
    _native = None  # type: ignore[assignment]
else:
    _native.set_usage_type(sdiskusage)
    _native.set_hung_type(ShareHungError)

# What a path can be in, as sharegauge-watch names it: its own table, from
# the compiled module (none without it, where no path has a state).
STATES: "tuple[str, ...]" = _native.STATES if _native is not None else ()

# Seconds a query may wait before its path is hung; the last reading is
# served until then. The watcher's and the collectd plugin's default too.
hung_after: float = _native.DEFAULT_HUNG_AFTER if _native is not None else 5.0


def _unavailable(what: str) -> NotImplementedError:
    return NotImplementedError(
        f"sharegauge.{what} needs the compiled module, built on Linux only; on Windows use "
        "sharegauge.Monitor, which reads free space through Sharegauge.dll")


def _at_call(path: Union[PathArg, int]) -> Union[str, bytes]:
    """The absolute path that ``path`` names now, as ``os.statvfs`` would
    read it: a relative path from the working folder at this call, an open
    file descriptor as the file it has open (the folder of one deleted since)."""
    if isinstance(path, int):
        try:
            target = os.readlink(f"/proc/self/fd/{path}")
        except (FileNotFoundError, ValueError):
            raise OSError(errno.EBADF, os.strerror(errno.EBADF)) from None
        if target.endswith(" (deleted)"):
            target = os.path.dirname(target[:-len(" (deleted)")])
        if not target.startswith("/"):  # a pipe, a socket: no volume a poller could follow
            raise OSError(errno.EINVAL, f"descriptor {path} holds no file of a volume ({target})")
        return target
    name = os.fspath(path)
    if not name:
        raise FileNotFoundError(errno.ENOENT, os.strerror(errno.ENOENT), path)
    if isinstance(name, bytes):
        return name if name.startswith(b"/") else os.path.join(os.getcwdb(), name)
    return name if name.startswith("/") else os.path.join(os.getcwd(), name)


def disk_usage(path: Union[PathArg, int], timeout: Optional[float] = None) -> sdiskusage:
    """The usage of the volume that holds ``path``; never blocks past ``timeout``.

    ``path`` is what ``psutil.disk_usage`` and ``os.statvfs`` take: a str,
    bytes or path-like (a relative one from the working folder at this
    call), or an open file descriptor (the volume of the file it has open).
    The first call registers the path, whose poller then keeps its usage
    fresh, and waits up to ``timeout`` seconds (default: ``hung_after``, 5)
    for the first answer; later calls return the latest answer at once. The
    result is psutil's named tuple: ``total, used, free, percent =
    disk_usage(path)``. A slow share's last usage is returned until its
    query has waited longer than ``hung_after``, as ``status`` judges it.

    Raises psutil's types, where the path has no valid reading:
      TypeError          ``path`` is none of those
      FileNotFoundError  the path does not exist
      PermissionError    the query was denied
      ShareHungError     (a TimeoutError) the volume's query has hung past
                         ``hung_after`` (or gave no first answer in
                         ``timeout``); its ``usage``, ``age`` and ``waited``
                         say what is known
      OSError            the query failed: its errno and the system's text;
                         ENOTCONN where the share is gone and the path
                         answers from the local folder below it; EBADF for a
                         descriptor that is not open
    The error's ``filename`` is ``path`` as given.
    """
    if _native is None:
        raise _unavailable("disk_usage")
    try:
        return _native.disk_usage(_at_call(path), hung_after if timeout is None else timeout, hung_after)
    except OSError as error:
        error.filename = None if isinstance(path, int) else path
        raise


def status(path: Union[PathArg, int], expect_network: bool = False) -> Status:
    """The path's state, its reading's age and its error, as sharegauge-watch shows them.

    Takes what ``disk_usage`` takes. Registers the path first where it is
    not registered (its state is then "starting"); never waits. A query
    that has waited longer than ``hung_after`` (5 s by default) makes it
    "hung". ``expect_network``: the path is meant to be a share, as the
    watcher's --expect-network and the collectd plugin's Path take it: on a
    local filesystem (its share not mounted) it is "gone".
    """
    if _native is None:
        raise _unavailable("status")
    state, age, error, description, usage = _native.status(_at_call(path), hung_after, expect_network)
    return Status(state, age, error, description, usage)


class _NativeFunctions:
    """The three functions, from the compiled module."""

    def add(self, path: bytes) -> None:
        _native.add(path)

    def check(self, path: bytes) -> "tuple[bool, float]":
        return _native.check(path)

    def cleanup(self) -> None:
        _native.cleanup()


def _encoded(path: PathArg) -> bytes:
    """The bytes the library's functions take: the file system's encoding on
    POSIX, the ANSI code page on Windows (where a character outside it is an
    error, not a question mark)."""
    path = os.fspath(path)
    if isinstance(path, bytes):
        return path
    if sys.platform == "win32":
        return path.encode("mbcs", "strict")
    return os.fsencode(path)


class Monitor:
    """The library's three functions as a context manager.

    ``add(path)`` starts watching a path, ``free_gib(path)`` reads its free
    GiB at once (None while there is no reading), and leaving the ``with``
    block (or ``close()``) cleans up: polling stops and every path is
    forgotten. The library keeps one set of paths per process: a clean-up
    also forgets the paths of ``disk_usage`` (which registers them again
    at its next call) and of any other Monitor of the same library.

    ``library``: the shared library to load by ctypes (``libSharegauge.so.1``
    or ``Sharegauge.dll``) instead of the compiled module; on Windows the
    default is ``Sharegauge.dll``, from ``SHAREGAUGE_LIBRARY``, beside the
    package, or the system's search path.
    """

    def __init__(self, library: Optional[str] = None) -> None:
        self._functions: "_NativeFunctions | LoadedLibrary"
        if library is None and _native is not None:
            self._functions = _NativeFunctions()
        else:
            from ._dll import LoadedLibrary
            self._functions = LoadedLibrary(library)

    def __enter__(self) -> "Monitor":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def add(self, path: PathArg) -> None:
        """Starts watching ``path``; its first reading comes within a second or so."""
        self._functions.add(_encoded(path))

    def free_gib(self, path: PathArg) -> Optional[float]:
        """Free GiB of ``path``'s volume at once; None while there is no reading.

        Raises KeyError for a path that is not registered (never added, or
        forgotten by a clean-up).
        """
        registered, reading = self._functions.check(_encoded(path))
        if not registered:
            raise KeyError(path)
        return None if math.isnan(reading) else reading

    def close(self) -> None:
        """Stops polling and forgets every path; returns at once, even beside a hung share."""
        self._functions.cleanup()
