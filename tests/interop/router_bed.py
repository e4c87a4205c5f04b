"""A home network in three network namespaces of this run's own, with no link to the host:

    lan  192.168.77.2               the user's machine (ii and iidcc)
    rtr  192.168.77.1 / 44.77.0.1   the masquerading router (nftables), which may serve UPnP-IGD
                                    and NAT-PMP (miniupnpd) on its lan side or forward a port
                                    range by hand
    wan  44.77.0.10                 the internet: the IRC server and the peers

The outside range is one that looks public, since miniupnpd refuses to map behind a private or
reserved external address and iidcc offers no such address; no packet leaves the namespaces.
With ipv6, each has a global-looking IPv6 address too, routed without translation:

    lan  2a0e:b107:77::2             rtr  2a0e:b107:77::1 / 2a0e:b107:1::1     wan  2a0e:b107:1::10

and the router's firewall may let no new connection in to the lan but through the pinholes that
its miniupnpd opens (WANIPv6FirewallControl).
Every process is started through harness.start and ends by PID; the namespaces go in close().
"""
import os
import re
import shutil
import subprocess
import time

import harness

LAN_ADDRESS, ROUTER_LAN = "192.168.77.2", "192.168.77.1"
ROUTER_WAN, WAN_ADDRESS = "44.77.0.1", "44.77.0.10"
LAN_ADDRESS6, ROUTER_LAN6 = "2a0e:b107:77::2", "2a0e:b107:77::1"
ROUTER_WAN6, WAN_ADDRESS6 = "2a0e:b107:1::1", "2a0e:b107:1::10"
NAT_TABLE, FILTER_TABLE = "rt16nat", "rt16filter"


def run(*command, check=True):
    return subprocess.run(list(command), check=check, capture_output=True, text=True, timeout=20)


def missing():
    """Why the bed cannot be built here, or None."""
    if os.geteuid() != 0:
        return "not root: network namespaces need root"
    tools = harness.missing_tools("ip", "nft", "miniupnpd")
    return "missing: %s" % " ".join(tools) if tools else None


def etc_of(name):
    """Files that ip netns exec mounts over /etc's own for what runs inside namespace NAME."""
    return "/etc/netns/%s" % name


def remove_stale():
    """Namespaces of earlier runs that were ended before they could remove them."""
    for line in run("ip", "netns", "list").stdout.splitlines():
        name = line.split()[0] if line.split() else ""
        found = re.fullmatch(r"rt16(?:lan|rtr|wan)(\d+)", name)
        if found and not os.path.exists("/proc/%s" % found.group(1)):
            run("ip", "netns", "del", name, check=False)
            shutil.rmtree(etc_of(name), ignore_errors=True)


class Bed:
    def __init__(self, work, ipv6=False):
        self.work = work
        self.ipv6 = ipv6
        tag = str(os.getpid())
        self.lan, self.rtr, self.wan = ("rt16%s%s" % (role, tag) for role in ("lan", "rtr", "wan"))
        self.names = []
        self.upnpd = None
        remove_stale()
        try:
            self._build()
        except BaseException:
            self.close()
            raise

    def _build(self):
        for name in (self.lan, self.rtr, self.wan):
            run("ip", "netns", "add", name)
            self.names.append(name)
            run("ip", "-n", name, "link", "set", "lo", "up")
        run("ip", "-n", self.rtr, "link", "add", "lan0", "type", "veth", "peer", "name", "eth0",
            "netns", self.lan)
        run("ip", "-n", self.rtr, "link", "add", "wan0", "type", "veth", "peer", "name", "eth0",
            "netns", self.wan)
        for name, device, address in [(self.rtr, "lan0", ROUTER_LAN + "/24"),
                                      (self.rtr, "wan0", ROUTER_WAN + "/24"),
                                      (self.lan, "eth0", LAN_ADDRESS + "/24"),
                                      (self.wan, "eth0", WAN_ADDRESS + "/24")]:
            run("ip", "-n", name, "addr", "add", address, "dev", device)
            run("ip", "-n", name, "link", "set", device, "up")
        run("ip", "-n", self.lan, "route", "add", "default", "via", ROUTER_LAN)
        self.inside(self.rtr, "sysctl", "-qw", "net.ipv4.ip_forward=1")
        if self.ipv6:
            self._build_ipv6()
        self.nft("""
table inet %(filter)s {
  chain forward { type filter hook forward priority 0; policy accept; jump miniupnpd;
    jump closed6; }
  chain miniupnpd { }
  chain closed6 { }
}
table inet %(nat)s {
  chain prerouting { type nat hook prerouting priority -100; policy accept;
    jump prerouting_miniupnpd; jump forwarded; }
  chain postrouting { type nat hook postrouting priority 100; policy accept;
    jump postrouting_miniupnpd; oifname "wan0" meta nfproto ipv4 masquerade; }
  chain prerouting_miniupnpd { }
  chain postrouting_miniupnpd { }
  chain forwarded { }
}
""" % {"filter": FILTER_TABLE, "nat": NAT_TABLE})

    def _build_ipv6(self):
        for name, device, address in [(self.rtr, "lan0", ROUTER_LAN6 + "/64"),
                                      (self.rtr, "wan0", ROUTER_WAN6 + "/64"),
                                      (self.lan, "eth0", LAN_ADDRESS6 + "/64"),
                                      (self.wan, "eth0", WAN_ADDRESS6 + "/64")]:
            run("ip", "-n", name, "-6", "addr", "add", address, "dev", device, "nodad")
        run("ip", "-n", self.lan, "-6", "route", "add", "default", "via", ROUTER_LAN6)
        run("ip", "-n", self.wan, "-6", "route", "add", "2a0e:b107:77::/64", "via", ROUTER_WAN6)
        self.inside(self.rtr, "sysctl", "-qw", "net.ipv6.conf.all.forwarding=1")
        # the link-local addresses that neighbour discovery and ff02::c need
        harness.wait_for(lambda: all("tentative" not in self.inside(name, "ip", "-6", "addr")
                                     .stdout for name in self.names), 10, "IPv6 addresses")

    def close_ipv6_firewall(self, closed):
        """CLOSED: no new connection from outside reaches the lan over IPv6 but through the
        router's pinholes (whose accepting rules sit in the miniupnpd chain, jumped to first)"""
        self.inside(self.rtr, "nft", "flush", "chain", "inet", FILTER_TABLE, "closed6")
        if closed:
            self.inside(self.rtr, "nft", "add", "rule", "inet", FILTER_TABLE, "closed6",
                        "iifname", "wan0", "meta", "nfproto", "ipv6", "ct", "state", "new",
                        "drop")

    def pinhole_rules(self):
        """The rules of miniupnpd's forward chain: its pinholes, while no IPv4 port is mapped
        (a pinhole's rule is a raw payload match, naming neither address nor port plainly)"""
        listed = self.inside(self.rtr, "nft", "list", "chain", "inet", FILTER_TABLE,
                             "miniupnpd").stdout
        return [line.strip() for line in listed.splitlines()
                if line.strip() and not line.strip().startswith(("chain", "table", "}", "type"))
                and "{" not in line]

    def inside(self, name, *command, check=True):
        return run("ip", "netns", "exec", name, *command, check=check)

    def nft(self, text):
        path = os.path.join(self.work, "ruleset.nft")
        with open(path, "w") as f:
            f.write(text)
        self.inside(self.rtr, "nft", "-f", path)

    def command_in(self, name, command):
        """COMMAND run inside namespace NAME, with the same PID (ip netns exec execs it)."""
        return ["ip", "netns", "exec", name] + list(command)

    def start_gateway(self, upnp=True, natpmp=True):
        """miniupnpd on the router's lan side; returns once it answers."""
        self.stop_gateway()
        conf = os.path.join(self.work, "miniupnpd.conf")
        with open(conf, "w") as f:
            f.write("ext_ifname=wan0\nlistening_ip=lan0\nhttp_port=5000\n"
                    "enable_upnp=%s\nenable_natpmp=%s\nsecure_mode=yes\nsystem_uptime=no\n"
                    "ext_perform_stun=no\nuuid=3d3cec3a-8cf0-11e0-98ee-001a6bd2d07b\n"
                    "%s"
                    "upnp_table_name=%s\nupnp_nat_table_name=%s\n"
                    "upnp_forward_chain=miniupnpd\nupnp_nat_chain=prerouting_miniupnpd\n"
                    "upnp_nat_postrouting_chain=postrouting_miniupnpd\n"
                    "allow 1024-65535 192.168.77.0/24 1024-65535\n"
                    "deny 0-65535 0.0.0.0/0 0-65535\n"
                    % ("yes" if upnp else "no", "yes" if natpmp else "no",
                       # its IPv6 firewall control; ipv6_listening_ip would make it deaf to
                       # discovery at ff02::c
                       "ext_ifname6=wan0\n" if self.ipv6 else "", FILTER_TABLE, NAT_TABLE))
        log = open(os.path.join(self.work, "miniupnpd.log"), "ab")
        self.upnpd = harness.start(self.command_in(self.rtr, [
            shutil.which("miniupnpd") or "/usr/sbin/miniupnpd", "-d", "-f", conf,
            "-P", os.path.join(self.work, "miniupnpd.pid")]), stdout=log, stderr=log)
        harness.wait_for(lambda: self.gateway_ready(upnp, natpmp), 10, "miniupnpd")

    def gateway_ready(self, upnp, natpmp):
        sockets = self.inside(self.rtr, "ss", "-lnut").stdout
        return ((not upnp or ":5000 " in sockets) and (not natpmp or ":5351 " in sockets))

    def stop_gateway(self):
        if self.upnpd is not None and self.upnpd.poll() is None:
            self.upnpd.terminate()
            self.upnpd.wait(timeout=10)
        self.upnpd = None
        self.inside(self.rtr, "nft", "flush", "chain", "inet", NAT_TABLE, "prerouting_miniupnpd")
        self.inside(self.rtr, "nft", "flush", "chain", "inet", FILTER_TABLE, "miniupnpd")

    def forward_ports(self, low, high):
        """The hand-made forward of a port range to the lan machine (empty: none)."""
        self.inside(self.rtr, "nft", "flush", "chain", "inet", NAT_TABLE, "forwarded")
        if low:
            self.inside(self.rtr, "nft", "add", "rule", "inet", NAT_TABLE, "forwarded",
                        "iifname", "wan0", "tcp", "dport", "%d-%d" % (low, high),
                        "dnat", "ip", "to", LAN_ADDRESS)

    def mapped_ports(self):
        """The TCP ports that the router's port-mapping chain forwards now."""
        listed = self.inside(self.rtr, "nft", "list", "chain", "inet", NAT_TABLE,
                             "prerouting_miniupnpd").stdout
        ports = []
        for line in listed.splitlines():
            words = line.split()
            if "dport" in words and "dnat" in words:
                ports.append(int(words[words.index("dport") + 1]))
        return ports

    def close(self):
        if self.upnpd is not None and self.upnpd.poll() is None:
            self.upnpd.terminate()
            self.upnpd.wait(timeout=10)
        for name in self.names:
            run("ip", "netns", "del", name, check=False)
            shutil.rmtree(etc_of(name), ignore_errors=True)
        self.names = []
