"""Bad packets that neighbours repeat cost the log a line a second per
kind, not a line each.

Three scripted neighbours (tests/integration/ospf_speaker.py) share a LAN
with us as DR and, for one minute, each sends 200 bad packets a second of
each of its kinds:
- s1, Full with us: LS Updates with an LSA whose checksum is wrong, and
  LS Updates with an LSA whose length field says 65535;
- s2, which stops answering our Database Description packets once its
  adjacency is up and so stays in ExStart from the first bad one on:
  Database Descriptions with flags that fit no step of the exchange,
  ones too short to hold a header, and ones from its address under
  another router id;
- s3, which lists nobody and so stays in Init: Hellos from its address
  under two router ids in turn (each drops the neighbour of the other).
Our log (filter info) must grow by less than 100 KB over that minute (a
line each would be several MB: the kinds of one packet type share a line
a second), the limited lines must say how many like them were held back, and s1 must still be Full: a bad LSA costs that
LSA, not the adjacency. Hello 1 s and dead 4 s; every wait is bounded.
"""

import re
import struct
import time

from lab import Intf, Ospf, lab, neigh_states  # noqa: F401 (fixture)
from ospf_speaker import DD, HELLO, LS_UPD, OPT_E, Speaker, external, ls_update_body, send_paced

RID_OURS = "10.255.0.9"
SPEAKERS = {"s1": ("10.0.0.2", "10.255.0.2"), "s2": ("10.0.0.3", "10.255.0.3"), "s3": ("10.0.0.4", "10.255.0.4")}
RATE = 200  # bad packets a second, of each kind
SECONDS = 60
LOG_BUDGET = 100_000  # bytes over the minute


def bad_checksum(adv):
    lsa = bytearray(external("172.20.0.0/24", adv))
    lsa[30] ^= 1  # the metric, covered by the checksum only
    return ls_update_body([bytes(lsa)])


def length_65535(adv):
    lsa = bytearray(external("172.20.1.0/24", adv))
    lsa[18:20] = b"\xff\xff"
    return ls_update_body([bytes(lsa)])


def test_repeated_bad_packets_are_logged_under_the_limit(lab):
    ours = lab.router("ours")
    members = [(ours, "lan0", "10.0.0.1/24")]
    routers = {}
    for name, (addr, _) in SPEAKERS.items():
        routers[name] = lab.router(name)
        members.append((routers[name], "lan0", addr + "/24"))
    lab.lan("lan", members)
    d = lab.daemon(ours, Ospf(RID_OURS, [Intf("lan0", priority=10)]))
    spk = {name: Speaker(routers[name], "lan0", addr, rid) for name, (addr, rid) in SPEAKERS.items()}
    s1, s2, s3 = spk["s1"], spk["s2"], spk["s3"]
    rid1, rid2 = SPEAKERS["s1"][1], SPEAKERS["s2"][1]
    try:
        def pump_all(seconds=0.0):
            for s in (s1, s2):
                s.pump(seconds)

        def full(*rids):
            pump_all(0.05)
            states = neigh_states(d.lines())
            return all(states.get(r) == "Full" for r in rids)
        deadline = time.monotonic() + 30
        while not full(rid1, rid2) and time.monotonic() < deadline:
            pass
        assert full(rid1, rid2), d.log()[-3000:]
        s2.answer_dd = False

        # s3's Hellos: our mask and intervals, no DR, nobody heard.
        hello = struct.pack("!4sHBBI4s4s", bytes([255, 255, 255, 0]), 1, OPT_E, 0, 4, bytes(4), bytes(4))
        kinds = [
            (s1, LS_UPD, bad_checksum(rid1), None),
            (s1, LS_UPD, length_65535(rid1), None),
            (s2, DD, s2.dd_body(0x1234, 0, bytes(20)), None),  # no I, no step of ours: out of step
            (s2, DD, b"\x05\xdc\x02", None),  # shorter than the 8 bytes of its header
            (s2, DD, s2.dd_body(0x4321, 0), "10.255.0.77"),
            (s3, HELLO, hello, None),
            (s3, HELLO, hello, "10.255.0.78"),
        ]
        mark = len(d.log())

        def one_of_each():
            for s, kind, body, rid in kinds:
                s.send(kind, body, dst="10.0.0.1", router_id=rid)

        def between():
            pump_all()
            time.sleep(0.002)
        send_paced(RATE, SECONDS, one_of_each, between)
        grown = d.log()[mark:]
        lines = grown.splitlines()
        counts = {}
        for l in lines:
            key = re.sub(r"\d+", "N", l)[:90]
            counts[key] = counts.get(key, 0) + 1
        worst = sorted(counts.items(), key=lambda kv: -kv[1])[:8]
        print("%d packets of each of %d kinds in %d s: %d bytes of log in %d lines" %
              (RATE * SECONDS, len(kinds), SECONDS, len(grown), len(lines)))
        assert len(grown) < LOG_BUDGET, (len(grown), len(lines), worst)
        # Each packet type was seen (the kinds of one type share a limit),
        # and the lines say what they held back.
        for text in ("Rx LsUpdate", "Fletcher16 incorrect checksum", "Rx DbDesc", "says router id changed"):
            assert [l for l in lines if text in l], (text, worst)
        assert [l for l in lines if "similar lines suppressed" in l], worst
        assert full(rid1), d.log()[-3000:]
        assert d.wait_exit(timeout=0.1) is None, d.log()[-3000:]
    finally:
        for s in spk.values():
            s.close()
