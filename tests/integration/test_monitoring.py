"""sharegauge-watch feeding real monitoring: its --textfile checked by
promtool and served by a real node_exporter, and its --check judged as a
Nagios plugin."""
import json
import os
import re
import shlex
import shutil
import signal
import subprocess
import tempfile
import time
import unittest
import urllib.parse
import urllib.request

from fuse_volume import TestVolume
from support import GIB, TIME_SCALE, LineReader, free_port, wait_until

WATCH = os.environ["SHAREGAUGE_WATCH"]
PROMTOOL = shutil.which("promtool")
NODE_EXPORTER = shutil.which("prometheus-node-exporter")
PROMETHEUS = shutil.which("prometheus")
ICINGA2 = shutil.which("icinga2")
COMMAND = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "packaging", "icinga2",
                       "sharegauge-watch.conf")
RULES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "packaging", "prometheus",
                     "sharegauge-alerts.yml")
NODE_FILESYSTEM_RULES = os.path.join(os.path.dirname(RULES), "sharegauge-node-filesystem.yml")
PERL_PLUGIN = subprocess.run(["perl", "-MMonitoring::Plugin::Performance", "-e", "1"],
                             capture_output=True).returncode == 0
SAMPLE = re.compile(r'^(\w+)\{path="((?:[^"\\]|\\.)*)"\} (\S+)$')


def samples_of(text):
    """{series: value} of the samples without labels."""
    return {line.split()[0]: float(line.split()[1]) for line in text.splitlines()
            if line and not line.startswith("#") and "{" not in line}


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
            for series in ("sharegauge_free_bytes", "sharegauge_avail_bytes", "sharegauge_size_bytes", "sharegauge_up",
                           "sharegauge_reading_timestamp_seconds", "sharegauge_state", "sharegauge_filesystem_info"):
                self.assertIn(f"# HELP {series} ", text)
                self.assertIn(f"# TYPE {series} gauge\n", text)
            checked = subprocess.run([PROMTOOL, "check", "metrics"], input=text, capture_output=True, text=True)
            self.assertEqual(checked.returncode, 0, checked.stdout + checked.stderr)
            self.assertEqual(samples(text)[("sharegauge_free_bytes", fifty)], 50 * GIB)
            self.assertEqual(samples(text)[("sharegauge_size_bytes", fifty)], 50 * GIB + 4096)
            self.assertAlmostEqual(samples(text)[("sharegauge_reading_timestamp_seconds", fifty)], time.time(), delta=30)
            self.assertIn(f'sharegauge_state{{path="{fifty}",state="ok"}} 1\n', text)
            # One state series a path, and the facts of its volume as labels of one series.
            self.assertEqual(text.count(f'sharegauge_state{{path="{fifty}",'), 1)
            self.assertRegex(text, rf'sharegauge_filesystem_info{{path="{re.escape(fifty)}",fstype="fuse[^"]*",'
                                   rf'device="[^"]*",mountpoint="{re.escape(volume.root)}",network="1",expected="0"}} 1\n')

            volume.command("hang fifty")
            self.assertTrue(wait_until(lambda: samples(self.read()).get(("sharegauge_up", fifty)) == 0))
            self.assertTrue(wait_until(lambda: time.time() - samples(self.read()).get(
                ("sharegauge_reading_timestamp_seconds", fifty), time.time()) > 1.0))
            hung = samples(self.read())
            self.assertEqual(hung[("sharegauge_free_bytes", fifty)], 50 * GIB, "the last value is kept")
            self.assertIn(f'sharegauge_state{{path="{fifty}",state="hung"}} 1\n', self.read())
            self.assertEqual(hung[("sharegauge_up", odd)], 1, "the other path is still probed")
            volume.command(f"free fifty {60 * GIB}")
            self.assertTrue(wait_until(
                lambda: samples(self.read()).get(("sharegauge_free_bytes", fifty)) == 60 * GIB))
            self.stop(watch)
            self.assertEqual(os.listdir(self.folder), [], "a stopped watcher leaves no file, nor a temporary one")

    @unittest.skipUnless(PROMTOOL, "promtool (Debian's prometheus package) is not installed")
    def test_a_path_that_is_not_utf8_blanks_no_series_and_is_found_by_the_check(self):
        odd = os.fsencode(self.folder) + b"/caf\xe9 \xff"
        os.mkdir(odd)
        done = subprocess.run([os.fsencode(WATCH), b"--textfile", os.fsencode(self.textfile), b"--count", b"1",
                               odd, os.fsencode(self.folder)], capture_output=True, timeout=60)
        self.assertEqual(done.returncode, 0, done.stderr)
        text = self.read()
        checked = subprocess.run([PROMTOOL, "check", "metrics"], input=text, capture_output=True, text=True)
        self.assertEqual(checked.returncode, 0, checked.stdout + checked.stderr)
        self.assertIn(("sharegauge_up", self.folder + "/caf\\xe9 \\xff"), samples(text))
        judged = subprocess.run([os.fsencode(WATCH), b"--check", os.fsencode(self.textfile), odd],
                                capture_output=True, timeout=30)
        self.assertEqual(judged.returncode, 0, judged.stdout)
        os.rmdir(odd)

    def test_a_write_that_fails_for_a_while_is_tried_again_and_counted(self):
        sub = os.path.join(self.folder, "collector")
        os.mkdir(sub)
        textfile = os.path.join(sub, "sharegauge.prom")
        watch = subprocess.Popen([WATCH, "--textfile", textfile, "--interval", "0.2", "/"],
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.addCleanup(watch.kill)
        self.addCleanup(watch.stdout.close)
        self.addCleanup(watch.stderr.close)
        self.assertTrue(wait_until(lambda: os.path.exists(textfile)))
        away = os.path.join(self.folder, "away")
        os.rename(sub, away)  # the folder goes: every write fails
        self.assertTrue(wait_until(lambda: os.path.exists(os.path.join(away, "sharegauge.prom"))))
        os.remove(os.path.join(away, "sharegauge.prom"))
        said = LineReader(watch.stderr, "the watcher")
        first = said.line()
        self.assertIn("trying again at every refresh", first)
        self.assertIsNone(watch.poll(), "one failed write ended the watcher")
        os.rename(away, sub)

        def failures():
            try:
                with open(textfile) as written:
                    return samples_of(written.read()).get("sharegauge_textfile_write_failures_total", 0)
            except FileNotFoundError:
                return 0
        self.assertTrue(wait_until(lambda: failures() > 0), "the failed writes were not counted")
        watch.send_signal(signal.SIGTERM)
        err = first + said.rest()
        self.assertEqual(watch.wait(timeout=30), 0, err)
        self.assertIn("writing " + textfile + " again", err)

    def test_no_free_bytes_or_age_before_a_first_reading(self):
        with TestVolume() as volume:
            volume.command("hang hung")
            watch = self.start(volume.root + "/hung")
            self.assertTrue(wait_until(lambda: "sharegauge_up{" in self.read()))
            found = samples(self.read())
            # What the watcher knows without a reading: the path is not up, what its mount is, and
            # its counters.
            hung = volume.root + "/hung"
            counters = ("sharegauge_state_changes_total", "sharegauge_problem_seconds_total")
            self.assertEqual({key: value for key, value in found.items() if key[0] not in counters},
                             {("sharegauge_up", hung): 0})
            text = self.read()
            self.assertIn(f'sharegauge_state{{path="{hung}",state="', text)
            self.assertIn(f'sharegauge_filesystem_info{{path="{hung}",fstype="', text)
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
            self.assertIn(("sharegauge_reading_timestamp_seconds", fifty), found)
            exporter.terminate()
            exporter.wait(timeout=30)
            self.stop(watch)


@unittest.skipUnless(PROMTOOL, "promtool (Debian's prometheus package) is not installed")
class AlertRules(unittest.TestCase):
    def test_the_shipped_rules_check_and_fire_as_their_tests_say(self):
        here = os.path.dirname(os.path.abspath(__file__))
        for rules in (RULES, NODE_FILESYSTEM_RULES):
            with self.subTest(rules=os.path.basename(rules)):
                checked = subprocess.run([PROMTOOL, "check", "rules", rules], capture_output=True, text=True)
                self.assertEqual(checked.returncode, 0, checked.stdout + checked.stderr)
                tests = os.path.basename(rules).replace(".yml", ".test.yml")
                tested = subprocess.run([PROMTOOL, "test", "rules", tests], cwd=here, capture_output=True,
                                        text=True)
                self.assertEqual(tested.returncode, 0, tested.stdout + tested.stderr)


def get_json(url):
    with urllib.request.urlopen(url, timeout=5) as response:
        return json.loads(response.read().decode())


def start_prometheus(test, folder, rules, targets):
    """A Prometheus server for `test` with `rules`, scraping and evaluating
    every second, a job for each of `targets` ({job: port}): its API's URL,
    and query(expression), the result, or None while the server does not answer."""
    config, port = os.path.join(folder, "prometheus.yml"), free_port()
    with open(config, "w") as out:
        out.write("global: {scrape_interval: 1s, evaluation_interval: 1s}\n"
                  f"rule_files: ['{rules}']\n"
                  "scrape_configs:\n" + "".join(
                      f"  - {{job_name: {job}, static_configs: [{{targets: ['127.0.0.1:{target}']}}]}}\n"
                      for job, target in targets.items()))
    server = subprocess.Popen([PROMETHEUS, f"--config.file={config}", f"--storage.tsdb.path={folder}/data",
                               f"--web.listen-address=127.0.0.1:{port}"],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    test.addCleanup(lambda: (server.kill(), server.wait()))
    api = f"http://127.0.0.1:{port}/api/v1"

    def query(expression):
        try:
            return get_json(f"{api}/query?query={urllib.parse.quote(expression)}")["data"]["result"]
        except OSError:
            return None
    return api, query


@unittest.skipUnless(PROMETHEUS and NODE_EXPORTER, "Debian's prometheus and prometheus-node-exporter are needed")
class RealPrometheus(unittest.TestCase):
    def test_a_prometheus_server_scrapes_node_exporter_through_a_hang_with_the_rules_loaded(self):
        folder = tempfile.mkdtemp(prefix="sharegauge-prometheus-")
        self.addCleanup(shutil.rmtree, folder)
        textfiles = os.path.join(folder, "textfiles")
        os.mkdir(textfiles)
        with TestVolume() as volume:
            volume.command(f"free fifty {50 * GIB}")
            fifty = volume.root + "/fifty"
            watch = subprocess.Popen([WATCH, "--textfile", os.path.join(textfiles, "sharegauge.prom"),
                                      "--interval", "0.3", fifty], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
            self.addCleanup(lambda: (watch.kill(), watch.wait(), watch.stderr.close()))
            exporter_port = free_port()
            exporter = subprocess.Popen(
                [NODE_EXPORTER, f"--web.listen-address=127.0.0.1:{exporter_port}", "--collector.disable-defaults",
                 "--collector.textfile", f"--collector.textfile.directory={textfiles}"],
                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            self.addCleanup(lambda: (exporter.kill(), exporter.wait()))
            api, query = start_prometheus(self, folder, RULES, {"node": exporter_port})

            def value(expression):
                result = query(expression)
                return float(result[0]["value"][1]) if result else None
            self.assertTrue(wait_until(lambda: value(f'sharegauge_up{{path="{fifty}"}}') == 1, 60),
                            "Prometheus never saw the share up")
            self.assertEqual(value(f'sharegauge_free_bytes{{path="{fifty}"}}'), 50 * GIB)
            volume.command("hang fifty")
            self.assertTrue(wait_until(lambda: value(f'sharegauge_state{{path="{fifty}",state="hung"}}') == 1, 60))
            self.assertEqual(value(f'sharegauge_up{{path="{fifty}"}}'), 0)
            self.assertEqual(value('up{job="node"}'), 1, "the hang cost a scrape")
            self.assertEqual(value('node_textfile_scrape_error'), 0)
            rules = get_json(f"{api}/rules")["data"]["groups"][0]["rules"]
            self.assertEqual({rule["health"] for rule in rules}, {"ok"}, rules)
            volume.command(f"free fifty {GIB}")
            watch.send_signal(signal.SIGTERM)
            watch.wait(timeout=30)


# node-mixin's filesystem alerts as its alerts.libsonnet writes them, {s} its
# selectors (job, fstype!="", mountpoint!=""): (name, expression).
NODE_MIXIN_ALERTS = [(name, expression.replace("{s}", "{selector}")) for name, expression in [
    ("NodeFilesystemSpaceFillingUp (warning)",
     "(node_filesystem_avail_bytes{s} / node_filesystem_size_bytes{s} * 100 < 40"
     " and predict_linear(node_filesystem_avail_bytes{s}[6h], 24*60*60) < 0"
     " and node_filesystem_readonly{s} == 0)"),
    ("NodeFilesystemSpaceFillingUp (critical)",
     "(node_filesystem_avail_bytes{s} / node_filesystem_size_bytes{s} * 100 < 20"
     " and predict_linear(node_filesystem_avail_bytes{s}[6h], 4*60*60) < 0"
     " and node_filesystem_readonly{s} == 0)"),
    ("NodeFilesystemAlmostOutOfSpace (warning)",
     "(node_filesystem_avail_bytes{s} / node_filesystem_size_bytes{s} * 100 < 5"
     " and node_filesystem_readonly{s} == 0)"),
    ("NodeFilesystemAlmostOutOfSpace (critical)",
     "(node_filesystem_avail_bytes{s} / node_filesystem_size_bytes{s} * 100 < 3"
     " and node_filesystem_readonly{s} == 0)"),
    ("NodeFilesystemFilesFillingUp (warning)",
     "(node_filesystem_files_free{s} / node_filesystem_files{s} * 100 < 40"
     " and predict_linear(node_filesystem_files_free{s}[6h], 24*60*60) < 0"
     " and node_filesystem_readonly{s} == 0)"),
    ("NodeFilesystemFilesFillingUp (critical)",
     "(node_filesystem_files_free{s} / node_filesystem_files{s} * 100 < 20"
     " and predict_linear(node_filesystem_files_free{s}[6h], 4*60*60) < 0"
     " and node_filesystem_readonly{s} == 0)"),
    ("NodeFilesystemAlmostOutOfFiles (warning)",
     "(node_filesystem_files_free{s} / node_filesystem_files{s} * 100 < 5 and node_filesystem_readonly{s} == 0)"),
    ("NodeFilesystemAlmostOutOfFiles (critical)",
     "(node_filesystem_files_free{s} / node_filesystem_files{s} * 100 < 3 and node_filesystem_readonly{s} == 0)"),
]]


@unittest.skipUnless(PROMETHEUS and NODE_EXPORTER and os.geteuid() == 0,
                     "needs root, Debian's prometheus and prometheus-node-exporter")
class NodeMixinOnTheRecordedSeries(unittest.TestCase):
    """One share two ways into one Prometheus: the watcher's textfile through
    node_exporter's textfile collector, as job "node", with the shipped
    recording rules; and node_exporter's own filesystem collector on the same
    mount, as job "native", from a mount table of that mount alone (so it
    asks no other mount of the machine). node-mixin's filesystem alerts
    answer the same for both, while the share fills and while it hangs."""

    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="sharegauge-mixin-")
        self.addCleanup(shutil.rmtree, self.folder)

    def start(self, *command):
        process = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(lambda: (process.kill(), process.wait()))
        return process

    def test_node_mixin_s_filesystem_alerts_answer_as_for_node_exporter_s_own_series(self):
        textfiles, proc = os.path.join(self.folder, "textfiles"), os.path.join(self.folder, "proc")
        bound = os.path.join(self.folder, "share")
        for path in (textfiles, os.path.join(proc, "1"), bound):
            os.makedirs(path)
        with TestVolume() as volume:
            volume.command(f"free share {40 * GIB} {100 * GIB} 500")
            # The share's folder as a mount of its own, as node_exporter sees mounts.
            subprocess.run(["mount", "--bind", os.path.join(volume.root, "share"), bound], check=True)
            self.addCleanup(subprocess.run, ["umount", "-l", bound], check=False)
            with open("/proc/self/mounts") as mounts:
                line = next(line for line in mounts if line.split()[1] == bound)
            with open(os.path.join(proc, "1", "mounts"), "w") as out:
                out.write(line)
            watch = subprocess.Popen([WATCH, "--textfile", os.path.join(textfiles, "sharegauge.prom"),
                                      "--interval", "0.3", bound], stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
            self.addCleanup(lambda: (watch.kill(), watch.wait()))
            textfile_port, native_port = free_port(), free_port()
            self.start(NODE_EXPORTER, f"--web.listen-address=127.0.0.1:{textfile_port}", "--collector.disable-defaults",
                       "--collector.textfile", f"--collector.textfile.directory={textfiles}")
            self.start(NODE_EXPORTER, f"--web.listen-address=127.0.0.1:{native_port}", "--collector.disable-defaults",
                       "--collector.filesystem", f"--path.procfs={proc}",
                       "--collector.filesystem.mount-points-exclude=^/(proc|sys)($|/)",
                       "--collector.filesystem.fs-types-exclude=^(proc|sysfs)$",
                       "--collector.filesystem.mount-timeout=2s")
            _, query = start_prometheus(self, self.folder, NODE_FILESYSTEM_RULES,
                                        {"node": textfile_port, "native": native_port})

            def answers(expression):
                """{labels but instance and job: value}, or None before Prometheus answers."""
                result = query(expression)
                if result is None:
                    return None
                return {tuple(sorted((key, value) for key, value in each["metric"].items()
                                     if key not in ("instance", "job"))): float(each["value"][1])
                        for each in result}

            def both(expression):
                """The answers for job node (the rules) and job native (node_exporter's own)."""
                return [answers(expression.format(selector=f'{{job="{job}",fstype!="",mountpoint!=""}}'))
                        for job in ("node", "native")]

            def settled(series, value):
                """Both jobs give `value` for the series, and the same labels."""
                node, native = both(series + "{selector}")
                return bool(node) and node == native and set(node.values()) == {value}

            labels = (("device", line.split()[0]), ("fstype", line.split()[2]), ("mountpoint", bound))
            self.assertTrue(wait_until(lambda: settled("node_filesystem_avail_bytes", 40 * GIB), 90),
                            f"never alike: {both('node_filesystem_avail_bytes{selector}')}")
            self.assertEqual(both("node_filesystem_avail_bytes{selector}")[0],
                             {(("__name__", "node_filesystem_avail_bytes"),) + labels: 40 * GIB})
            for series, value in (("node_filesystem_size_bytes", 100 * GIB), ("node_filesystem_free_bytes", 40 * GIB),
                                  ("node_filesystem_files", 1000), ("node_filesystem_files_free", 500),
                                  ("node_filesystem_readonly", 0), ("node_filesystem_device_error", 0)):
                with self.subTest(series=series):
                    self.assertTrue(wait_until(lambda: settled(series, value), 30), both(series + "{selector}"))
            # It fills: 2% of its space and of its inodes left, a fall that
            # predict_linear sees in either.
            volume.command(f"free share {2 * GIB} {100 * GIB} 20")
            self.assertTrue(wait_until(lambda: settled("node_filesystem_files_free", 20), 60),
                            both("node_filesystem_files_free{selector}"))
            self.assertTrue(wait_until(lambda: settled("node_filesystem_avail_bytes", 2 * GIB), 30))
            for name, expression in NODE_MIXIN_ALERTS:
                with self.subTest(alert=name):
                    node, native = both(expression)
                    self.assertEqual(node, native)
                    self.assertEqual(set(node), {labels}, "the alert would not fire")
            # It hangs: node_exporter marks the mount's device_error and has
            # no figures; so do the rules, once the watcher's query waits past a period.
            volume.command("hang share")
            self.assertTrue(wait_until(lambda: settled("node_filesystem_device_error", 1), 60),
                            both("node_filesystem_device_error{selector}"))
            self.assertTrue(wait_until(lambda: both("node_filesystem_avail_bytes{selector}") == [{}, {}], 30))
            for name, expression in NODE_MIXIN_ALERTS:
                with self.subTest(alert=name, hung=True):
                    self.assertEqual(both(expression), [{}, {}])
            volume.command("release")


MONITORING_DOC = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "docs", "monitoring.md")


def documented_exclusion():
    with open(MONITORING_DOC) as document:
        return re.search(r"^(--collector\.filesystem\.fs-types-exclude=\S+)$", document.read(), re.M).group(1)


class NodeExporterExclusion(unittest.TestCase):
    def test_the_documented_exclusion_leaves_out_every_type_of_the_library_s_table(self):
        with open(os.path.join(os.path.dirname(RULES), "..", "..", "src", "filesystem_types.h")) as header:
            table = header.read()
        names = re.findall(r'^\s+\{"([\w.]+)", ', table[table.index("NetworkFilesystemTypes[]"):], re.M)
        self.assertIn("nfs4", names)
        excluded = re.compile(documented_exclusion().split("=", 1)[1])
        for name in names + ["fuse.sshfs", "fuse.rclone"]:
            with self.subTest(fstype=name):
                self.assertTrue(excluded.fullmatch(name), f"the documented node_exporter flag keeps {name}")
        self.assertFalse(excluded.fullmatch("ext4"))


@unittest.skipUnless(NODE_EXPORTER, "Debian's prometheus-node-exporter is not installed")
class BesideNodeExportersFilesystemCollector(unittest.TestCase):
    def test_the_documented_exclusion_keeps_a_hung_share_out_of_its_scrape(self):
        exclude = documented_exclusion()
        with TestVolume() as volume:
            volume.command("hang")  # its root: what the collector would ask for
            port = free_port()
            # A mount timeout longer than the scrape's wait: a collector that
            # asked the hung volume would hold the scrape.
            exporter = subprocess.Popen([NODE_EXPORTER, f"--web.listen-address=127.0.0.1:{port}",
                                         "--collector.disable-defaults", "--collector.filesystem", exclude,
                                         "--collector.filesystem.mount-timeout=120s"],
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            self.addCleanup(lambda: (exporter.kill(), exporter.wait()))

            def scrape():
                try:
                    with urllib.request.urlopen(f"http://127.0.0.1:{port}/metrics", timeout=30) as answer:
                        return answer.read().decode()
                except OSError:  # not listening yet
                    return None
            self.assertTrue(wait_until(lambda: scrape() is not None, 30), "node_exporter does not answer")
            metrics = scrape()
            self.assertIn('node_filesystem_size_bytes{', metrics)
            self.assertNotIn(f'mountpoint="{volume.root}"', metrics)


def icinga_user():
    try:
        import pwd
        return pwd.getpwnam("nagios")
    except KeyError:
        return None


@unittest.skipUnless(ICINGA2 and os.geteuid() == 0 and icinga_user(), "needs root and Debian's icinga2-bin")
class RealIcinga(unittest.TestCase):
    """The check as an Icinga 2 CheckCommand, its results read back from Icinga's own perfdata writer."""

    def test_icinga_stores_the_state_and_the_whole_performance_data(self):
        folder = tempfile.mkdtemp(prefix="sharegauge-icinga-")
        self.addCleanup(shutil.rmtree, folder)
        os.chmod(folder, 0o755)
        textfile = os.path.join(folder, "sharegauge.prom")
        with open(textfile, "w") as out:
            out.write(sized("ok", 0.3).replace("/mnt/a", "/mnt/a|b'c=d") + exposition(
                f'sharegauge_free_bytes{{path="/mnt/e"}} {int(12.5 * GIB)}',
                f'sharegauge_avail_bytes{{path="/mnt/e"}} {int(12.5 * GIB)}', 'sharegauge_up{path="/mnt/e"} 1',
                f'sharegauge_size_bytes{{path="/mnt/e"}} {50 * GIB}',
                'sharegauge_reading_age_seconds{path="/mnt/e"} 0.3'))
        os.chmod(textfile, 0o644)
        user = icinga_user()
        # Icinga runs the check as its own user, who may not enter the
        # checkout (a clone under a private folder): it gets a copy here.
        watch = os.path.join(folder, "sharegauge-watch")
        shutil.copy(WATCH, watch)
        os.chmod(watch, 0o755)
        command = shutil.copy(COMMAND, os.path.join(folder, "sharegauge-watch.conf"))
        os.chmod(command, 0o644)
        runs = subprocess.run(["setpriv", f"--reuid={user.pw_uid}", f"--regid={user.pw_gid}", "--clear-groups",
                               watch, "-V"], capture_output=True, timeout=30)
        if runs.returncode != 0:
            self.skipTest(f"Icinga's user cannot run the watcher from {folder} (a private temporary folder?): "
                          + runs.stderr.decode(errors="replace")[-300:])
        dirs = {name: os.path.join(folder, name) for name in ("run", "data", "cache", "log", "spool", "out")}
        for path in dirs.values():
            os.makedirs(path)
            os.chown(path, user.pw_uid, user.pw_gid)
        os.makedirs(os.path.join(dirs["run"], "icinga2"))
        os.chown(os.path.join(dirs["run"], "icinga2"), user.pw_uid, user.pw_gid)
        config = os.path.join(folder, "icinga2.conf")
        with open(config, "w") as out:
            # A service of the ITL's disk, moved by its check_command line alone.
            out.write(f"""include <itl>
const PluginDir = "/usr/lib/nagios/plugins"
include <plugins>
include "{command}"
object CheckerComponent "checker" {{ }}
object Host "localhost" {{ check_command = "dummy" }}
object Service "shares" {{
  host_name = "localhost"
  check_command = "sharegauge-disk"
  vars.disk_wfree = "20"
  vars.disk_cfree = "5"
  vars.disk_units = "GB"
  vars.disk_megabytes = false
  vars.disk_partitions = [ "/mnt/a|b'c=d", "/mnt/e/projects" ]
  vars.sharegauge_watch = "{watch}"
  vars.sharegauge_textfile = "{textfile}"
  check_interval = 1s
  retry_interval = 1s
}}
object PerfdataWriter "perfdata" {{
  service_perfdata_path = "{dirs['out']}/service"
  service_temp_path = "{dirs['out']}/service.tmp"
  host_perfdata_path = "{dirs['out']}/host"
  host_temp_path = "{dirs['out']}/host.tmp"
  rotation_interval = 1s
}}
""")
        checked = subprocess.run(
            [ICINGA2, "daemon", "-C", "-c", config, f"-DInitRunDir={dirs['run']}", f"-DDataDir={dirs['data']}",
             f"-DCacheDir={dirs['cache']}", f"-DLogDir={dirs['log']}", f"-DSpoolDir={dirs['spool']}"],
            capture_output=True, text=True, timeout=120)
        self.assertEqual(checked.returncode, 0, checked.stdout[-3000:])
        log = open(os.path.join(folder, "icinga2.log"), "w")
        self.addCleanup(log.close)
        # In a session of its own: Icinga forks helpers, which go with it.
        daemon = subprocess.Popen(
            [ICINGA2, "daemon", "-c", config, f"-DInitRunDir={dirs['run']}", f"-DDataDir={dirs['data']}",
             f"-DCacheDir={dirs['cache']}", f"-DLogDir={dirs['log']}", f"-DSpoolDir={dirs['spool']}"],
            stdout=log, stderr=subprocess.STDOUT, start_new_session=True)
        self.addCleanup(lambda: (os.killpg(daemon.pid, signal.SIGKILL), daemon.wait()))

        def results():
            lines = []
            for name in sorted(os.listdir(dirs["out"])):
                if name.startswith("service.") and not name.endswith(".tmp"):
                    with open(os.path.join(dirs["out"], name)) as data:
                        lines += [dict(field.split("::", 1) for field in line.rstrip("\n").split("\t"))
                                  for line in data if "SERVICEPERFDATA::" in line]
            return lines
        ran = wait_until(lambda: results(), 60)
        with open(os.path.join(folder, "icinga2.log")) as said:
            self.assertTrue(ran, "Icinga ran no check: " + said.read()[-2000:])
        result = results()[-1]
        self.assertEqual(result["SERVICESTATE"], "WARNING", result)
        perfdata = shlex.split(result["SERVICEPERFDATA"])  # labels with a space come quoted
        self.assertEqual(perfdata, [
            f"/mnt/a_b_c_d={75 * GIB}B;{80 * GIB};{95 * GIB};0;{100 * GIB}",
            f"/mnt/e={int(37.5 * GIB)}B;{30 * GIB};{45 * GIB};0;{50 * GIB}",
        ], "Icinga stored the performance data changed or in part")


def exposition(*lines):
    return "\n".join(lines) + "\n"


HEALTHY = exposition(
    '# TYPE sharegauge_free_bytes gauge',
    f'sharegauge_free_bytes{{path="/mnt/a"}} {int(12.5 * GIB)}',
    f'sharegauge_free_bytes{{path="\\\\\\\\srv\\\\it\'s"}} {40 * GIB}',
    f'sharegauge_avail_bytes{{path="/mnt/a"}} {int(12.5 * GIB)}',
    f'sharegauge_avail_bytes{{path="\\\\\\\\srv\\\\it\'s"}} {40 * GIB}',
    f'sharegauge_size_bytes{{path="/mnt/a"}} {50 * GIB}',
    f'sharegauge_size_bytes{{path="\\\\\\\\srv\\\\it\'s"}} {100 * GIB}',
    'sharegauge_up{path="/mnt/a"} 1',
    'sharegauge_up{path="\\\\\\\\srv\\\\it\'s"} 1',
    'sharegauge_reading_age_seconds{path="/mnt/a"} 0.3',
    'sharegauge_reading_age_seconds{path="\\\\\\\\srv\\\\it\'s"} 0.3')
HUNG = exposition(
    f'sharegauge_free_bytes{{path="/mnt/a"}} {int(12.5 * GIB)}',
    f'sharegauge_avail_bytes{{path="/mnt/a"}} {int(12.5 * GIB)}',
    f'sharegauge_size_bytes{{path="/mnt/a"}} {50 * GIB}',
    'sharegauge_up{path="/mnt/a"} 0',
    'sharegauge_reading_age_seconds{path="/mnt/a"} 30')
NEVER_READ = exposition('sharegauge_up{path="/mnt/a"} 0')


def sized(state, age, free=25 * GIB, avail=25 * GIB, path="/mnt/a", fstype="ext4", device="/dev/sdb1"):
    """/mnt/a: 25 GiB free, all of it for users, of 100 GiB on ext4, in `state`, its reading `age` seconds old."""
    return exposition(
        f'sharegauge_free_bytes{{path="/mnt/a"}} {free}',
        f'sharegauge_avail_bytes{{path="/mnt/a"}} {avail}',
        f'sharegauge_size_bytes{{path="/mnt/a"}} {100 * GIB}',
        f'sharegauge_up{{path="/mnt/a"}} {1 if state == "ok" else 0}',
        f'sharegauge_reading_age_seconds{{path="/mnt/a"}} {age}',
        *(f'sharegauge_state{{path="/mnt/a",state="{each}"}} {1 if each == state else 0}'
          for each in ("ok", "hung", "failing")),
        f'sharegauge_filesystem_info{{path="/mnt/a",fstype="{fstype}",device="{device}",'
        f'network="{int(fstype.startswith("nfs"))}"}} 1').replace('"/mnt/a"', f'"{path}"')


SIZED, HUNG_A_WHILE, FAILING = sized("ok", 0.3), sized("hung", 3), sized("failing", 3)
# Slow, not hung: each query takes 1.8 s.
SLOW = SIZED + 'sharegauge_query_duration_seconds{path="/mnt/a"} 1.8\n'
# Users can write 20 of the 25 GiB free; the rest is root's.
RESERVED = sized("ok", 0.3, avail=20 * GIB)
# A share full for its users: what is free is all root's.
FULL = sized("ok", 0.3, free=int(7.3 * GIB), avail=5 << 10)
# An NFS share that fails, beside a local volume.
NFS_DOWN = sized("failing", 3, path="/mnt/nfs", fstype="nfs4", device="srv:/export") + sized("ok", 0.3, path="/srv")


CHECK_DISK = "/usr/lib/nagios/plugins/check_disk"


@unittest.skipUnless(os.path.exists(CHECK_DISK) and os.geteuid() == 0,
                     "needs root and check_disk (Debian's monitoring-plugins-basic)")
class AsDfAndCheckDiskJudge(unittest.TestCase):
    """On an ext4 volume whose users have 1 MiB left while a fifth of it is
    root's: the table's AVAIL and USE% are df's."""

    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="sharegauge-df-")
        self.addCleanup(shutil.rmtree, self.folder)
        image, self.mount = os.path.join(self.folder, "image"), os.path.join(self.folder, "volume")
        os.mkdir(self.mount)
        with open(image, "wb") as out:
            out.truncate(64 << 20)
        subprocess.run(["mkfs.ext4", "-q", "-m", "20", image], check=True, timeout=60)
        mounted = subprocess.run(["mount", "-o", "loop", image, self.mount], capture_output=True, text=True)
        if mounted.returncode != 0:
            self.skipTest("no loop device to mount an ext4 image on: " + mounted.stderr.strip())
        self.addCleanup(subprocess.run, ["umount", self.mount], check=True)
        volume = os.statvfs(self.mount)
        with open(os.path.join(self.mount, "filler"), "wb") as filler:  # as root, so that it may go on
            os.posix_fallocate(filler.fileno(), 0, volume.f_bavail * volume.f_frsize - (1 << 20))

    def df(self, field):
        return subprocess.run(["df", "-B1", "--output=" + field, self.mount], capture_output=True, text=True,
                              check=True, timeout=30).stdout.split()[1]

    def test_avail_and_use_are_df_s(self):
        done = subprocess.run([WATCH, "--count", "2", "--interval", "0.3", self.mount], capture_output=True,
                              text=True, timeout=60)
        row = done.stdout.splitlines()[-1].split()
        self.assertEqual(row[-2:], ["s", "ok"], done.stdout)
        self.assertEqual(row[-4], self.df("pcent"), done.stdout)  # USE%
        refreshes = subprocess.run([WATCH, "--json", "--count", "2", "--interval", "0.3", self.mount],
                                   capture_output=True, text=True, timeout=60).stdout.splitlines()
        self.assertEqual(json.loads(refreshes[-1])["drives"][0]["avail_bytes"], int(self.df("avail")))


def icinga_disk_defaults():
    """The ITL's "disk" command's default arguments, read from Icinga's own file, or None without it."""
    try:
        with open("/usr/share/icinga2/include/command-plugins.conf") as conf:
            text = conf.read()
    except FileNotFoundError:
        return None
    disk = text[text.index('object CheckCommand "disk"'):]
    disk = disk[:disk.index("\nobject ")]
    excluded = re.findall(r'"([^"]+)"', disk[disk.index("vars.disk_exclude_type"):disk.index("]", disk.index("vars.disk_exclude_type"))])
    wfree, cfree = (re.search(rf'vars\.{name} = "([^"]+)"', disk).group(1) for name in ("disk_wfree", "disk_cfree"))
    megabytes = re.search(r"vars\.disk_megabytes = true", disk) is not None
    return ["-w", wfree, "-c", cfree, *(["-m"] if megabytes else []), *(arg for t in excluded for arg in ("-X", t))]


@unittest.skipUnless(os.path.exists(CHECK_DISK) and os.geteuid() == 0,
                     "needs root and check_disk (Debian's monitoring-plugins-basic)")
class BesideCheckDisk(unittest.TestCase):
    """check_disk and --check run with the same command lines on the same
    volumes: two tmpfs of known sizes (3 MiB free of 64; 32 MiB of 32 with
    1000 inodes) and an ext4 image with a fifth of it root's, which the
    watcher writes its textfile for."""

    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp(prefix="sharegauge-check-disk-")
        cls.mounts = []
        cls.a, cls.b, cls.c = (os.path.join(cls.folder, name) for name in "abc")
        try:
            for path, options in ((cls.a, "size=64m"), (cls.b, "size=32m,nr_inodes=1000")):
                os.mkdir(path)
                subprocess.run(["mount", "-t", "tmpfs", "-o", options, "tmpfs", path], check=True, timeout=30)
                cls.mounts.append(path)
            with open(os.path.join(cls.a, "filler"), "wb") as filler:
                os.posix_fallocate(filler.fileno(), 0, 61 << 20)
            os.mkdir(os.path.join(cls.a, "folder"))
            os.mkdir(cls.c)
            image = os.path.join(cls.folder, "image")
            with open(image, "wb") as out:
                out.truncate(64 << 20)
            subprocess.run(["mkfs.ext4", "-q", "-m", "20", image], check=True, timeout=60)
            cls.ext4 = subprocess.run(["mount", "-o", "loop", image, cls.c], capture_output=True).returncode == 0
            if cls.ext4:
                cls.mounts.append(cls.c)
                with open(os.path.join(cls.c, "filler"), "wb") as filler:
                    volume = os.statvfs(cls.c)
                    os.posix_fallocate(filler.fileno(), 0, volume.f_bavail * volume.f_frsize - (5 << 20))
            cls.textfile = os.path.join(cls.folder, "sharegauge.prom")
            done = subprocess.run([WATCH, "--textfile", cls.textfile, "--count", "2", "--interval", "0.3", *cls.mounts],
                                  capture_output=True, text=True, timeout=60)
            assert done.returncode == 0, done.stderr
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        for path in reversed(cls.mounts):
            subprocess.run(["umount", path], check=False, timeout=60)
        shutil.rmtree(cls.folder, ignore_errors=True)

    def both(self, args):
        """(check_disk's (status, line), the check's) for one command line."""
        theirs = subprocess.run([CHECK_DISK, *args], capture_output=True, text=True, timeout=60)
        ours = subprocess.run([WATCH, "--check", self.textfile, *args], capture_output=True, text=True, timeout=60)
        return (theirs.returncode, theirs.stdout.strip()), (ours.returncode, ours.stdout.split("\n")[0].strip())

    def test_the_same_command_lines_give_the_same_status_and_performance_data(self):
        a, b, c = self.a, self.b, self.c
        edges = [
            # At a limit is alerting, as check_disk judges: 3 MiB free, exactly 20% free of b's inodes...
            ["-w", "4", "-c", "3", "-p", a], ["-w", "5", "-c", "2", "-p", a], ["-w", "20%", "-c", "10%", "-p", a],
            ["-w", "5%", "-c", "4%", "-p", a], ["-w", "6%", "-c", "3%", "-p", a],
            # ... a range alerts inside it (10: is at 10 MiB or more), a unit after a number is ignored.
            ["-w", "10:", "-c", "1", "-p", b], ["-w", "300:", "-p", b], ["-w", "10GB", "-c", "1", "-p", b],
            ["-w", "@10:20", "-c", "1:2", "-p", b], ["-w", "20%", "-w", "10", "-c", "10%", "-p", a],
            ["-W", "99%", "-K", "10%", "-p", b], ["-W", "20%", "-K", "10:90%", "-P", "-p", b],
            # Limits belong to the -p after them; -C clears them.
            ["-w", "10%", "-p", a, "-c", "5%"], ["-w", "5", "-c", "3", "-p", b, "-C", "-w", "10", "-c", "2", "-p", a],
        ]
        selections = [
            ["-w", "20%", "-c", "10%", "-p", os.path.join(a, "folder")], ["-w", "20%", "-c", "10%", "-p", a, "-p", a + "/"],
            ["-w", "20%", "-c", "10%", "-p", a, "-p", b], ["-w", "20%", "-c", "10%", "-E", "-p", a],
            ["-w", "20%", "-c", "10%", "-X", "tmpfs", "-p", a], ["-w", "20%", "-c", "10%", "-N", "tmpfs", "-p", a, "-p", b],
            ["-w", "20%", "-c", "10%", "-x", "tmpfs", "-p", a], ["-w", "20%", "-c", "10%", "-l", "-p", a],
            # (mkdtemp's names need no escape in a regular expression)
            ["-w", "20%", "-c", "10%", "-r", "^" + self.folder + "/[ab]$"],
            ["-w", "20%", "-c", "10%", "-R", "^" + self.folder.upper() + "/[AB]$", "-i", "/b$"],
            ["-w", "20%", "-c", "10%", "-r", "^" + self.folder + "/[ab]$", "-I", "/A$"],
            ["-w", "20%", "-c", "10%", "-g", "both", "-p", a, "-p", b], ["-w", "20%", "-c", "10%", "-e", "-p", a, "-p", b],
            ["-w", "20%", "-c", "10%", "-e", "-p", b], ["-w", "20%", "-c", "10%", "-v", "-p", a, "-p", b],
            ["-w", "20%", "-c", "10%", "-M", "-p", a],
            ["-w", "20%", "-c", "10%", "-r", "nothing-matches-this"],
            ["--warning=20%", "--critical", "10%", "-p", b], ["-w20%", "-c10%", "-p" + b],
            *(["-w", "20%", "-c", "10%", *unit, "-p", b] for unit in (["-k"], ["-m"], ["-u", "bytes"], ["-u", "kB"],
                                                                      ["-u", "KiB"], ["-u", "MB"])),
        ]
        for args in edges + selections:
            with self.subTest(args=args):
                theirs, ours = self.both(args)
                self.assertEqual(ours, theirs)

    @unittest.skipUnless(shutil.which("mkfs.ext4"), "no mkfs.ext4")
    def test_the_same_on_a_volume_with_root_s_reserve_the_icinga_template_s_defaults_included(self):
        if not self.ext4:
            self.skipTest("no loop device to mount an ext4 image on")
        a, c = self.a, self.c
        device = subprocess.run(["findmnt", "-n", "-o", "SOURCE", c], capture_output=True, text=True).stdout.strip()
        cases = [["-w", "20%", "-c", "10%", "-p", c], ["-w", "20%", "-c", "10%", "-f", "-p", c],
                 ["-w", "20%", "-c", "10%", "-p", device], ["-w", "30%", "-c", "10%", "-M", "-p", device],
                 ["-w", "6", "-c", "5", "-p", c], ["-w", "20%", "-c", "10%", "-N", "ext4", "-p", a, "-p", c]]
        template = icinga_disk_defaults()
        if template:
            cases += [[*template, "-p", c], [*template, "-p", a, "-p", c]]
        for args in cases:
            with self.subTest(args=args):
                theirs, ours = self.both(args)
                self.assertEqual((ours[0], ours[1].split("|")[0]), (theirs[0], theirs[1].split("|")[0]))
                # The volume's size is no whole number of MiB: check_disk's performance data is in whole
                # units of -u, rounded down; the check's in bytes, as check_disk's own with -u bytes.
                if "6" not in args:
                    in_bytes = subprocess.run([CHECK_DISK, *args, "-u", "bytes"], capture_output=True, text=True,
                                              timeout=60).stdout.strip()
                    self.assertEqual(ours[1].split("|")[1], in_bytes.split("|")[1])

    def test_each_difference_from_check_disk_is_the_documented_one(self):
        a, b = self.a, self.b
        # A limit beyond the size: check_disk's performance data wraps below 0 to 2^64 - x; the check's stops at 0.
        theirs, ours = self.both(["-w", "100", "-c", "80", "-p", a])
        self.assertEqual(ours[0], theirs[0])
        self.assertRegex(theirs[1], r"=63963136B;1844674407\d+;1844674407\d+;0;67108864$")
        self.assertTrue(ours[1].endswith("=63963136B;0;0;0;67108864"), ours[1])
        # -u GB: check_disk counts its performance data in whole GiB (all 0 here); the check's are bytes.
        theirs, ours = self.both(["-w", "20%", "-c", "10%", "-u", "GB", "-p", b])
        self.assertEqual(ours[0], theirs[0])
        self.assertTrue(theirs[1].endswith("=0B;0;0;0;0"), theirs[1])
        self.assertTrue(ours[1].endswith("=0B;26843545;30198988;0;33554432"), ours[1])
        self.assertEqual(ours[1].split("|")[0], theirs[1].split("|")[0])
        # A path outside every watched one: check_disk judges the mount that holds it; the file knows none.
        theirs, ours = self.both(["-w", "20%", "-c", "10%", "-p", self.folder])
        self.assertEqual(ours, (3, f"DISK UNKNOWN - free space: {self.folder} not in {self.textfile};|"))
        # What check_disk reads as 0, or refuses on stdout, the check refuses on stderr: UNKNOWN either way.
        for args in (["-w", "abc", "-c", "10%", "-p", a], ["-p", a, "-w", "1", "-c", "1"], ["-u", "KB", "-w", "1", "-p", a],
                     ["-w", "20%", "-c", "10%", "-i", "x"], ["-w", "20%", "-c", "10%", "-p", a, "-g", "G"]):
            with self.subTest(args=args):
                ours = subprocess.run([WATCH, "--check", self.textfile, *args], capture_output=True, text=True, timeout=60)
                self.assertEqual((ours.returncode, ours.stdout), (3, ""), ours.stderr)
                self.assertTrue(ours.stderr.startswith("sharegauge-watch: "), ours.stderr)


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
        a = " /mnt/a 25600MiB (25% inode=-)"
        cases = [
            # (content, arguments, file age, status, the line starts with)
            (HEALTHY, [], 0, 0, "DISK OK - free space: /mnt/a 12800MiB (25% inode=-); \\\\srv\\it_s 40960MiB (40% inode=-);|"),
            # A bare number is MiB, or what -u names (before or after); at the limit alerts, as check_disk judges.
            (HEALTHY, ["-w", "20000", "-c", "5000"], 0, 1, "DISK WARNING - free space: /mnt/a 12800MiB"),
            (HEALTHY, ["-w", "12800", "-c", "5000", "/mnt/a"], 0, 1, "DISK WARNING"),
            (HEALTHY, ["-w", "12799", "-c", "5000", "/mnt/a"], 0, 0, "DISK OK"),
            (HEALTHY, ["-w", "13000", "-c", "12800"], 0, 2, "DISK CRITICAL"),
            (HEALTHY, ["-w", "20", "-c", "12", "-u", "GB", "/mnt/a"], 0, 2, "DISK CRITICAL - free space: /mnt/a 12GiB (25%"),
            (HEALTHY, ["-u", "kB", "-w", "20000000", "-c", "13107200", "/mnt/a"], 0, 2, "DISK CRITICAL - free space: /mnt/a 13107200kiB"),
            # A range alerts inside it; a unit after the number is ignored, as check_disk ignores it.
            (HEALTHY, ["-w", "10:", "/mnt/a"], 0, 1, "DISK WARNING"),
            (HEALTHY, ["-w", "20GB", "-c", "5GB"], 0, 0, "DISK OK"),
            (SIZED, ["-w", "25%", "-c", "10%"], 0, 1, "DISK WARNING - free space:" + a + ";"),
            (SIZED, ["-w", "30%", "-c", "25%"], 0, 2, "DISK CRITICAL - free space:" + a + ";"),
            (SIZED, ["-w", "24%", "-c", "10%"], 0, 0, "DISK OK - free space:" + a + ";"),
            # Slow, not hung: judged on its reading; hung as the watcher judged it (its --hung-after).
            (SLOW, [], 0, 0, "DISK OK - free space:" + a + " slow: 1.8 s a query;"),
            (HUNG_A_WHILE, [], 0, 2, "DISK CRITICAL - free space: /mnt/a hung for 3 s (last 25600MiB);"),
            (FAILING, [], 0, 2, "DISK CRITICAL - free space: /mnt/a failing for 3 s (last 25600MiB);"),
            (SIZED, ["--expect-network"], 0, 2, "DISK CRITICAL - free space: /mnt/a on a local ext4 filesystem, not a share;"),
            (HEALTHY, ["--warning", "20", "/mnt/b"], 0, 3, "DISK UNKNOWN - free space: /mnt/b not in "),
            (HUNG, [], 0, 2, "DISK CRITICAL - free space: /mnt/a no answer for 30 s (last 12800MiB);"),
            (HEALTHY, ["--max-age", "60"], 100, 2, "DISK CRITICAL - free space: /mnt/a no answer for 100 s"),
            (NEVER_READ, [], 0, 2, "DISK CRITICAL - free space: /mnt/a has no reading;"),
            # What users can write is judged, as check_disk judges; --total-free counts root's blocks too.
            (RESERVED, ["-w", "30%", "-c", "22%"], 0, 2, "DISK CRITICAL - free space: /mnt/a 20480MiB (21% inode=-);"),
            (RESERVED, ["-w", "30%", "-c", "22%", "--total-free"], 0, 1, "DISK WARNING - free space:" + a),
            (FULL, ["-w", "10%", "-c", "5%"], 0, 2, "DISK CRITICAL - free space: /mnt/a 0MiB (0% inode=-);"),
            # -p: a folder below a watched path is judged as that path, a device by its name; -E takes neither.
            (SIZED, ["-w", "10%", "-c", "5%", "-p", "/mnt/a/projects/x"], 0, 0, "DISK OK - free space:" + a + ";|"),
            (SIZED, ["-w", "10%", "-c", "5%", "-p", "/dev/sdb1"], 0, 0, "DISK OK - free space:" + a + ";|"),
            (SIZED, ["-w", "10%", "-c", "5%", "-p", "/mnt/ab"], 0, 3, "DISK UNKNOWN - free space: /mnt/ab not in "),
            (SIZED, ["-w", "10%", "-c", "5%", "-E", "-p", "/mnt/a/x"], 0, 3, "DISK UNKNOWN - free space: /mnt/a/x not in "),
            (SIZED, ["-w", "10%", "-c", "5%", "-M"], 0, 0, "DISK OK - free space: /dev/sdb1 25600MiB"),
            # By the filesystem the file records: nothing left to judge is UNKNOWN, as check_disk says.
            (SIZED, ["-w", "10%", "-c", "5%", "-X", "ext4"], 0, 3, "DISK UNKNOWN - free space:|"),
            (SIZED, ["-w", "10%", "-c", "5%", "-N", "xfs"], 0, 3, "DISK UNKNOWN - free space:|"),
            (NFS_DOWN, ["-w", "10%", "-c", "5%", "-l"], 0, 0, "DISK OK - free space: /srv 25600MiB (25% inode=-);|"),
            (NFS_DOWN, ["-w", "10%", "-c", "5%", "-L"], 0, 2, "DISK CRITICAL - free space: /mnt/nfs is not accessible: failing; /srv"),
            (NFS_DOWN, ["-w", "10%", "-c", "5%", "-e"], 0, 2, "DISK CRITICAL - free space: /mnt/nfs failing for 3 s (last 25600MiB);|"),
            (SIZED, ["-w", "10%", "-c", "5%", "-e"], 0, 0, "DISK OK|"),
            # getopt's forms: bundled flags, a value attached, --name=value.
            (SIZED, ["-ew10%", "-c5%"], 0, 0, "DISK OK|"),
            (NFS_DOWN, ["--warning=10%", "-lE", "-p", "/srv"], 0, 0, "DISK OK - free space: /srv 25600MiB"),
            (NFS_DOWN, ["-w", "10%", "-c", "5%", "-r", "^/mnt"], 0, 2, "DISK CRITICAL - free space: /mnt/nfs failing"),
            (NFS_DOWN, ["-w", "10%", "-c", "5%", "-A", "-i", "^/mnt"], 0, 0, "DISK OK - free space: /srv"),
            (NFS_DOWN, ["-w", "10%", "-c", "5%", "-r", "^/opt"], 0, 3, "DISK UNKNOWN: Regular expression did not match"),
            (HEALTHY, ["-w", "10%", "-c", "5%", "-g", "all"], 0, 0, "DISK OK - free space: all 53760MiB (35% inode=-);"),
            (None, [], 0, 3, "DISK UNKNOWN - cannot read"),
            ("", [], 0, 3, "DISK UNKNOWN - no path in"),
        ]
        for content, args, age, status, start in cases:
            with self.subTest(args=args, content=content and content[:40], age=age):
                got_status, line = self.check(content, *args, file_age=age)
                self.assertEqual(got_status, status, line)
                self.assertTrue(line.startswith(start), line)

    def test_performance_data_per_path_in_the_plugin_format(self):
        # check_disk's by default: the used bytes, each limit as the used bytes it allows.
        status, line = self.check(SIZED, "--warning", "30720", "--critical", "10%", "/mnt/a")
        self.assertEqual(status, 1)
        self.assertTrue(line.endswith(f"| /mnt/a={75 * GIB}B;{70 * GIB};{90 * GIB};0;{100 * GIB}"), line)
        # What is judged, with --avail-perfdata: bytes, exactly; limits as ranges that alert below them,
        # at the limit included; a quote in a path would cut the label.
        status, line = self.check(HEALTHY, "--warning", "20480", "--critical", "5120", "--avail-perfdata", "/mnt/a",
                                  "\\\\srv\\it's")
        self.assertEqual(status, 1)
        self.assertTrue(line.endswith(f"| '/mnt/a avail'={int(12.5 * GIB)}B;{20 * GIB + (1 << 20)}:;{5 * GIB + (1 << 20)}:;0;{50 * GIB} "
                                      f"'\\\\srv\\it_s avail'={40 * GIB}B;{20 * GIB + (1 << 20)}:;{5 * GIB + (1 << 20)}:;0;{100 * GIB}"), line)

    def test_performance_data_says_what_it_judged_and_nothing_stale(self):
        alike = exposition(*(f'{series}{{path="/mnt/{name}"}} {value}' for name in ("x|y", "x=y")
                             for series, value in (("sharegauge_free_bytes", GIB), ("sharegauge_avail_bytes", GIB),
                                                   ("sharegauge_size_bytes", 2 * GIB), ("sharegauge_up", 1),
                                                   ("sharegauge_reading_age_seconds", 1))))
        inodes = SIZED + exposition('sharegauge_files{path="/mnt/a"} 1000', 'sharegauge_files_free{path="/mnt/a"} 100')
        cases = [
            # (content, arguments, the performance data)
            (RESERVED, [], f"/mnt/a={75 * GIB}B;;;0;{100 * GIB}"),
            (RESERVED, ["-f"], f"/mnt/a={75 * GIB}B;;;0;{95 * GIB}"),
            (RESERVED, ["--avail-perfdata"], f"'/mnt/a avail'={20 * GIB}B;;;0;{100 * GIB}"),
            (RESERVED, ["--total-free", "--avail-perfdata"], f"'/mnt/a free'={25 * GIB}B;;;0;{100 * GIB}"),
            # Both kinds of limit: the lower used space of the two, as check_disk writes it.
            (SIZED, ["-w", "30%", "-w", "20480", "-c", "1024"], f"/mnt/a={75 * GIB}B;{70 * GIB};{99 * GIB};0;{100 * GIB}"),
            # Inodes with -P: the used ones, each limit as the used inodes it allows.
            (inodes, ["-W", "20%", "-K", "10%", "-P"], f"/mnt/a={75 * GIB}B;;;0;{100 * GIB} '/mnt/a (inodes)'=900;800;900;0;1000"),
            # A failing path has no value now: U, not its last reading.
            (FAILING, [], f"/mnt/a=U;;;0;{100 * GIB}"),
            (FAILING, ["--avail-perfdata"], f"'/mnt/a avail'=U;;;0;{100 * GIB}"),
            # Paths that the label's escaping makes alike keep labels of their own.
            (alike, ["--avail-perfdata"], f"'/mnt/x_y avail'={GIB}B;;;0;{2 * GIB} '/mnt/x_y #2 avail'={GIB}B;;;0;{2 * GIB}"),
        ]
        for content, args, perfdata in cases:
            with self.subTest(args=args, content=content[:60]):
                _, line = self.check(content, *args)
                self.assertEqual(line.split("| ", 1)[1], perfdata, line)

    def test_a_textfile_that_cannot_be_read_in_time_is_unknown_and_the_check_ends(self):
        # A FIFO that no one writes blocks its reader, as a file on a hung share does.
        with tempfile.TemporaryDirectory() as folder:
            textfile = os.path.join(folder, "sharegauge.prom")
            os.mkfifo(textfile)
            done = subprocess.run([WATCH, "--check", textfile, "-t", "1"], capture_output=True, text=True,
                                  timeout=60 * TIME_SCALE)
        self.assertEqual(done.returncode, 3, done.stdout + done.stderr)
        self.assertTrue(done.stdout.startswith("DISK UNKNOWN - the check took longer than 1 s"), done.stdout)

    def test_verbose_adds_a_line_per_path_with_what_the_file_says(self):
        with tempfile.TemporaryDirectory() as folder:
            textfile = os.path.join(folder, "sharegauge.prom")
            with open(textfile, "w") as out:
                out.write(SIZED)
            done = subprocess.run([WATCH, "--check", textfile, "-v", "/mnt/a", "/mnt/b"], capture_output=True,
                                  text=True, timeout=30)
        lines = done.stdout.splitlines()
        self.assertEqual(len(lines), 3, done.stdout)
        self.assertTrue(lines[0].startswith("DISK UNKNOWN - free space: /mnt/a 25600MiB (25% inode=-); /mnt/b not in"),
                        lines[0])
        self.assertTrue(lines[1].startswith("/mnt/a: state ok "), lines[1])
        self.assertIn(f"avail_bytes {25 * GIB}", lines[1])
        self.assertEqual(lines[2], "/mnt/b: not in the file")

    def test_usage_errors_are_unknown(self):
        # What is not a number, a unit check_disk does not know, an empty path, and the orders check_disk
        # refuses: a -p before its limits, -i before a selection, -g after one; a regular expression that is not.
        for args in (["-w", "20XB"], ["-w", "10GB%"], ["-w", "5:1"], [""], ["-u", "KB", "-w", "5"], ["-p", "/mnt/a"],
                     ["-w", "5", "-i", "x"], ["-w", "5", "-p", "/mnt/a", "-g", "G"], ["-w", "5", "-r", "(a"]):
            with self.subTest(args=args):
                done = subprocess.run([WATCH, "--check", "/nonexistent/sharegauge.prom", *args],
                                      capture_output=True, text=True, timeout=30)
                self.assertEqual(done.returncode, 3, done.stdout + done.stderr)
                self.assertTrue(done.stderr.startswith("sharegauge-watch: "), done.stderr)

    @unittest.skipUnless(PERL_PLUGIN, "Debian's libmonitoring-plugin-perl is not installed")
    def test_the_plugin_library_reads_the_thresholds_as_the_check_judges(self):
        # (Its parser takes no @ range in performance data, so none is tried here.)
        for content, args in ((SIZED, ["-w", "30720", "-c", "5120"]), (SIZED, ["-w", "30%", "-c", "26%"]),
                              (HEALTHY, ["-w", "20480", "-c", "5120", "--avail-perfdata"]),
                              (HEALTHY, ["-w", "12800", "-c", "5120", "--avail-perfdata"])):
            with self.subTest(args=args):
                status, line = self.check(content, *args, "/mnt/a")
                perfdata = line.split("|", 1)[1]
                # Monitoring::Plugin's own judgement of the value against the thresholds written.
                judged = subprocess.run(
                    ["perl", "-MMonitoring::Plugin::Performance", "-MMonitoring::Plugin::Threshold", "-e",
                     'my ($p) = Monitoring::Plugin::Performance->parse_perfstring($ARGV[0]) or exit 9;'
                     'print Monitoring::Plugin::Threshold->set_thresholds(warning => $p->warning,'
                     ' critical => $p->critical)->get_status($p->value)', perfdata],
                    capture_output=True, text=True)
                self.assertEqual(judged.returncode, 0, judged.stderr)
                self.assertEqual(int(judged.stdout), status, line)

    def test_a_real_watcher_s_file(self):
        with tempfile.TemporaryDirectory() as folder:
            textfile = os.path.join(folder, "sharegauge.prom")
            done = subprocess.run([WATCH, "--textfile", textfile, "--count", "2", "--interval", "0.2", folder],
                                  capture_output=True, text=True, timeout=60)
            self.assertEqual(done.returncode, 0, done.stderr)
            judged = subprocess.run([WATCH, "--check", textfile, folder], capture_output=True, text=True)
        self.assertEqual(judged.returncode, 0, judged.stdout)
        self.assertRegex(judged.stdout, rf"^DISK OK - free space: {re.escape(folder)} \d+MiB \(\d+% inode=\d+%\);\|")


if __name__ == "__main__":
    unittest.main()
