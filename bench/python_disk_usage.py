#!/usr/bin/env python3
"""One disk_usage call of the Python package on a healthy local path,
against os.statvfs, shutil.disk_usage and psutil.disk_usage, in one run:
rounds of each in turn, so that a noisy spell of the machine falls on all
of them. Prints one JSON line: nanoseconds a call, the median of the rounds.
    usage: python_disk_usage.py [--smoke] [PATH]"""
import json
import os
import shutil
import statistics
import sys
import time

import psutil

import sharegauge

smoke = "--smoke" in sys.argv
arguments = [argument for argument in sys.argv[1:] if argument != "--smoke"]
path = arguments[0] if arguments else "/"
calls, rounds = (200, 2) if smoke else (20000, 15)
candidates = {
    "sharegauge.disk_usage": lambda: sharegauge.disk_usage(path),
    "os.statvfs": lambda: os.statvfs(path),
    "shutil.disk_usage": lambda: shutil.disk_usage(path),
    "psutil.disk_usage": lambda: psutil.disk_usage(path),
}
sharegauge.disk_usage(path)  # the first call registers the path and waits for its first answer
timings = {name: [] for name in candidates}
for _ in range(rounds):
    for name, call in candidates.items():
        started = time.perf_counter_ns()
        for _ in range(calls):
            call()
        timings[name].append((time.perf_counter_ns() - started) / calls)
print(json.dumps({"python_disk_usage": {name: statistics.median(each) for name, each in timings.items()},
                  "python": sys.version.split()[0], "path": path}))
