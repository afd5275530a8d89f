#!/usr/bin/env python3
"""Lists every test and case that the last ctest run in BUILD_DIR skipped,
each with its reason: whole tests (a GoogleTest skip, a script's skip exit
status) and the cases skipped inside a passing Python test (unittest's and
pytest's). One line each, "test: reason" or "test: case: reason"; nothing
when none was skipped."""
import re
import sys

BEGIN = re.compile(r"^\d+/\d+ Test: (.+?)(?:  # .*)?$")
GTEST_SKIP = re.compile(r"^\S+:\d+: Skipped$")
UNITTEST_SKIP = re.compile(r"^(\S+) \(([^)]*)\)(?: \.\.\.)?.*? skipped '(.*)'$")
SCRIPT_SKIP = re.compile(r"^(?:SKIP|skip(?:ped)?):\s*(.+)$")
PYTEST_SKIP = re.compile(r"^SKIPPED \[\d+\] ([^:]+:\d+): (.*)$")  # pytest -rs


def skips(log):
    name, lines = None, []
    for line in log.splitlines():
        begun = BEGIN.match(line)
        if begun:
            name, lines = begun.group(1), []
        elif name and line == "<end of output>":
            yield from skips_of(name, lines)
            name = None
        elif name:
            lines.append(line)


def skips_of(name, lines):
    for at, line in enumerate(lines):
        if GTEST_SKIP.match(line):
            reason = []
            for after in lines[at + 1:]:
                if after.startswith("[  SKIPPED ]"):
                    break
                reason.append(after.strip())
            yield f"{name}: {' '.join(reason) or 'no reason given'}"
        elif (case := UNITTEST_SKIP.match(line)):
            yield f"{name}: {case.group(1)} ({case.group(2).rsplit('.', 1)[0]}): {case.group(3)}"
        elif (case := PYTEST_SKIP.match(line)):
            yield f"{name}: {case.group(1)}: {case.group(2)}"
        elif (script := SCRIPT_SKIP.match(line)):
            yield f"{name}: {script.group(1)}"


def main():
    with open(f"{sys.argv[1]}/Testing/Temporary/LastTest.log", errors="replace") as log:
        for line in skips(log.read()):
            print(line)


if __name__ == "__main__":
    main()
