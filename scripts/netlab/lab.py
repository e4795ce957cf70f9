"""A small internet in network namespaces.

One namespace, "inet", holds a bridge (the internet) and routes between the
public subnets on it. Every host (a node, a service, a relay) gets a namespace
of its own, joined to the bridge by a veth pair; a router gets a namespace with
one leg on the bridge and one towards the hosts behind it, which it
masquerades. The veth pairs are created directly inside the lab's namespaces,
so nothing of the lab ever sits in the machine's own namespace and no lab
namespace has a route out of the lab.

Every name starts with a prefix unique to the run (namespaces "<prefix>-<name>",
bridge ports "<prefix><n>"); close() removes exactly those names and ends
exactly the processes it started, by PID, also after a failure.

Public addresses come from the documentation ranges: hosts 198.51.100.0/24,
services 192.0.2.0/24, routers 203.0.113.0/24; behind a router 10.<n>.0.0/24.
"""

import os
import random
import signal
import subprocess
import time

PUBLIC_SUBNETS = {"hosts": "198.51.100", "services": "192.0.2", "routers": "203.0.113"}
GATEWAY_OCTET = 254


class LabError(Exception):
    pass


def run(argv, check=True, input_text=None):
    done = subprocess.run(argv, input=input_text, capture_output=True, text=True)
    if check and done.returncode != 0:
        raise LabError(f"{' '.join(argv)}: {done.stderr.strip() or done.returncode}")
    return done


def can_make_namespaces():
    """(True, "") when this process may create namespaces and has the tools, else (False, why)."""
    if os.geteuid() != 0:
        return False, "network namespaces need root"
    for tool in ("ip", "nft", "tc"):
        if subprocess.run(["sh", "-c", f"command -v {tool}"], capture_output=True).returncode:
            return False, f"'{tool}' is not installed (scripts/install-deps.sh installs it)"
    probe = f"mlprobe{os.getpid()}"
    done = subprocess.run(["ip", "netns", "add", probe], capture_output=True, text=True)
    if done.returncode:
        return False, f"cannot create a network namespace: {done.stderr.strip()}"
    subprocess.run(["ip", "netns", "del", probe], capture_output=True)
    return True, ""


class Host:
    """A namespace with one interface, "eth0", on the bridge or behind a router."""

    def __init__(self, lab, name, address, gateway, port_name):
        self.lab = lab
        self.name = name
        self.netns = lab.netns_name(name)
        self.address = address
        self.gateway = gateway
        self.port_name = port_name  # its veth end in inet (None behind a router)
        self.router = None

    def exec_argv(self, argv):
        return ["ip", "netns", "exec", self.netns] + list(argv)

    def ip(self, *args, check=True):
        return run(["ip", "-n", self.netns] + list(args), check=check)

    def nft(self, script):
        return run(["ip", "netns", "exec", self.netns, "nft", "-f", "-"], input_text=script)

    def set_link(self, up):
        """Its own interface down or up, as when a laptop sleeps or wakes.
        Down takes the routes with it; up puts the default route back, as
        the network configuration of a waking machine would."""
        self.ip("link", "set", "eth0", "up" if up else "down")
        if up:
            self.ip("route", "replace", "default", "via", self.gateway)

    def set_loss(self, percent):
        """Drops `percent` % of the packets in each direction, at random, on
        the internet's side of the link: to the node's TCP a lost packet is
        one that never arrives, not a local send error."""
        if self.port_name is None:
            raise LabError("loss is set on hosts on the bridge")
        table = f"lab_loss_{self.port_name}"
        script = f"table bridge {table}\ndelete table bridge {table}\n"
        if percent > 0:
            drop = f"numgen random mod 100 < {percent} drop"
            script += (
                f"table bridge {table} {{\n"
                f"  chain loss_forward {{ type filter hook forward priority 0;\n"
                f"    iifname \"{self.port_name}\" {drop}\n"
                f"    oifname \"{self.port_name}\" {drop}\n"
                "  }\n"
                f"  chain loss_in {{ type filter hook input priority 0; iifname \"{self.port_name}\" {drop}; }}\n"
                f"  chain loss_out {{ type filter hook output priority 0; oifname \"{self.port_name}\" {drop}; }}\n"
                "}\n")
        run(["ip", "netns", "exec", self.lab.inet, "nft", "-f", "-"], input_text=script)

    def set_rate(self, kbit):
        """Limits the link to `kbit` kbit/s each way (a token bucket on both veth ends)."""
        if self.port_name is None:
            raise LabError("rate limits are set on hosts on the bridge")
        burst = max(1600, kbit * 1000 // 8 // 50)  # 20 ms of traffic, at least a packet
        for netns, device in ((self.netns, "eth0"), (self.lab.inet, self.port_name)):
            run(["ip", "-n", netns, "link", "set", device, "up"])
            run(["tc", "-n", netns, "qdisc", "replace", "dev", device, "root", "tbf", "rate",
                 f"{kbit}kbit", "burst", str(burst), "latency", "200ms"])


class Router:
    """A namespace between the bridge and a private subnet: masquerades what
    leaves, forwards chosen ports to a host behind it."""

    def __init__(self, lab, name, public_address, private_prefix, port_name):
        self.lab = lab
        self.name = name
        self.netns = lab.netns_name(name)
        self.address = public_address
        self.private_prefix = private_prefix
        self.port_name = port_name
        self.next_octet = 2

    def nft(self, script):
        return run(["ip", "netns", "exec", self.netns, "nft", "-f", "-"], input_text=script)

    def forward_port(self, port, host):
        """Connections to the router's `port` go to `host` (the same port)."""
        self.nft(f"add rule ip lab_nat nat_pre iifname \"wan\" tcp dport {port} "
                 f"dnat to {host.address}:{port}\n")


class Lab:
    def __init__(self, prefix=None):
        self.prefix = prefix or f"ml{os.getpid() % 10000:04d}{random.randrange(16 ** 2):02x}"
        self.namespaces = []  # names made, in order
        self.processes = []  # Popen objects started in the lab
        self.hosts = {}
        self.routers = {}
        self.next_octet = {kind: 1 for kind in PUBLIC_SUBNETS}
        self.next_port = 0
        self.next_private = 1
        self.inet = self.netns_name("inet")
        self._closed = False
        try:
            self._make_inet()
        except Exception:
            self.close()
            raise

    def netns_name(self, name):
        return f"{self.prefix}-{name}"

    def _add_netns(self, name):
        netns = self.netns_name(name)
        run(["ip", "netns", "add", netns])
        self.namespaces.append(netns)
        run(["ip", "-n", netns, "link", "set", "lo", "up"])
        return netns

    def _make_inet(self):
        self._add_netns("inet")
        run(["ip", "-n", self.inet, "link", "add", "br0", "type", "bridge"])
        run(["ip", "-n", self.inet, "link", "set", "br0", "up"])
        for subnet in PUBLIC_SUBNETS.values():
            run(["ip", "-n", self.inet, "addr", "add", f"{subnet}.{GATEWAY_OCTET}/24", "dev", "br0"])
        run(["ip", "netns", "exec", self.inet, "sysctl", "-qw", "net.ipv4.ip_forward=1"])
        # The cut between two groups of hosts (see cut()) and the blackholed
        # addresses, for bridged frames and routed packets alike.
        script = ""
        for family, table in (("bridge", "lab_cut"), ("ip", "lab_route")):
            script += (
                f"table {family} {table} {{\n"
                "  set side_a { type ipv4_addr; }\n"
                "  set side_b { type ipv4_addr; }\n"
                "  set blackholed { type ipv4_addr; }\n"
                "  chain cut_forward { type filter hook forward priority 0;\n"
                "    ip saddr @side_a ip daddr @side_b drop\n"
                "    ip saddr @side_b ip daddr @side_a drop\n"
                "    ip daddr @blackholed drop\n"
                "  }\n"
                "}\n")
        run(["ip", "netns", "exec", self.inet, "nft", "-f", "-"], input_text=script)

    def _plug(self, netns, inner_name):
        """A veth pair from `netns` (named `inner_name`) to a new bridge port."""
        port = f"{self.prefix}p{self.next_port}"
        self.next_port += 1
        run(["ip", "link", "add", port, "netns", self.inet, "type", "veth", "peer", "name",
             inner_name, "netns", netns])
        run(["ip", "-n", self.inet, "link", "set", port, "master", "br0", "up"])
        run(["ip", "-n", netns, "link", "set", inner_name, "up"])
        return port

    def _public_address(self, kind):
        octet = self.next_octet[kind]
        if octet >= GATEWAY_OCTET:
            raise LabError(f"no addresses left in {PUBLIC_SUBNETS[kind]}.0/24")
        self.next_octet[kind] += 1
        return f"{PUBLIC_SUBNETS[kind]}.{octet}"

    def add_host(self, name, kind="hosts"):
        """A host on the bridge with a public address."""
        netns = self._add_netns(name)
        port = self._plug(netns, "eth0")
        address = self._public_address(kind)
        gateway = f"{PUBLIC_SUBNETS[kind]}.{GATEWAY_OCTET}"
        run(["ip", "-n", netns, "addr", "add", f"{address}/24", "dev", "eth0"])
        run(["ip", "-n", netns, "route", "add", "default", "via", gateway])
        host = Host(self, name, address, gateway, port)
        self.hosts[name] = host
        return host

    def add_router(self, name):
        """A router on the bridge that masquerades a private subnet of its own."""
        netns = self._add_netns(name)
        port = self._plug(netns, "wan")
        address = self._public_address("routers")
        gateway = f"{PUBLIC_SUBNETS['routers']}.{GATEWAY_OCTET}"
        private = f"10.{self.next_private}.0"
        self.next_private += 1
        run(["ip", "-n", netns, "addr", "add", f"{address}/24", "dev", "wan"])
        run(["ip", "-n", netns, "route", "add", "default", "via", gateway])
        run(["ip", "-n", netns, "link", "add", "lan", "type", "bridge"])
        run(["ip", "-n", netns, "link", "set", "lan", "up"])
        run(["ip", "-n", netns, "addr", "add", f"{private}.1/24", "dev", "lan"])
        run(["ip", "netns", "exec", netns, "sysctl", "-qw", "net.ipv4.ip_forward=1"])
        router = Router(self, name, address, private, port)
        router.nft(
            "table ip lab_nat {\n"
            "  chain nat_pre { type nat hook prerouting priority -100; }\n"
            "  chain nat_post { type nat hook postrouting priority 100; oifname \"wan\" masquerade; }\n"
            "}\n"
            # What comes in from outside is only answers, or a forwarded port.
            "table ip lab_fw {\n"
            "  chain router_forward { type filter hook forward priority 0; policy drop;\n"
            "    iifname \"lan\" accept\n"
            "    ct state established,related accept\n"
            "    ct status dnat accept\n"
            "  }\n"
            "}\n")
        self.routers[name] = router
        return router

    def add_host_behind(self, router, name):
        """A host in `router`'s private subnet; the router is its gateway."""
        netns = self._add_netns(name)
        octet = router.next_octet
        router.next_octet += 1
        inner = "eth0"
        leg = f"l{octet}"
        run(["ip", "link", "add", leg, "netns", router.netns, "type", "veth", "peer", "name", inner,
             "netns", netns])
        run(["ip", "-n", router.netns, "link", "set", leg, "master", "lan", "up"])
        run(["ip", "-n", netns, "link", "set", inner, "up"])
        address = f"{router.private_prefix}.{octet}"
        gateway = f"{router.private_prefix}.1"
        run(["ip", "-n", netns, "addr", "add", f"{address}/24", "dev", inner])
        run(["ip", "-n", netns, "route", "add", "default", "via", gateway])
        host = Host(self, name, address, gateway, None)
        host.router = router
        self.hosts[name] = host
        return host

    # ---- impairments --------------------------------------------------------

    def _cut_tables(self, lines):
        script = "".join(f"{line.format(family=family, table=table)}\n"
                         for family, table in (("bridge", "lab_cut"), ("ip", "lab_route"))
                         for line in lines)
        run(["ip", "netns", "exec", self.inet, "nft", "-f", "-"], input_text=script)

    def cut(self, side_a, side_b):
        """Packets between the two groups of hosts are dropped in the internet
        (a host behind a router counts by its router's address)."""
        lines = ["flush set {family} {table} side_a", "flush set {family} {table} side_b"]
        for set_name, side in (("side_a", side_a), ("side_b", side_b)):
            addresses = ", ".join(sorted({h.router.address if h.router else h.address for h in side}))
            lines.append(f"add element {{family}} {{table}} {set_name} {{{{ {addresses} }}}}")
        self._cut_tables(lines)

    def heal(self):
        self._cut_tables(["flush set {family} {table} side_a", "flush set {family} {table} side_b"])

    def blackhole(self, address):
        """Packets to `address` vanish in the internet: no answer, no refusal."""
        self._cut_tables([f"add element {{family}} {{table}} blackholed {{{{ {address} }}}}"])

    # ---- processes ----------------------------------------------------------

    def start(self, host, argv, **popen_args):
        """Starts `argv` inside `host`'s namespace; the lab ends it at close()."""
        popen_args.setdefault("start_new_session", True)
        process = subprocess.Popen(host.exec_argv(argv), **popen_args)
        self.processes.append(process)
        return process

    def stop(self, process, sig=signal.SIGINT, limit=10):
        """Ends one process the lab started: `sig`, then SIGKILL after `limit` s."""
        if process.poll() is None:
            try:
                os.kill(process.pid, sig)
                process.wait(limit)
            except subprocess.TimeoutExpired:
                os.kill(process.pid, signal.SIGKILL)
                process.wait()
            except ProcessLookupError:
                pass
        return process.returncode

    def close(self):
        """Ends every process and removes every namespace the lab made (by PID and by name)."""
        if self._closed:
            return
        self._closed = True
        for process in self.processes:
            if process.poll() is None:
                try:
                    os.kill(process.pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
        for process in self.processes:
            try:
                process.wait(10)
            except subprocess.TimeoutExpired:
                pass
        # Deleting a namespace deletes its interfaces, and a veth pair goes
        # with either of its ends.
        for netns in reversed(self.namespaces):
            for attempt in range(20):
                if run(["ip", "netns", "del", netns], check=False).returncode == 0:
                    break
                time.sleep(0.1)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False
