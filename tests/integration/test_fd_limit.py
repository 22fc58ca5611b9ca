"""Out of descriptors: the daemon's limit lowered to 64 (prlimit on the
running daemon) and 100 connections opened to each listener (HTTP, the
command socket, BGP), none of them sending a whole request: the HTTP ones
send its first byte, which is when the kernel hands them over, and the
others nothing.

An accept that fails for want of descriptors leaves the connection queued,
so a listener watched all the while is reported ready again at once: the
daemon must instead leave its listeners alone for a while, and use under
0.1 CPU-seconds per second until descriptors are free again. Once the
connections are closed, FRR started beside it reaches Established with it
within 10 s, and the views answer. Every wait is bounded.
"""

import os
import re
import socket
import time

from lab import Bgp, lab, require_peers  # noqa: F401 (fixture)
from nsutil import inside, wait_until
from test_bgp import FRR, FRR_ID, US, bgp_toml, listening_179, states
from test_view_clients import connect, get

CONNS = 100
TICKS = os.sysconf("SC_CLK_TCK")


def open_quietly(make, n):
    """Up to `n` sockets from `make()`, each connected or on its way; the
    ones the kernel does not take within the timeout are left out."""
    out = []
    for _ in range(n):
        try:
            out.append(make())
        except OSError:
            pass
    return out


def test_listeners_out_of_descriptors_do_not_spin_and_recover(lab):
    require_peers("frr")
    q, f = lab.router("q"), lab.router("f")
    lab.line(q, "eth0", US + "/24", f, "eth0", FRR + "/24")
    d = lab.daemon(q, bgp_toml=bgp_toml([(FRR, 200)]))
    assert wait_until(lambda: states(d, "outgoing") != {}, 20), d.log()[-3000:]
    q.run("prlimit", "--pid", str(d.pid), "--nofile=64:64")

    def http():
        s = connect(q, timeout=0.5)
        s.sendall(b"G")
        return s

    def unix():
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.settimeout(0.5)
        s.connect("/proc/%d/root/tmp/quarnrtd.sock" % d.pid)
        return s

    def bgp():
        with inside(q.name):
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setblocking(False)
        s.connect_ex((US, 179))
        return s

    held = []
    try:
        for make in (http, unix, bgp):
            held += open_quietly(make, CONNS)
        # The daemon has met the limit.
        assert wait_until(lambda: re.search(r"(?i)too many open files", d.log()), 10), d.log()[-3000:]
        time.sleep(1.0)
        t0, c0 = time.monotonic(), d.cpu_ticks()
        time.sleep(5.0)
        cpu = (d.cpu_ticks() - c0) / TICKS / (time.monotonic() - t0)
        print("%.3f CPU-s per s with %d connections held" % (cpu, len(held)))
        assert cpu < 0.1, "%.2f CPU-s per s with %d connections held; log tail:\n%s" % (
            cpu, len(held), d.log()[-3000:])
    finally:
        for s in held:
            s.close()

    lab.frr(f, bgp=Bgp(200, FRR_ID, {US: 100}, bare=True))
    assert wait_until(lambda: listening_179(f), 20), "FRR does not listen"
    assert wait_until(lambda: "Established" in (states(d, "outgoing").get(FRR), states(d, "incoming").get(FRR)),
                      10), (states(d, "outgoing"), states(d, "incoming"), d.log()[-3000:])
    data, _ = get(q, "/system/json", timeout=5.0)
    assert data.startswith(b"HTTP/1.1 200 OK"), data[:200]
    assert d.wait_exit(timeout=0.1) is None
