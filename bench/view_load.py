#!/usr/bin/python3
"""The small views' latency while clients read the whole route listing.

In a namespace of its own: N kernel routes (`proto boot`, /32s through a
gateway on one link, added with `ip -batch` before the daemon starts).
Once the daemon's RIB holds them all, --readers clients (16 by default),
in a process of their own inside the namespace, GET `/ribv4/prefix` again
and again, and `/system` is asked for over HTTP every --every seconds for
--seconds. Printed: the p50, p99 and largest time from connect to the end
of the answer to `/system` (the goal is a p99 under 100 ms at 200,000
routes and 16 readers), how many probes got no answer, how many listings
were read whole and how many were not, and the daemon's CPU per second.

Not a test: it runs by hand as root, prints a table and takes its
namespace down. Every wait is bounded. Run it with the system Python (the
fixture modules need pytest); --bin picks the daemon (by default the
release build of this tree):
    sudo /usr/bin/python3 bench/view_load.py 200000
    sudo /usr/bin/python3 bench/view_load.py 200000 --bin /path/to/quarnrtd
"""

import argparse
import os
import signal
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "integration"))

from flap_view import GW, TICKS, ask, host, row  # noqa: E402
from nsutil import TWO_AREAS, Daemon, Netns, http_view, wait_until  # noqa: E402
from test_view_load import READER  # noqa: E402


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("routes", type=int, nargs="?", default=200000)
    ap.add_argument("--readers", type=int, default=16)
    ap.add_argument("--seconds", type=float, default=25.0, help="how long /system is asked for")
    ap.add_argument("--every", type=float, default=0.05, help="seconds between two requests")
    ap.add_argument("--bin", help="the daemon to run")
    args = ap.parse_args()
    if os.geteuid() != 0:
        sys.exit("needs root: creates a network namespace")
    if args.bin:
        os.environ["QUARNRTD_BIN"] = os.path.abspath(args.bin)

    ns = Netns()
    d = None
    readers = None
    try:
        ns.run("ip", "link", "add", "ifb0", "type", "ifb")
        ns.run("ip", "link", "set", "ifb0", "up")
        ns.run("ip", "addr", "add", "192.0.2.1/24", "dev", "ifb0")
        ns.batch(["route add %s via %s" % (host(i), GW) for i in range(args.routes)], timeout=600)
        d = Daemon(ns, {"ospfv2.toml": TWO_AREAS}, log_filter="info")

        def count():
            o = http_view(ns, "/ribv4", timeout=10) or [{}]
            return o[0].get("route_count", 0)
        # The routes and the link's network.
        if not wait_until(lambda: count() == args.routes + 1, 300, step=0.5):
            sys.exit("the RIB holds %d routes, not %d" % (count(), args.routes + 1))
        time.sleep(2.0)

        readers = subprocess.Popen(
            ["ip", "netns", "exec", ns.name, sys.executable, "-c", READER, str(args.readers), "/ribv4/prefix",
             str(args.routes + 1)],
            stdout=subprocess.PIPE, text=True)
        if readers.stdout.readline().strip() != "ready":
            sys.exit("the readers did not start")
        time.sleep(1.0)
        lat, lost = [], 0
        t0, c0 = time.monotonic(), d.cpu_ticks()
        while time.monotonic() - t0 < args.seconds:
            t = ask(ns, "/system")
            if t is None:
                lost += 1
            else:
                lat.append(t)
            time.sleep(args.every)
        cpu = (d.cpu_ticks() - c0) / TICKS / (time.monotonic() - t0)
        readers.send_signal(signal.SIGTERM)
        out, _ = readers.communicate(timeout=120)
        readers = None
        counts, why = (out.split("\n") + [""])[:2]
        whole, broken = (int(v) for v in counts.split())

        print("%s, %d routes, %d readers of /ribv4/prefix; /system every %.0f ms for %.0f s" % (
            d.binary, args.routes, args.readers, args.every * 1000, args.seconds))
        print("%-10s %6s %5s %8s %8s %8s %8s" % ("", "asked", "lost", "p50 ms", "p99 ms", "max ms", "CPU s/s"))
        row("/system", lat, lost, cpu)
        print("listings read whole: %d, not whole: %d%s" % (whole, broken, "; " + why if why else ""))
    finally:
        if readers is not None:
            readers.kill()
            readers.wait()
        if d is not None:
            d.stop()
        ns.close()


if __name__ == "__main__":
    main()
