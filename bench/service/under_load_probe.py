#!/usr/bin/env python3
"""Probes of controllerd, fabric and pktsplit under load, run by hand against built binaries.

  under_load_probe.py bodies    BIN_DIR   # RSS while 20 clients without a token send 15 MiB bodies
  under_load_probe.py keepalive BIN_DIR   # wait of a new client while 768 keep-alive connections idle
  under_load_probe.py events    BIN_DIR   # RSS as the event histories of more and more labs fill
  under_load_probe.py fabric    BIN_DIR   # GET /api/links latency while 5 uds starts fail
  under_load_probe.py pktsplit  BIN_DIR   # RSS for HEAD and HTTP/1.0 GETs of a 512 MiB capture

BIN_DIR holds controllerd, fabric and pktsplit. Everything runs on loopback in a temporary
directory; each probe prints its figures and stops what it started (PROBE_KEEP=1 keeps
controllerd's directory and log). The keepalive probe binds
client sockets to 127.0.0.2-101 and needs about 800 descriptors of its own.
"""
import http.client
import json
import os
import resource
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import uuid

from probe_util import free_port, rss_mb, stop_controller, wait_port

MIB = 1 << 20


class PeakRss:
    """Samples a process's RSS every 20 ms until stopped; keeps the largest."""

    def __init__(self, pid):
        self.pid, self.peak, self.run = pid, rss_mb(pid), True
        self.t = threading.Thread(target=self._loop, daemon=True)
        self.t.start()

    def _loop(self):
        while self.run:
            try:
                self.peak = max(self.peak, rss_mb(self.pid))
            except OSError:
                return
            time.sleep(0.02)

    def stop(self):
        self.run = False
        self.t.join()
        return self.peak


def raise_own_limit():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


# ---- controllerd --------------------------------------------------------------------------

ADMIN_PASSWORD = "probe-admin-pw-71c2"


class Controllerd:
    def __init__(self, bin_dir, nofile=None):
        self.dir = tempfile.mkdtemp(prefix="under-load-")
        self.port = free_port()
        binary = os.path.join(bin_dir, "controllerd")
        secret = os.path.join(self.dir, "admin.pw")
        with open(os.open(secret, os.O_WRONLY | os.O_CREAT, 0o600), "w") as f:
            f.write(ADMIN_PASSWORD)
        state = os.path.join(self.dir, "state")
        common = ["-pwhash-ops", "1", "-pwhash-mem", "8192"]
        subprocess.run([binary, "admin", "create", "-state", state, "-username", "admin", "-password-file", secret]
                       + common, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        args = [binary, "-state", state, "-listen", f"127.0.0.1:{self.port}", "-dispatcher", "",
                "-admin-secret-file", secret, "-internal-socket", os.path.join(self.dir, "internal.sock")] + common
        if nofile:
            args = ["prlimit", f"--nofile={nofile[0]}:{nofile[1]}", "--"] + args
        self.log = open(os.path.join(self.dir, "log"), "w")
        self.proc = subprocess.Popen(args, stdout=self.log, stderr=self.log)
        wait_port(self.port)
        self.pid = self.proc.pid

    def call(self, method, path, body=None, token=None):
        c = http.client.HTTPConnection("127.0.0.1", self.port, timeout=60)
        headers = {"Content-Type": "application/json"}
        if token:
            headers["Authorization"] = "Bearer " + token
        c.request(method, path, body=None if body is None else json.dumps(body), headers=headers)
        r = c.getresponse()
        data = r.read()
        c.close()
        return r.status, data

    def login(self):
        status, data = self.call("POST", "/api/v0/auth_extended", {"username": "admin", "password": ADMIN_PASSWORD})
        assert status == 200, data
        return json.loads(data)["token"]

    def stop(self):
        stop_controller(self.proc, self.log, self.dir, 10)


def probe_bodies(bin_dir):
    """20 clients without a token each announce and send 15 MiB to POST /api/v0/import."""
    svc = Controllerd(bin_dir)
    try:
        time.sleep(1)
        before = rss_mb(svc.pid)
        peak = PeakRss(svc.pid)
        body = b"x" * (15 * MIB)
        outcomes = []

        def client():
            s = socket.create_connection(("127.0.0.1", svc.port))
            head = (f"POST /api/v0/import HTTP/1.1\r\nHost: a\r\nContent-Type: application/json\r\n"
                    f"Content-Length: {len(body)}\r\nExpect: 100-continue\r\n\r\n").encode()
            s.sendall(head)
            s.settimeout(2)
            first = b""
            try:
                first = s.recv(64)
            except socket.timeout:
                pass
            sent = 0
            if not first.startswith(b"HTTP/1.1 401"):
                s.settimeout(60)
                try:
                    s.sendall(body)
                    sent = len(body)
                except OSError:
                    pass
            outcomes.append((first.split(b"\r\n")[0].decode(errors="replace"), sent))
            time.sleep(3)  # hold the connection, as a client that goes on sending would
            s.close()

        threads = [threading.Thread(target=client) for _ in range(20)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        top = peak.stop()
        firsts = sorted(set(o[0] for o in outcomes))
        print(f"bodies: RSS {before:.0f} MB before, {top:.0f} MB peak with 20 clients; "
              f"first reply line(s): {firsts}; bodies sent whole: {sum(1 for o in outcomes if o[1])}")
    finally:
        svc.stop()


def probe_keepalive(bin_dir):
    """768 connections from 100 addresses, each answered once and then idle; then a new client."""
    raise_own_limit()
    # A soft and hard limit of 1,024: the caps come out at 768 in all and 96 per address.
    svc = Controllerd(bin_dir, nofile=(1024, 1024))
    held = []
    try:
        request = b"GET /api/v0/authok HTTP/1.1\r\nHost: a\r\n\r\n"
        for i in range(768):
            s = socket.socket()
            s.bind((f"127.0.0.{2 + i % 100}", 0))
            s.connect(("127.0.0.1", svc.port))
            s.sendall(request)
            s.settimeout(10)
            s.recv(4096)
            held.append(s)
        time.sleep(0.5)
        start = time.time()
        answered = None
        while time.time() - start < 130:
            s = socket.socket()
            s.bind(("127.0.1.1", 0))
            s.settimeout(5)
            try:
                s.connect(("127.0.0.1", svc.port))
                s.sendall(request)
                data = s.recv(64)
                if data.startswith(b"HTTP/1.1"):
                    answered = time.time() - start
                    s.close()
                    break
            except OSError:
                pass
            s.close()
            time.sleep(0.2)
        closed = 0
        for s in held:
            s.setblocking(False)
            try:
                if s.recv(1) == b"":
                    closed += 1
            except BlockingIOError:
                pass
            except OSError:
                closed += 1
        wait = "not served within 130 s" if answered is None else f"served after {answered:.2f} s"
        print(f"keepalive: 768 idle keep-alive connections held; a new client {wait}; "
              f"{closed} idle connections were closed")
    finally:
        for s in held:
            s.close()
        svc.stop()


def probe_events(bin_dir):
    """Labs whose notes change 300 times each (60,000 characters a time); RSS as labs are added."""
    svc = Controllerd(bin_dir)
    try:
        token = svc.login()
        time.sleep(1)
        print(f"events: RSS {rss_mb(svc.pid):.0f} MB with no lab")
        labs = 0
        for target in (1, 4, 8, 12):
            while labs < target:
                status, data = svc.call("POST", "/api/v0/labs", {"title": f"lab {labs}"}, token)
                assert status == 200, data
                lab = json.loads(data)["id"]
                for i in range(300):
                    notes = (f"{i:06d}" + "n" * 59994)
                    status, data = svc.call("PATCH", f"/api/v0/labs/{lab}", {"notes": notes}, token)
                    assert status == 200, data
                labs += 1
            print(f"events: RSS {rss_mb(svc.pid):.0f} MB with {labs} labs of 300 changes")
    finally:
        svc.stop()


# ---- fabric -------------------------------------------------------------------------------

def probe_fabric(bin_dir):
    """Five links whose uds port names a socket whose backlog is full; GET /api/links meanwhile."""
    work = tempfile.mkdtemp(prefix="fabric-probe-")
    port = free_port()
    log = open(os.path.join(work, "log"), "w")
    proc = subprocess.Popen([os.path.join(bin_dir, "fabric"), "-apiaddress", f"127.0.0.1:{port}", "-nopcapmux",
                             "-noremotemux", "-nosysctlipv6", "-unixsockgroup", "root"], stdout=log, stderr=log)
    listeners, fillers = [], []
    try:
        wait_port(port)
        ids = []
        for i in range(5):
            path = os.path.join(work, f"peer{i}.sock")
            l = socket.socket(socket.AF_UNIX)
            l.bind(path)
            l.listen(0)
            listeners.append(l)
            # The backlog filled: a further connect finds no room and nobody ever accepts.
            for _ in range(2):
                f = socket.socket(socket.AF_UNIX)
                f.setblocking(False)
                try:
                    f.connect(path)
                except OSError:
                    pass
                fillers.append(f)
            doc = {"name": f"l{i}", "left": {"driver": "uds", "config": {"socket_path": path}},
                   "right": {"driver": "udp", "config": {"lport": 21000 + i, "host": "127.0.0.1",
                                                         "rport": 22000 + i}}}
            c = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
            c.request("POST", "/api/links", json.dumps(doc))
            r = c.getresponse()
            ids.append(json.loads(r.read())["id"])
            c.close()
        results = []

        def start(link):
            c = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
            t0 = time.time()
            c.request("PUT", f"/api/links/{link}/start")
            r = c.getresponse()
            r.read()
            results.append((r.status, time.time() - t0))

        threads = [threading.Thread(target=start, args=(link,)) for link in ids]
        for t in threads:
            t.start()
        latencies = []
        t_end = time.time() + 3
        while time.time() < t_end or any(t.is_alive() for t in threads):
            c = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
            t0 = time.time()
            c.request("GET", "/api/links")
            c.getresponse().read()
            latencies.append(time.time() - t0)
            c.close()
            time.sleep(0.05)
        for t in threads:
            t.join()
        print(f"fabric: 5 uds starts answered {sorted(set(s for s, _ in results))} after "
              f"{min(d for _, d in results):.2f}-{max(d for _, d in results):.2f} s; GET /api/links meanwhile "
              f"({len(latencies)} calls): max {max(latencies) * 1000:.0f} ms, "
              f"median {sorted(latencies)[len(latencies) // 2] * 1000:.0f} ms")
    finally:
        proc.terminate()
        proc.wait(10)
        log.close()
        for s in listeners + fillers:
            s.close()
        shutil.rmtree(work, ignore_errors=True)


# ---- pktsplit -----------------------------------------------------------------------------

class Authorising(threading.Thread):
    """A controller stand-in that allows every capture key."""

    def __init__(self):
        super().__init__(daemon=True)
        import http.server

        class H(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                self.send_response(200)
                self.send_header("Content-Length", "0")
                self.end_headers()

            def log_message(self, *a):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), H)
        self.port = self.server.server_address[1]

    def run(self):
        self.server.serve_forever()


def probe_pktsplit(bin_dir):
    work = tempfile.mkdtemp(prefix="pktsplit-probe-")
    pcaps = os.path.join(work, "pcaps") + "/"
    os.makedirs(pcaps)
    key = str(uuid.uuid4())
    with open(os.path.join(pcaps, key + ".pcap"), "wb") as f:
        chunk = os.urandom(MIB)
        for _ in range(512):
            f.write(chunk)
    auth = Authorising()
    auth.start()
    port = free_port()
    log = open(os.path.join(work, "log"), "w")
    proc = subprocess.Popen([os.path.join(bin_dir, "pktsplit"), "-bindapi", f"127.0.0.1:{port}",
                             "-controller", f"127.0.0.1:{auth.port}", "-dispatcher", "127.0.0.1:1", "-usetls=false",
                             "-path", os.path.join(work, "pktsplit.sock"), "-pcapDir", pcaps],
                            stdout=log, stderr=log)
    try:
        wait_port(port)
        time.sleep(0.5)
        base = rss_mb(proc.pid)

        def exchange(request, read_body):
            s = socket.create_connection(("127.0.0.1", port))
            s.sendall(request.encode())
            got = 0
            first = b""
            while True:
                data = s.recv(1 << 16)
                if not data:
                    break
                if not first:
                    first = data[:64]
                got += len(data)
                if not read_body and b"\r\n\r\n" in data:
                    break
            s.close()
            return first.split(b"\r\n")[0].decode(errors="replace"), got

        peak = PeakRss(proc.pid)
        line, _ = exchange(f"HEAD /api/v0/pcap/{key} HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n", False)
        head_peak = peak.stop()
        print(f"pktsplit: RSS {base:.0f} MB idle; HEAD of 512 MiB ({line}): peak {head_peak:.0f} MB")
        peak = PeakRss(proc.pid)
        results = []
        threads = [threading.Thread(target=lambda: results.append(
            exchange(f"GET /api/v0/pcap/{key} HTTP/1.0\r\n\r\n", True))) for _ in range(4)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        get_peak = peak.stop()
        print(f"pktsplit: 4 parallel HTTP/1.0 GETs of 512 MiB ({sorted(set(r[0] for r in results))}, "
              f"{min(r[1] for r in results) / MIB:.0f} MiB each incl. head): peak {get_peak:.0f} MB")
    finally:
        proc.terminate()
        proc.wait(10)
        log.close()
        auth.server.shutdown()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    probes = {"bodies": probe_bodies, "keepalive": probe_keepalive, "events": probe_events,
              "fabric": probe_fabric, "pktsplit": probe_pktsplit}
    if len(sys.argv) != 3 or sys.argv[1] not in probes:
        print(__doc__)
        sys.exit(2)
    probes[sys.argv[1]](sys.argv[2])
