#!/usr/bin/python3
"""Memory per kernel route at start-up.

In a namespace of its own: N kernel routes (`proto boot`, /32s through a
gateway on one link, written through one netlink socket before the daemon
starts). The daemon starts there and learns them from its first dump; once
its RIB holds them all, and 2 s more, its VmRSS and VmHWM (peak) are read. A second
namespace without routes gives the daemon's own footprint. Printed per
binary and run: both figures in MiB, and in bytes per route, of the whole
process (RSS / N) and above the idle one ((RSS - idle RSS) / N).

`--base` names a second daemon run alternately with the first (base, ours,
base, ours, ...) on the same namespaces, so both see the same load.

Not a test: it runs by hand as root, prints a table and takes its
namespaces down. Every wait is bounded:
    sudo /usr/bin/python3 bench/startup_rss.py 1000000 --runs 2 --base /work/base-bin/quarnrtd
"""

import argparse
import os
import re
import sys

from viewbench import Netns, load_and_start


def status_kib(pid, key):
    with open("/proc/%d/status" % pid, encoding="utf-8") as f:
        return int(re.search(r"%s:\s+(\d+) kB" % key, f.read()).group(1))


def measure(ns, binary, routes, loaded):
    """(VmRSS, VmHWM) in bytes of `binary` started in `ns` once its RIB
    holds the `routes` routes, which are already in the kernel when
    `loaded`."""
    os.environ["QUARNRTD_BIN"] = binary
    d = load_and_start(ns, routes, load=not loaded)
    try:
        return status_kib(d.pid, "VmRSS") * 1024, status_kib(d.pid, "VmHWM") * 1024
    finally:
        d.stop()


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("routes", type=int, nargs="?", default=1000000)
    ap.add_argument("--runs", type=int, default=1)
    ap.add_argument("--bin", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "build",
                                                  "release", "quarnrtd"), help="the daemon to measure")
    ap.add_argument("--base", help="a daemon to measure alternately with --bin")
    args = ap.parse_args()
    if os.geteuid() != 0:
        sys.exit("needs root: creates network namespaces")
    bins = [os.path.abspath(b) for b in ([args.base] if args.base else []) + [args.bin]]

    empty, full = Netns(), Netns()
    try:
        print("%-40s %4s %9s %9s %9s %9s %9s %9s" % (
            "binary", "run", "idle MiB", "RSS MiB", "HWM MiB", "RSS B/rt", "HWM B/rt", "+RSS B/rt"))
        loaded = set()
        for run in range(args.runs):
            for b in bins:
                idle_rss, _ = measure(empty, b, 0, empty.name in loaded)
                loaded.add(empty.name)
                rss, hwm = measure(full, b, args.routes, full.name in loaded)
                loaded.add(full.name)
                n = args.routes
                print("%-40s %4d %9.1f %9.1f %9.1f %9.1f %9.1f %9.1f" % (
                    b[-40:], run, idle_rss / 2**20, rss / 2**20, hwm / 2**20, rss / n, hwm / n,
                    (rss - idle_rss) / n), flush=True)
        with open("/proc/loadavg", encoding="utf-8") as f:
            print("load average:", " ".join(f.read().split()[:3]))
    finally:
        empty.close()
        full.close()


if __name__ == "__main__":
    main()
