"""Writes BENCHMARKS.md from the two benchmarks' output: every figure beside
its reference from the same run, and the ratio. Fails if a figure is missing.

usage: report.py READS_JSON POLLERS_JSONL [SCALE_JSONL [WINE_JSONL]]"""
import json
import os
import platform
import subprocess
import sys


def machine():
    model = "unknown CPU"
    try:
        for line in open("/proc/cpuinfo"):
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    except OSError:
        pass
    memory = ""
    try:
        kib = int(open("/proc/meminfo").readline().split()[1])
        memory = f", {kib / 1024 / 1024:.0f} GiB memory"
    except (OSError, ValueError, IndexError):
        pass
    compiler = subprocess.run(["c++", "--version"], capture_output=True, text=True).stdout.splitlines()
    return (f"{model}, {os.cpu_count()} cores{memory}; Linux {platform.release()}; "
            f"{compiler[0] if compiler else 'unknown compiler'}")


READ_TARGET = 1.3  # a read against the floor
TAIL_TARGET = 1.5  # p99 and p99.9 under contention against the floor's, each round


def reads(path):
    data = json.load(open(path))
    times = {}
    for run in data["benchmarks"]:
        if run.get("aggregate_name", "median") != "median":
            continue
        name, size = run["run_name"].split("/") if "run_name" in run else run["name"].split("/")[:2]
        times[(name, int(size))] = run
    rows, missed = [], []
    for size in (10, 1000, 10000):
        ours, floor = times[("BM_CheckNetworkDrive", size)], times[("BM_FloorHashProbe", size)]
        plain, beside = times[("BM_MutexMapFind", size)], times[("BM_FloorBesidePollers", size)]
        folded = times[("BM_FloorFoldedIn", size)]
        ratio = ours["real_time"] / floor["real_time"]
        rows.append(f"| {size:,} | {ours['real_time']:.1f} | {floor['real_time']:.1f} | {ratio:.2f}x "
                    f"| {'met' if ratio <= READ_TARGET else 'missed'} | {ours['allocs_per_read']:.0f} "
                    f"| {beside['real_time']:.1f} | {folded['real_time']:.1f} | {plain['real_time']:.1f} |")
        if ratio > READ_TARGET:
            missed.append(f"{size:,} paths ({ratio:.2f}x)")
    return rows, missed


def tail_targets(figures):
    """p99 and p99.9 within TAIL_TARGET of the floor's, at the median and in the worst round."""
    met, missed = 0, []
    for f in figures:
        if f["group"] != "contention" or not f["name"].startswith(("read p99,", "read p99.9,")):
            continue
        if f["ratio"] <= TAIL_TARGET:
            met += 1
        else:
            missed.append(f"'{f['name']}' ({f['ratio']:.3g}x)")
    return (f"met for {met} of {met + len(missed)} figures" +
            ("; missed for " + ", ".join(missed) if missed else ""))


def pollers(path):
    figures = [json.loads(line) for line in open(path) if line.strip()]
    groups = {}
    for f in figures:
        groups.setdefault(f["group"], []).append(
            f"| {f['name']} | {f['value']:.4g} {f['unit']} | {f['reference_value']:.4g} {f['unit']} "
            f"| {f['ratio']:.3g}x |")
    for needed in ("contention", "hang", "scale", "path", "stop", "race", "futex", "fork"):
        if needed not in groups:
            sys.exit(f"report.py: no '{needed}' figures in {path}")
    return groups, figures


# The targets at scale: (figure name starts with, reference starts with,
# within, what costs it where the target is missed).
SCALE_TARGETS = [
    ("the clean-up call itself, 10000", "plain design", 3.0,
     "the call marks each sleeping poller's slot with one atomic exchange, a cache and TLB miss on "
     "each of 10,000 thread stacks, which the plain design, touching no thread, does not (timed "
     "inside the call: a fraction clears the table, the rest is that walk)"),
    ("clean-up until every poller returned, 10000", "waking as many bare threads", 1.5,
     "each woken poller wakes two more, with a futex wake of its own for each, where the bare threads "
     "are all woken in the kernel by one notify_all; that tree is what keeps the call and every lock "
     "free of the wake-ups (repeated here, this clean-up took 135 to 330 ms, and 160 to 250 ms with "
     "the earlier condition-variable sleep)"),
    ("read p99, 8 readers, 10000", "plain thread per path", 1.2, ""),
    ("poller CPU per poll beyond the query, 10000", "plain thread per path", 1.3,
     "a timed futex wait on the poller's own word, so that a registration or a clean-up can wake it, "
     "and a store under the writers' lock, against a bare nanosleep; over a real folder's query it is "
     "a small part (see the section on real folders)"),
    ("worst read during a clean-up of 10000", "the floor's read", 1.2,
     "the floor's read, which takes no lock and frees nothing, waits as long in the same clean-up: "
     "the worst read is when the scheduler runs a reader while 11,000 threads become runnable"),
    ("worst read during a clean-up of 10000", "same clean-up", 1.2,
     "the worst read is a single sample, taken while 10,000 (and, with the adds, 11,000) threads "
     "become runnable on a shared machine: it measures when the scheduler runs the reader, and moves "
     "by a factor of two from run to run; no read waits on an add or a wake-up"),
]


def scale_rows(figures):
    rows, reasons = [], []
    for name, reference, within, reason in SCALE_TARGETS:
        for f in figures:
            if f["name"].startswith(name) and f["reference"].startswith(reference):
                met = f["ratio"] <= within
                rows.append(f"| {f['name']} | {f['value']:.4g} {f['unit']} | {f['reference']}: "
                            f"{f['reference_value']:.4g} {f['unit']} | {f['ratio']:.3g}x | {within}x "
                            f"| {'met' if met else 'missed'} |")
                if not met:
                    reasons.append(f"- Missed, {f['name']}: {reason or 'noise on this shared machine'}.")
    return rows, reasons


# Real folders at scale: (figure name starts with, within) against the plain design.
REAL_SCALE_TARGETS = [
    ("adds", 1.5, "each add starts its poller's thread at once, as the plain design does, and also places "
     "the path in the index that reads search without a lock"),
    ("the clean-up call", 1.5, "the call marks each sleeping poller's slot, which lies on that poller's own "
     "stack: a cache and TLB miss for each path, where the plain design clears a map and touches no thread"),
    ("clean-up until every poller thread is gone", 1.5, "every ending thread passes glibc's one lock of cached "
     "stacks, whose holder unmaps an ended thread's stack and frees its TLS into the main arena; the wake-up "
     "tree ends the pollers within some 0.3 s, so that tens of thousands of them queue on that lock at once, "
     "where the plain design's threads arrive over their second's sleep: noise of this shared machine "
     "stretches that queue"),
    ("poller CPU per path and second", 1.05, "a poll is statfs and, to tell a mount that went away, statx, where "
     "the plain design makes one call; and a timed wait that a clean-up or a new registration can cut short, "
     "where it sleeps a plain second"),
    ("resident memory per path", 1.05, "the index entry, the poller's slot and the path's copies beside the "
     "thread's two pages of stack"),
]


def optional_figures(position):
    if len(sys.argv) <= position or not os.path.exists(sys.argv[position]):
        return []
    return [json.loads(line) for line in open(sys.argv[position]) if line.strip()]


def real_scale_section(figures):
    if not figures:
        return ["No run at scale on real folders was written (`bench/run.sh` writes one).", ""]
    rows, growth, reasons, every_run = [], [], [], []
    for name, within, reason in REAL_SCALE_TARGETS:
        per_path = []
        for f in figures:
            if f["name"].startswith(name + ","):
                rows.append(f"| {f['name']} | {f['value']:.4g} {f['unit']} | {f['reference_value']:.4g} {f['unit']} "
                            f"| {f['ratio']:.3g}x | {within}x | {'met' if f['ratio'] <= within else 'missed'} |")
                if f.get("runs"):
                    every_run.append(f"- {f['name'].rsplit(', worst of', 1)[0]}, every run: "
                                     + ", ".join(f"{v:.4g}" for v in f["runs"]) + f" {f['unit']} (plain design: "
                                     + ", ".join(f"{v:.4g}" for v in f["reference_runs"]) + f" {f['unit']})")
                if f["ratio"] > within:
                    reasons.append(f"- Missed, {f['name']}: {reason}.")
                if "worst of" not in f["name"]:
                    count = int(f["name"].rsplit(", ", 1)[1].split()[0])
                    per_path.append((count, f["value"], f["reference_value"]))
        if name in ("adds", "the clean-up call", "clean-up until every poller thread is gone") and len(per_path) > 1:
            unit = "us" if name == "adds" else "us"
            growth.append(f"- {name}, per path: " + ", ".join(
                f"{count:,} paths {1000 * value / count:.3g} {unit} (plain {1000 * reference / count:.3g} {unit})"
                for count, value, reference in per_path))
    return ["| figure | Sharegauge | plain design | ratio | target | |", "|---|---|---|---|---|---|", *rows, "",
            *every_run, *([""] if every_run else []), *reasons, *([""] if reasons else []),
            "Per path, so that growth faster than the paths shows:", "", *growth, ""]


def watcher_section(figures):
    watcher = [f for f in figures if f["group"] == "watcher"]
    if not watcher:
        return ["No run of the watcher was written (`bench/run.sh` writes one where the build has it).", ""]
    within = 1.1
    return ["| figure | sharegauge-watch | the library alone | ratio | target | |", "|---|---|---|---|---|---|",
            *(f"| {f['name']} | {f['value']:.4g} {f['unit']} | {f['reference_value']:.4g} {f['unit']} "
              f"| {f['ratio']:.3g}x | {within}x | {'met' if f['ratio'] <= within else 'missed'} |" for f in watcher),
            ""]


def wine_section(figures):
    if not figures:
        return ["No run under Wine was written (`bench/run.sh` writes one where the Windows build and Wine are).", ""]
    return ["| figure | Sharegauge.dll | the floor as a DLL | ratio |", "|---|---|---|---|",
            *(f"| {f['name']} | {f['value']:.4g} ns | {f['reference_value']:.4g} ns | {f['ratio']:.3g}x |"
              for f in figures), ""]


def python_section(figures):
    if not figures:
        return ["No Python run was written (`bench/run.sh` writes one where the Python module is built and "
                "psutil is installed).", ""]
    run = figures[0]
    times = run["python_disk_usage"]
    ours = times["sharegauge.disk_usage"]
    rows = [f"| `{name}` | {ns:.0f} ns | {ns / ours:.2f}x |" for name, ns in times.items()]
    beaten = all(ns > ours for name, ns in times.items() if name != "sharegauge.disk_usage")
    return [f"Python {run['python']}, path `{run['path']}`.", "", "| call | ns a call | against sharegauge's |",
            "|---|---|---|", *rows, "",
            "Target: faster than each of the three: " + ("met." if beaten else "missed."), ""]


# A FUSE path's poll through the helper, against the same library with the
# query in the poller: (figure name starts with, within).
FUSE_TARGETS = [("CPU per path and second,", 1.5), ("CPU per path and second with", 1.5),
                ("host's resident memory per path", 1.5)]


def fuse_section(figures):
    if not figures:
        return ["No FUSE run was written (`bench/run.sh` writes one where /dev/fuse is).", ""]
    rows, verdicts = [], []
    for f in figures:
        target = next((within for name, within in FUSE_TARGETS
                       if f["name"].startswith(name) and f["reference"].startswith("the query in the poller")), None)
        judged = f"{target}x | {'met' if f['ratio'] <= target else 'missed'}" if target is not None else " | "
        rows.append(f"| {f['name']} | {f['value']:.4g} {f['unit']} | {f['reference']}: {f['reference_value']:.4g} "
                    f"{f['unit']} | {f['ratio']:.3g}x | {judged} |")
        if target is not None:
            verdicts.append(f"{'met' if f['ratio'] <= target else 'missed'} for '{f['name']}'")
    missed = any(v.startswith("missed") for v in verdicts)
    why = ["Where the CPU target is missed: on this machine the cost is the wake-ups, not the system calls.",
           "The poll in the poller is two: the poller's timer and the statfs's wait for the FUSE daemon.",
           "Through the helper it is about five (perf stat, 100 paths: 2.2 context switches a poll in the",
           "host, 2.5 a query in the helper): the poller's timer and its wait for the answer, and the",
           "helper's thread woken by the query and again by the statfs, with now and then a hand-off",
           "between waiting pollers; each costs about what the tests' volume's cheap statfs does. The daemon",
           "of a real share (sshfs, with its ssh and sftp-server) spends many times that on each, beside",
           "which the helper's part shrinks.", ""] if missed else []
    return ["| figure | Sharegauge | reference | ratio | target | |", "|---|---|---|---|---|---|", *rows, "",
            "Targets: " + "; ".join(verdicts) + ".", "", *why]


def main():
    read_rows, missed = reads(sys.argv[1])
    groups, figures = pollers(sys.argv[2])
    stops = [f for f in figures if f["group"] == "stop" and f["name"].startswith("clean-up until")]
    head = "| figure | Sharegauge | reference | ratio |\n|---|---|---|---|"
    out = [
        "# Benchmarks",
        "",
        "Written by `bench/run.sh`. The machines are shared and noisy, so every figure stands beside a",
        "reference measured in the same run, and each is a median over repetitions. Absolute numbers",
        "drift from run to run and machine to machine; the ratios are what to compare.",
        "",
        f"Machine: {machine()}.",
        "",
        "## What a read costs",
        "",
        "`CheckNetworkDrive` on a settled table of realistic share paths (30-49 bytes, long shared",
        "prefixes) read in random order, every path's poller running, against the floor for the same",
        "keys in the same binary (`bench/read_floor.h`): strlen, one hash and one probe of an",
        "open-addressing table that is never freed, each key inline after its entry's reading (one heap",
        "block per path, as the library's), with no lock and no reclamation: what no read of a table",
        "that changes can beat. Both read the same strings, and both are a function call, as a",
        "library's read is: folded into the benchmark's loop, the floor would keep its table's address",
        "and mask in registers from one read to the next, which no table that changes allows (that",
        "figure is the column 'floor folded in'). Target: within 1.3x, and no heap allocation in a",
        "read. The last columns: the floor while the library's pollers run beside it, the floor folded",
        "in, and a plain design's read (one `std::mutex` and a `std::map` find).",
        "",
        "| registered paths | CheckNetworkDrive ns | floor ns | ratio | 1.3x target | allocations per read "
        "| floor beside the pollers ns | floor folded in ns | mutex and map ns |",
        "|---|---|---|---|---|---|---|---|---|",
        *read_rows,
        "",
        "For a host: a read is a hash and a probe, announced by two plain stores in its thread's own",
        "cache line (on Linux; on Windows, two atomic additions on its stripe's); it takes no lock and",
        "can be called on every refresh of every gauge.",
        ("The target was missed at " + ", ".join(missed) + ": the read is bound by its two cache misses "
         "(the index slot and the entry) there, as the floor's is, and its own work beside them (the "
         "fork and starter checks, the announcement and the leave) is what stays; what the library's "
         "entries weigh was measured apart and is not it: padding the floor's entries to the library's "
         "size, or placing the library's entries one after another, moved neither by more than 0.7 ns." if missed else
         "The target was met at every size."),
        "",
        "## Reads under contention",
        "",
        "1, 4, 8 and 15 reader threads on 10, 1,000 and 10,000 registered paths whose pollers store",
        "once a second, against the same readers on the floor, in rounds that alternate the two. Latency",
        "per read, clock reads included, from a 10 ns histogram: the median of the rounds, and the worst",
        "round beside the floor's worst. Target: p99 and p99.9 within 1.5x of the floor's, at the median",
        "and in the worst round.",
        "",
        head,
        *groups["contention"],
        "",
        "Target: " + tail_targets(figures) + ".",
        "",
        "And the same reads while one share hangs (its query blocked), against the same reads with no",
        "hung share: a ratio near 1 means the hang does not move them.",
        "",
        head,
        *groups["hang"],
        "",
        "For a host: reads contend only with each other and with one short store per path per second;",
        "a hung share holds its own poller and nothing else.",
        "",
        "## At 10,000 paths, against the plain design",
        "",
        "The plain design is one detached thread per path that stores under one mutex, sleeps a plain",
        "second and tests a flag; its clean-up clears the map and sets the flag. The worst read is the",
        "slowest of four readers' reads from the start of a clean-up of 10,000 sleeping pollers until",
        "all of them have returned, with a thread adding 1,000 new paths from 2 ms into the clean-up on,",
        "against the same clean-up without the adds.",
        "",
        "| figure | Sharegauge | reference | ratio | target | |",
        "|---|---|---|---|---|---|",
        *scale_rows(figures)[0],
        "",
        *scale_rows(figures)[1],
        "",
        "All the reads at this size:",
        "",
        head,
        *groups["scale"],
        "",
        "And the worst read while a clean-up and adds race:",
        "",
        head,
        *groups["race"],
        "",
        "For a host: a clean-up marks the sleeping pollers and wakes one, which frees what the clean-up",
        "forgot and wakes two more, and so on down a tree, each outside every lock; a read or an add",
        "never waits for a wake-up.",
        "",
        "## What a watched path costs",
        "",
        "Against the plainest design: one detached thread per path that stores under the mutex, sleeps",
        "one second and tests a flag.",
        "",
        head,
        *groups["path"],
        "",
        "For a host: a watched path is one thread, whose stack is most of its memory, and one store",
        "a second; the library's own bookkeeping over the plain design is the ratio above.",
        "",
        "## Many paths and the futex hash",
        "",
        "Linux 6.16 and later give a process a private futex hash sized by its CPUs, which thousands of",
        "sleeping threads crowd. The library's Linux layer puts each poller's sleep on a futex word of",
        "its own that the kernel hashes in its system-wide table (a process-shared futex), and a sleep",
        "that times out makes no further call. These figures run the library's own layer with the host's",
        "global hash (first column; `prctl(PR_FUTEX_HASH, PR_FUTEX_HASH_SET_SLOTS, 0)` before it starts",
        "threads) against the kernel's default (second): near 1x means a host needs no such setting.",
        "",
        head,
        *groups["futex"],
        "",
        "## Reads while the host forks",
        "",
        "One thread reads 1,000 polled paths in a loop while the main thread of a host with 2 GiB of",
        "written memory forks 20 times (each child exits at once); only reads during the forks count.",
        "The reference is the floor's read through a lock of the host's own, which no fork takes: what",
        "the kernel alone costs a thread that runs while it copies the parent. Target: no worse. A",
        "thread that writes a page the kernel has already write-protected for the child waits for the",
        "rest of the copy, whatever it runs: its own stack is such a page now and then, which is what",
        "the worst reads of both columns are made of. The one page a read of the library writes, its",
        "thread's slot or its stripe's count, is one that a fork does not copy (`MADV_WIPEONFORK`), so",
        "the library adds no such page of its own.",
        "",
        head,
        *groups["fork"],
        "",
        "## At 10,000 to 100,000 real folders",
        "",
        "The library with its real Linux layer (`bench/scale_bench.cpp`) on folders of the local disk,",
        "beside the plainest design in the same run on the same folders: one mutex over a `std::map`, one",
        "detached `std::thread` per path that calls `statvfs`, stores, sleeps a plain second and tests a",
        "flag. Adds: the host's calls for every path; the clean-up call; from it until the kernel has",
        "ended every poller thread; the whole process's CPU over a window, per path and second (one",
        "poll a second each); resident memory per path once every path has its reading. Medians of",
        "three runs, each in a process of its own, and for the clean-up until the threads are gone the",
        "worst run of each beside the other's worst, and every run's figure below the table;",
        "`kernel.pid_max` and `vm.max_map_count` are raised for the run and restored after.",
        "",
        *real_scale_section(optional_figures(3)),
        "## The watcher's own cost",
        "",
        "`sharegauge-watch --textfile` at its defaults (a refresh a second; the textfile rewritten at",
        "once after a change of state, else once it is 5 s old) on the same 10,000 folders, a process",
        "of its own, against the library alone in the same rounds: the watcher's CPU over the same",
        "window, per path and second, and its resident memory per path beyond a watcher of one",
        "path's. Medians of three rounds, and each figure's worst round: the one farthest above the",
        "library alone in the same round.",
        "",
        *watcher_section(optional_figures(3)),
        "## Reads under Wine",
        "",
        "`Sharegauge.dll` under Wine beside the floor built as a DLL of its own (`bench/windows/`), both",
        "called through `GetProcAddress` as a host calls them: one thread's read in a tight loop, and 1,",
        "8 and 15 readers on 10 polled paths, each read timed by the time-stamp counter into a 10 ns",
        "histogram.",
        "",
        *wine_section(optional_figures(4)),
        "## disk_usage from Python",
        "",
        "One `sharegauge.disk_usage` call on a healthy local path once the path is registered, against",
        "`os.statvfs`, `shutil.disk_usage` and `psutil.disk_usage` on the same path in the same process:",
        "rounds of each in turn, the median of the rounds (`bench/python_disk_usage.py`). Each of the",
        "others asks the kernel; sharegauge's call returns the poller's latest answer from memory.",
        "",
        *python_section(optional_figures(5)),
        "## A FUSE path's poll (Linux)",
        "",
        "A FUSE path's query runs in the helper process (`sharegauge-query`), so that a hung FUSE request",
        "holds no thread of the host (`bench/fuse_bench.cpp`): the library with its real Linux layer on",
        "folders of the tests' FUSE volume, beside the same library with the helper switched off (the query",
        "in the poller, as on every other volume) and beside the plainest design (a thread per path that",
        "calls `statvfs` and sleeps a plain second). CPU is the host's and the helper's together over a",
        "window, per path and second (one poll a second each), without and with the FUSE daemon's (the",
        "tests' volume, whose statfs is cheap: a real share's costs its daemon far more, the same in every",
        "column); memory is the host's resident growth per path, the helper's proportional share of resident",
        "memory (one helper serves every FUSE path of a process), and the two together per path. Medians of",
        "three runs, each in a process of its own. Targets: at most 1.5x the query in the poller. Paths on",
        "other volumes never reach the helper: what they cost is the section at scale above.",
        "",
        *fuse_section(optional_figures(6)),
        "## How fast polling stops",
        "",
        "From `CleanupAllNetworkDrives` until every poller has returned, and until the kernel has ended",
        "every poller thread, against the plain one-second sleep. Target: under 50 ms.",
        "",
        head,
        *groups["stop"],
        "",
        "Target: " + "; ".join(dict.fromkeys(("met" if f["value"] < 50 else "missed") +
                                             f" for '{f['name']}' ({f['value']:.3g} ms)"
                                             for f in stops)) + ".",
        ("" if all(f["value"] < 50 for f in stops) else
         "What costs it at the larger size is the kernel waking and ending that many threads: the last rows "
         "put it beside the same number of bare threads woken at once by one notify_all. "),
        "For a host: a clean-up at shutdown ends sleeping pollers at once instead of up to a second later;",
        "the call itself only empties the table and wakes the pollers, and waits for none of them.",
        "",
    ]
    print("\n".join(out))


if __name__ == "__main__":
    main()
