"""sharegauge-watch feeding real monitoring: its --textfile checked by
promtool and served by a real node_exporter, and its --check judged as a
Nagios plugin."""
import os
import re
import shutil
import signal
import subprocess
import tempfile
import time
import unittest
import urllib.request

from fuse_volume import TestVolume
from support import GIB, free_port, wait_until

WATCH = os.environ["SHAREGAUGE_WATCH"]
PROMTOOL = shutil.which("promtool")
NODE_EXPORTER = shutil.which("prometheus-node-exporter")
SAMPLE = re.compile(r'^(\w+)\{path="((?:[^"\\]|\\.)*)"\} (\S+)$')


def unescape(label):
    return re.sub(r"\\(.)", lambda m: "\n" if m.group(1) == "n" else m.group(1), label)


def samples(text):
    """{(series, path): value} of every labelled sample in an exposition."""
    found = {}
    for line in text.splitlines():
        match = SAMPLE.match(line)
        if match:
            found[(match.group(1), unescape(match.group(2)))] = float(match.group(3))
    return found


class Textfile(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="sharegauge-textfile-")
        self.textfile = os.path.join(self.folder, "sharegauge.prom")

    def tearDown(self):
        shutil.rmtree(self.folder)

    def read(self):
        try:
            with open(self.textfile) as written:
                return written.read()
        except FileNotFoundError:
            return ""

    def start(self, *paths):
        watch = subprocess.Popen([WATCH, "--textfile", self.textfile, "--interval", "0.3", *paths],
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.addCleanup(watch.kill)
        return watch

    def stop(self, watch):
        watch.send_signal(signal.SIGTERM)
        out, err = watch.communicate(timeout=30)
        self.assertEqual(watch.returncode, 0, err)
        self.assertEqual(out, "", "with a textfile and no terminal nothing goes to stdout")

    @unittest.skipUnless(PROMTOOL, "promtool (Debian's prometheus package) is not installed")
    def test_series_follow_a_share_through_a_hang_in_a_file_promtool_accepts(self):
        with TestVolume() as volume:
            volume.command(f"free fifty {50 * GIB}")
            # UNC-like names are full of backslashes; quotes and newlines must survive too.
            odd = volume.root + '/back\\slash "quoted"\nnewline'
            fifty = volume.root + "/fifty"
            watch = self.start(fifty, odd)
            self.assertTrue(wait_until(lambda: samples(self.read()).get(("sharegauge_up", odd)) == 1))
            text = self.read()
            self.assertTrue(text.endswith("\n"))
            for series in ("sharegauge_free_bytes", "sharegauge_up", "sharegauge_reading_age_seconds"):
                self.assertIn(f"# HELP {series} ", text)
                self.assertIn(f"# TYPE {series} gauge\n", text)
            checked = subprocess.run([PROMTOOL, "check", "metrics"], input=text, capture_output=True, text=True)
            self.assertEqual(checked.returncode, 0, checked.stdout + checked.stderr)
            self.assertEqual(samples(text)[("sharegauge_free_bytes", fifty)], 50 * GIB)

            volume.command("hang fifty")
            self.assertTrue(wait_until(lambda: samples(self.read()).get(("sharegauge_up", fifty)) == 0))
            self.assertTrue(wait_until(
                lambda: samples(self.read()).get(("sharegauge_reading_age_seconds", fifty), 0) > 1.0))
            hung = samples(self.read())
            self.assertEqual(hung[("sharegauge_free_bytes", fifty)], 50 * GIB, "the last value is kept")
            self.assertEqual(hung[("sharegauge_up", odd)], 1, "the other path is still probed")
            volume.command(f"free fifty {60 * GIB}")
            self.assertTrue(wait_until(
                lambda: samples(self.read()).get(("sharegauge_free_bytes", fifty)) == 60 * GIB))
            self.stop(watch)
            self.assertEqual([name for name in os.listdir(self.folder)], ["sharegauge.prom"],
                             "a temporary file was left behind")

    def test_no_free_bytes_or_age_before_a_first_reading(self):
        with TestVolume() as volume:
            volume.command("hang hung")
            watch = self.start(volume.root + "/hung")
            self.assertTrue(wait_until(lambda: "sharegauge_up{" in self.read()))
            found = samples(self.read())
            self.assertEqual(found, {("sharegauge_up", volume.root + "/hung"): 0})
            self.stop(watch)
            volume.command(f"free hung {GIB}")

    @unittest.skipUnless(NODE_EXPORTER, "Debian's prometheus-node-exporter is not installed")
    def test_node_exporter_serves_the_series_without_a_scrape_error(self):
        with TestVolume() as volume:
            volume.command(f"free fifty {50 * GIB}")
            fifty = volume.root + "/fifty"
            watch = self.start(fifty)
            self.assertTrue(wait_until(lambda: "sharegauge_free_bytes{" in self.read()))
            port = free_port()
            exporter = subprocess.Popen(
                [NODE_EXPORTER, f"--web.listen-address=127.0.0.1:{port}", "--collector.disable-defaults",
                 "--collector.textfile", f"--collector.textfile.directory={self.folder}"],
                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
            self.addCleanup(exporter.kill)
            metrics = ""

            def scraped():
                nonlocal metrics
                try:
                    with urllib.request.urlopen(f"http://127.0.0.1:{port}/metrics", timeout=5) as response:
                        metrics = response.read().decode()
                    return True
                except OSError:
                    return False
            self.assertTrue(wait_until(scraped), "node_exporter did not answer")
            self.assertIn("node_textfile_scrape_error 0", metrics)
            found = samples(metrics)
            self.assertEqual(found[("sharegauge_free_bytes", fifty)], 50 * GIB)
            self.assertEqual(found[("sharegauge_up", fifty)], 1)
            self.assertIn(("sharegauge_reading_age_seconds", fifty), found)
            exporter.terminate()
            exporter.wait(timeout=30)
            self.stop(watch)


def exposition(*lines):
    return "\n".join(lines) + "\n"


HEALTHY = exposition(
    '# TYPE sharegauge_free_bytes gauge',
    f'sharegauge_free_bytes{{path="/mnt/a"}} {int(12.5 * GIB)}',
    f'sharegauge_free_bytes{{path="\\\\\\\\srv\\\\it\'s"}} {40 * GIB}',
    'sharegauge_up{path="/mnt/a"} 1',
    'sharegauge_up{path="\\\\\\\\srv\\\\it\'s"} 1',
    'sharegauge_reading_age_seconds{path="/mnt/a"} 0.3',
    'sharegauge_reading_age_seconds{path="\\\\\\\\srv\\\\it\'s"} 0.3')
HUNG = exposition(
    f'sharegauge_free_bytes{{path="/mnt/a"}} {int(12.5 * GIB)}',
    'sharegauge_up{path="/mnt/a"} 0',
    'sharegauge_reading_age_seconds{path="/mnt/a"} 30')
NEVER_READ = exposition('sharegauge_up{path="/mnt/a"} 0')


class NagiosCheck(unittest.TestCase):
    def check(self, content, *args, file_age=0):
        with tempfile.TemporaryDirectory() as folder:
            textfile = os.path.join(folder, "sharegauge.prom")
            if content is not None:
                with open(textfile, "w") as out:
                    out.write(content)
                written = time.time() - file_age
                os.utime(textfile, (written, written))
            done = subprocess.run([WATCH, "--check", textfile, *args], capture_output=True, text=True, timeout=30)
        self.assertEqual(len(done.stdout.splitlines()), 1, done.stdout)
        return done.returncode, done.stdout.strip()

    def test_statuses(self):
        cases = [
            # (content, arguments, file age, status, the line starts with)
            (HEALTHY, [], 0, 0, "SHAREGAUGE OK - /mnt/a 12.5 GiB free"),
            (HEALTHY, ["--warning", "20", "--critical", "5"], 0, 1, "SHAREGAUGE WARNING"),
            (HEALTHY, ["--warning", "20", "--critical", "12.5"], 0, 2, "SHAREGAUGE CRITICAL"),
            (HEALTHY, ["--warning", "20", "/mnt/b"], 0, 3, "SHAREGAUGE UNKNOWN - /mnt/b not in"),
            (HUNG, [], 0, 2, "SHAREGAUGE CRITICAL - /mnt/a no answer for 30 s (last 12.5 GiB)"),
            (HEALTHY, ["--max-age", "60"], 100, 2, "SHAREGAUGE CRITICAL - /mnt/a no answer for 100 s"),
            (NEVER_READ, [], 0, 2, "SHAREGAUGE CRITICAL - /mnt/a has no reading"),
            (None, [], 0, 3, "SHAREGAUGE UNKNOWN - cannot read"),
            ("", [], 0, 3, "SHAREGAUGE UNKNOWN - no path in"),
        ]
        for content, args, age, status, start in cases:
            with self.subTest(args=args, content=content and content[:40], age=age):
                got_status, line = self.check(content, *args, file_age=age)
                self.assertEqual(got_status, status, line)
                self.assertTrue(line.startswith(start), line)

    def test_performance_data_per_path_in_the_plugin_format(self):
        status, line = self.check(HEALTHY, "--warning", "20", "--critical", "5", "/mnt/a", "\\\\srv\\it's")
        self.assertEqual(status, 1)
        self.assertTrue(line.endswith(" | '/mnt/a'=12.5GiB;20;5;0; '\\\\srv\\it''s'=40GiB;20;5;0;"), line)

    def test_a_real_watcher_s_file(self):
        with tempfile.TemporaryDirectory() as folder:
            textfile = os.path.join(folder, "sharegauge.prom")
            done = subprocess.run([WATCH, "--textfile", textfile, "--count", "2", "--interval", "0.2", folder],
                                  capture_output=True, text=True, timeout=60)
            self.assertEqual(done.returncode, 0, done.stderr)
            judged = subprocess.run([WATCH, "--check", textfile, folder], capture_output=True, text=True)
        self.assertEqual(judged.returncode, 0, judged.stdout)
        self.assertRegex(judged.stdout, rf"^SHAREGAUGE OK - {re.escape(folder)} [\d.]+ GiB free \| ")


if __name__ == "__main__":
    unittest.main()
