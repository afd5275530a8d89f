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
RULES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "packaging", "prometheus",
                     "sharegauge-alerts.yml")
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
                                   r'device="[^"]*",network="1",expected="0"} 1\n')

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
        rules = os.path.join(here, "..", "..", "packaging", "prometheus", "sharegauge-alerts.yml")
        checked = subprocess.run([PROMTOOL, "check", "rules", rules], capture_output=True, text=True)
        self.assertEqual(checked.returncode, 0, checked.stdout + checked.stderr)
        tested = subprocess.run([PROMTOOL, "test", "rules", "sharegauge-alerts.test.yml"], cwd=here,
                                capture_output=True, text=True)
        self.assertEqual(tested.returncode, 0, tested.stdout + tested.stderr)


def get_json(url):
    with urllib.request.urlopen(url, timeout=5) as response:
        return json.loads(response.read().decode())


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
            exporter_port, prometheus_port = free_port(), free_port()
            exporter = subprocess.Popen(
                [NODE_EXPORTER, f"--web.listen-address=127.0.0.1:{exporter_port}", "--collector.disable-defaults",
                 "--collector.textfile", f"--collector.textfile.directory={textfiles}"],
                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            self.addCleanup(lambda: (exporter.kill(), exporter.wait()))
            config = os.path.join(folder, "prometheus.yml")
            with open(config, "w") as out:
                out.write("global: {scrape_interval: 1s, evaluation_interval: 1s}\n"
                          f"rule_files: ['{RULES}']\n"
                          "scrape_configs:\n"
                          f"  - {{job_name: node, static_configs: [{{targets: ['127.0.0.1:{exporter_port}']}}]}}\n")
            server = subprocess.Popen(
                [PROMETHEUS, f"--config.file={config}", f"--storage.tsdb.path={folder}/data",
                 f"--web.listen-address=127.0.0.1:{prometheus_port}"],
                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            self.addCleanup(lambda: (server.kill(), server.wait()))
            api = f"http://127.0.0.1:{prometheus_port}/api/v1"

            def value(query):
                try:
                    result = get_json(f"{api}/query?query={urllib.parse.quote(query)}")["data"]["result"]
                except OSError:
                    return None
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


README = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "README.md")


@unittest.skipUnless(NODE_EXPORTER, "Debian's prometheus-node-exporter is not installed")
class BesideNodeExportersFilesystemCollector(unittest.TestCase):
    def test_the_readme_s_exclusion_keeps_a_hung_share_out_of_its_scrape(self):
        with open(README) as readme:
            exclude = re.search(r"^(--collector\.filesystem\.fs-types-exclude=\S+)$", readme.read(), re.M).group(1)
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
            out.write(f"""include <itl>
object CheckerComponent "checker" {{ }}
object CheckCommand "sharegauge" {{
  command = [ "{watch}", "--check", "{textfile}", "-w", "20GiB", "-c", "5GiB" ]
}}
object Host "localhost" {{ check_command = "dummy" }}
object Service "shares" {{
  host_name = "localhost"
  check_command = "sharegauge"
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
    'sharegauge_up{path="/mnt/a"} 1',
    'sharegauge_up{path="\\\\\\\\srv\\\\it\'s"} 1',
    'sharegauge_reading_age_seconds{path="/mnt/a"} 0.3',
    'sharegauge_reading_age_seconds{path="\\\\\\\\srv\\\\it\'s"} 0.3')
HUNG = exposition(
    f'sharegauge_free_bytes{{path="/mnt/a"}} {int(12.5 * GIB)}',
    f'sharegauge_avail_bytes{{path="/mnt/a"}} {int(12.5 * GIB)}',
    'sharegauge_up{path="/mnt/a"} 0',
    'sharegauge_reading_age_seconds{path="/mnt/a"} 30')
NEVER_READ = exposition('sharegauge_up{path="/mnt/a"} 0')


def sized(state, age, free=25 * GIB, avail=25 * GIB):
    """/mnt/a: 25 GiB free, all of it for users, of 100 GiB on ext4, in `state`, its reading `age` seconds old."""
    return exposition(
        f'sharegauge_free_bytes{{path="/mnt/a"}} {free}',
        f'sharegauge_avail_bytes{{path="/mnt/a"}} {avail}',
        f'sharegauge_size_bytes{{path="/mnt/a"}} {100 * GIB}',
        f'sharegauge_up{{path="/mnt/a"}} {1 if state == "ok" else 0}',
        f'sharegauge_reading_age_seconds{{path="/mnt/a"}} {age}',
        *(f'sharegauge_state{{path="/mnt/a",state="{each}"}} {1 if each == state else 0}'
          for each in ("ok", "hung", "failing")),
        'sharegauge_filesystem_info{path="/mnt/a",fstype="ext4",device="/dev/sdb1"} 1')


SIZED, HUNG_A_WHILE, FAILING = sized("ok", 0.3), sized("hung", 3), sized("failing", 3)
# Slow, not hung: each query takes 1.8 s.
SLOW = SIZED + 'sharegauge_query_duration_seconds{path="/mnt/a"} 1.8\n'
# Users can write 20 of the 25 GiB free; the rest is root's.
RESERVED = sized("ok", 0.3, avail=20 * GIB)
# A share full for its users: what is free is all root's.
FULL = sized("ok", 0.3, free=int(7.3 * GIB), avail=5 << 10)


CHECK_DISK = "/usr/lib/nagios/plugins/check_disk"


@unittest.skipUnless(os.path.exists(CHECK_DISK) and os.geteuid() == 0,
                     "needs root and check_disk (Debian's monitoring-plugins-basic)")
class AsDfAndCheckDiskJudge(unittest.TestCase):
    """On an ext4 volume whose users have 1 MiB left while a fifth of it is
    root's: the table's AVAIL and USE% are df's, and the check says what
    check_disk says for the same thresholds."""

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

    def test_the_check_says_what_check_disk_says(self):
        textfile = os.path.join(self.folder, "sharegauge.prom")
        done = subprocess.run([WATCH, "--textfile", textfile, "--count", "2", "--interval", "0.3", self.mount],
                              capture_output=True, text=True, timeout=60)
        self.assertEqual(done.returncode, 0, done.stderr)
        # One command line for both, as copied from a check_disk service: -t as every one has it.
        cases = [["-w", "10%", "-c", "5%"], ["-w", "3%", "-c", "1%"], ["-w", "1%", "-c", "0.5%"],
                 ["-u", "MB", "-w", "2", "-c", "1"], ["-u", "kB", "-w", "1000", "-c", "500"],
                 ["-u", "kB", "-w", "2000", "-c", "1000"], ["-w", "100", "-c", "50"], ["-w", "2", "-c", "1"],
                 ["-w", "2MB", "-c", "1MB"], ["-u", "GB", "-w", "1", "-c", "0.5"]]
        for args in cases:
            with self.subTest(args=args):
                # check_disk takes a number with its unit apart: give it -u instead.
                theirs_args = args
                if args == ["-w", "2MB", "-c", "1MB"]:
                    theirs_args = ["-u", "MB", "-w", "2", "-c", "1"]
                theirs = subprocess.run([CHECK_DISK, *theirs_args, "-t", "5", "-p", self.mount],
                                        capture_output=True, text=True, timeout=60)
                ours = subprocess.run([WATCH, "--check", textfile, *args, "-t", "5", self.mount],
                                      capture_output=True, text=True, timeout=60)
                self.assertEqual(ours.returncode, theirs.returncode, ours.stdout + theirs.stdout)
        # The performance data too, field for field (-u bytes: check_disk rounds its figures to its unit).
        for args in (["-w", "10%", "-c", "5%"], ["-w", "3%", "-c", "1%"]):
            with self.subTest(perfdata=args):
                theirs = subprocess.run([CHECK_DISK, *args, "-u", "bytes", "-p", self.mount],
                                        capture_output=True, text=True, timeout=60).stdout
                ours = subprocess.run([WATCH, "--check", textfile, *args, "-u", "bytes", self.mount],
                                      capture_output=True, text=True, timeout=60).stdout
                their_label, _, their_fields = theirs.split("| ", 1)[1].strip().partition("=")
                our_label, _, our_fields = ours.split(" | ", 1)[1].strip().partition("=")
                self.assertEqual((our_label.strip("'"), our_fields), (their_label, their_fields), ours + theirs)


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
            (HEALTHY, ["--warning", "20GiB", "--critical", "5GiB"], 0, 1, "SHAREGAUGE WARNING"),
            (HEALTHY, ["--warning", "20GiB", "--critical", "13GiB"], 0, 2, "SHAREGAUGE CRITICAL"),
            (HEALTHY, ["-w", "20GiB:", "-c", "12.5GiB"], 0, 1, "SHAREGAUGE WARNING"),  # 12.5 is not below 12.5
            # A bare number is MiB, as check_disk reads it, or what -u names (before or after).
            (HEALTHY, ["-w", "100", "-c", "50"], 0, 0, "SHAREGAUGE OK"),
            (HEALTHY, ["-w", "20000", "-c", "5000"], 0, 1, "SHAREGAUGE WARNING"),
            (HEALTHY, ["-w", "20", "-c", "5", "-u", "GB"], 0, 1, "SHAREGAUGE WARNING"),
            (HEALTHY, ["-u", "kB", "-w", "20000000", "-c", "13312000"], 0, 2, "SHAREGAUGE CRITICAL"),
            (HEALTHY, ["-w", "@10GiB:15GiB"], 0, 1, "SHAREGAUGE WARNING"),
            (SIZED, ["-w", "30%", "-c", "10%"], 0, 1, "SHAREGAUGE WARNING - /mnt/a 25 GiB free"),
            (SIZED, ["-w", "30%", "-c", "26%"], 0, 2, "SHAREGAUGE CRITICAL - /mnt/a 25 GiB free"),
            # Hung as the watcher judged it (its --hung-after), however young the last reading.
            (SLOW, [], 0, 0, "SHAREGAUGE OK - /mnt/a 25 GiB free (slow: 1.8 s a query)"),
            (HUNG_A_WHILE, [], 0, 2, "SHAREGAUGE CRITICAL - /mnt/a hung for 3 s (last 25 GiB)"),
            (FAILING, [], 0, 2, "SHAREGAUGE CRITICAL - /mnt/a failing for 3 s"),
            (SIZED, ["--expect-network"], 0, 2, "SHAREGAUGE CRITICAL - /mnt/a 25 GiB free on a local ext4"),
            (HEALTHY, ["--warning", "20", "/mnt/b"], 0, 3, "SHAREGAUGE UNKNOWN - /mnt/b not in"),
            (HUNG, [], 0, 2, "SHAREGAUGE CRITICAL - /mnt/a no answer for 30 s (last 12.5 GiB)"),
            (HEALTHY, ["--max-age", "60"], 100, 2, "SHAREGAUGE CRITICAL - /mnt/a no answer for 100 s"),
            (NEVER_READ, [], 0, 2, "SHAREGAUGE CRITICAL - /mnt/a has no reading"),
            # What users can write is judged, as check_disk judges; --total-free counts root's blocks too.
            (RESERVED, ["-w", "30%", "-c", "22%"], 0, 2, "SHAREGAUGE CRITICAL - /mnt/a 20 GiB free"),
            (RESERVED, ["-w", "30%", "-c", "22%", "--total-free"], 0, 1,
             "SHAREGAUGE WARNING - /mnt/a 25 GiB free in total"),
            (FULL, ["-w", "10%", "-c", "5%"], 0, 2, "SHAREGAUGE CRITICAL - /mnt/a 0 GiB free"),
            # Units as check_disk users type them.
            (HEALTHY, ["-w", "13GB", "-c", "10GiB"], 0, 1, "SHAREGAUGE WARNING"),
            (HEALTHY, ["-w", "0.02TB", "-c", "13312MiB"], 0, 2, "SHAREGAUGE CRITICAL"),
            (HEALTHY, ["-w", "12GiB:13GiB", "/mnt/a"], 0, 0, "SHAREGAUGE OK"),
            (None, [], 0, 3, "SHAREGAUGE UNKNOWN - cannot read"),
            ("", [], 0, 3, "SHAREGAUGE UNKNOWN - no path in"),
        ]
        for content, args, age, status, start in cases:
            with self.subTest(args=args, content=content and content[:40], age=age):
                got_status, line = self.check(content, *args, file_age=age)
                self.assertEqual(got_status, status, line)
                self.assertTrue(line.startswith(start), line)

    def test_performance_data_per_path_in_the_plugin_format(self):
        # check_disk's by default: the used bytes, each threshold as the used bytes it allows.
        status, line = self.check(SIZED, "--warning", "30GiB", "--critical", "10%", "/mnt/a")
        self.assertEqual(status, 1)
        self.assertTrue(line.endswith(f" | '/mnt/a'={75 * GIB}B;{70 * GIB};{90 * GIB};0;{100 * GIB}"), line)
        # What is judged, with --avail-perfdata: bytes, exactly; thresholds as ranges that alert below;
        # a quote in a path would cut the label.
        status, line = self.check(HEALTHY, "--warning", "20GiB", "--critical", "5GiB", "--avail-perfdata", "/mnt/a",
                                  "\\\\srv\\it's")
        self.assertEqual(status, 1)
        self.assertTrue(line.endswith(f" | '/mnt/a avail'={int(12.5 * GIB)}B;{20 * GIB}:;{5 * GIB}:;0; "
                                      f"'\\\\srv\\it_s avail'={40 * GIB}B;{20 * GIB}:;{5 * GIB}:;0;"), line)

    def test_performance_data_says_what_it_judged_and_nothing_stale(self):
        alike = exposition(*(f'{series}{{path="/mnt/{name}"}} {value}' for name in ("x|y", "x=y")
                             for series, value in (("sharegauge_free_bytes", GIB), ("sharegauge_avail_bytes", GIB),
                                                   ("sharegauge_up", 1), ("sharegauge_reading_age_seconds", 1))))
        cases = [
            # (content, arguments, the performance data)
            (RESERVED, [], f"'/mnt/a'={75 * GIB}B;;;0;{100 * GIB}"),
            (RESERVED, ["--avail-perfdata"], f"'/mnt/a avail'={20 * GIB}B;;;0;{100 * GIB}"),
            (RESERVED, ["--total-free", "--avail-perfdata"], f"'/mnt/a free'={25 * GIB}B;;;0;{100 * GIB}"),
            # Inside ranges and ranges bounded on both sides, as used bytes.
            (SIZED, ["-w", "@20GiB:30GiB", "-c", "~:99GiB"], f"'/mnt/a'={75 * GIB}B;@{70 * GIB}:{80 * GIB};{GIB}:;0;{100 * GIB}"),
            # A failing path has no value now: U, not its last reading.
            (FAILING, [], f"'/mnt/a'=U;;;0;{100 * GIB}"),
            (FAILING, ["--avail-perfdata"], f"'/mnt/a avail'=U;;;0;{100 * GIB}"),
            # Paths that the label's escaping makes alike keep labels of their own.
            (alike, ["--avail-perfdata"], f"'/mnt/x_y avail'={GIB}B;;;0; '/mnt/x_y #2 avail'={GIB}B;;;0;"),
        ]
        for content, args, perfdata in cases:
            with self.subTest(args=args, content=content[:60]):
                _, line = self.check(content, *args)
                self.assertEqual(line.split(" | ", 1)[1], perfdata, line)

    def test_a_textfile_that_cannot_be_read_in_time_is_unknown_and_the_check_ends(self):
        # A FIFO that no one writes blocks its reader, as a file on a hung share does.
        with tempfile.TemporaryDirectory() as folder:
            textfile = os.path.join(folder, "sharegauge.prom")
            os.mkfifo(textfile)
            done = subprocess.run([WATCH, "--check", textfile, "-t", "1"], capture_output=True, text=True,
                                  timeout=60 * TIME_SCALE)
        self.assertEqual(done.returncode, 3, done.stdout + done.stderr)
        self.assertTrue(done.stdout.startswith("SHAREGAUGE UNKNOWN - the check took longer than 1 s"), done.stdout)

    def test_verbose_adds_a_line_per_path_with_what_the_file_says(self):
        with tempfile.TemporaryDirectory() as folder:
            textfile = os.path.join(folder, "sharegauge.prom")
            with open(textfile, "w") as out:
                out.write(SIZED)
            done = subprocess.run([WATCH, "--check", textfile, "-v", "/mnt/a", "/mnt/b"], capture_output=True,
                                  text=True, timeout=30)
        lines = done.stdout.splitlines()
        self.assertEqual(len(lines), 3, done.stdout)
        self.assertTrue(lines[0].startswith("SHAREGAUGE UNKNOWN - /mnt/a 25 GiB free, /mnt/b not in"), lines[0])
        self.assertTrue(lines[1].startswith("/mnt/a: state ok "), lines[1])
        self.assertIn(f"avail_bytes {25 * GIB}", lines[1])
        self.assertEqual(lines[2], "/mnt/b: not in the file")

    def test_usage_errors_are_unknown(self):
        # A warning that could never come before the critical, a unit not known, an empty path.
        for args in (["-w", "5", "-c", "20"], ["-w", "5%", "-c", "10%"], ["-w", "20XB"], ["-w", "10GB%"], [""],
                     ["-u", "PB", "-w", "5"], ["-w", "5bytes"]):
            with self.subTest(args=args):
                done = subprocess.run([WATCH, "--check", "/nonexistent/sharegauge.prom", *args],
                                      capture_output=True, text=True, timeout=30)
                self.assertEqual(done.returncode, 3, done.stdout + done.stderr)
                self.assertTrue(done.stderr.startswith("sharegauge-watch: "), done.stderr)

    @unittest.skipUnless(PERL_PLUGIN, "Debian's libmonitoring-plugin-perl is not installed")
    def test_the_plugin_library_reads_the_thresholds_as_the_check_judges(self):
        # (Its parser takes no @ range in performance data, so none is tried here.)
        for content, args in ((SIZED, ["-w", "30GiB", "-c", "5GiB"]), (SIZED, ["-w", "30%", "-c", "26%"]),
                              (SIZED, ["-w", "10:20", "-c", "5:30"]), (SIZED, ["-w", "20GiB:30GiB"]),
                              (HEALTHY, ["-w", "20GiB", "-c", "5GiB", "--avail-perfdata"])):
            with self.subTest(args=args):
                status, line = self.check(content, *args, "/mnt/a")
                perfdata = line.split(" | ", 1)[1]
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
        self.assertRegex(judged.stdout, rf"^SHAREGAUGE OK - {re.escape(folder)} [\d.]+ GiB free \| ")


if __name__ == "__main__":
    unittest.main()
