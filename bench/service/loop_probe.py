#!/usr/bin/env python3
"""Who waits on the controller's loop: two controllerd builds side by side, in one run.

  loop_probe.py BEFORE_BIN_DIR AFTER_BIN_DIR [imports|lists|memory|all]

Each BIN_DIR holds a controllerd (release builds). Both run in mock mode (-mock 1:T:0:64:256) on
free loopback ports, each with a state directory of its own in a temporary directory, the
shipped definitions copied in. The scenarios run on one build and then on the other, scenario by
scenario, so that both see the same load from the rest of the machine; figures are ratios
against a baseline taken on the same build in the same run:

  imports  GET /api/v0/authok latency while one client imports 15 MiB bodies (valid 1,000-node
           labs as JSON and YAML, a JSON list, garbage), against authok alone: worst and p99.
  lists    authok p99 while 8, 32 and 64 clients loop GET labs/{id}/nodes?data=true on a
           1,000-node lab (4 interfaces a node, 1,500 links), against authok alone; and how
           busy the loop (controllerd's main thread) was meanwhile. On a machine whose cores
           the clients fill, authok waits for a core too: the loop's share tells the two apart.
  memory   RSS of a fresh controllerd, after ten 5 MiB imports, and after those labs are deleted.

The big-list clients are processes of their own reading raw HTTP, so that the probe's own
client is not held up by theirs. PROBE_KEEP=1 keeps the state directories and logs.
PROBE_SPLIT_CPUS=1 runs the controllers and the probe's own client on the first half of the
machine's CPUs and the big-list clients on the other half: dozens of busy client processes on
the server's cores measure how long the probe waits for a CPU, not for the server.
"""
import http.client
import json
import multiprocessing
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

from probe_util import free_port, rss_mb, stop_controller, thread_cpu_seconds, wait_port

MIB = 1 << 20
HERE = os.path.dirname(os.path.abspath(__file__))
DEFINITIONS = os.path.join(HERE, "..", "..", "orvek_core", "node_definitions", "shipped")
ADMIN_PASSWORD = "loop-probe-admin-5e1a"


def pct(values, q):
    s = sorted(values)
    return s[min(len(s) - 1, int(q * len(s)))] if s else float("nan")


# ---- documents ------------------------------------------------------------------------------

def lab_document(title, nodes=1000, links=1500, config_bytes=0):
    """A lab in the download form: `nodes` servers of 4 interfaces, `links` links, each node's
    configuration `config_bytes` long."""
    doc_nodes = []
    for n in range(nodes):
        node = {"id": f"n{n}", "label": f"server-{n}", "node_definition": "linux_server",
                "x": (n % 40) * 80, "y": (n // 40) * 80, "tags": ["probe"],
                "interfaces": [{"id": f"i{k}", "label": f"eth{k}", "slot": k, "type": "physical"}
                               for k in range(4)]}
        if config_bytes:
            line = f"# server {n} " + "x" * 60 + "\n"
            node["configuration"] = (line * (config_bytes // len(line) + 1))[:config_bytes]
        doc_nodes.append(node)
    doc_links = []
    # Every node's first two interfaces make a ring; then every other node's third to the next
    # node's fourth.
    for n in range(nodes):
        if len(doc_links) < links:
            doc_links.append({"n1": f"n{n}", "i1": "i0", "n2": f"n{(n + 1) % nodes}", "i2": "i1"})
    for n in range(0, nodes - 1, 2):
        if len(doc_links) < links:
            doc_links.append({"n1": f"n{n}", "i1": "i2", "n2": f"n{n + 1}", "i2": "i3"})
    for k, link in enumerate(doc_links):
        link["id"] = f"l{k}"
    return {"lab": {"title": title, "description": "", "notes": ""}, "nodes": doc_nodes, "links": doc_links,
            "annotations": []}


def sized_json(title, size):
    """A 1,000-node lab whose JSON text is close to `size` bytes."""
    bare = len(json.dumps(lab_document(title)))
    per_node = max(0, (size - bare) // 1000 - 40)
    return json.dumps(lab_document(title, config_bytes=per_node)).encode()


def to_yaml(value, indent=0):
    """Block YAML of a document of dictionaries, lists, texts and numbers (texts quoted)."""
    pad = " " * indent
    out = []
    if isinstance(value, dict):
        for k, v in value.items():
            if isinstance(v, (dict, list)) and v:
                out.append(f"{pad}{k}:\n{to_yaml(v, indent + 2)}")
            else:
                out.append(f"{pad}{k}: {scalar(v)}")
    else:
        for v in value:
            if isinstance(v, dict) and v:
                inner = to_yaml(v, indent + 2).lstrip()
                out.append(f"{pad}- {inner}")
            else:
                out.append(f"{pad}- {scalar(v)}")
    return "\n".join(out)


def scalar(v):
    if isinstance(v, bool):
        return "true" if v else "false"
    if isinstance(v, (int, float)):
        return str(v)
    if isinstance(v, dict):
        return "{}"
    if isinstance(v, list):
        return "[]"
    return json.dumps(v)


# ---- one controllerd ------------------------------------------------------------------------

class Controllerd:
    def __init__(self, name, bin_dir):
        self.name = name
        self.dir = tempfile.mkdtemp(prefix=f"loop-probe-{name}-")
        self.port = free_port()
        binary = os.path.join(bin_dir, "controllerd")
        secret = os.path.join(self.dir, "admin.pw")
        with open(os.open(secret, os.O_WRONLY | os.O_CREAT, 0o600), "w") as f:
            f.write(ADMIN_PASSWORD)
        state = os.path.join(self.dir, "state")
        os.makedirs(state)
        shutil.copytree(DEFINITIONS, os.path.join(state, "definitions"))
        common = ["-pwhash-ops", "1", "-pwhash-mem", "8192"]
        subprocess.run([binary, "admin", "create", "-state", state, "-username", "admin", "-password-file", secret]
                       + common, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        args = [binary, "-state", state, "-listen", f"127.0.0.1:{self.port}", "-dispatcher", "",
                "-admin-secret-file", secret, "-internal-socket", os.path.join(self.dir, "internal.sock"),
                "-dropfolder", os.path.join(self.dir, "drop"), "-dropfolder-group", "",
                "-mock", "1:T:0:64:256"] + common
        self.log = open(os.path.join(self.dir, "log"), "w")
        self.proc = subprocess.Popen(args, stdout=self.log, stderr=self.log)
        wait_port(self.port)
        self.pid = self.proc.pid
        self.token = self.login()

    def call(self, method, path, body=None, raw=None, timeout=300):
        c = http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)
        headers = {"Authorization": "Bearer " + self.token} if getattr(self, "token", None) else {}
        data = raw if raw is not None else (None if body is None else json.dumps(body).encode())
        if data is not None:
            headers["Content-Type"] = "application/json"
        c.request(method, path, body=data, headers=headers)
        r = c.getresponse()
        out = r.read()
        c.close()
        return r.status, out

    def login(self):
        status, data = self.call("POST", "/api/v0/auth_extended", {"username": "admin", "password": ADMIN_PASSWORD})
        assert status == 200, data
        return json.loads(data)["token"]

    def import_lab(self, raw):
        status, data = self.call("POST", "/api/v0/import", raw=raw)
        return status, (json.loads(data).get("id") if status == 200 else data[:200])

    def delete_lab(self, lab):
        status, data = self.call("DELETE", f"/api/v0/labs/{lab}")
        assert status in (200, 204), data

    def stop(self):
        stop_controller(self.proc, self.log, self.dir, 20)


class SmallProbe:
    """Loops GET /api/v0/authok on one keep-alive connection, timing each, until stopped."""

    def __init__(self, svc, pause=0.005):
        self.svc, self.pause, self.times, self.run = svc, pause, [], True
        self.t = threading.Thread(target=self._loop, daemon=True)
        self.t.start()

    def _loop(self):
        c = http.client.HTTPConnection("127.0.0.1", self.svc.port, timeout=300)
        headers = {"Authorization": "Bearer " + self.svc.token}
        while self.run:
            t0 = time.perf_counter()
            c.request("GET", "/api/v0/authok", headers=headers)
            r = c.getresponse()
            r.read()
            self.times.append(time.perf_counter() - t0)
            time.sleep(self.pause)
        c.close()

    def stop(self):
        self.run = False
        self.t.join()
        return self.times


def alone(svc, seconds):
    probe = SmallProbe(svc)
    time.sleep(seconds)
    return probe.stop()


# ---- imports ---------------------------------------------------------------------------------

def import_bodies():
    doc = json.loads(sized_json("import probe", 15 * MIB))
    as_json = json.dumps(doc).encode()
    as_yaml = to_yaml(doc).encode()
    # The same size again as a YAML-read list (a text that does not start with "{"), and bytes
    # that are no document at all.
    as_list = json.dumps([doc["nodes"]] * (len(as_json) // len(json.dumps(doc["nodes"])) + 1)).encode()[:15 * MIB]
    garbage = (b"lab: [" + b"x, " * (15 * MIB // 3))[:15 * MIB]
    return [("json lab", as_json), ("yaml lab", as_yaml), ("json list", as_list), ("garbage", garbage)]


def scenario_imports(svc, bodies):
    base = alone(svc, 3)
    out = {"alone": base}
    for name, body in bodies:
        probe = SmallProbe(svc)
        time.sleep(0.3)
        t0 = time.perf_counter()
        status, lab = svc.import_lab(body)
        took = time.perf_counter() - t0
        time.sleep(0.3)
        times = probe.stop()
        if status == 200:
            svc.delete_lab(lab)
        out[name] = (times, status, took, len(body))
    return out


def report_imports(results):
    print("imports: GET authok latency while one client imports 15 MiB bodies (ms)")
    for name, res in results.items():
        base = res["alone"]
        print(f"  {name:6s} alone: p99 {pct(base, 0.99) * 1e3:7.2f}  max {max(base) * 1e3:7.2f}  ({len(base)} calls)")
        for body_name, (times, status, took, size) in ((k, v) for k, v in res.items() if k != "alone"):
            print(f"  {name:6s} {body_name:9s} ({size / MIB:4.1f} MiB, {status}, import {took:5.2f} s): "
                  f"p99 {pct(times, 0.99) * 1e3:8.2f}  max {max(times) * 1e3:8.2f}  "
                  f"max/alone-p99 {max(times) / pct(base, 0.99):7.1f}x  ({len(times)} calls)")


# ---- big lists -------------------------------------------------------------------------------

def cpu_halves():
    cpus = sorted(os.sched_getaffinity(0))
    return set(cpus[:len(cpus) // 2]), set(cpus[len(cpus) // 2:])


def list_client(port, token, target, stop, counts, index):
    if os.environ.get("PROBE_SPLIT_CPUS"):
        os.sched_setaffinity(0, cpu_halves()[1])
    request = (f"GET {target} HTTP/1.1\r\nHost: a\r\nAuthorization: Bearer {token}\r\n\r\n").encode()
    s = socket.create_connection(("127.0.0.1", port))
    # The body is counted into one reused buffer, never gathered: a client that copies every
    # reply it reads spends the CPU the server under test would need.
    sink = bytearray(1 << 20)
    n = 0
    while not stop.is_set():
        s.sendall(request)
        head = b""
        while b"\r\n\r\n" not in head:
            chunk = s.recv(1 << 16)
            if not chunk:
                return
            head += chunk
        head, body = head.split(b"\r\n\r\n", 1)
        length = 0
        for line in head.split(b"\r\n"):
            if line.lower().startswith(b"content-length:"):
                length = int(line.split(b":")[1])
        remaining = length - len(body)
        while remaining > 0:
            got = s.recv_into(sink, min(remaining, len(sink)))
            if not got:
                return
            remaining -= got
        n += 1
    counts[index] = n
    s.close()


def scenario_lists(svc, lab, clients_list, seconds):
    out = {"alone": alone(svc, seconds)}
    target = f"/api/v0/labs/{lab}/nodes?data=true"
    for k in clients_list:
        stop = multiprocessing.Event()
        counts = multiprocessing.Array("i", k)
        procs = [multiprocessing.Process(target=list_client, args=(svc.port, svc.token, target, stop, counts, i))
                 for i in range(k)]
        for p in procs:
            p.start()
        time.sleep(1)
        cpu0, wall0 = thread_cpu_seconds(svc.pid), time.perf_counter()
        times = alone(svc, seconds)
        loop_busy = (thread_cpu_seconds(svc.pid) - cpu0) / (time.perf_counter() - wall0)
        stop.set()
        for p in procs:
            p.join(60)
            if p.is_alive():
                p.kill()
        out[k] = (times, sum(counts) / (seconds + 1), loop_busy)
    return out


def report_lists(results):
    print("lists: GET authok p99 while clients loop GET labs/{id}/nodes?data=true on a 1,000-node lab (ms)")
    for name, res in results.items():
        base = pct(res["alone"], 0.99)
        print(f"  {name:6s} alone: p99 {base * 1e3:7.2f}  ({len(res['alone'])} calls)")
        for k, (times, rate, loop_busy) in ((k, v) for k, v in res.items() if k != "alone"):
            print(f"  {name:6s} {k:2d} clients: p99 {pct(times, 0.99) * 1e3:8.2f}  max {max(times) * 1e3:8.2f}  "
                  f"p99/alone {pct(times, 0.99) / base:6.1f}x  lists/s {rate:6.0f}  loop busy {loop_busy * 100:3.0f}%  "
                  f"({len(times)} calls)")


# ---- memory ----------------------------------------------------------------------------------

def scenario_memory(svc, body, count):
    time.sleep(1)
    start = rss_mb(svc.pid)
    labs = []
    for _ in range(count):
        status, lab = svc.import_lab(body)
        assert status == 200, lab
        labs.append(lab)
    loaded = rss_mb(svc.pid)
    for lab in labs:
        svc.delete_lab(lab)
    time.sleep(1.5)
    return start, loaded, rss_mb(svc.pid)


def report_memory(results, count, size):
    print(f"memory: RSS (MB) before, after {count} imports of {size / MIB:.1f} MiB, and after their labs are deleted")
    for name, (start, loaded, after) in results.items():
        print(f"  {name:6s} start {start:6.0f}  loaded {loaded:6.0f}  after deletion {after:6.0f}  "
              f"after/start {after / start:5.2f}x")


def main():
    if len(sys.argv) not in (3, 4) or sys.argv[3:] not in ([], ["imports"], ["lists"], ["memory"], ["all"]):
        print(__doc__)
        sys.exit(2)
    what = sys.argv[3] if len(sys.argv) == 4 else "all"
    builds = [("before", sys.argv[1]), ("after", sys.argv[2])]
    if os.environ.get("PROBE_SPLIT_CPUS"):
        servers_half, clients_half = cpu_halves()
        os.sched_setaffinity(0, servers_half)  # the controllers started below inherit it
        print(f"controllers and probe on CPUs {sorted(servers_half)}, list clients on {sorted(clients_half)}")
    servers = []
    try:
        for name, bin_dir in builds:
            servers.append(Controllerd(name, bin_dir))
        if what in ("imports", "all"):
            bodies = import_bodies()
            report_imports({svc.name: scenario_imports(svc, bodies) for svc in servers})
        if what in ("lists", "all"):
            lab_json = json.dumps(lab_document("list probe", config_bytes=200)).encode()
            labs = {}
            for svc in servers:
                status, lab = svc.import_lab(lab_json)
                assert status == 200, lab
                labs[svc.name] = lab
            report_lists({svc.name: scenario_lists(svc, labs[svc.name], (8, 32, 64), 5) for svc in servers})
            for svc in servers:
                svc.delete_lab(labs[svc.name])
        if what in ("memory", "all"):
            # Fresh processes: the start is what a controller holds before any lab was loaded.
            for svc in servers:
                svc.stop()
            servers = [Controllerd(name, bin_dir) for name, bin_dir in builds]
            body = sized_json("memory probe", 5 * MIB)
            report_memory({svc.name: scenario_memory(svc, body, 10) for svc in servers}, 10, len(body))
    finally:
        for svc in servers:
            svc.stop()


if __name__ == "__main__":
    main()
