"""What the controller probes share: free loopback ports, waiting for a listener, a process's RSS,
a thread's CPU time, stopping a controller and clearing its directory."""
import os
import shutil
import socket
import subprocess
import time


def rss_mb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return 0.0


def thread_cpu_seconds(pid, tid=None):
    """User and system CPU time of one thread of `pid` (its main thread by default), in seconds."""
    with open(f"/proc/{pid}/task/{tid or pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def wait_port(port, timeout=60):
    end = time.time() + timeout
    while time.time() < end:
        try:
            socket.create_connection(("127.0.0.1", port), 0.5).close()
            return
        except OSError:
            time.sleep(0.1)
    raise RuntimeError(f"nothing listens on {port}")


def stop_controller(proc, log, directory, grace):
    """Ends `proc` (SIGTERM, SIGKILL after `grace` seconds), closes its log and removes its
    directory, which PROBE_KEEP=1 keeps."""
    proc.terminate()
    try:
        proc.wait(grace)
    except subprocess.TimeoutExpired:
        proc.kill()
    log.close()
    if os.environ.get("PROBE_KEEP"):
        print(f"kept {directory} (log: {directory}/log)")
    else:
        shutil.rmtree(directory, ignore_errors=True)
