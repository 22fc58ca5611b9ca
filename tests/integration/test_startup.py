"""Start-up of the real daemon: the start line, configuration failures and
the command socket file."""

import os
import subprocess

from nsutil import TWO_AREAS, daemon, daemon_binary, netns, wait_until  # noqa: F401 (fixtures)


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


def test_socket_file_mode_and_planted_symlink(daemon, netns):
    # A symlink planted at the socket path is removed, never followed: its
    # target inside the daemon's /tmp survives.
    script = ("set -e; mount -t tmpfs x /tmp; echo keep > /tmp/target; "
              "ln -s /tmp/target /tmp/quarnrtd.sock; umask 077; "
              "mount -t tmpfs y /etc/quarnrtd; printf '%s' \"$1\" > /etc/quarnrtd/ospfv2.toml; "
              "QUARNRTD_LOG=info \"$2\" 2>/tmp/log & pid=$!; "
              "for i in $(seq 100); do [ -S /tmp/quarnrtd.sock ] && break; sleep 0.05; done; "
              "stat -c '%a %F' /tmp/quarnrtd.sock; cat /tmp/target; "
              "kill -KILL $pid; wait $pid || true")
    binary, _ = daemon_binary()
    os.makedirs("/etc/quarnrtd", exist_ok=True)
    r = subprocess.run(["ip", "netns", "exec", netns.name, "sh", "-c", script, "sh", TWO_AREAS, binary],
                       capture_output=True, text=True, timeout=30)
    assert r.returncode == 0, r.stderr
    lines = r.stdout.splitlines()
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
