"""What the view benchmarks share: a namespace with N kernel routes
(`proto boot`, /32s through a gateway on one link, written through one
netlink socket by `Netns.batch` before the daemon starts), the daemon
started on it, `/system` asked for over HTTP at a steady rate, and one
table row of latencies and CPU.

Run by hand as root with the system Python (the fixture modules need
pytest); --bin picks the daemon (by default the release build of this
tree).
"""

import os
import socket
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "integration"))

from nsutil import TWO_AREAS, Daemon, Netns, http_view, inside, wait_until  # noqa: E402

GW = "192.0.2.2"
TICKS = os.sysconf("SC_CLK_TCK")


def host(i):
    return "10.%d.%d.%d/32" % (i >> 16, (i >> 8) & 255, i & 255)


def add_args(ap, routes, seconds, every, seconds_help):
    ap.add_argument("routes", type=int, nargs="?", default=routes)
    ap.add_argument("--seconds", type=float, default=seconds, help=seconds_help)
    ap.add_argument("--every", type=float, default=every, help="seconds between two requests")
    ap.add_argument("--bin", help="the daemon to run")


def check_args(args):
    if os.geteuid() != 0:
        sys.exit("needs root: creates a network namespace")
    if args.bin:
        os.environ["QUARNRTD_BIN"] = os.path.abspath(args.bin)


def load_routes(ns, routes):
    """The link and the `routes` kernel routes through it in `ns`."""
    ns.run("ip", "link", "add", "ifb0", "type", "ifb")
    ns.run("ip", "link", "set", "ifb0", "up")
    ns.run("ip", "addr", "add", "192.0.2.1/24", "dev", "ifb0")
    ns.batch(["route add %s via %s" % (host(i), GW) for i in range(routes)])


def load_and_start(ns, routes, more_rib_entries=0, before_start=None, load=True, step=0.5):
    """The routes in `ns` (unless `load` is false: a namespace loaded
    before), then `before_start(ns)`, then the daemon, once its RIB holds
    them all with the link's network and `more_rib_entries` (asked every
    `step` s). The daemon's `until_all` is the wall time from its start to
    the answer that showed them all, `stat_at_all` its /proc/PID/stat
    fields read then."""
    if load:
        load_routes(ns, routes)
    if before_start is not None:
        before_start(ns)
    t0 = time.monotonic()
    d = Daemon(ns, {"ospfv2.toml": TWO_AREAS}, log_filter="info")
    want = routes + 1 + more_rib_entries

    def count():
        o = http_view(ns, "/ribv4", timeout=10) or [{}]
        return o[0].get("route_count", 0)
    if not wait_until(lambda: count() == want, 300, step=step):
        d.stop()
        sys.exit("the RIB holds %d routes, not %d" % (count(), want))
    d.until_all, d.stat_at_all = time.monotonic() - t0, proc_stat(d.pid)
    time.sleep(2.0)
    return d


def proc_stat(pid):
    """The fields of /proc/PID/stat after the command's name, from the
    state on: [7] minor faults, [11] utime and [12] stime in ticks."""
    with open("/proc/%d/stat" % pid, encoding="utf-8") as f:
        return [int(x) if x.lstrip("-").isdigit() else x for x in f.read().rsplit(")", 1)[1].split()]


def ask(ns, path, timeout=5.0):
    """Seconds from connect to the end of the answer to GET `path`, or
    None when it did not come in time."""
    with inside(ns.name):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    t0 = time.monotonic()
    try:
        s.settimeout(timeout)
        s.connect(("127.0.0.1", 8000))
        s.sendall(("GET %s HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n" % path).encode())
        while s.recv(65536):
            pass
    except OSError:
        return None
    finally:
        s.close()
    return time.monotonic() - t0


def phase(ns, d, seconds, every):
    """Latencies of `/system` asked every `every` s for `seconds` s, and the
    daemon's CPU-s per s meanwhile."""
    lat, lost = [], 0
    t0, c0 = time.monotonic(), d.cpu_ticks()
    while time.monotonic() - t0 < seconds:
        t = ask(ns, "/system")
        if t is None:
            lost += 1
        else:
            lat.append(t)
        time.sleep(every)
    cpu = (d.cpu_ticks() - c0) / TICKS / (time.monotonic() - t0)
    return lat, lost, cpu


def header(first):
    print("%-10s %6s %5s %8s %8s %8s %8s" % (first, "asked", "lost", "p50 ms", "p99 ms", "max ms", "CPU s/s"))


def row(name, lat, lost, cpu, flaps=None):
    q = statistics.quantiles(lat, n=100, method="inclusive") if len(lat) >= 2 else [float("nan")] * 99
    print("%-10s %6d %5d %8.1f %8.1f %8.1f %8.3f %s" % (
        name, len(lat), lost, q[49] * 1000, q[98] * 1000, max(lat, default=float("nan")) * 1000, cpu,
        "" if flaps is None else "%d flaps" % flaps))


__all__ = ["GW", "TICKS", "Netns", "add_args", "ask", "check_args", "header", "host", "load_and_start",
           "load_routes", "phase", "proc_stat", "row"]
