#!/usr/bin/python3
"""The small views' latency while clients read the whole route listing.

In a namespace of its own: N kernel routes (`proto boot`, /32s through a
gateway on one link, added with `ip -batch` before the daemon starts).
Once the daemon's RIB holds them all, --readers clients (16 by default),
each in a process of its own inside the namespace, GET `/ribv4/prefix`
again and again, and `/system` is asked for over HTTP every --every
seconds for --seconds. Printed: the p50, p99 and largest time from connect
to the end of the answer to `/system` (the goal is a p99 under 100 ms at
200,000 routes and 16 readers), how many probes got no answer, how many
listings were read whole and how many were not, and the daemon's CPU per
second.

Not a test: it runs by hand as root, prints a table and takes its
namespace down. Every wait is bounded:
    sudo /usr/bin/python3 bench/view_load.py 200000
    sudo /usr/bin/python3 bench/view_load.py 200000 --bin /path/to/quarnrtd
"""

import argparse
import time

from viewbench import Netns, add_args, check_args, header, load_and_start, phase, row
from test_view_load import start_readers, stop_readers


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    add_args(ap, 200000, 25.0, 0.05, "how long /system is asked for")
    ap.add_argument("--readers", type=int, default=16)
    args = ap.parse_args()
    check_args(args)

    ns = Netns()
    d = None
    readers = []
    try:
        d = load_and_start(ns, args.routes)
        readers = start_readers(ns.name, args.readers, "/ribv4/prefix", args.routes + 1)
        time.sleep(1.0)
        lat, lost, cpu = phase(ns, d, args.seconds, args.every)
        whole, broken, why = stop_readers(readers)
        readers = []

        print("%s, %d routes, %d readers of /ribv4/prefix; /system every %.0f ms for %.0f s" % (
            d.binary, args.routes, args.readers, args.every * 1000, args.seconds))
        header("")
        row("/system", lat, lost, cpu)
        print("listings read whole: %d, not whole: %d%s" % (whole, broken, "; " + "; ".join(why) if why else ""))
    finally:
        if readers:
            stop_readers(readers)
        if d is not None:
            d.stop()
        ns.close()


if __name__ == "__main__":
    main()
