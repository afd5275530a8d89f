"""The README's code runs as written: the Python snippet against the built
library, and the C example compiles as C99."""
import os
import re
import subprocess
import sys
import tempfile
import unittest

README = os.path.join(os.path.dirname(__file__), "..", "..", "README.md")
LIBRARY = os.environ["SHAREGAUGE_LIBRARY"]
INCLUDE = os.environ["SHAREGAUGE_INCLUDE"]
GIB = 1 << 30


def block(heading, language):
    text = open(README).read()
    section = text[text.index(heading):]
    return re.search(r"```" + language + r"\n(.*?)```", section, re.S).group(1)


class Readme(unittest.TestCase):
    def test_python_snippet_reads_a_real_directory(self):
        with tempfile.TemporaryDirectory() as folder:
            done = subprocess.run([sys.executable, "-c", block("## Using it from Python", "python"), folder],
                                  env=dict(os.environ, SHAREGAUGE_LIBRARY=LIBRARY),
                                  capture_output=True, text=True, timeout=60)
            volume = os.statvfs(folder)
        self.assertEqual(done.returncode, 0, done.stderr)
        match = re.fullmatch(re.escape(folder) + r": (\d+\.\d\d) GiB free\n", done.stdout)
        self.assertIsNotNone(match, done.stdout)
        self.assertAlmostEqual(float(match.group(1)), volume.f_bfree * volume.f_frsize / GIB, delta=1.0)

    def test_c_example_compiles_as_c99(self):
        with tempfile.TemporaryDirectory() as folder:
            source = os.path.join(folder, "example.c")
            with open(source, "w") as out:
                out.write(block("## Using it from C and C++", "c"))
            done = subprocess.run(["cc", "-std=c99", "-Wall", "-Wextra", "-pedantic", "-Werror",
                                   "-I", INCLUDE, "-c", source, "-o", os.path.join(folder, "example.o")],
                                  capture_output=True, text=True)
        self.assertEqual(done.returncode, 0, done.stderr)


if __name__ == "__main__":
    unittest.main()
