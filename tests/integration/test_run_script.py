"""scripts/run.sh on a host without /etc/quarnrtd/ospfv2.toml: the daemon
runs in a lab of its own beside an FRR peer, reaches Full and installs
FRR's route, the run says how to read the views, and once stopped the
host's interfaces, addresses, routes and /etc are as they were, and the
lab's namespaces, processes and files are gone.

The script runs with QUARNRTD_BIN set to the daemon under test, so that it
builds nothing. It is stopped with SIGTERM (as a terminal's Ctrl-C stops
it with SIGINT; a background process of this test ignores SIGINT).
"""
import glob
import os
import signal
import subprocess
import time

import pytest

from lab import require_peers
from nsutil import daemon_binary, http_view, require_root, wait_until

SRC = os.environ.get("QUARNRTD_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
NAMESPACES = ("quarnrtd-run", "quarnrtd-run-frr")


class LabNs:
    name = NAMESPACES[0]

    def run(self, *cmd, check=True, timeout=10):
        return subprocess.run(["ip", "netns", "exec", self.name, *cmd], check=check, timeout=timeout,
                              capture_output=True, text=True)


def host_state():
    """What the lab must leave as it was: the host's links (by name, state
    and address), addresses, routes of every table, and every entry of /etc
    (type, mode, size, time of change)."""
    def ip(*args):
        return subprocess.run(["ip", *args], check=True, capture_output=True, text=True).stdout
    etc = []
    for root, dirs, files in os.walk("/etc"):
        for name in sorted(dirs + files):
            path = os.path.join(root, name)
            try:
                st = os.lstat(path)
            except OSError:
                continue
            etc.append((path, st.st_mode, st.st_size, st.st_mtime_ns))
    return {"links": ip("-br", "link"), "addrs": ip("-br", "addr"), "routes": ip("route", "show", "table", "all"),
            "etc": sorted(etc)}


def lab_leftovers():
    ns = [n for n in NAMESPACES if os.path.exists("/run/netns/" + n)]
    work = glob.glob("/tmp/quarnrtd-run.*")
    procs = subprocess.run(["pgrep", "-f", "quarnrtd-run\\."], capture_output=True, text=True).stdout.split()
    return ns + work + procs


def test_run_without_configuration_stays_in_its_lab(tmp_path):
    require_root()
    require_peers("frr")
    if os.path.exists("/etc/quarnrtd/ospfv2.toml"):
        pytest.skip("this host has /etc/quarnrtd/ospfv2.toml: scripts/run.sh would run the daemon on it")
    if lab_leftovers():
        pytest.skip("a lab of scripts/run.sh is running: %s" % lab_leftovers())
    binary, _ = daemon_binary()
    before = host_state()
    out_path = tmp_path / "run.log"
    env = dict(os.environ, QUARNRTD_BIN=binary, QUARNRTD_LOG_STYLE="never")
    with open(out_path, "w", encoding="utf-8") as out:
        p = subprocess.Popen(["bash", os.path.join(SRC, "scripts", "run.sh")], env=env, stdin=subprocess.DEVNULL,
                             stdout=out, stderr=subprocess.STDOUT, start_new_session=True)
    ns = LabNs()
    try:
        def frr_route():
            for r in http_view(ns, "/ribv4/prefix", timeout=3) or []:
                if r["ip_net"] == "10.201.0.1/32" and r["installed"] and \
                        [h["ip_addr"] for h in r["next_hops"]] == ["10.200.0.2"]:
                    return True
            return False
        assert wait_until(frr_route, 60, step=0.5), out_path.read_text()[-3000:]
        neigh = http_view(ns, "/ospfv2/area?area_id=0.0.0.0/intf/neigh", timeout=3)
        assert {"id": "10.201.0.1", "ip": "10.200.0.2", "state": "Full"}.items() <= neigh[-1].items(), neigh
        text = out_path.read_text()
        assert "ip netns exec quarnrtd-run curl -s http://127.0.0.1:8000/ribv4/prefix/json-pretty" in text, text
        assert "/etc/quarnrtd/ospfv2.toml" in text, text
        p.send_signal(signal.SIGTERM)
        assert p.wait(timeout=30) != 0
    finally:
        if p.poll() is None:
            os.killpg(p.pid, signal.SIGKILL)
            p.wait(timeout=10)
        left = lab_leftovers()
        for n in NAMESPACES:
            subprocess.run(["ip", "netns", "del", n], capture_output=True)
    assert "run: lab removed" in out_path.read_text()
    assert left == []
    # The daemon's own kernel table left with its namespace: nothing here.
    assert wait_until(lambda: host_state() == before, 5), \
        {k: v for k, v in host_state().items() if v != before[k] and k != "etc"}
