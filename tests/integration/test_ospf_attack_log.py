"""What one attacker on an OSPF LAN can make us log is bounded, whatever
its packet rate.

A scripted neighbour (tests/integration/ospf_speaker.py), Full with us and
an AS boundary router (its Router-LSA sets the E bit), and FRR share a LAN
with us as DR. The speaker sends each attack kind of the table at 200
packets a second for 5 s; each kind must grow our log file (filter info)
by less than 100 KB a minute. Some kinds start the speaker's adjacency
over with every packet, as they must, which also takes the ASBR away and
back; between kinds the speaker is let back to Full. FRR must stay Full
with us throughout: the attacks cost the attacker's adjacency, not the
others'.

A link that goes down while datagrams wait on its socket gets the drops
counted, not a line each: the second test fills the socket of a stopped
daemon and sets the link down before it goes on.

One host can speak for many: the third test sends Hellos from 100 source
addresses of the subnet, each under a router id of its own, by turns
listing us and not, 200 a second for 20 s. Each source is a neighbour of
its own going 2-Way (ExStart with us as DR) and back to Init, and then,
silent, dies after the dead interval; all of it together, the deaths
included, must grow the log by less than 100 KB a minute. The neighbour
table takes every source and is empty of them again a dead interval
after they stop; the scripted neighbour stays Full throughout.

Hello 1 s and dead 4 s; every wait is bounded.
"""

import os
import re
import signal
import struct
import threading
import time

from lab import Intf, Ospf, lab, neigh_states  # noqa: F401 (fixture)
from nsutil import http_view, wait_until
from ospf_speaker import DD, HELLO, LS_ACK, LS_REQ, LS_UPD, OPT_E, Speaker, ls_update_body, lsa, send_paced

RID_OURS, RID_SPK, RID_FRR = "10.255.0.9", "10.255.0.2", "10.255.0.3"
ADDR_OURS, ADDR_SPK, ADDR_FRR = "10.0.0.1", "10.0.0.2", "10.0.0.3"
RATE = 200  # packets a second
SECONDS = 5
BUDGET_PER_MINUTE = 100_000  # bytes of log
# The sources one host speaks from, and how long it does.
SOURCES = [("10.0.0.%d" % (100 + k), "10.255.1.%d" % (100 + k)) for k in range(100)]
ROTATING_SECONDS = 20
# IPv4 options: a router alert (4 bytes), which the kernel passes on.
ROUTER_ALERT = b"\x94\x04\x00\x00"


def router_lsa(adv, addr, dr, seq, e_bit):
    """A Router-LSA of `adv` with one transit link to the network of `dr`."""
    body = struct.pack("!BBH", 0x02 if e_bit else 0, 0, 1)
    body += struct.pack("!4s4sBBH", bytes(map(int, dr.split("."))), bytes(map(int, addr.split("."))), 2, 0, 10)
    return lsa(1, adv, adv, seq, body)


def hello_body():
    return struct.pack("!4sHBBI4s4s", bytes([255, 255, 255, 0]), 1, OPT_E, 0, 4, bytes(4), bytes(4))


def top_lines(path, mark, n=4):
    """The `n` most frequent lines of the log file at `path` after byte
    `mark`, digits folded, with their counts."""
    with open(path, "rb") as f:
        f.seek(mark)
        lines = f.read().decode(errors="replace").splitlines()
    counts = {}
    for l in lines:
        key = re.sub(r"\d+", "N", l)[:100]
        counts[key] = counts.get(key, 0) + 1
    return sorted(counts.items(), key=lambda kv: -kv[1])[:n]


# name: (packet type, body of the speaker `s`, router id (None: its own), IPv4 options)
ATTACKS = {
    # Anyone on the link: a datagram with IPv4 options is refused.
    "ip-options": lambda s: (HELLO, hello_body(), None, ROUTER_ALERT),
    # A copy of our Router-LSA at the highest sequence number: we have no
    # newer instance to answer with.
    "own-lsa-max-seq": lambda s: (LS_UPD, ls_update_body([router_lsa(RID_OURS, ADDR_OURS, ADDR_OURS, 0x7FFFFFFF,
                                                                    False)]), None, None),
    # A request for an LSA we do not hold: BadLSReq, the adjacency starts over.
    "bad-ls-request": lambda s: (LS_REQ, struct.pack("!I4s4s", 5, bytes([172, 31, 0, 0]), bytes([10, 255, 0, 2])),
                                 None, None),
    # A Database Description out of step: SeqNumberMismatch.
    "dd-seq-mismatch": lambda s: (DD, s.dd_body(0x1234, 0), None, None),
    # The same from the speaker's address under another router id.
    "dd-other-router-id": lambda s: (DD, s.dd_body(0x4321, 0), "10.255.0.77", None),
}


def test_attacks_cost_under_100kb_of_log_a_minute(lab):
    ours, spk_r, frr = lab.router("ours"), lab.router("spk"), lab.router("frr")
    lab.lan("lan", [(ours, "lan0", ADDR_OURS + "/24"), (spk_r, "lan0", ADDR_SPK + "/24"),
                    (frr, "lan0", ADDR_FRR + "/24")])
    d = lab.daemon(ours, Ospf(RID_OURS, [Intf("lan0", priority=10)]))
    lab.frr(frr, ospf=Ospf(RID_FRR, [Intf("lan0", priority=0)]))
    s = Speaker(spk_r, "lan0", ADDR_SPK, RID_SPK)
    try:
        def speaker_full(seconds):
            return s.pump(seconds, until=lambda: neigh_states(d.lines()).get(RID_SPK) == "Full")

        assert speaker_full(30), d.log()[-3000:]
        # The speaker keeps sending Hellos meanwhile: on a busy machine FRR
        # can take longer than our dead interval.
        assert s.pump(30, until=lambda: lab.frr_neighbors(frr).get(RID_OURS, "").startswith("Full")), \
            lab.frr_neighbors(frr)
        # The speaker becomes an ASBR reached through the LAN.
        seq = 0x80000001
        s.send(LS_UPD, ls_update_body([router_lsa(RID_SPK, ADDR_SPK, ADDR_OURS, seq, True)]), dst=ADDR_OURS)
        reachable = "RouterId(%s) ASBR is now reachable" % RID_SPK
        assert s.pump(15, until=lambda: reachable in d.log()), d.log()[-3000:]

        rates, frr_states, worst = {}, {}, {}
        for name, make in ATTACKS.items():
            kind, body, rid, options = make(s)
            mark = os.path.getsize(d.log_path)
            send_paced(RATE, SECONDS,
                       lambda: s.send(kind, body, dst=ADDR_OURS, router_id=rid, ip_options=options),
                       lambda: s.pump(0.002))
            rates[name] = (os.path.getsize(d.log_path) - mark) * 60 // SECONDS
            worst[name] = top_lines(d.log_path, mark)
            frr_states[name] = lab.frr_neighbors(frr).get(RID_OURS, "")
            # Back to Full, and the lines owed for the last changes written,
            # before the next kind.
            assert speaker_full(20), (name, [l for l in d.lines() if "neigh state change" in l][-12:])
            s.pump(1.5)
        print("log bytes a minute per attack kind at %d packets/s: %s" % (RATE, rates))
        for name, top in worst.items():
            print(name, top)
        assert all(r < BUDGET_PER_MINUTE for r in rates.values()), (rates, worst)
        assert all(st.startswith("Full") for st in frr_states.values()), frr_states
        # The limited lines say how many like them were held back.
        assert "similar lines suppressed" in d.log(), d.log()[-3000:]
        assert d.wait_exit(timeout=0.1) is None, d.log()[-3000:]
    finally:
        s.close()


def test_link_down_with_datagrams_queued_logs_their_count_not_each(lab):
    ours, spk_r = lab.router("ours"), lab.router("spk")
    lab.lan("lan", [(ours, "lan0", ADDR_OURS + "/24"), (spk_r, "lan0", ADDR_SPK + "/24")])
    d = lab.daemon(ours, Ospf(RID_OURS, [Intf("lan0", priority=10)]))
    s = Speaker(spk_r, "lan0", ADDR_SPK, RID_SPK)
    stop = threading.Event()

    def flood():
        # Empty acknowledgements as fast as the socket takes them, to our
        # address: far more than a pass of the daemon reads.
        while not stop.is_set():
            for _ in range(200):
                try:
                    s.send(LS_ACK, b"", dst=ADDR_OURS)
                except OSError:
                    pass
    try:
        assert s.pump(30, until=lambda: neigh_states(d.lines()).get(RID_SPK) == "Full"), d.log()[-3000:]
        t = threading.Thread(target=flood, daemon=True)
        t.start()
        # Stopped, the daemon leaves the flood on its socket; the link goes
        # down under it, and the daemon goes on with both to read.
        time.sleep(0.3)
        os.kill(d.pid, signal.SIGSTOP)
        try:
            time.sleep(0.5)
            ours.run("ip", "link", "set", "lan0", "down")
            stop.set()
            t.join(5)
        finally:
            os.kill(d.pid, signal.SIGCONT)
        assert d.wait_log(r"neigh state change \w+ -> Down", 10), d.log()[-3000:]
        time.sleep(2)
        down = [l for l in d.lines() if "Ignoring rx pak, Down" in l]
        print("lines of datagrams dropped at link down: %d" % len(down))
        # A line a second at most; the drops are counted (rx_stats of the
        # interface view).
        assert 1 <= len(down) <= 4, (len(down), down[:3], [l for l in d.lines() if "lan0" in l][-8:])
        assert d.wait_exit(timeout=0.1) is None, d.log()[-3000:]
    finally:
        stop.set()
        s.close()


def neighbours(r):
    """{router id: state} of the daemon's neighbours in its view, or None
    while it does not answer."""
    docs = http_view(r, "/ospfv2/area?area_id=0.0.0.0/intf/neigh", timeout=10)
    if docs is None:
        return None
    return {n["id"]: n["state"] for n in docs if "id" in n}


def test_one_host_speaking_from_many_sources_costs_under_100kb_of_log_a_minute(lab):
    ours, spk_r = lab.router("ours"), lab.router("spk")
    lab.lan("lan", [(ours, "lan0", ADDR_OURS + "/24"), (spk_r, "lan0", ADDR_SPK + "/24")])
    d = lab.daemon(ours, Ospf(RID_OURS, [Intf("lan0", priority=10)]))
    s = Speaker(spk_r, "lan0", ADDR_SPK, RID_SPK)
    listing = hello_body() + bytes(map(int, RID_OURS.split(".")))
    sent = [0]

    def send_one():
        # Each source in turn, every other round listing us.
        k = sent[0]
        sent[0] += 1
        src, rid = SOURCES[k % len(SOURCES)]
        s.send_from(src, HELLO, listing if (k // len(SOURCES)) % 2 == 0 else hello_body(), rid)

    try:
        assert s.pump(30, until=lambda: neigh_states(d.lines()).get(RID_SPK) == "Full"), d.log()[-3000:]
        mark = os.path.getsize(d.log_path)
        send_paced(RATE, ROTATING_SECONDS, send_one, lambda: s.pump(0.002))
        during = os.path.getsize(d.log_path) - mark

        # Every source is a neighbour, and one that lists us goes on to
        # ExStart with us as DR: the state machine runs for each, whatever
        # the log says of it. A round of Hellos before each look keeps
        # them alive.
        def all_in_exstart():
            for src, rid in SOURCES:
                s.send_from(src, HELLO, listing, rid)
            s.pump(0.2)
            seen[0] = neighbours(ours)
            return seen[0] is not None and all(seen[0].get(rid) == "ExStart" for _, rid in SOURCES)
        seen = [None]
        assert wait_until(all_in_exstart, 10), seen[0]

        # Silent, they die after the dead interval: the table holds only the
        # scripted neighbour again.
        assert s.pump(30, until=lambda: neighbours(ours) == {RID_SPK: "Full"}), neighbours(ours)
        s.pump(2)  # the lines owed for the last changes
        total = os.path.getsize(d.log_path) - mark
        print("log bytes a minute, %d sources at %d packets/s: %d during the attack, %d with the deaths after it"
              % (len(SOURCES), RATE, during * 60 // ROTATING_SECONDS, total * 60 // ROTATING_SECONDS))
        print(top_lines(d.log_path, mark, 6))
        # All of it counted against the attack's 20 s.
        assert total * 60 // ROTATING_SECONDS < BUDGET_PER_MINUTE, (total, top_lines(d.log_path, mark, 6))
        assert "similar lines suppressed" in d.log()[-total:], d.log()[-3000:]
        assert neigh_states(d.lines())[RID_SPK] == "Full", [l for l in d.lines() if RID_SPK in l][-5:]
        assert d.wait_exit(timeout=0.1) is None, d.log()[-3000:]
    finally:
        s.close()
