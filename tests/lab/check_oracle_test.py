#!/usr/bin/env python3
"""check_oracle.py on hand-written documents of `natprobe check --json`, without
namespaces (no root needed): a right document per kind of path passes, and each
fault the oracle is there to catch, written into one of them, fails it."""
import copy
import json
import os
import subprocess
import sys
import tempfile

Oracle = os.path.join(os.path.dirname(os.path.abspath(__file__)), "check_oracle.py")


def behavior(udp="open", nat="yes", public="203.0.113.1", mapping="endpoint-independent",
             filtering="address-and-port-dependent", hairpinning="no", preservation="yes"):
    return {"findings": {"udp": udp, "natPresent": nat, "publicAddress": public, "mapping": mapping,
                         "filtering": filtering, "hairpinning": hairpinning,
                         "portPreservation": preservation}, "elapsedMs": 142}


def protocol(answered, granted=False, reaches=None, external=None, port=40001):
    proof = None
    if granted:
        proof = {"end": "reached" if reaches else "not-reached", "requests": 2, "roundTripMs": 0.3,
                 "helperMapped": "203.0.113.1:40100", "detail": ""}
    return {"tried": True, "answered": answered, "resultCode": 0 if granted else (3 if answered else None),
            "result": "success" if granted else None, "granted": granted, "externalAddress": external,
            "epoch": 5 if answered else None, "internalPort": port, "askedPort": port,
            "grantedPort": port if granted else None, "askedLifetime": 120,
            "grantedLifetime": 120 if granted else None, "addressMismatch": False,
            "reachesOutside": reaches if granted else None, "proof": proof, "deleted": True,
            "gatewayEndpoint": "192.0.2.1:5351" if answered else None, "detail": "", "elapsedMs": 3}


def hops(*routers, server_hop):
    return {"supported": True, "serverHop": server_hop,
            "routers": [{"hop": i + 1, "address": a, "kind": k} for i, (a, k) in enumerate(routers)]}


def verdict(reachable, peers, working=None, tcp=None, udp=True):
    return {"reachable": reachable, "peers": peers, "udp": udp, "tcp": tcp, "workingMapping": working,
            "summary": "one paragraph", "reasons": ["a reason"], "wouldChange": []}


def document(v, mapping, hop, b, translators=None, tcp=None, server="198.51.100.10:3478",
             local="192.0.2.2", elapsed=160):
    return {"server": server, "elapsedMs": elapsed, "budgetMs": 3000, "stopped": False, "verdict": v,
            "translators": translators or {"carrierGradeNat": "no sign", "doubleNat": "no sign",
                                           "evidence": []},
            "portMapping": mapping, "hops": hop, "tcp": tcp, "localAddresses": [local], "behavior": b}


def mapping_of(pcp, natpmp, upnp, gateway="192.0.2.1", client="192.0.2.2"):
    return {"skipped": False, "why": None, "gateway": gateway, "clientAddress": client,
            "protocols": {"pcp": pcp, "natpmp": natpmp, "upnp": upnp}}


Silent = protocol(False)
Granted = protocol(True, granted=True, reaches=True, external="203.0.113.1")

Right = {
    "upnp-pmp-pcp": document(
        verdict("port-mapping", "any", working="pcp"),
        mapping_of(Granted, Granted, Granted), hops(("192.0.2.1", "other"), server_hop=2), behavior()),
    "double-nat": document(
        verdict("hole-punching", "peers-not-symmetric"), mapping_of(Silent, Silent, Silent),
        hops(("192.0.2.1", "other"), ("10.0.0.1", "private"), server_hop=3), behavior(),
        translators={"carrierGradeNat": "no sign", "doubleNat": "likely",
                     "evidence": ["hop 2 router 10.0.0.1 is private"]}),
    "cgn": document(
        verdict("hole-punching", "peers-not-symmetric"),
        mapping_of(*[protocol(True, granted=True, reaches=False, external="203.0.113.1")] * 3),
        hops(("192.0.2.1", "other"), ("100.64.0.1", "shared"), server_hop=3), behavior(),
        translators={"carrierGradeNat": "likely", "doubleNat": "likely",
                     "evidence": ["hop 2 router 100.64.0.1 is shared", "the mappings do not reach"]}),
    "blocked": document(
        verdict("no", None, tcp=True, udp=False), mapping_of(Silent, Silent, Silent),
        hops(("192.0.2.1", "other"), server_hop=None),
        behavior("blocked", "unknown", "unknown", "unknown", "unknown", "unknown", "unknown"),
        tcp={"tried": True, "asked": False, "end": "answered", "server": "198.51.100.10:3478",
             "mapped": "203.0.113.1:40123", "connectMs": 0.4, "roundTripMs": 0.5}, elapsed=1400),
    "open": document(
        verdict("yes", "any"), mapping_of(Silent, Silent, Silent, "203.0.113.129", "203.0.113.130"),
        hops(("203.0.113.129", "other"), server_hop=2),
        behavior(nat="no", public="203.0.113.130", mapping="none", filtering="endpoint-independent",
                 hairpinning="yes"), local="203.0.113.130"),
    "nat66": document(
        verdict("hole-punching", "peers-not-symmetric"),
        {"skipped": True, "why": "IPv6", "gateway": None, "clientAddress": None, "protocols": {}},
        None, behavior(public="2001:db8:ff::1"), server="[2001:db8:ff::10]:3478", local="2001:db8:1::2"),
}


def change(scenario, path, value):
    """A copy of the right document of scenario with the value at path replaced."""
    doc = copy.deepcopy(Right[scenario])
    node = doc
    for key in path[:-1]:
        node = node[key]
    node[path[-1]] = value
    return doc


# name | scenario | the document | passes
Cases = [
    ("proven mapping", "upnp-pmp-pcp", Right["upnp-pmp-pcp"], True),
    ("hops name the private router", "double-nat", Right["double-nat"], True),
    ("carrier NAT, mappings that do not reach", "cgn", Right["cgn"], True),
    ("UDP blocked, TCP answers", "blocked", Right["blocked"], True),
    ("no translator", "open", Right["open"], True),
    ("IPv6 without port mapping", "nat66", Right["nat66"], True),
    ("a mapping left behind", "upnp-pmp-pcp",
     change("upnp-pmp-pcp", ["portMapping", "protocols", "upnp", "deleted"], False), False),
    ("a protocol that should answer is silent", "upnp-pmp-pcp",
     change("upnp-pmp-pcp", ["portMapping", "protocols", "natpmp"], Silent), False),
    ("a protocol that should be silent answers", "double-nat",
     change("double-nat", ["portMapping", "protocols", "pcp"], protocol(True)), False),
    ("an unproven mapping taken as working", "cgn",
     change("cgn", ["verdict"], verdict("port-mapping", "any", working="pcp")), False),
    ("a mapping that reaches, called unreached", "upnp-pmp-pcp",
     change("upnp-pmp-pcp", ["portMapping", "protocols", "pcp", "reachesOutside"], False), False),
    ("the wrong external address", "upnp-pmp-pcp",
     change("upnp-pmp-pcp", ["portMapping", "protocols", "pcp", "externalAddress"], "10.0.0.2"), False),
    ("double NAT certain on hops alone", "double-nat",
     change("double-nat", ["translators", "doubleNat"], "certain"), False),
    ("double NAT missed", "double-nat", change("double-nat", ["translators"], Right["open"]["translators"]), False),
    ("carrier NAT claimed for a private hop", "double-nat",
     change("double-nat", ["translators", "carrierGradeNat"], "likely"), False),
    ("double NAT claimed on a single translator", "upnp-pmp-pcp",
     change("upnp-pmp-pcp", ["translators"], Right["double-nat"]["translators"]), False),
    ("evidence named without a finding", "upnp-pmp-pcp",
     change("upnp-pmp-pcp", ["translators", "evidence"], ["something"]), False),
    ("the middle router missed", "double-nat",
     change("double-nat", ["hops"], hops(("192.0.2.1", "other"), (None, None), server_hop=3)), False),
    ("the server one hop too near", "cgn", change("cgn", ["hops", "serverHop"], 2), False),
    ("hole punching where a mapping works", "upnp-pmp-pcp",
     change("upnp-pmp-pcp", ["verdict"], verdict("hole-punching", "peers-not-symmetric")), False),
    ("the wrong peers", "double-nat",
     change("double-nat", ["verdict", "peers"], "peers-open-or-full-cone"), False),
    ("unknown where TCP answered", "blocked",
     change("blocked", ["verdict"], verdict("unknown", None, tcp=True, udp=False)), False),
    ("TCP not tried although UDP is blocked", "blocked", change("blocked", ["tcp"], None), False),
    ("a behaviour finding wrong", "double-nat",
     change("double-nat", ["behavior", "findings", "filtering"], "address-dependent"), False),
    ("no behaviour document", "double-nat", change("double-nat", ["behavior"], None), False),
    ("stopped", "open", change("open", ["stopped"], True), False),
    ("far beyond the budget", "open", change("open", ["elapsedMs"], 9000), False),
    ("port mapping run on an IPv6 path", "nat66",
     change("nat66", ["portMapping"], mapping_of(Silent, Silent, Silent)), False),
    ("the client's address not listed", "open", change("open", ["localAddresses"], ["192.0.2.2"]), False),
]


def main():
    failed = 0
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "check.json")
        for name, scenario, doc, passes in Cases:
            with open(path, "w", encoding="utf-8") as f:
                json.dump(doc, f)
            out = subprocess.run([sys.executable, Oracle, scenario, path], capture_output=True, text=True)
            if (out.returncode == 0) != passes:
                failed = 1
                print("FAIL %s (%s): expected %s, got %s" % (name, scenario, "PASS" if passes else "FAIL",
                                                             out.stdout.strip() or out.stderr.strip()))
        with open(path, "w", encoding="utf-8") as f:
            f.write("natprobe: server cannot be reached\n")
        if subprocess.run([sys.executable, Oracle, "open", path], capture_output=True).returncode != 1:
            failed = 1
            print("FAIL a text that is not JSON passed")
    if not failed:
        print("PASS check oracle: %d documents" % (len(Cases) + 1))
    return failed


if __name__ == "__main__":
    sys.exit(main())
