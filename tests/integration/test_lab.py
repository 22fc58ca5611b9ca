"""The interop lab itself: FRR and BIRD become Full neighbours over a LAN
and over a true point-to-point link, the daemon runs on a LAN and receives
both peers' Hellos, and a lab leaves nothing behind (namespaces, processes)
when it is closed, also when a test fails halfway.

Every test here also has its teardown checked by the `lab` fixture."""

import os
import struct

import pytest

from lab import Intf, Lab, Ospf, lab, require_peers  # noqa: F401 (fixture)
from nsutil import require_root, wait_until

RID_FRR, RID_BIRD, RID_OURS = "10.255.0.1", "10.255.0.2", "10.255.0.3"


def hello_senders(capture):
    """{IP source: router id} of the OSPFv2 Hellos in a capture, parsed
    from the OSPF header (version 2, type 1) of packets to AllSPFRouters."""
    out = {}
    for p in capture.packets():
        if p.proto == 89 and p.dst == "224.0.0.5" and len(p.payload) >= 24:
            version, kind, length = struct.unpack("!BBH", p.payload[:4])
            if version == 2 and kind == 1 and 24 <= length <= len(p.payload):
                out[p.src] = "%d.%d.%d.%d" % tuple(p.payload[4:8])
    return out


def full_on(lb, frr_router, rid):
    """The FRR interfaces on which neighbour `rid` is Full."""
    nbrs = (lb.vtysh(frr_router, "show ip ospf neighbor json") or {}).get("neighbors", {}).get(rid, [])
    return {n.get("ifaceName", "").split(":")[0] for n in nbrs if n.get("nbrState", "").startswith("Full")}


def test_frr_and_bird_become_full_on_a_lan(lab):
    require_peers("frr", "bird")
    frr, bird = lab.router("frr"), lab.router("bird")
    lab.lan("lan", [(frr, "lan0", "10.0.0.1/24"), (bird, "lan0", "10.0.0.2/24")])
    lab.frr(frr, ospf=Ospf(RID_FRR, [Intf("lan0", hello=1, dead=4)]))
    lab.bird(bird, ospf=Ospf(RID_BIRD, [Intf("lan0", hello=1, dead=4)]))
    # Full only after the Wait timer (the dead interval) and the election.
    assert lab.wait_full("frr", frr, RID_BIRD, timeout=20), lab.frr_neighbors(frr)
    assert lab.wait_full("bird", bird, RID_FRR, timeout=5), lab.birdc(bird, "show ospf neighbors")
    assert full_on(lab, frr, RID_BIRD) == {"lan0"}
    # BIRD's state view names both routers once they are adjacent.
    assert wait_until(lambda: RID_FRR in lab.bird_state(bird), 10), lab.bird_state(bird)


def test_frr_and_bird_become_full_over_a_point_to_point_tun_link(lab):
    require_peers("frr", "bird")
    frr, bird = lab.router("frr"), lab.router("bird")
    link = lab.ptp(frr, "tun0", "10.0.12.1/32", bird, "tun0", "10.0.12.2/32")
    for r in (frr, bird):
        flags = r.run("ip", "link", "show", "tun0").stdout
        assert "POINTOPOINT" in flags and "BROADCAST" not in flags and "LOWER_UP" in flags, flags
    lab.frr(frr, ospf=Ospf(RID_FRR, [Intf("tun0", network="ptp")]))
    lab.bird(bird, ospf=Ospf(RID_BIRD, [Intf("tun0", network="ptp")]))
    assert lab.wait_full("frr", frr, RID_BIRD, timeout=15), lab.frr_neighbors(frr)
    assert lab.wait_full("bird", bird, RID_FRR, timeout=5), lab.birdc(bird, "show ospf neighbors")
    assert full_on(lab, frr, RID_BIRD) == {"tun0"}
    # Stopping the forwarder takes the carrier away on both ends.
    link.stop()
    for r in (frr, bird):
        assert wait_until(lambda: "NO-CARRIER" in r.run("ip", "link", "show", "tun0").stdout, 5)


def test_daemon_on_the_lan_opens_its_socket_and_hears_both_peers(lab):
    require_peers("frr", "bird", "tcpdump")
    frr, bird, ours = lab.router("frr"), lab.router("bird"), lab.router("ours")
    lab.lan("lan", [(frr, "lan0", "10.0.0.1/24"), (bird, "lan0", "10.0.0.2/24"), (ours, "lan0", "10.0.0.3/24")])
    cap = lab.capture(ours, "lan0", "ip proto 89")
    d = lab.daemon(ours, Ospf(RID_OURS, [Intf("lan0", hello=1, dead=4)]), log_filter="debug")
    lab.frr(frr, ospf=Ospf(RID_FRR, [Intf("lan0")]))
    lab.bird(bird, ospf=Ospf(RID_BIRD, [Intf("lan0")]))

    assert d.wait_log(r'OSPFv2 Socket Created "lan0"') is not None, d.log()[-3000:]
    assert wait_until(lambda: "0.0.0.0:89" in ours.run("ss", "-Hwan").stdout, 5), ours.run("ss", "-wan").stdout
    shown = wait_until(lambda: next((o for o in lab.view(ours, "/system/intf") or [] if o.get("name") == "lan0"),
                                    None), 5)
    assert shown and shown["ip_prefixes"] == ["10.0.0.3/24"] and shown["state"] == "Up", shown

    def peers_heard():
        heard = hello_senders(cap)
        heard.pop("10.0.0.3", None)  # our own Hellos, when we send them
        return heard

    heard = wait_until(lambda: len(peers_heard()) == 2 and peers_heard(), 10)
    assert heard == {"10.0.0.1": RID_FRR, "10.0.0.2": RID_BIRD}, hello_senders(cap)
    assert d.wait_exit(timeout=0.1) is None, d.log()[-3000:]


def test_close_leaves_nothing_even_after_a_failure_halfway():
    require_root()
    require_peers("frr", "bird", "tcpdump")
    lb = Lab()
    with pytest.raises(AssertionError, match="boom"):
        try:
            a, b = lb.router("a"), lb.router("b")
            lb.line(a, "v0", "10.0.1.1/24", b, "v0", "10.0.1.2/24")
            lb.ptp(a, "tun0", "10.0.12.1/32", b, "tun0", "10.0.12.2/32")
            lb.capture(a, "v0")
            lb.frr(a, ospf=Ospf(RID_FRR, [Intf("v0")]))
            lb.bird(b, ospf=Ospf(RID_BIRD, [Intf("v0")]))
            lb.daemon(b, Ospf(RID_OURS, [Intf("v0")]))
            assert lb.leftovers(), "a running lab shows its namespaces and processes"
            raise AssertionError("boom")
        finally:
            assert lb.close() == []
    assert lb.leftovers() == []
    assert wait_until(lambda: all(not os.path.exists("/run/netns/" + n) for n in (lb.prefix + "a", lb.prefix + "b")), 1)
