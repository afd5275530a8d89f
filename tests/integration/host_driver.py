"""The test host (tests/test_host) driven from Python, one command per line."""
import struct
import subprocess

from support import NO_READING_BITS, LineReader

NO_READING = f"1 {NO_READING_BITS:016x}"
UNREGISTERED = "0 0000000000000000"


def bits(value):
    return struct.pack(">d", value).hex()


class HostProcess:
    def __init__(self, argv, env=None):
        self.process = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                                        bufsize=1, env=env)
        self.answers = LineReader(self.process.stdout, "the host")

    def ask(self, line, timeout=60):
        self.process.stdin.write(line + "\n")
        return self.answers.line(timeout).strip()

    def reading(self, path):
        """Free GiB, NaN for NoReading, None for a path not registered."""
        found, value = self.ask("check " + path).split()
        return struct.unpack(">d", bytes.fromhex(value))[0] if found == "1" else None

    def threads(self):
        return int(self.ask("threads"))

    def close(self, timeout=60):
        """Ends the host; its exit status."""
        self.process.stdin.close()
        return self.process.wait(timeout=timeout)
