"""The documents' code runs as written: the Python snippets, the C example
and the C# program against the built library, the README's signatures are
the header's, and the quick start's script runs on a copy of the source
tree."""
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

from support import GIB

SOURCE = os.path.realpath(os.path.join(os.path.dirname(__file__), "..", ".."))
README = os.path.join(SOURCE, "README.md")
PYTHON_DOC = os.path.join(SOURCE, "docs", "python.md")
LIBRARY_DOC = os.path.join(SOURCE, "docs", "library.md")
LIBRARY = os.environ["SHAREGAUGE_LIBRARY"]
INCLUDE = os.environ["SHAREGAUGE_INCLUDE"]
MCS, MONO = shutil.which("mcs"), shutil.which("mono")


def block(document, heading, language):
    """The first code block in `language` after `heading` in `document`."""
    with open(document) as opened:
        text = opened.read()
    section = text[text.index(heading):]
    return re.search(r"```" + language + r"\n(.*?)```", section, re.S).group(1)


class Readme(unittest.TestCase):
    def test_the_front_page_s_signatures_are_the_header_s(self):
        with open(os.path.join(INCLUDE, "sharegauge.h")) as header:
            declared = {" ".join(line.replace("SHAREGAUGE_API ", "").split())
                        for line in header if line.startswith("SHAREGAUGE_API ")}
        shown = {" ".join(line.split()) for line in block(README, "# Sharegauge", "c").splitlines()
                 if line and not line.startswith(("#", "/*"))}
        self.assertEqual(shown, declared)

    def assert_says_free_space(self, output, folder, volume):
        """The one line of the documents' programs, its figure the folder's statvfs (others write meanwhile)."""
        match = re.fullmatch(re.escape(folder) + r": (\d+\.\d\d) GiB free\n", output)
        self.assertIsNotNone(match, output)
        self.assertAlmostEqual(float(match.group(1)), volume.f_bfree * volume.f_frsize / GIB, delta=1.0)

    def test_python_snippet_reads_a_real_directory(self):
        with tempfile.TemporaryDirectory() as folder:
            done = subprocess.run([sys.executable, "-c", block(PYTHON_DOC, "## Loading the library yourself, by ctypes", "python"), folder],
                                  env=dict(os.environ, SHAREGAUGE_LIBRARY=LIBRARY),
                                  capture_output=True, text=True, timeout=60)
            volume = os.statvfs(folder)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assert_says_free_space(done.stdout, folder, volume)

    def test_python_package_example_reads_a_real_directory(self):
        package = os.environ.get("SHAREGAUGE_PYTHON_PACKAGE")
        if not package:
            self.skipTest("the Python module is not built here")
        with tempfile.TemporaryDirectory() as folder:
            done = subprocess.run([sys.executable, "-c", block(PYTHON_DOC, "# Using Sharegauge from Python", "python"), folder],
                                  env=dict(os.environ, PYTHONPATH=os.path.dirname(package)),
                                  capture_output=True, text=True, timeout=60)
            volume = os.statvfs(folder)
        self.assertEqual(done.returncode, 0, done.stderr)
        said, status = done.stdout.splitlines()
        match = re.fullmatch(re.escape(folder) + r": (\d+\.\d\d) GiB free, [\d.]+ % used", said)
        self.assertIsNotNone(match, done.stdout)
        self.assertAlmostEqual(float(match.group(1)), volume.f_bavail * volume.f_frsize / GIB, delta=1.0)
        self.assertTrue(status.startswith("Status(state='ok'"), status)

    def test_python_package_example_passes_mypy_strict(self):
        mypy = subprocess.run([sys.executable, "-m", "mypy", "--version"], capture_output=True, text=True)
        if mypy.returncode != 0:
            self.skipTest("no mypy for this Python (Debian's python3-mypy)")
        with tempfile.TemporaryDirectory() as folder:
            example = os.path.join(folder, "example.py")
            with open(example, "w") as out:
                out.write(block(PYTHON_DOC, "# Using Sharegauge from Python", "python"))
            # The package's own sources, with its stub of the compiled module: what an installed copy gives.
            python = os.path.join(os.path.dirname(__file__), "..", "..", "python")
            done = subprocess.run([sys.executable, "-m", "mypy", "--strict", "--no-incremental", example],
                                  env=dict(os.environ, MYPYPATH=os.path.abspath(python)), cwd=folder,
                                  capture_output=True, text=True, timeout=300)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)

    def test_c_example_builds_as_c99_and_reads_a_real_directory(self):
        with tempfile.TemporaryDirectory() as folder:
            source, program = os.path.join(folder, "example.c"), os.path.join(folder, "example")
            with open(source, "w") as out:
                out.write(block(LIBRARY_DOC, "## C and C++", "c"))
            built = subprocess.run(["cc", "-std=c99", "-Wall", "-Wextra", "-pedantic", "-Werror",
                                    "-I", INCLUDE, source, LIBRARY, "-lm",
                                    "-Wl,-rpath," + os.path.dirname(LIBRARY), "-o", program],
                                   capture_output=True, text=True)
            self.assertEqual(built.returncode, 0, built.stderr)
            done = subprocess.run([program, folder], capture_output=True, text=True, timeout=60)
            volume = os.statvfs(folder)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        self.assert_says_free_space(done.stdout, folder, volume)

    def test_python_snippet_says_when_there_is_no_reading(self):
        done = subprocess.run([sys.executable, "-c", block(PYTHON_DOC, "## Loading the library yourself, by ctypes", "python"),
                               "/nonexistent/sharegauge"],
                              env=dict(os.environ, SHAREGAUGE_LIBRARY=LIBRARY),
                              capture_output=True, text=True, timeout=60)
        self.assertNotEqual(done.returncode, 0)
        self.assertIn("no reading", done.stderr)


    @unittest.skipUnless(MCS and MONO, "Debian's mono-mcs and mono-runtime are not installed")
    def test_csharp_program_reads_a_directory_and_the_test_volume_exactly(self):
        from fuse_volume import TestVolume
        with tempfile.TemporaryDirectory() as folder:
            source, program = os.path.join(folder, "Program.cs"), os.path.join(folder, "Program.exe")
            with open(source, "w") as out:
                out.write(block(LIBRARY_DOC, "## .NET and PowerShell", "csharp"))
            built = subprocess.run([MCS, "-out:" + program, source], capture_output=True, text=True)
            self.assertEqual(built.returncode, 0, built.stdout + built.stderr)
            # DllImport("Sharegauge") is libSharegauge.so on the library path.
            env = dict(os.environ, LD_LIBRARY_PATH=os.path.dirname(LIBRARY))

            def run(path):
                done = subprocess.run([MONO, program, path], env=env, capture_output=True, text=True, timeout=60)
                self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
                match = re.fullmatch(re.escape(path) + r": (\S+) GiB free\n", done.stdout)
                self.assertIsNotNone(match, done.stdout)
                return float(match.group(1))
            volume = os.statvfs(folder)
            self.assertAlmostEqual(run(folder), volume.f_bfree * volume.f_frsize / GIB, delta=1.0)
            with TestVolume() as test_volume:
                test_volume.command(f"free share {int(7.25 * GIB)}")
                self.assertEqual(run(test_volume.root + "/share"), 7.25)
            # Where only libsharegauge1 is installed: the documented dllmap names the library itself.
            runtime = os.path.join(folder, "runtime")
            os.mkdir(runtime)
            shutil.copy(LIBRARY, os.path.join(runtime, "libSharegauge.so.1"))
            with open(LIBRARY_DOC) as document:
                dllmap = re.search(r"`(<configuration><dllmap .*?</configuration>)`", document.read()).group(1)
            with open(program + ".config", "w") as config:
                config.write(dllmap)
            env = dict(os.environ, LD_LIBRARY_PATH=runtime)
            self.assertAlmostEqual(run(folder), volume.f_bfree * volume.f_frsize / GIB, delta=1.0)


def copy_of_the_source(folder):
    """The source tree as a fresh clone of it holds it (uncommitted changes too), in `folder`."""
    listed = subprocess.run(["git", "-C", SOURCE, "ls-files", "-z", "--cached", "--others", "--exclude-standard"],
                            capture_output=True)
    if listed.returncode != 0:  # no git checkout: everything but the build folders
        shutil.copytree(SOURCE, folder, ignore=shutil.ignore_patterns("build", ".git"), dirs_exist_ok=True)
        return
    for name in filter(None, listed.stdout.decode().split("\0")):
        if os.path.exists(os.path.join(SOURCE, name)):
            os.makedirs(os.path.dirname(os.path.join(folder, name)), exist_ok=True)
            shutil.copy2(os.path.join(SOURCE, name), os.path.join(folder, name))


class QuickStart(unittest.TestCase):
    def test_watch_script_writes_only_the_watchers_output_and_builds_nothing_the_second_time(self):
        with tempfile.TemporaryDirectory() as folder:
            copy_of_the_source(folder)
            runs = [subprocess.run([os.path.join(folder, "scripts", "watch.sh"), "--json", "--count", "1", "/"],
                                   capture_output=True, text=True, timeout=600) for _ in range(2)]
        for done in runs:
            self.assertEqual(done.returncode, 0, done.stderr)
            refresh = json.loads(done.stdout)  # a pipe into a JSON parser gets the one object alone
            self.assertEqual([drive["path"] for drive in refresh["drives"]], ["/"], done.stdout)
        self.assertIn("Linking", runs[0].stderr)
        self.assertIn("no work to do", runs[1].stderr)  # an unchanged tree compiles and links nothing

    def test_the_build_of_only_what_is_installed_builds_no_host_module(self):
        commands = block(LIBRARY_DOC, "is installed, for a prefix of its own:", "sh")
        with tempfile.TemporaryDirectory() as folder:
            source, prefix = os.path.join(folder, "source"), os.path.join(folder, "prefix")
            copy_of_the_source(source)
            done = subprocess.run(["sh", "-ec", commands.replace("/opt/sharegauge", prefix)], cwd=source,
                                  capture_output=True, text=True, timeout=600)
            self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
            built = [os.path.relpath(os.path.join(where, name), source)
                     for where, _, names in os.walk(os.path.join(source, "build", "opt")) for name in names]
            self.assertFalse([name for name in built if name.endswith(".so") and "Sharegauge" not in name], built)
            self.assertTrue(os.path.exists(os.path.join(prefix, "lib", "libSharegauge.so.1")))
            self.assertTrue(os.path.exists(os.path.join(prefix, "bin", "sharegauge-watch")))


if __name__ == "__main__":
    unittest.main()
