#!/usr/bin/python3
"""The HTTP view's latency while a link flaps beside a large table.

In a namespace of its own: N kernel routes (`proto boot`, /32s through a
gateway on one link, written through one netlink socket before the daemon
starts) and a second link with an address of its own. Once the daemon's RIB holds them
all, `/system` is asked for over HTTP every --every seconds, first for
--seconds with everything at rest, then for as long while the second link
goes down and up again every 0.1 s (0.05 s down, 0.05 s up). Per phase:
the p50, p99 and largest time from connect to the end of the answer, and
the daemon's CPU (user + system, from /proc/PID/stat) per second. A link
going down makes the kernel drop the routes through it without a word;
when, as here, only the link's own connected route goes through it, the
daemon takes out that entry alone, so the flapping phase's CPU stays near
the resting one (on a quiet host well under 0.2 CPU-s per s with 200,000
routes); a flap that walked the whole table would show here, where
test_route_churn's small table shows only that the other routes stay.

Not a test: it runs by hand as root, prints a table and takes its
namespace down. Every wait is bounded:
    sudo /usr/bin/python3 bench/flap_view.py 200000
    sudo /usr/bin/python3 bench/flap_view.py 200000 --bin /path/to/quarnrtd
"""

import argparse
import time

from viewbench import Netns, add_args, check_args, header, load_and_start, phase, row
from nsutil import LinkFlapper


def add_flap_link(ns):
    ns.run("ip", "link", "add", "flap0", "type", "ifb")
    ns.run("ip", "addr", "add", "198.51.100.1/24", "dev", "flap0")
    ns.run("ip", "link", "set", "flap0", "up")


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    add_args(ap, 200000, 20.0, 0.02, "length of each phase")
    args = ap.parse_args()
    check_args(args)

    ns = Netns()
    d = None
    try:
        d = load_and_start(ns, args.routes, more_rib_entries=1, before_start=add_flap_link)
        print("%s, %d routes; /system every %.0f ms for %.0f s per phase" % (
            d.binary, args.routes, args.every * 1000, args.seconds))
        header("phase")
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
