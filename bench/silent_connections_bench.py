#!/usr/bin/env python3
"""Connections that never send: what they cost za-anpr-server.

Opens CONNECTIONS connections to a fresh server (64 from each of as many
loopback addresses, from 8 processes at once) that send nothing, then for
SECONDS asks /api/health every 200 ms, and prints the server's processor
time over that time and health's answer times.

    bench/silent_connections_bench.py build/bin/za-anpr-server \
        [--before-lib BEFORE/lib] [--rounds 2] [--connections 8000] [--seconds 10]

With --before-lib the same program is run, alternating, with the shared
libraries of another build (LD_LIBRARY_PATH), the build given first.
No model service: the models stay unloaded, which health only reports.
"""
import argparse
import os
import resource
import shutil
import signal
import socket
import statistics
import subprocess
import tempfile
import time
import urllib.request

PER_ADDRESS = 64
PROCESSES = 8


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def health(port):
    t = time.monotonic()
    urllib.request.urlopen(f"http://127.0.0.1:{port}/api/health", timeout=10).read()
    return (time.monotonic() - t) * 1000


def cpu_seconds(pid):
    fields = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def open_silent(port, addresses, k):
    """In a child: connections from every PROCESSES-th address from k, held."""
    held = []
    for a in range(k, addresses, PROCESSES):
        for _ in range(PER_ADDRESS):
            c = socket.socket()
            c.bind((f"127.0.{2 + a // 250}.{1 + a % 250}", 0))
            c.setblocking(False)
            try:
                c.connect(("127.0.0.1", port))
            except BlockingIOError:
                pass
            held.append(c)
    signal.pause()


def run(program, lib, connections, seconds):
    home = tempfile.mkdtemp(prefix="silent-bench-")
    os.makedirs(f"{home}/.zantrel")
    with open(f"{home}/.zantrel/server_config.yaml", "w") as f:
        f.write("health:\n  enabled: false\n")
    env = dict(os.environ, HOME=home, ZANTREL_MODEL_BASE_URL="http://127.0.0.1:9/", ANPR_MMC_ENABLED="false")
    env.pop("ZANTREL_MMC_URL", None)
    if lib:
        env["LD_LIBRARY_PATH"] = lib
    port = free_port()
    server = subprocess.Popen([program, "--host", "127.0.0.1", "--port", str(port)], env=env,
                              stdout=open(f"{home}/server.log", "w"), stderr=subprocess.STDOUT)
    kids = []
    try:
        for _ in range(400):
            try:
                health(port)
                break
            except OSError:
                time.sleep(0.05)
        else:
            raise SystemExit(f"the server did not come up (see {home}/server.log)")
        addresses = (connections + PER_ADDRESS - 1) // PER_ADDRESS
        before = cpu_seconds(server.pid)
        start = time.monotonic()
        for k in range(PROCESSES):
            pid = os.fork()
            if pid == 0:
                try:
                    open_silent(port, addresses, k)
                finally:
                    os._exit(0)
            kids.append(pid)
        answers = []
        while time.monotonic() - start < seconds:
            try:
                answers.append(health(port))
            except OSError:
                answers.append(float("inf"))
            time.sleep(0.2)
        used = cpu_seconds(server.pid) - before
        return used, time.monotonic() - start, answers
    finally:
        for pid in kids:
            os.kill(pid, signal.SIGTERM)
            os.waitpid(pid, 0)
        server.terminate()
        server.wait()
        shutil.rmtree(home, ignore_errors=True)


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("program")
    p.add_argument("--before-lib")
    p.add_argument("--rounds", type=int, default=2)
    p.add_argument("--connections", type=int, default=8000)
    p.add_argument("--seconds", type=float, default=10)
    a = p.parse_args()
    want = a.connections + 1024
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard != resource.RLIM_INFINITY and hard < want:
        raise SystemExit(f"the open-file limit ({hard}) is below {want}")
    resource.setrlimit(resource.RLIMIT_NOFILE, (want, hard))
    builds = [("this build", None)] + ([("before", a.before_lib)] if a.before_lib else [])
    for r in range(a.rounds):
        for name, lib in builds if r % 2 == 0 else reversed(builds):
            used, took, answers = run(a.program, lib, a.connections, a.seconds)
            print(f"round {r + 1}, {name}: server processor time {used:.2f} s in {took:.1f} s; "
                  f"health median {statistics.median(answers):.1f} ms, longest {max(answers):.1f} ms "
                  f"({len(answers)} probes)", flush=True)


if __name__ == "__main__":
    main()
