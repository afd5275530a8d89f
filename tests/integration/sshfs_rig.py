"""A real network filesystem built from Debian packages: an OpenSSH server on
127.0.0.1 with throwaway keys, and sshfs mounting a small tmpfs through it.
With `partitionable`, sshd and sshfs run in a network namespace of their own,
where an nftables rule can cut their connection."""
import os
import shutil
import signal
import subprocess
import tempfile

from support import free_port, wait_until

SSHD = "/usr/sbin/sshd"
SFTP_SERVER = "/usr/lib/openssh/sftp-server"
EXPORT_SIZE = 64 << 20


def why_unavailable():
    """Why the rig cannot be built here, or "" if it can."""
    if not os.path.exists("/dev/fuse"):
        return "/dev/fuse is missing"
    for program in (SSHD, SFTP_SERVER, shutil.which("sshfs"), shutil.which("ssh-keygen")):
        if not program or not os.path.exists(program):
            return "openssh-server and sshfs are needed (scripts/test.sh installs them)"
    if os.geteuid() != 0:
        return "mounting the export needs root"
    return ""


def why_not_partitionable():
    """Why the rig cannot cut its connection here (a container without
    CAP_NET_ADMIN, no nftables), or "" if it can."""
    probe = subprocess.run(["unshare", "--net", "sh", "-c", "ip link set lo up && nft list ruleset"],
                           capture_output=True, timeout=30)
    if probe.returncode != 0:
        return "a network namespace of the test's own cannot be set up here: " + \
            probe.stderr.decode(errors="replace").strip()[-300:]
    return ""


def children(pid):
    """The children of `pid`; none once it has exited, which is already clean."""
    try:
        with open(f"/proc/{pid}/task/{pid}/children") as listed:
            return [int(child) for child in listed.read().split()]
    except OSError:
        return []


def descendants(pid):
    found = []
    for child in children(pid):
        found += [child] + descendants(child)
    return found


def mounted(point):
    with open("/proc/self/mounts") as mounts:
        return any(line.split()[1] == point for line in mounts)


class SshfsRig:
    def __init__(self, partitionable=False):
        self.partitionable = partitionable
        self.namespace = f"sharegauge-{os.getpid()}" if partitionable else None

    def __enter__(self):
        self.folder = tempfile.mkdtemp(prefix="sharegauge-sshfs-")
        self.export = os.path.join(self.folder, "export")
        self.mount_point = os.path.join(self.folder, "mnt")
        os.mkdir(self.export)
        os.mkdir(self.mount_point)
        try:
            self._start()
        except BaseException:
            self.__exit__(None, None, None)
            raise
        return self

    def _in_namespace(self, argv, mounts_here=False):
        if not self.namespace:
            return argv
        # nsenter keeps this mount namespace, so sshfs's mount is seen here.
        if mounts_here:
            return ["nsenter", f"--net=/run/netns/{self.namespace}"] + argv
        return ["ip", "netns", "exec", self.namespace] + argv

    def _start(self):
        subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={EXPORT_SIZE}", "sharegauge-export", self.export],
                       check=True)
        for key in ("host_key", "user_key"):
            subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", os.path.join(self.folder, key)],
                           check=True)
        if self.namespace:
            subprocess.run(["ip", "netns", "add", self.namespace], check=True)
            subprocess.run(["ip", "-n", self.namespace, "link", "set", "lo", "up"], check=True)
        self.port = free_port()
        config = os.path.join(self.folder, "sshd_config")
        with open(config, "w") as out:
            out.write(f"""ListenAddress 127.0.0.1
Port {self.port}
HostKey {self.folder}/host_key
AuthorizedKeysFile {self.folder}/user_key.pub
PasswordAuthentication no
KbdInteractiveAuthentication no
UsePAM no
StrictModes no
PermitRootLogin prohibit-password
PidFile none
Subsystem sftp {SFTP_SERVER}
""")
        os.makedirs("/run/sshd", exist_ok=True)  # sshd's privilege separation folder
        self.sshd_log = open(os.path.join(self.folder, "sshd.log"), "w")
        self.sshd = subprocess.Popen(self._in_namespace([SSHD, "-D", "-e", "-f", config]),
                                     stderr=self.sshd_log)
        if not wait_until(self._listening, 20):
            raise RuntimeError(f"sshd did not listen on {self.port}: {self._log('sshd.log')}")
        self.mount()

    def _listening(self):
        if self.sshd.poll() is not None:
            return False
        probe = subprocess.run(self._in_namespace(["ssh-keyscan", "-p", str(self.port), "127.0.0.1"]),
                               capture_output=True, timeout=20)
        return probe.returncode == 0 and probe.stdout

    def _log(self, name):
        with open(os.path.join(self.folder, name)) as log:
            return log.read()[-2000:]

    def mount(self):
        """sshfs in the foreground, so that the test can end it as a crash would."""
        options = ",".join([
            f"IdentityFile={self.folder}/user_key", "StrictHostKeyChecking=no", "UserKnownHostsFile=/dev/null",
            "BatchMode=yes", "LogLevel=ERROR", "ServerAliveInterval=1", "ServerAliveCountMax=2",
            "ConnectTimeout=2", "reconnect"])
        if getattr(self, "sshfs_log", None):
            self.sshfs_log.close()
        self.sshfs_log = open(os.path.join(self.folder, "sshfs.log"), "a")
        self.sshfs = subprocess.Popen(
            self._in_namespace(["sshfs", "-f", "-p", str(self.port), "-o", options,
                                f"root@127.0.0.1:{self.export}", self.mount_point], mounts_here=True),
            stderr=self.sshfs_log)
        if not wait_until(lambda: mounted(self.mount_point) or self.sshfs.poll() is not None, 20) \
                or not mounted(self.mount_point):
            raise RuntimeError(f"sshfs did not mount: {self._log('sshfs.log')}")

    def end_sshfs(self):
        """The filesystem process exits; its mount point is a plain folder again."""
        self.sshfs.send_signal(signal.SIGTERM)
        self.sshfs.wait(timeout=30)
        if not wait_until(lambda: not mounted(self.mount_point), 10):
            subprocess.run(["fusermount3", "-u", "-z", self.mount_point], check=False)

    def sftp_servers(self):
        return [pid for pid in descendants(self.sshd.pid) if _comm(pid) == "sftp-server"]

    def hang(self):
        """Stops the server side of the mount: every request waits for ever."""
        servers = self.sftp_servers()
        if not servers:
            raise RuntimeError("no sftp-server serves the mount")
        for pid in servers:
            os.kill(pid, signal.SIGSTOP)

    def resume(self):
        for pid in self.sftp_servers():
            os.kill(pid, signal.SIGCONT)

    def partition(self):
        """Drops every packet of the ssh connection inside the namespace."""
        nft = f"add table inet sharegauge; add chain inet sharegauge input {{ type filter hook input priority 0; }}; " \
              f"add rule inet sharegauge input tcp dport {self.port} drop; " \
              f"add rule inet sharegauge input tcp sport {self.port} drop"
        subprocess.run(["ip", "netns", "exec", self.namespace, "nft", nft], check=True)

    def heal(self):
        subprocess.run(["ip", "netns", "exec", self.namespace, "nft", "delete table inet sharegauge"], check=True)

    def export_free_bytes(self):
        volume = os.statvfs(self.export)
        return volume.f_bfree * volume.f_frsize

    def __exit__(self, *exc):
        # Every step runs whatever became of the ones before, so that nothing
        # stays running or mounted; the first failure is raised at the end.
        failures = []

        def step(action):
            try:
                action()
            except Exception as error:  # noqa: BLE001 - each is reported below
                failures.append(error)

        sshd = getattr(self, "sshd", None)
        sshfs = getattr(self, "sshfs", None)
        served = descendants(sshd.pid) if sshd else []
        for pid in served:
            _signal(pid, signal.SIGCONT)
        if self.namespace:
            step(lambda: subprocess.run(["ip", "netns", "exec", self.namespace, "nft", "delete table inet sharegauge"],
                                        check=False, stderr=subprocess.DEVNULL, timeout=30))
        if sshfs:
            step(lambda: _end(sshfs))
            step(self.sshfs_log.close)
        step(lambda: mounted(self.mount_point) and subprocess.run(["fusermount3", "-u", "-z", self.mount_point],
                                                                    check=False, timeout=30))
        if sshd:
            step(lambda: _end(sshd))
            for pid in served:  # the sessions and sftp-servers, had sshd left any
                _signal(pid, signal.SIGKILL)
            step(self.sshd_log.close)
        step(lambda: mounted(self.export) and subprocess.run(["umount", "-l", self.export], check=False, timeout=30))
        if self.namespace:
            step(lambda: subprocess.run(["ip", "netns", "delete", self.namespace], check=False,
                                        stderr=subprocess.DEVNULL, timeout=30))
        shutil.rmtree(self.folder, ignore_errors=True)
        if failures and not exc[0]:
            raise failures[0]


def _end(process):
    """Ends `process`: politely, then for sure."""
    if process.poll() is None:
        process.terminate()
    try:
        process.wait(timeout=20)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait(timeout=20)


def _comm(pid):
    try:
        with open(f"/proc/{pid}/comm") as comm:
            return comm.read().strip()
    except OSError:
        return ""


def _signal(pid, number):
    try:
        os.kill(pid, number)
    except ProcessLookupError:
        pass
