"""Start-up of the real daemon: the start line, configuration failures and
the command socket file."""

import json
import os
import re
import socket
import subprocess
import time

import pytest

from nsutil import (CONF_DIR, NO_ROUTER_ID, PRIVATE_CONF_SH, TWO_AREAS, daemon, daemon_binary, http_view,  # noqa: F401
                    netns, wait_until)
from test_view_clients import read_to_end

SOCK = "/tmp/quarnrtd.sock"


def test_first_line_is_the_start_line(daemon):
    d = daemon({"ospfv2.toml": TWO_AREAS}, log_filter="info")
    assert d.wait_log(r"START: PID=") is not None
    first = d.lines()[0]
    assert first == '[INFO  quarnrtd] START: PID=%d, Compile Mode=%s, Log Level="info"' % (d.pid, d.compile_mode)
    # The daemon keeps running.
    assert d.wait_exit(timeout=1.0) is None


def test_file_that_cannot_be_decoded_exits_255_with_two_records(daemon):
    d = daemon({"ospfv2.toml": '[ospf_v2]\nrouter_id = 5\n[[ospf_v2.area]]\narea_id = "0.0.0.0"\nintf = []\n'},
               log_filter="info")
    assert d.wait_exit() == 255
    errors = [l for l in d.lines() if l.startswith("[ERROR")]
    assert len(errors) >= 2, d.log()
    assert "TOML error parsing" in errors[0]
    assert "Failed to parse this TOML string" in d.log()


def test_semantic_error_exits_101_with_its_message(daemon):
    conf = '[[ospf_v2.area]]\narea_id = "0.0.0.0"\n[[ospf_v2.area.intf]]\nname = "eth0"\ncost = 0\n'
    d = daemon({"ospfv2.toml": conf}, log_filter="info")
    assert d.wait_exit() == 101
    assert 'Config: "eth0" OSPF interface cost must be > 0' in d.log()


def test_missing_file_exits_101(daemon):
    d = daemon({}, log_filter="info")
    assert d.wait_exit() == 101
    assert "couldn't open /etc/quarnrtd/ospfv2.toml" in d.log()


def test_filter_that_is_not_utf8_is_fatal(daemon):
    d = daemon({"ospfv2.toml": TWO_AREAS}, log_filter=None, env_bytes={b"QUARNRTD_LOG": b"info\xff"})
    assert d.wait_exit() == 101
    assert "QUARNRTD_LOG" in d.log()


def run_in(netns, script, conf):
    """The output of the shell `script`, run in `netns` with the
    configuration text as $1 and the daemon's path as $2."""
    binary, _ = daemon_binary()
    r = subprocess.run(["ip", "netns", "exec", netns.name, "sh", "-c", script, "sh", conf, binary],
                       capture_output=True, text=True, timeout=30)
    assert r.returncode == 0, r.stderr
    return r.stdout


def test_socket_file_mode_and_planted_symlink(daemon, netns):
    # A symlink planted at the socket path is removed, never followed: its
    # target inside the daemon's /tmp survives.
    script = ("set -e; mount -t tmpfs x /tmp; echo keep > /tmp/target; "
              "ln -s /tmp/target /tmp/quarnrtd.sock; umask 077; "
              + PRIVATE_CONF_SH + "; printf '%s' \"$1\" > /etc/quarnrtd/ospfv2.toml; "
              "QUARNRTD_LOG=info \"$2\" 2>/tmp/log & pid=$!; "
              "for i in $(seq 100); do [ -S /tmp/quarnrtd.sock ] && break; sleep 0.05; done; "
              "stat -c '%a %F' /tmp/quarnrtd.sock; cat /tmp/target; "
              "kill -KILL $pid; wait $pid || true")
    lines = run_in(netns, script, TWO_AREAS).splitlines()
    assert lines[0] == "777 socket"
    assert lines[1] == "keep"


def test_second_daemon_stops_on_taken_http_port(daemon):
    first = daemon({"ospfv2.toml": TWO_AREAS}, log_filter="info")
    assert first.wait_log(r"START: PID=") is not None
    assert wait_until(lambda: first.in_ns("ss", "-Htln", "sport = :8000").stdout.strip(), 5)
    second = daemon({"ospfv2.toml": TWO_AREAS}, log_filter="info")
    assert second.wait_exit() == 101
    assert 'Failed to create REST API socket "address in use"' in second.log()
    assert first.wait_exit(timeout=0.2) is None


def test_router_id_that_is_no_address_names_key_and_value(daemon):
    conf = TWO_AREAS.replace('router_id = "10.0.0.1"', 'router_id = "10.0.0.300"')
    d = daemon({"ospfv2.toml": conf}, log_filter="info")
    assert d.wait_exit() == 101
    assert "Could not parse router id, router_id 10.0.0.300, 'invalid IP address syntax'" in d.log(), d.log()


# A misspelt table, keys spelt wrong or as another daemon spells them, and
# an interface the host does not have.
MISTAKES = """
[ospfv2]
router_id = "10.0.0.2"

[ospf_v2]
router_id = "10.0.0.1"
router-id = "10.0.0.9"

[[ospf_v2.area]]
area_id = "0.0.0.0"
[[ospf_v2.area.intf]]
name = "later0"
hello_intervall = 5
"""


def test_mistakes_of_the_configuration_are_each_named_once(daemon, netns):
    d = daemon({"ospfv2.toml": MISTAKES}, log_filter="info")
    assert d.wait_log(r"START: PID=") is not None
    named = [r"unknown table `ospfv2` at line 2 column 1, ignored",
             r"unknown key `ospf_v2.router-id` at line 7 column 13, ignored",
             r"unknown key `ospf_v2.area.intf.hello_intervall` at line 13 column 19, ignored",
             r'OSPF interface "later0" of area 0.0.0.0 is configured, but no interface of this host has that name']
    for text in named:
        assert d.wait_log(re.escape(text), timeout=10) is not None, d.log()[-3000:]
    # It appears: said once, and OSPF starts on it.
    netns.run("ip", "link", "add", "later0", "type", "ifb")
    netns.run("ip", "addr", "add", "192.0.2.1/24", "dev", "later0")
    netns.run("ip", "link", "set", "later0", "up")
    assert d.wait_log(r'OSPF interface "later0" configured has appeared: "later0"', timeout=10) is not None
    assert wait_until(lambda: '"later0"' in json.dumps(http_view(netns, "/ospfv2/area?area_id=0.0.0.0/intf")), 10), \
        (http_view(netns, "/ospfv2/area?area_id=0.0.0.0/intf"), d.log()[-3000:])
    time.sleep(1.0)
    log = d.log()
    for text in named + ['"later0" configured has appeared']:
        assert log.count(text) == 1, (text, log[-3000:])
    assert d.wait_exit(timeout=0.1) is None


def test_missing_privilege_is_named_once(netns):
    # Root without CAP_NET_RAW and CAP_NET_ADMIN, two OSPF interfaces.
    for n in ("e0", "e1"):
        netns.run("ip", "link", "add", n, "type", "ifb")
        netns.run("ip", "link", "set", n, "up")
    conf = ('[ospf_v2]\nrouter_id = "10.0.0.1"\n[[ospf_v2.area]]\narea_id = "0.0.0.0"\n'
            '[[ospf_v2.area.intf]]\nname = "^e"\n')
    script = ("set -e; " + PRIVATE_CONF_SH + "; printf '%s' \"$1\" > /etc/quarnrtd/ospfv2.toml; "
              "mount -t tmpfs t /tmp; QUARNRTD_LOG=info QUARNRTD_LOG_STYLE=never setpriv "
              "--bounding-set=-net_raw,-net_admin --inh-caps=-net_raw,-net_admin \"$2\" 2>/tmp/log & pid=$!; "
              "for i in $(seq 100); do grep -q 'START: PID' /tmp/log && break; sleep 0.05; done; sleep 2; "
              "kill -TERM $pid; wait $pid || true; cat /tmp/log")
    log = run_in(netns, script, conf)
    assert log.count("Socket OSPFv2") == 2, log
    assert log.count("OSPF needs the capability CAP_NET_RAW to open its raw sockets") == 1, log


DEEP_KEY = "x" + ".x" * 99999 + " = 1\n"  # 100,000 parts, 200 KB
BGP_HEAD = 'local_id = "10.0.0.1"\nlocal_as_id = 1\n'


@pytest.mark.parametrize("files, message", [
    # Nested too deep for the TOML reader: refused before it parses.
    ({"ospfv2.toml": DEEP_KEY + TWO_AREAS},
     "keys and values nest deeper than 128 levels at line 1 column 256"),
    ({"ospfv2.toml": TWO_AREAS + "[x" + ".x" * 99999 + "]\n"},
     "keys and values nest deeper than 128 levels at line 12 column 257"),
    ({"ospfv2.toml": TWO_AREAS, "bgpv4.toml": BGP_HEAD + DEEP_KEY + "as = []\n"},
     "keys and values nest deeper than 128 levels at line 3 column 256"),
    # Values no router can run with.
    ({"ospfv2.toml": TWO_AREAS.replace('"10.0.0.1"', '"0.0.0.0"')},
     'invalid value: string "0.0.0.0", expected a router id other than 0.0.0.0 for key `ospf_v2.router_id` '
     "at line 3 column 13"),
    ({"ospfv2.toml": NO_ROUTER_ID.replace("intf = []", '[[ospf_v2.area.intf]]\nname = "eth0"\n'
                                          "hello_interval = 10\ndead_interval = 10")},
     "invalid value: integer `10`, expected a dead interval above the hello interval (10) for key "
     "`ospf_v2.area.intf.dead_interval` at line 7 column 17"),
    ({"ospfv2.toml": TWO_AREAS,
      "bgpv4.toml": BGP_HEAD + '[[as]]\nas_id = 2\nneighbor = [{ ip = "0.0.0.0" }]\n'},
     'invalid value: string "0.0.0.0", expected a neighbor address other than 0.0.0.0 for key `as.neighbor.ip`'),
], ids=["deep-key", "deep-header", "deep-bgp-key", "router-id-0", "dead-not-above-hello", "bgp-neighbor-0"])
def test_refused_configuration_exits_255_naming_what_is_wrong(files, message, daemon):
    d = daemon(files, log_filter="info")
    status = d.wait_exit(timeout=20.0)
    # A negative status is a signal (the TOML reader's stack overflow).
    assert status == 255, (status, d.log()[-2000:])
    errors = [l for l in d.lines() if l.startswith("[ERROR")]
    assert errors and "TOML error parsing" in errors[0] and message in errors[0], errors[:1]
    assert "Failed to parse this TOML string" in d.log()
    # The 200 KB files are quoted only around the failure.
    assert len(d.log()) < 20000, len(d.log())


# ------------------------------------------------------------ the command socket path

class MountNs:
    """A process holding a mount namespace of `netns` with tmpfs over
    /etc/quarnrtd (holding `files`) and /tmp, as the daemon fixture makes
    them; daemons started `beside` it share them. Its files are reached
    through /proc/PID/root."""

    def __init__(self, netns, files):
        script = ('set -e; %s; mount -t tmpfs y /tmp; cd %s; '
                  'while [ $# -gt 1 ]; do printf %%s "$2" > "$1"; shift 2; done; echo ready; exec sleep 600'
                  % (PRIVATE_CONF_SH, CONF_DIR))
        args = [x for kv in files.items() for x in kv]
        self.proc = subprocess.Popen(["ip", "netns", "exec", netns.name, "sh", "-c", script, "sh", *args, "end"],
                                     stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, text=True)
        self.pid = self.proc.pid
        assert self.proc.stdout.readline() == "ready\n"

    def path(self, p):
        return "/proc/%d/root%s" % (self.pid, p)

    def close(self):
        self.proc.kill()
        self.proc.wait(timeout=10)


@pytest.fixture
def mount_ns(netns):
    made = []

    def make(files):
        m = MountNs(netns, files)
        made.append(m)
        return m
    yield make
    for m in made:
        m.close()


def system_overview(path, timeout=5.0):
    """The System overview from the command socket at `path`, or None when
    nobody answers there."""
    try:
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
            s.settimeout(timeout)
            s.connect(path)
            s.sendall(json.dumps({"flags": {"bits": 0}, "target": {"System": "Overview"}}).encode())
            s.shutdown(socket.SHUT_WR)
            text = read_to_end(s, time.monotonic() + timeout).decode()
    except OSError:
        return None
    return json.loads(text) if text else None


def answers(path):
    """Whether a process accepts connections at the Unix socket `path`."""
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.settimeout(2)
        try:
            s.connect(path)
        except OSError:
            return False
    return True


IN_USE = ('Failed to create Operation IPC socket "/tmp/quarnrtd.sock" '
          '"a process accepts connections there (another quarnrtd running?)"')


def test_second_daemon_beside_a_running_one_stops_and_changes_nothing(daemon, netns):
    first = daemon({"ospfv2.toml": TWO_AREAS}, log_filter="info")
    path = "/proc/%d/root%s" % (first.pid, SOCK)
    assert wait_until(lambda: system_overview(path) and http_view(netns, "/system"), 10), first.log()
    inode = os.stat(path).st_ino

    second = daemon({}, beside=first, log_filter="info")
    assert second.wait_exit() == 101
    assert IN_USE in second.log(), second.log()
    # It stopped before binding anything.
    assert "REST API" not in second.log(), second.log()

    # The first daemon's socket file is still its own, and both of its
    # listeners answer.
    assert os.stat(path).st_ino == inode
    assert system_overview(path)["pid"] == first.pid
    assert http_view(netns, "/system")[0]["pid"] == first.pid
    assert first.wait_exit(timeout=0.2) is None


def _listener(path):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.bind(path)
    s.listen(1)
    return s


def _stale(path):
    """A socket file nobody listens on: a daemon that crashed left it."""
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.bind(path)


# What the daemon finds at the command socket path, whether port 8000 is
# taken, and what it must do: stop (with its message) leaving the path as
# it found it, or run and answer there.
CASES = {
    "another program listens": (_listener, False, IN_USE),
    "stale socket, port 8000 taken": (_stale, True, 'Failed to create REST API socket "address in use"'),
    "stale socket": (_stale, False, None),
}


@pytest.mark.parametrize("case", CASES)
def test_what_is_at_the_socket_path(case, daemon, mount_ns):
    make, port_taken, message = CASES[case]
    if port_taken:
        holder = daemon({"ospfv2.toml": TWO_AREAS}, log_filter="info")
        assert wait_until(lambda: holder.in_ns("ss", "-Htln", "sport = :8000").stdout.strip(), 5)
    m = mount_ns({"ospfv2.toml": TWO_AREAS})
    path = m.path(SOCK)
    there = make(path)
    try:
        inode = os.stat(path).st_ino
        d = daemon({}, beside=m, log_filter="info")
        if message is None:
            assert wait_until(lambda: system_overview(path), 10), d.log()
            assert system_overview(path)["pid"] == d.pid
            assert os.stat(path).st_ino != inode
            assert d.wait_exit(timeout=0.2) is None
            return
        assert d.wait_exit() == 101
        assert message in d.log(), d.log()
        assert os.stat(path).st_ino == inode
        assert answers(path) == (make is _listener)
    finally:
        if there is not None:
            there.close()


# ------------------------------------------------------------ what is at the configuration paths

def _plant(m, name, what):
    """Makes `what` at /etc/quarnrtd/`name` in the mount namespace of `m`:
    "fifo", "dir", or a symbolic link to the path `what` (resolved in that
    namespace)."""
    path = m.path(os.path.join(CONF_DIR, name))
    if what == "fifo":
        os.mkfifo(path)
    elif what == "dir":
        os.mkdir(path)
    else:
        os.symlink(what, path)


@pytest.mark.parametrize("what, reason", [
    ("/dev/zero", "not a regular file (a character device)"),
    ("fifo", "not a regular file (a FIFO)"),
    (None, "larger than 1048576 bytes, the most a configuration file may hold"),
], ids=["link-to-dev-zero", "fifo", "over-1MiB"])
def test_configuration_that_is_no_small_regular_file_stops_the_start(what, reason, daemon, mount_ns):
    if what is None:
        d = daemon({"ospfv2.toml": TWO_AREAS + "#" + "x" * (1 << 20) + "\n"}, log_filter="info")
    else:
        m = mount_ns({})
        _plant(m, "ospfv2.toml", what)
        d = daemon({}, beside=m, log_filter="info")
    # The fault is "never": a FIFO waited on for good, /dev/zero read until
    # memory runs out.
    status = d.wait_exit(timeout=60.0)
    assert status == 101, (status, d.log()[-2000:])
    assert "couldn't read /etc/quarnrtd/ospfv2.toml: " + reason in d.log(), d.log()[-2000:]


@pytest.mark.parametrize("what, reason", [
    ("dir", "not a regular file (a directory)"),
    ("/etc/quarnrtd/gone", "a symbolic link to nothing"),
], ids=["directory", "dangling-link"])
def test_bgp_file_that_cannot_be_read_leaves_bgp_off_with_one_warning(what, reason, daemon, mount_ns, netns):
    m = mount_ns({"ospfv2.toml": TWO_AREAS})
    _plant(m, "bgpv4.toml", what)
    d = daemon({}, beside=m, log_filter="info")
    # The views answer once the loop runs, after BGP was set up or not.
    assert wait_until(lambda: http_view(netns, "/system"), 10), d.log()
    warning = 'BGP configuration "/etc/quarnrtd/bgpv4.toml" exists but cannot be read: %s; BGP is off' % reason
    assert d.log().count(warning) == 1, d.log()
    assert d.in_ns("ss", "-Htln", "sport = :179").stdout.strip() == ""
    assert d.wait_exit(timeout=0.1) is None


def test_many_missing_interfaces_name_five_and_count_the_rest(daemon, netns):
    names = ["miss%d" % i for i in range(12)]
    conf = TWO_AREAS.replace("intf = []", "intf = [%s]" % ", ".join('{ name = "%s" }' % n for n in names), 1)
    d = daemon({"ospfv2.toml": conf}, log_filter="info")
    assert d.wait_log(r"\b7 more configured OSPF interfaces match no interface of this host") is not None, d.log()
    named = [re.search(r'"(miss\d+)"', l).group(1) for l in d.lines()
             if "is configured, but no interface of this host" in l]
    assert named == names[:5], d.log()
    # One only counted is still waited for.
    netns.run("ip", "link", "add", "miss11", "type", "ifb")
    assert d.wait_log(r'OSPF interface "miss11" configured has appeared: "miss11"') is not None, d.log()
