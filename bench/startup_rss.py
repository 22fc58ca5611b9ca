#!/usr/bin/python3
"""Memory per kernel route at start-up.

In a namespace of its own: N kernel routes (`proto boot`, /32s through a
gateway on one link, written through one netlink socket before the daemon
starts). The daemon starts there and learns them from its first dump; once
its RIB holds them all, and 2 s more, its VmRSS and VmHWM (peak) are read. A second
namespace without routes gives the daemon's own footprint. Printed per
binary and run: both figures in MiB, and in bytes per route, of the whole
process (RSS / N) and above the idle one ((RSS - idle RSS) / N); then the
CPU seconds the process had used (utime + stime) and its minor page
faults, both read with the RSS, and the wall seconds from its start to the
first answer that showed all N (the view is asked every 0.1 s).

`--bird` adds BIRD 2 to the rotation on the same namespaces: a `kernel`
protocol that learns the kernel's routes (`learn`, `import all`, exports
none), a `device` protocol, neither scanning again during the run. Its
N are all in once its kernel channel counts them imported (`birdc show
protocols all`, asked every 0.1 s: `show route count` walks the table and
would itself take BIRD's CPU), which `show route count` confirms.

`--base` names a second daemon run alternately with the first (base, ours,
base, ours, ...) on the same namespaces, so both see the same load.

Not a test: it runs by hand as root, prints a table and takes its
namespaces down. Every wait is bounded:
    sudo /usr/bin/python3 bench/startup_rss.py 1000000 --runs 2 --base /work/base-bin/quarnrtd --bird
"""

import argparse
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

from viewbench import TICKS, Netns, load_and_start, load_routes, proc_stat

STEP = 0.1
# Neither scans again while it runs: the start-up alone is measured.
BIRD_CONF = """router id 10.0.0.1;
protocol device { scan time 3600; }
protocol kernel k4 { ipv4 { import all; export none; }; learn; scan time 3600; }
"""


def status_kib(pid, key):
    with open("/proc/%d/status" % pid, encoding="utf-8") as f:
        return int(re.search(r"%s:\s+(\d+) kB" % key, f.read()).group(1))


def figures(pid, until_all):
    """VmRSS and VmHWM in bytes, CPU s and minor faults so far of `pid`,
    and `until_all`."""
    st = proc_stat(pid)
    return (status_kib(pid, "VmRSS") * 1024, status_kib(pid, "VmHWM") * 1024, (st[11] + st[12]) / TICKS, st[7],
            until_all)


def measure(ns, binary, routes, loaded):
    """figures() of `binary` started in `ns`, 2 s after its RIB showed the
    `routes` routes, which are already in the kernel when `loaded`."""
    os.environ["QUARNRTD_BIN"] = binary
    d = load_and_start(ns, routes, load=not loaded, step=STEP)
    try:
        return figures(d.pid, d.until_all)
    finally:
        d.stop()


def bird_imported(ctl):
    """The routes BIRD's kernel channel has imported, or -1."""
    r = subprocess.run(["birdc", "-s", ctl, "show", "protocols", "all", "k4"], capture_output=True, text=True,
                       timeout=30, check=False)
    m = re.search(r"Routes:\s+(\d+) imported", r.stdout)
    return int(m.group(1)) if m else -1


def measure_bird(ns, routes, loaded):
    """figures() of BIRD started in `ns` as measure() does it."""
    if not loaded:
        load_routes(ns, routes)
    work = tempfile.mkdtemp(prefix="qbird-")
    proc = None
    try:
        conf, ctl = os.path.join(work, "bird.conf"), os.path.join(work, "bird.ctl")
        with open(conf, "w", encoding="utf-8") as f:
            f.write(BIRD_CONF)
        t0 = time.monotonic()
        # ip execs into bird, which stays in the foreground: the pid is BIRD's.
        proc = subprocess.Popen(["ip", "netns", "exec", ns.name, "bird", "-f", "-c", conf, "-s", ctl],
                                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = t0 + 300
        while bird_imported(ctl) < routes:
            if proc.poll() is not None or time.monotonic() > deadline:
                sys.exit("BIRD has not imported the %d routes (%s)" % (
                    routes, "exited" if proc.poll() is not None else "timed out"))
            time.sleep(STEP)
        until_all = time.monotonic() - t0
        time.sleep(2.0)
        out = figures(proc.pid, until_all)
        r = subprocess.run(["birdc", "-s", ctl, "show", "route", "count"], capture_output=True, text=True,
                           timeout=60, check=False)
        m = re.search(r"(\d+) of \d+ routes", r.stdout)
        if not m or int(m.group(1)) != routes:
            sys.exit("BIRD's table does not hold the %d routes: %r" % (routes, r.stdout[-300:]))
        return out
    finally:
        if proc is not None and proc.poll() is None:
            proc.send_signal(signal.SIGKILL)
            proc.wait(timeout=10)
        shutil.rmtree(work, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("routes", type=int, nargs="?", default=1000000)
    ap.add_argument("--runs", type=int, default=1)
    ap.add_argument("--bin", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "build",
                                                  "release", "quarnrtd"), help="the daemon to measure")
    ap.add_argument("--base", help="a daemon to measure alternately with --bin")
    ap.add_argument("--bird", action="store_true", help="BIRD 2 measured alternately with them")
    args = ap.parse_args()
    if os.geteuid() != 0:
        sys.exit("needs root: creates network namespaces")
    if args.bird and not shutil.which("bird"):
        sys.exit("--bird needs BIRD 2 (Debian package bird2)")
    bins = [os.path.abspath(b) for b in ([args.base] if args.base else []) + [args.bin]]
    runners = [(b[-40:], lambda ns, n, loaded, b=b: measure(ns, b, n, loaded)) for b in bins]
    if args.bird:
        runners.append(("BIRD", measure_bird))

    empty, full = Netns(), Netns()
    try:
        print("%-40s %4s %9s %9s %9s %9s %9s %9s %7s %8s %9s" % (
            "binary", "run", "idle MiB", "RSS MiB", "HWM MiB", "RSS B/rt", "HWM B/rt", "+RSS B/rt", "CPU s",
            "wall s", "minflt"))
        loaded = set()
        for run in range(args.runs):
            for name, runner in runners:
                idle_rss = runner(empty, 0, empty.name in loaded)[0]
                loaded.add(empty.name)
                rss, hwm, cpu, minflt, wall = runner(full, args.routes, full.name in loaded)
                loaded.add(full.name)
                n = args.routes
                print("%-40s %4d %9.1f %9.1f %9.1f %9.1f %9.1f %9.1f %7.2f %8.2f %9d" % (
                    name, run, idle_rss / 2**20, rss / 2**20, hwm / 2**20, rss / n, hwm / n,
                    (rss - idle_rss) / n, cpu, wall, minflt), flush=True)
        with open("/proc/loadavg", encoding="utf-8") as f:
            print("load average:", " ".join(f.read().split()[:3]))
    finally:
        empty.close()
        full.close()


if __name__ == "__main__":
    main()
