"""Runs the real daemon inside throw-away network namespaces.

Every daemon gets its own network namespace and, through `ip netns exec`,
its own mount namespace, in which a tmpfs is mounted over /etc/quarnrtd
(with the test's configuration files copied in) and then over /tmp, so the
daemon's fixed paths never touch the host. The mount point /etc/quarnrtd
is made inside the mount namespace too, on an overlay of /etc
(`PRIVATE_CONF_SH`), so that the host's /etc is left as it was. Every wait is bounded; every
namespace and process is removed by the fixture that made it.

Every name this makes (namespaces, scratch directories) carries RUN_TAG,
which scripts/test.sh sets per run: whatever a killed test left behind is
then known as this run's, removed and reported by the run's last phase.
"""

import itertools
import atexit
import contextlib
import ctypes
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time

import pytest

CONF_DIR = "/etc/quarnrtd"
# Shell commands, run inside a mount namespace of its own, that leave an
# empty tmpfs at CONF_DIR: /etc is covered by an overlay whose changes stay
# in a tmpfs over /mnt, so that the mount point is made there and not on
# the host. A kernel without overlays makes it on the host instead.
PRIVATE_CONF_SH = ("(mount -t tmpfs quarnrtd-mnt /mnt && mkdir /mnt/upper /mnt/work && "
                   "mount -t overlay quarnrtd-etc -o lowerdir=/etc,upperdir=/mnt/upper,workdir=/mnt/work /etc) "
                   "2>/dev/null || :; mkdir -p %s; mount -t tmpfs quarnrtd-conf %s" % (CONF_DIR, CONF_DIR))
_seq = itertools.count()
# Marks what this test run makes outside the clone (see above).
RUN_TAG = re.sub(r"[^A-Za-z0-9]", "", os.environ.get("QUARNRTD_RUN_TAG", ""))[:12]


def require_root():
    if os.geteuid() != 0:
        pytest.skip("needs root: creates network namespaces and mounts tmpfs")
    if shutil.which("ip") is None:
        pytest.skip("needs iproute2 ('ip' not found)")


def daemon_binary():
    """The daemon to test and its compile mode ("Release" or "Debug").

    QUARNRTD_BIN wins; then the release build of the source tree; then the
    binary of the build directory the tests were configured in.
    """
    src = os.environ.get("QUARNRTD_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
    build = os.environ.get("QUARNRTD_BUILD_DIR", os.path.join(src, "build", "asan"))
    candidates = []
    if os.environ.get("QUARNRTD_BIN"):
        candidates.append(os.environ["QUARNRTD_BIN"])
    candidates += [os.path.join(src, "build", "release", "quarnrtd"), os.path.join(build, "quarnrtd")]
    for path in candidates:
        if os.path.isfile(path) and os.access(path, os.X_OK):
            path = os.path.abspath(path)
            return _outside_tmp(path), _compile_mode(os.path.dirname(path))
    pytest.skip("no quarnrtd binary found (build it first): tried " + ", ".join(candidates))


_binary_copies = {}


def _outside_tmp(path):
    """A path to the binary that stays visible once a tmpfs covers /tmp.

    The daemon runs with a private tmpfs over /tmp, so a binary built in a
    tree under /tmp would vanish just before it is executed; such a binary
    is copied once per test run to /var/tmp and removed at exit.
    """
    real = os.path.realpath(path)
    if real != "/tmp" and not real.startswith("/tmp/"):
        return path
    if real not in _binary_copies:
        d = tempfile.mkdtemp(prefix="quarnrtd-itest%s-" % RUN_TAG, dir="/var/tmp")
        atexit.register(shutil.rmtree, d, True)
        copy = os.path.join(d, "quarnrtd")
        shutil.copy2(real, copy)
        _binary_copies[real] = copy
    return _binary_copies[real]


def _compile_mode(build_dir):
    try:
        with open(os.path.join(build_dir, "CMakeCache.txt"), encoding="utf-8") as f:
            for line in f:
                if line.startswith("CMAKE_BUILD_TYPE:"):
                    return "Release" if line.strip().split("=", 1)[1] == "Release" else "Debug"
    except OSError:
        pass
    return "Debug"


_libc = ctypes.CDLL(None, use_errno=True)
_CLONE_NEWNET = 0x40000000


def _setns(fd):
    if _libc.setns(fd, _CLONE_NEWNET) != 0:
        err = ctypes.get_errno()
        raise OSError(err, "setns: " + os.strerror(err))


@contextlib.contextmanager
def inside(ns_name):
    """This thread in the network namespace `ns_name` for the block (a
    socket made there keeps that namespace's stack afterwards)."""
    with open("/proc/thread-self/ns/net", "rb") as home, open("/var/run/netns/" + ns_name, "rb") as target:
        _setns(target.fileno())
        try:
            yield
        finally:
            _setns(home.fileno())


def wait_until(pred, timeout, step=None):
    """Polls `pred` until it returns a true value or `timeout` seconds pass.

    With `step` the polls are that far apart. Without, they start 50 ms
    apart and the gap grows by half each time up to 0.5 s: most predicates
    start a process or ask a daemon, and a dozen tests polling 20 times a
    second each would take more CPU than the daemons they wait for."""
    deadline = time.monotonic() + timeout
    gap = step or 0.05
    while True:
        v = pred()
        if v:
            return v
        now = time.monotonic()
        if now >= deadline:
            return v
        time.sleep(min(gap, max(deadline - now, 0.0)))
        if step is None:
            gap = min(gap * 1.5, 0.5)


def wait_progress(value, done, what, stall=30.0, step=0.5):
    """Polls `value()` until `done(v)` holds for it; returns that value.

    A set-up wait on a busy host can take far longer than on a quiet one
    (the kernel's routing lock is shared by every namespace), so it is
    bounded by progress, not by a total: it fails once `value()` has not
    changed for `stall` seconds, naming `what` and the last value."""
    last = value()
    since = time.monotonic()
    while not done(last):
        time.sleep(step)
        v = value()
        if v != last:
            last, since = v, time.monotonic()
        elif time.monotonic() - since >= stall:
            raise AssertionError("%s: no progress for %.0f s (at %r)" % (what, stall, last))
    return last


class Netns:
    """A network namespace with loopback up; removed by `close`."""

    def __init__(self, name=None):
        self.name = name or "qmain%s-%d-%d" % (RUN_TAG, os.getpid(), next(_seq))
        subprocess.run(["ip", "netns", "add", self.name], check=True, timeout=10)
        try:
            self.run("ip", "link", "set", "lo", "up")
            self.run("sysctl", "-q", "-w", "net.ipv4.ip_forward=1", "net.ipv4.conf.all.rp_filter=0",
                     "net.ipv4.conf.default.rp_filter=0", "net.ipv6.conf.all.disable_ipv6=1",
                     "net.ipv6.conf.default.disable_ipv6=1")
        except Exception:
            self.close()
            raise

    def run(self, *cmd, check=True, timeout=10):
        # ip enters the namespace itself: one process fewer than through
        # `ip netns exec`, which the tests' many ip commands feel on a
        # two-core machine.
        argv = ["ip", "-n", self.name, *cmd[1:]] if cmd[0] == "ip" else ["ip", "netns", "exec", self.name, *cmd]
        return subprocess.run(argv, check=check, timeout=timeout, capture_output=True, text=True)

    def batch(self, lines, timeout=60):
        """Runs `lines`, `ip -batch` commands without the leading "ip", in
        order: the route changes through one netlink socket, many to a
        send (route_batch.py), the rest through `ip -batch`, each run of
        them within `timeout` s. Raises AssertionError when something was
        refused."""
        import route_batch  # it needs `inside` from here
        for is_route, run in route_batch.split_batch(lines):
            if is_route:
                route_batch.write_routes(self.name, [r for r, _ in run], [l for _, l in run])
                continue
            with tempfile.NamedTemporaryFile("w", suffix=".batch", delete=False) as f:
                f.writelines(l + "\n" for l in run)
                path = f.name
            try:
                r = self.run("ip", "-batch", path, check=False, timeout=timeout)
            finally:
                os.unlink(path)
            if r.returncode != 0:
                raise AssertionError("ip -batch failed (%d): %s" % (r.returncode, r.stderr[-500:]))

    def close(self):
        """Removes the namespace; raises when it is still there, so that a
        teardown that leaves one fails where it happens."""
        for _ in range(3):
            try:
                subprocess.run(["ip", "netns", "del", self.name], timeout=30, capture_output=True)
            except subprocess.TimeoutExpired:
                pass
            if not os.path.exists("/run/netns/" + self.name):
                return
            time.sleep(0.5)
        raise AssertionError("network namespace %s could not be removed" % self.name)


class LinkFlapper:
    """Sets `link` in `netns` down and up again every 2 * `half` s, from one
    `ip -batch` process fed line by line, until `stop`; `downs` counts the
    times it went down."""

    def __init__(self, netns, link, half):
        self.proc = subprocess.Popen(["ip", "netns", "exec", netns.name, "ip", "-batch", "-"],
                                     stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                     text=True)
        self.downs = 0
        self._done = threading.Event()
        self._thread = threading.Thread(target=self._run, args=(link, half), daemon=True)
        self._thread.start()

    def _run(self, link, half):
        while not self._done.is_set():
            for state in ("down", "up"):
                self.proc.stdin.write("link set %s %s\n" % (link, state))
                self.proc.stdin.flush()
                self._done.wait(half)
            self.downs += 1

    def stop(self):
        """Stops with the link up."""
        self._done.set()
        self._thread.join(timeout=10)
        self.proc.stdin.close()
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait(timeout=10)


def http_view(netns, path, timeout=3):
    """The JSON-lines answer of the daemon's HTTP view `path` in `netns`,
    one object per line, or None when it does not answer in time. The
    socket is this process's, made inside the namespace, so a query starts
    no process."""
    deadline = time.monotonic() + timeout
    data = bytearray()
    try:
        with inside(netns.name):
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        with s:
            s.settimeout(timeout)
            s.connect(("127.0.0.1", 8000))
            s.sendall(("GET %s HTTP/1.1\r\nHost: quarnrtd\r\n\r\n" % path).encode())
            while True:
                left = deadline - time.monotonic()
                if left <= 0:
                    return None
                s.settimeout(left)
                chunk = s.recv(1 << 20)
                if not chunk:
                    break
                data += chunk
    except OSError:
        return None
    _, sep, body = bytes(data).partition(b"\r\n\r\n")
    if not sep:
        return None
    return [json.loads(l) for l in body.decode().splitlines() if l.strip()]


class Daemon:
    """One daemon process in `netns`.

    `files` maps names to texts placed in /etc/quarnrtd (none: the directory
    is empty). Standard error (the log) goes to a file read by `log`.
    `beside`, another running Daemon, starts this one inside that daemon's
    network and mount namespaces instead (a second daemon started by
    mistake on the same host): it sees the same /etc/quarnrtd, /tmp and
    ports, and `files` are not used.
    """

    def __init__(self, netns, files, log_filter="info", extra_env=None, env_bytes=None, beside=None):
        self.netns = netns
        self.binary, self.compile_mode = daemon_binary()
        self.dir = tempfile.mkdtemp(prefix="qmain%s-" % RUN_TAG)
        conf = os.path.join(self.dir, "conf")
        os.mkdir(conf)
        for name, text in files.items():
            with open(os.path.join(conf, name), "w", encoding="utf-8") as f:
                f.write(text)
        self.log_path = os.path.join(self.dir, "stderr.log")
        self._log_file = open(self.log_path, "wb")
        env = {k: v for k, v in os.environ.items() if not k.startswith("QUARNRTD_")}
        env["QUARNRTD_LOG_STYLE"] = "never"
        if log_filter is not None:
            env["QUARNRTD_LOG"] = log_filter
        env.update(extra_env or {})
        env = {k.encode(): v.encode() for k, v in env.items()}
        env.update(env_bytes or {})
        if beside is not None:
            cmd = ["nsenter", "--target", str(beside.pid), "--net", "--mount", "--no-fork", "--", self.binary]
        else:
            # The configuration is copied before /tmp is covered: it lives
            # there.
            script = ('set -e; %s; cp -a "$1"/. %s/; '
                      'mount -t tmpfs quarnrtd-tmp /tmp; exec "$2"') % (PRIVATE_CONF_SH, CONF_DIR)
            cmd = ["ip", "netns", "exec", netns.name, "sh", "-c", script, "sh", conf, self.binary]
        self.proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=self._log_file, env=env)
        self.pid = self.proc.pid  # ip, sh and nsenter exec into the daemon

    def log(self):
        with open(self.log_path, "rb") as f:
            return f.read().decode("utf-8", errors="replace")

    def lines(self):
        return self.log().splitlines()

    def wait_log(self, pattern, timeout=10.0):
        """The first match of the regex `pattern` in the log, or None."""
        rx = re.compile(pattern)
        return wait_until(lambda: rx.search(self.log()) or self._gone_and_checked(rx), timeout)

    def _gone_and_checked(self, rx):
        if self.proc.poll() is not None:
            m = rx.search(self.log())
            if m:
                return m
            raise AssertionError("daemon exited (%s) before logging %r; log:\n%s"
                                 % (self.proc.returncode, rx.pattern, self.log()[-4000:]))
        return None

    def wait_exit(self, timeout=10.0):
        try:
            return self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            return None

    def cpu_ticks(self):
        """utime + stime of the process, in clock ticks."""
        with open("/proc/%d/stat" % self.pid, encoding="utf-8") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return int(fields[11]) + int(fields[12])

    def in_ns(self, *cmd):
        return self.netns.run(*cmd)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGKILL)
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                pass
        self._log_file.close()
        shutil.rmtree(self.dir, ignore_errors=True)


TWO_AREAS = """
[ospf_v2]
router_id = "10.0.0.1"

[[ospf_v2.area]]
area_id = "0.0.0.0"
intf = []

[[ospf_v2.area]]
area_id = "0.0.0.1"
intf = []
"""

NO_ROUTER_ID = """
[[ospf_v2.area]]
area_id = "0.0.0.0"
intf = []
"""


@pytest.fixture
def netns():
    require_root()
    ns = Netns()
    yield ns
    ns.close()


@pytest.fixture
def daemon(netns):
    """A factory: daemon(files, log_filter=...) starts one; all are stopped."""
    started = []

    def start(files, **kw):
        d = Daemon(netns, files, **kw)
        started.append(d)
        return d

    yield start
    for d in started:
        d.stop()
