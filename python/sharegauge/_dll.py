"""The library's three functions from a shared library loaded by ctypes:
Sharegauge.dll on Windows, where the package has no compiled module, or a
libSharegauge.so that a caller names."""
from __future__ import annotations

import ctypes
import math
import os
import sys
from typing import Optional, Tuple


def _default_library() -> str:
    named = os.environ.get("SHAREGAUGE_LIBRARY")
    if named:
        return named
    if sys.platform == "win32":
        beside = os.path.join(os.path.dirname(os.path.abspath(__file__)), "Sharegauge.dll")
        return beside if os.path.exists(beside) else "Sharegauge.dll"
    return "libSharegauge.so.1"


class LoadedLibrary:
    """AddNetworkDrive, CheckNetworkDrive and CleanupAllNetworkDrives of one loaded library."""

    def __init__(self, library: Optional[str] = None) -> None:
        self._library = ctypes.CDLL(library or _default_library())
        self._library.AddNetworkDrive.argtypes = [ctypes.c_char_p]
        self._library.AddNetworkDrive.restype = None
        self._library.CheckNetworkDrive.argtypes = [ctypes.c_char_p, ctypes.POINTER(ctypes.c_double)]
        self._library.CheckNetworkDrive.restype = ctypes.c_int32
        self._library.CleanupAllNetworkDrives.argtypes = []
        self._library.CleanupAllNetworkDrives.restype = None

    def add(self, path: bytes) -> None:
        self._library.AddNetworkDrive(path)

    def check(self, path: bytes) -> Tuple[bool, float]:
        reading = ctypes.c_double(math.nan)
        registered = self._library.CheckNetworkDrive(path, ctypes.byref(reading))
        return registered == 1, reading.value

    def cleanup(self) -> None:
        self._library.CleanupAllNetworkDrives()
