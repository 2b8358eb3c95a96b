#!/usr/bin/env python3
"""The README's SSH walk through, run as it stands against the daemons scripts/run starts.

scripts/run runs the programs of a build (mock mode, no extra flags); the lines between the
ssh-walk markers then run in bash on a pseudo-terminal, as a user in a terminal runs them: ssh
and scp get the administrator's password through SSH_ASKPASS, and this test types at the
router's console what the README says (Enter, then Ctrl-]). The lines must end with status 0,
the menu must list the router, the scp upload must show in the controller's drop-folder list,
and the router made from the uploaded image must boot. The menu's own log lines must not reach
the terminal.

    readme_ssh_test.py REPO BIN_DIR

Exit 77 (skipped) when not root or when one of the platform's ports is taken; 1 instead where
skips are failures (ORVEK_NO_SKIP=1).
"""
import os
import pty
import re
import select
import shutil
import signal
import socket
import stat
import subprocess
import sys
import tempfile
import time
import grp

REPO, BIN = sys.argv[1], sys.argv[2]
PORTS = [8080, 8001, 8006, 8004, 8005, 8002, 2222]
DROP_FOLDER = "/var/local/tavro2/dropfolder"


def skip(why):
    print("skipped: " + why)
    sys.exit(1 if os.environ.get("ORVEK_NO_SKIP") == "1" else 77)


def listening(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=1).close()
        return True
    except OSError:
        return False


def readme_block():
    text = open(os.path.join(REPO, "README.md"), encoding="utf-8").read()
    m = re.search(r"<!-- ssh-walk:begin -->\n```sh\n(.*?)```\n<!-- ssh-walk:end -->", text, re.S)
    return m.group(1) if m else ""


if os.geteuid() != 0:
    skip("scripts/run needs root")
for p in PORTS:
    if listening(p):
        skip(f"port {p} is in use")

work = tempfile.mkdtemp(prefix="orvek-ssh-walk-")
run_log = os.path.join(work, "run.log")
script = None


def fail(why, out=""):
    print("FAIL: " + why)
    if out:
        print("---- the walk's terminal ----")
        print(out[-6000:])
    print("---- scripts/run output ----")
    try:
        print("".join(open(run_log, errors="replace").readlines()[-40:]))
    except OSError:
        pass
    for name in ("shellgate", "controllerd"):
        try:
            print(f"---- {name}.log ----")
            print("".join(open(os.path.join(work, "logs", name + ".log"), errors="replace").readlines()[-30:]))
        except OSError:
            pass
    sys.exit(1)


def stop_platform():
    global script
    if script is None:
        return
    try:
        os.kill(script.pid, signal.SIGTERM)
        script.wait(timeout=40)
    except (ProcessLookupError, subprocess.TimeoutExpired):
        os.killpg(script.pid, signal.SIGKILL)
        script.wait()
    script = None


try:
    block = readme_block()
    if not block:
        fail("no ssh-walk block in README.md")
    env = dict(os.environ, ORVEK_BIN=BIN, ORVEK_STATE=os.path.join(work, "state"),
               ORVEK_RUN_LOGS=os.path.join(work, "logs"), ORVEK_STOP_GRACE="10", ORVEK_START_TIMEOUT="60")
    with open(run_log, "wb") as log:
        script = subprocess.Popen(["bash", "scripts/run"], cwd=REPO, env=env, stdout=log, stderr=subprocess.STDOUT,
                                  stdin=subprocess.DEVNULL, start_new_session=True)
    deadline = time.monotonic() + 180
    while "platform running" not in open(run_log, errors="replace").read():
        if script.poll() is not None:
            fail("scripts/run ended before the platform ran")
        if time.monotonic() > deadline:
            fail("platform not running within 180 s")
        time.sleep(0.5)
    run_text = open(run_log, errors="replace").read()
    if "shellgate up: SSH on 127.0.0.1:2222" not in run_text:
        fail("scripts/run did not report the SSH service on 127.0.0.1:2222")

    # The drop folder as controllerd made it with its defaults: the SSH service's group may write
    # it, nobody else may enter it.
    st = os.stat(DROP_FOLDER)
    if grp.getgrgid(st.st_gid).gr_name != "tavro2" or stat.S_IMODE(st.st_mode) != 0o2770:
        fail(f"drop folder {DROP_FOLDER}: group {st.st_gid}, mode {oct(stat.S_IMODE(st.st_mode))}")

    state = os.path.join(work, "state")
    askpass = os.path.join(work, "askpass")
    with open(askpass, "w") as f:
        f.write(f"#!/bin/sh\ncat '{state}/secrets/admin_password'\n")
    os.chmod(askpass, 0o700)
    walk_env = {
        "PATH": "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
        "HOME": work,
        "TERM": "xterm",
        "ORVEK_ADMIN_SECRET_FILE": os.path.join(state, "secrets", "admin_password"),
        "ORVEK_SSH_KNOWN_HOSTS": os.path.join(state, "ssh", "known_hosts"),
        "SSH_ASKPASS": askpass,
        "SSH_ASKPASS_REQUIRE": "force",
        "DISPLAY": ":0",
    }

    pid, fd = pty.fork()
    if pid == 0:
        os.execvpe("timeout", ["timeout", "240", "bash", "-euo", "pipefail", "-c", block], walk_env)
    out = b""
    typed_enter = typed_quit = False
    console_at = enter_at = None
    deadline = time.monotonic() + 260
    while True:
        if time.monotonic() > deadline:
            os.kill(pid, signal.SIGKILL)
            fail("the walk did not end within 260 s", out.decode(errors="replace"))
        ready, _, _ = select.select([fd], [], [], 0.2)
        if ready:
            try:
                chunk = os.read(fd, 65536)
            except OSError:
                chunk = b""
            if not chunk:
                break
            out += chunk
        # The README's console step: Enter once the console is joined, Ctrl-] once the router's
        # prompt answered it.
        if console_at is None and b"Connecting to console for r1" in out:
            console_at = time.monotonic()
        if console_at is not None and not typed_enter and time.monotonic() - console_at > 2:
            os.write(fd, b"\r")
            typed_enter = True
            enter_at = len(out)
        if typed_enter and not typed_quit and b"r1 login: " in out[enter_at:]:
            os.write(fd, b"\x1d")
            typed_quit = True
    _, status = os.waitpid(pid, 0)
    text = out.decode(errors="replace")
    if not os.WIFEXITED(status) or os.WEXITSTATUS(status) != 0:
        fail(f"the walk ended with status {status}", text)
    if not typed_quit:
        fail("the router's console never answered Enter with its login prompt", text)
    checks = [
        (r"ssh-walk\s+r1\s+0", "the menu's list shows no console of r1"),
        (r'drop folder: \[[^\]]*"walk\.qcow2"', "the uploaded file is not in the drop-folder list"),
        (r"r2 BOOTED from image definition walk-1", "r2 did not boot from the uploaded image"),
    ]
    for pattern, why in checks:
        if not re.search(pattern, text):
            fail(why, text)
    # linehall's own lines go to its log, not to the user's screen.
    for line in ("can't read configuration file", "username: admin", "owner: ", "socktty starts"):
        if line in text:
            fail(f"linehall's log line {line!r} reached the terminal", text)
    if os.path.exists(os.path.join(DROP_FOLDER, "walk.qcow2")):
        fail("the moved image is still in the drop folder", text)

    print("---- the walk's terminal ----")
    print(text[-4000:])
    stop_platform()
    for p in PORTS:
        if listening(p):
            fail(f"port {p} still listening after the stop")
    print("PASS")
finally:
    stop_platform()
    shutil.rmtree(work, ignore_errors=True)
