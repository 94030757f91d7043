#!/usr/bin/env python3
"""The NAT lab's judge of `natprobe check --json`: one document against the
ground truth of its scenario (`lab.sh expected SCENARIO`).

  check_oracle.py SCENARIO JSON-FILE [--server reflector|coturn]

Prints "PASS check scenario=S server=S ms=N reachable=R ..." (the figures the
docs' table takes) or "FAIL check scenario=S: WHY; WHY; ...", and exits 0 or 1.

What is checked, each against the truth:
- behaviour: the nested `natprobe behavior` document's findings, put in the
  words of `expected` and handed to `lab.sh compare`, as behavior_lab.sh does;
- port mapping (IPv4): each protocol answers exactly where `port_mapping`
  lists it; a protocol that answers grants exactly where `mapping_granted` is
  yes, for the public address; a granted mapping's proof reaches the client
  exactly where `mapping_reaches_outside` is yes; every gateway that answered
  confirms the deletion;
- translators: carrierGradeNat is "likely" or "certain" exactly where cgn=yes,
  doubleNat exactly where double_nat=yes. In this lab both are observable on
  every IPv4 path: the link between the two translators is private (10.0.0.0/24
  in double-nat and double-nat-upnp) or shared (100.64.0.0/10 in cgn), and the
  hop-limited probe names that router (`middle_router` in the truth). Hop
  evidence alone never makes "certain": without an answering gateway neither
  may be certain;
- hops: the server at the hop count the path has, the middle router at hop 2
  where there is one, and no private or shared router beyond the first hop
  where there is none;
- STUN over TCP: tried where UDP is blocked, and answered wherever tried (the
  lab's TCP port 3478 is open on every path); verdict.tcp null when not tried;
- the verdict: reachable and peers as the common rules derive them from the
  truth (see ExpectedVerdict), udp as the truth's udp;
- the document itself: server, stopped false, elapsedMs within the budget
  (plus TCP's and the deletions' own bounds), the client's address listed.
"""
import ipaddress
import json
import os
import subprocess
import sys

LabDir = os.path.dirname(os.path.abspath(__file__))
Lab = os.path.join(LabDir, "lab.sh")
Protocols = ("pcp", "natpmp", "upnp")
# The words of `lab.sh expected` for the behaviour findings, as behavior_lab.sh
# checks them, and the nested document's keys they come from.
BehaviorKeys = (("udp", "udp"), ("nat_present", "natPresent"), ("public_address", "publicAddress"),
                ("mapping", "mapping"), ("filtering", "filtering"),
                ("hairpinning", "hairpinning"), ("port_preservation", "portPreservation"))
# What elapsedMs may exceed the budget by: STUN over TCP after a silent UDP run
# (at most 1000 ms) and the deletions (at most 1000 ms), which the budget does
# not cut short.
ElapsedSlackMs = 2000
Indicated = ("likely", "certain")


def read_truth(scenario):
    out = subprocess.run(["bash", Lab, "expected", scenario], capture_output=True, text=True)
    if out.returncode != 0:
        raise SystemExit("check_oracle: unknown scenario %s" % scenario)
    return dict(line.split("=", 1) for line in out.stdout.splitlines() if "=" in line)


def lab_addresses(truth):
    """The client's address, its gateway and the server's primary, as lab.sh builds them."""
    if truth["family"] == "6":
        client = "2001:db8:1::2"
        return client, "2001:db8:1::1", "[2001:db8:ff::10]:3478"
    public = truth["nat_present"] == "no"
    client = "203.0.113.130" if public else "192.0.2.2"
    return client, ("203.0.113.129" if public else "192.0.2.1"), "198.51.100.10:3478"


def expected_verdict(truth):
    """(reachable, peers) by the common rules, from the router's truth."""
    if truth["udp"] == "blocked":
        return ("no" if truth["tcp"] == "open" else "unknown"), None
    independent_filtering = truth["filtering"] == "endpoint-independent"
    if truth["nat_present"] == "no" and independent_filtering:
        return "yes", "any"
    if truth["mapping"] == "endpoint-independent" and independent_filtering:
        return "yes", "any"
    if truth["mapping_granted"] == "yes" and truth["mapping_reaches_outside"] == "yes":
        return "port-mapping", "any"
    # No translator keeps the local endpoint for every destination: for hole
    # punching that is an endpoint-independent mapping.
    if truth["mapping"] in ("none", "endpoint-independent"):
        return "hole-punching", "peers-not-symmetric"
    return "hole-punching", "peers-open-or-full-cone"


def address_kind(text):
    address = ipaddress.ip_address(text)
    if address in ipaddress.ip_network("100.64.0.0/10"):
        return "shared"
    return "private" if address.is_private else "public"


def behavior_words(document):
    findings = (document or {}).get("findings")
    if not isinstance(findings, dict):
        return None
    return " ".join("%s=%s" % (word, findings.get(key)) for word, key in BehaviorKeys)


def compare_behavior(scenario, words):
    """lab.sh compare's verdict on the words: '' when they agree."""
    out = subprocess.run(["bash", Lab, "compare", scenario] + [w for w, _ in BehaviorKeys],
                         input=words, capture_output=True, text=True)
    if out.returncode == 0:
        return ""
    return out.stdout.strip().replace("FAIL compare scenario=%s:" % scenario, "").strip()


class Judge:
    def __init__(self, scenario, truth, document):
        self.scenario, self.truth, self.doc = scenario, truth, document
        self.why = []

    def expect(self, condition, text):
        if not condition:
            self.why.append(text)
        return condition

    def get(self, *path):
        value = self.doc
        for key in path:
            if not isinstance(value, dict) or key not in value:
                return None
            value = value[key]
        return value

    def run(self):
        t = self.truth
        client, gateway, server = lab_addresses(t)
        self.expect(self.get("server") == server, "server %s, expected %s" % (self.get("server"), server))
        self.expect(self.get("stopped") is False, "stopped=%s" % self.get("stopped"))
        elapsed, budget = self.get("elapsedMs"), self.get("budgetMs")
        if self.expect(isinstance(elapsed, int) and isinstance(budget, int) and budget > 0,
                       "elapsedMs/budgetMs missing"):
            self.expect(elapsed <= budget + ElapsedSlackMs,
                        "elapsedMs %d beyond the budget %d (+%d)" % (elapsed, budget, ElapsedSlackMs))
        local = self.get("localAddresses") or []
        self.expect(client in local, "localAddresses %s lack %s" % (local, client))
        self.check_behavior()
        self.check_port_mapping(client, gateway)
        self.check_hops()
        self.check_tcp()
        self.check_translators()
        self.check_verdict()
        return self.why

    def check_behavior(self):
        words = behavior_words(self.get("behavior"))
        if not self.expect(words is not None, "no behaviour findings"):
            return
        why = compare_behavior(self.scenario, words)
        self.expect(not why, "behaviour: " + why)

    def check_port_mapping(self, client, gateway):
        t, mapping = self.truth, self.get("portMapping")
        if not self.expect(isinstance(mapping, dict), "no portMapping"):
            return
        if t["family"] == "6":
            self.expect(mapping.get("skipped") is True, "portMapping not skipped on an IPv6 path")
            return
        if not self.expect(mapping.get("skipped") is False, "portMapping skipped: %s" % mapping.get("why")):
            return
        self.expect(mapping.get("gateway") == gateway, "gateway %s, expected %s" % (mapping.get("gateway"), gateway))
        self.expect(mapping.get("clientAddress") == client,
                    "clientAddress %s, expected %s" % (mapping.get("clientAddress"), client))
        listed = t["port_mapping"].split(",")
        for name in Protocols:
            p = (mapping.get("protocols") or {}).get(name)
            if not self.expect(isinstance(p, dict), "no portMapping.protocols.%s" % name):
                continue
            answers = name in listed
            self.expect(p.get("answered") is answers, "%s answered=%s, expected %s (%s)"
                        % (name, p.get("answered"), answers, p.get("detail")))
            # A gateway that answered is asked to delete and must confirm it. One that
            # never answered made no mapping here (the leftovers check shows it),
            # whatever its client could confirm.
            if p.get("answered") or p.get("granted"):
                self.expect(p.get("deleted") is True, "%s mapping not deleted (%s)" % (name, p.get("detail")))
            if not answers:
                self.expect(p.get("granted") is not True, "%s granted without answering" % name)
                continue
            grants = t["mapping_granted"] == "yes"
            if not self.expect(p.get("granted") is grants, "%s granted=%s, expected %s (%s)"
                               % (name, p.get("granted"), grants, p.get("result"))):
                continue
            if not grants:
                self.expect(p.get("reachesOutside") is None and p.get("proof") is None,
                            "%s: a proof without a mapping" % name)
                continue
            self.expect(p.get("externalAddress") == t["public_address"], "%s externalAddress %s, expected %s"
                        % (name, p.get("externalAddress"), t["public_address"]))
            reaches = t["mapping_reaches_outside"] == "yes"
            proof = p.get("proof") or {}
            self.expect(p.get("reachesOutside") is reaches, "%s reachesOutside=%s, expected %s (proof %s: %s)"
                        % (name, p.get("reachesOutside"), reaches, proof.get("end"), proof.get("detail")))

    def check_hops(self):
        t, hops = self.truth, self.get("hops")
        if t["family"] == "6" or not self.expect(isinstance(hops, dict), "no hops"):
            return
        if not self.expect(hops.get("supported") is True, "hop probe unsupported in the lab"):
            return
        middle = t["middle_router"]
        routers = {r.get("hop"): r for r in hops.get("routers") or [] if isinstance(r, dict)}
        if t["udp"] == "open":
            want = 3 if middle != "none" else 2
            self.expect(hops.get("serverHop") == want, "serverHop %s, expected %d" % (hops.get("serverHop"), want))
        if middle != "none":
            r = routers.get(2) or {}
            self.expect(r.get("address") == middle and r.get("kind") == address_kind(middle),
                        "hop 2 %s (%s), expected %s (%s)"
                        % (r.get("address"), r.get("kind"), middle, address_kind(middle)))
        else:
            beyond = [r.get("address") for hop, r in routers.items()
                      if isinstance(hop, int) and hop > 1 and r.get("kind") in ("private", "shared")]
            self.expect(not beyond, "private or shared routers beyond the first hop: %s" % beyond)

    def check_tcp(self):
        t, tcp, verdict = self.truth, self.get("tcp"), self.get("verdict") or {}
        if t["udp"] == "blocked":
            self.expect(isinstance(tcp, dict) and tcp.get("tried") is True,
                        "STUN over TCP not tried although UDP is blocked")
        if not isinstance(tcp, dict):
            self.expect(verdict.get("tcp") is None, "verdict.tcp=%s without a TCP try" % verdict.get("tcp"))
            return
        want = t["tcp"] == "open"
        self.expect((tcp.get("end") == "answered") is want, "tcp end=%s, expected %s"
                    % (tcp.get("end"), "answered" if want else "no answer"))
        self.expect(verdict.get("tcp") is want, "verdict.tcp=%s, expected %s" % (verdict.get("tcp"), want))

    def check_translators(self):
        t, tr = self.truth, self.get("translators")
        if not self.expect(isinstance(tr, dict), "no translators"):
            return
        cgn, double = tr.get("carrierGradeNat"), tr.get("doubleNat")
        self.expect((cgn in Indicated) is (t["cgn"] == "yes"), "carrierGradeNat=%s, truth cgn=%s" % (cgn, t["cgn"]))
        self.expect((double in Indicated) is (t["double_nat"] == "yes"),
                    "doubleNat=%s, truth double_nat=%s" % (double, t["double_nat"]))
        answered = any(((self.get("portMapping", "protocols", p) or {}).get("answered") is True)
                       for p in Protocols)
        if not answered:
            self.expect("certain" not in (cgn, double),
                        "certain (cgn %s, double NAT %s) with no gateway's word: hops alone never are" % (cgn, double))
        evidence = tr.get("evidence") or []
        self.expect(bool(evidence) is (cgn in Indicated or double in Indicated),
                    "evidence %s for cgn %s, double NAT %s" % (evidence, cgn, double))

    def check_verdict(self):
        t, v = self.truth, self.get("verdict")
        if not self.expect(isinstance(v, dict), "no verdict"):
            return
        reachable, peers = expected_verdict(t)
        self.expect(v.get("reachable") == reachable, "reachable=%s, expected %s" % (v.get("reachable"), reachable))
        self.expect(v.get("peers") == peers, "peers=%s, expected %s" % (v.get("peers"), peers))
        self.expect(v.get("udp") is (t["udp"] == "open"), "verdict.udp=%s, truth udp=%s" % (v.get("udp"), t["udp"]))
        working = v.get("workingMapping")
        if reachable == "port-mapping":
            proven = self.get("portMapping", "protocols", working or "-") or {}
            self.expect(proven.get("reachesOutside") is True, "workingMapping %s is not a proven one" % working)
        else:
            self.expect(working is None, "workingMapping %s on a %s verdict" % (working, reachable))
        self.expect(isinstance(v.get("summary"), str) and v["summary"].strip() != "", "no summary")


def figures(document):
    v = document.get("verdict") or {}
    tr = document.get("translators") or {}
    working = v.get("workingMapping") or "none"
    return ("ms=%s behavior_ms=%s reachable=%s peers=%s cgn=%s double_nat=%s mapping=%s tcp=%s"
            % (document.get("elapsedMs"), (document.get("behavior") or {}).get("elapsedMs"),
               v.get("reachable"), v.get("peers"),
               str(tr.get("carrierGradeNat")).replace(" ", "-"), str(tr.get("doubleNat")).replace(" ", "-"),
               working, v.get("tcp")))


def main(argv):
    if len(argv) not in (3, 5) or (len(argv) == 5 and argv[3] != "--server"):
        sys.stderr.write(__doc__)
        return 2
    scenario, path = argv[1], argv[2]
    server = argv[4] if len(argv) == 5 else "reflector"
    truth = read_truth(scenario)
    try:
        with open(path, encoding="utf-8") as f:
            document = json.load(f)
    except (OSError, ValueError) as error:
        print("FAIL check scenario=%s server=%s: no JSON document (%s)" % (scenario, server, error))
        return 1
    if not isinstance(document, dict):
        print("FAIL check scenario=%s server=%s: the document is not an object" % (scenario, server))
        return 1
    why = Judge(scenario, truth, document).run()
    if why:
        print("FAIL check scenario=%s server=%s %s: %s" % (scenario, server, figures(document), "; ".join(why)))
        return 1
    print("PASS check scenario=%s server=%s %s" % (scenario, server, figures(document)))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
