#!/usr/bin/python3
"""The HTTP view's latency while a link flaps beside a large table.

In a namespace of its own: N kernel routes (`proto boot`, /32s through a
gateway on one link, added with `ip -batch` before the daemon starts) and
a second link with an address of its own. Once the daemon's RIB holds them
all, `/system` is asked for over HTTP every --every seconds, first for
--seconds with everything at rest, then for as long while the second link
goes down and up again every 0.1 s (0.05 s down, 0.05 s up). Per phase:
the p50, p99 and largest time from connect to the end of the answer, and
the daemon's CPU (user + system, from /proc/PID/stat) per second.

Not a test: it runs by hand as root, prints a table and takes its
namespace down. Every wait is bounded. Run it with the system Python (the
fixture module needs pytest); --bin picks the daemon (by default the
release build of this tree):
    sudo /usr/bin/python3 bench/flap_view.py 200000
    sudo /usr/bin/python3 bench/flap_view.py 200000 --bin /path/to/quarnrtd
"""

import argparse
import os
import socket
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "integration"))

from nsutil import TWO_AREAS, Daemon, LinkFlapper, Netns, http_view, inside, wait_until  # noqa: E402

GW = "192.0.2.2"
TICKS = os.sysconf("SC_CLK_TCK")


def host(i):
    return "10.%d.%d.%d/32" % (i >> 16, (i >> 8) & 255, i & 255)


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


def row(name, lat, lost, cpu, flaps=None):
    q = statistics.quantiles(lat, n=100, method="inclusive") if len(lat) >= 2 else [float("nan")] * 99
    print("%-10s %6d %5d %8.1f %8.1f %8.1f %8.3f %s" % (
        name, len(lat), lost, q[49] * 1000, q[98] * 1000, max(lat, default=float("nan")) * 1000, cpu,
        "" if flaps is None else "%d flaps" % flaps))


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("routes", type=int, nargs="?", default=200000)
    ap.add_argument("--seconds", type=float, default=20.0, help="length of each phase")
    ap.add_argument("--every", type=float, default=0.02, help="seconds between two requests")
    ap.add_argument("--bin", help="the daemon to run")
    args = ap.parse_args()
    if os.geteuid() != 0:
        sys.exit("needs root: creates a network namespace")
    if args.bin:
        os.environ["QUARNRTD_BIN"] = os.path.abspath(args.bin)

    ns = Netns()
    d = None
    try:
        ns.run("ip", "link", "add", "ifb0", "type", "ifb")
        ns.run("ip", "link", "set", "ifb0", "up")
        ns.run("ip", "addr", "add", "192.0.2.1/24", "dev", "ifb0")
        ns.batch(["route add %s via %s" % (host(i), GW) for i in range(args.routes)], timeout=600)
        ns.run("ip", "link", "add", "flap0", "type", "ifb")
        ns.run("ip", "addr", "add", "198.51.100.1/24", "dev", "flap0")
        ns.run("ip", "link", "set", "flap0", "up")
        d = Daemon(ns, {"ospfv2.toml": TWO_AREAS}, log_filter="info")

        def count():
            o = http_view(ns, "/ribv4", timeout=10) or [{}]
            return o[0].get("route_count", 0)
        if not wait_until(lambda: count() == args.routes + 2, 300, step=0.5):
            sys.exit("the RIB holds %d routes, not %d" % (count(), args.routes + 2))
        time.sleep(2.0)

        print("%s, %d routes; /system every %.0f ms for %.0f s per phase" % (
            d.binary, args.routes, args.every * 1000, args.seconds))
        print("%-10s %6s %5s %8s %8s %8s %8s" % ("phase", "asked", "lost", "p50 ms", "p99 ms", "max ms", "CPU s/s"))
        row("at rest", *phase(ns, d, args.seconds, args.every))
        flapper = LinkFlapper(ns, "flap0", 0.05)
        try:
            time.sleep(1.0)
            f0 = flapper.downs
            lat, lost, cpu = phase(ns, d, args.seconds, args.every)
            row("flapping", lat, lost, cpu, flapper.downs - f0)
        finally:
            flapper.stop()
    finally:
        if d is not None:
            d.stop()
        ns.close()


if __name__ == "__main__":
    main()
