#!/usr/bin/python3
"""The small views' latency while clients hold or read the whole route
listing.

In a namespace of its own: N kernel routes (`proto boot`, /32s through a
gateway on one link, loaded before the daemon starts). Once the daemon's
RIB holds them all, `/system` is asked for over HTTP every --every seconds
for --seconds in each of two phases: while --stuck clients (16 by default)
have asked for `/ribv4/prefix` and read none of it (each replaced by a
new one just past the daemon's idle limit), then while --readers
clients (16 by default), each in a process of its own inside the
namespace, GET `/ribv4/prefix` again and again. Printed per phase: the
p50, p99 and largest time from connect to the end of the answer to
`/system`, how many probes got no answer, and the daemon's CPU per second;
then how many listings the readers read whole and how many they did not.
The goals: with stuck clients a p50 under 100 ms and no answer over a
second (at 100,000 routes); with readers a p99 under 100 ms (at 200,000
routes and 16 readers).

Not a test: it runs by hand as root, prints a table and takes its
namespace down. Every wait is bounded:
    sudo /usr/bin/python3 bench/view_load.py 200000
    sudo /usr/bin/python3 bench/view_load.py 100000 --readers 0
    sudo /usr/bin/python3 bench/view_load.py 200000 --bin /path/to/quarnrtd
"""

import argparse
import socket
import threading
import time

from viewbench import Netns, add_args, check_args, header, load_and_start, phase, row
from nsutil import inside
from test_view_load import start_readers, stop_readers

LISTING = "/ribv4/prefix"


class StuckClients:
    """`n` connections inside `ns` that ask for `path` and never read a
    byte (a receive buffer of 4 KB), until `stop`. The daemon gives up on
    each at its idle limit (5 s), but its end of the close waits behind the
    unread answer, so it is never seen here: each is replaced after
    `hold` seconds instead. `opened` counts them."""

    def __init__(self, ns, n, path, hold=6.0):
        self.ns_name, self.n, self.path, self.hold = ns.name, n, path, hold
        self.opened = 0
        self._conns = []  # (time opened, socket)
        self._done = threading.Event()
        self._fill()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _fill(self):
        while len(self._conns) < self.n and not self._done.is_set():
            with inside(self.ns_name):
                s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            s.settimeout(5.0)
            try:
                s.connect(("127.0.0.1", 8000))
                s.sendall(("GET %s HTTP/1.1\r\n\r\n" % self.path).encode())
            except OSError:
                s.close()
                self._done.wait(0.1)
                continue
            self._conns.append((time.monotonic(), s))
            self.opened += 1

    def _run(self):
        while not self._done.wait(0.1):
            now = time.monotonic()
            for t, s in [c for c in self._conns if now - c[0] >= self.hold]:
                s.close()
            self._conns = [c for c in self._conns if now - c[0] < self.hold]
            self._fill()

    def stop(self):
        self._done.set()
        self._thread.join(timeout=10)
        for _, s in self._conns:
            s.close()
        self._conns = []


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    add_args(ap, 200000, 25.0, 0.05, "how long /system is asked for in each phase")
    ap.add_argument("--stuck", type=int, default=16, help="clients that ask for the listing and never read it")
    ap.add_argument("--readers", type=int, default=16, help="clients that read the listing again and again")
    args = ap.parse_args()
    check_args(args)

    ns = Netns()
    d = None
    stuck = None
    readers = []
    try:
        d = load_and_start(ns, args.routes)
        print("%s, %d routes; /system every %.0f ms for %.0f s per phase" % (
            d.binary, args.routes, args.every * 1000, args.seconds))
        header("clients")
        if args.stuck:
            stuck = StuckClients(ns, args.stuck, LISTING)
            time.sleep(1.0)
            lat, lost, cpu = phase(ns, d, args.seconds, args.every)
            opened = stuck.opened
            stuck.stop()
            stuck = None
            row("%d stuck" % args.stuck, lat, lost, cpu)
            print("  (%d stuck connections opened in all)" % opened)
        if args.readers:
            readers = start_readers(ns.name, args.readers, LISTING, args.routes + 1)
            time.sleep(1.0)
            lat, lost, cpu = phase(ns, d, args.seconds, args.every)
            whole, broken, why = stop_readers(readers)
            readers = []
            row("%d readers" % args.readers, lat, lost, cpu)
            print("  listings read whole: %d, not whole: %d%s" % (
                whole, broken, "; " + "; ".join(why) if why else ""))
    finally:
        if stuck is not None:
            stuck.stop()
        if readers:
            stop_readers(readers)
        if d is not None:
            d.stop()
        ns.close()


if __name__ == "__main__":
    main()
