#!/usr/bin/env python3
"""Measured runs of the change stream against a real vzd (not a test).

  change_stream_load.py BUILD_DIR latency [N]
      N (default 1000) `vzcfg filter-map set` runs while one `vzcfg watch`
      prints the stream: the time from starting each set to its watch line
      (median and max, ms).
  change_stream_load.py BUILD_DIR stalled [N]
      16 subscribers that never read (the subscribers' cap) while N
      (default 5000) filter-map SETs go in over raw frames: the daemon's
      VmRSS and VmHWM, and the round trip of another client's GET, before
      the subscribers connect and while they are connected (median and
      max, ms).

The daemon runs in a fresh directory under /tmp on its own socket; it is
stopped by its pid and the directory removed at the end.
"""
import os
import shutil
import select
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import time

VERSION = 0x565A0001
FILTER_MAP = 7948
SUBSCRIBE = 9300


def frame(opcode, op, payload):
    return struct.pack(">IIII", VERSION, opcode, op, len(payload)) + payload


def filter_map(name, subject=""):
    field = lambda s: s.encode()[:63].ljust(64, b"\0")
    return field(name) + field(subject) + field("") + field("") + b"\0" * 4


def call(sock, opcode, op, payload):
    sock.sendall(frame(opcode, op, payload))
    head = recv_all(sock, 8)
    status, length = struct.unpack(">iI", head)
    recv_all(sock, length)
    return status


def recv_all(sock, n):
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            raise RuntimeError("the daemon closed the connection")
        data += chunk
    return data


def vm(pid):
    out = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(("VmRSS:", "VmHWM:")):
                out[line.split(":")[0]] = int(line.split()[1])
    return out


def connect(path):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.connect(path)
    return s


def main():
    build, what = sys.argv[1], sys.argv[2]
    count = int(sys.argv[3]) if len(sys.argv) > 3 else (1000 if what == "latency" else 5000)
    work = tempfile.mkdtemp(prefix="vz-stream-load.")
    env = dict(os.environ, VZ_PLATFORM_DATA_DIR=work, VZ_PLATFORM_SOCKET=work + "/vzd.sock")
    sock_path = work + "/vzd.sock"
    daemon = subprocess.Popen([build + "/vzd", "--log", work + "/vzd.log"], env=env,
                              stderr=subprocess.PIPE)
    daemon.stderr.readline()  # "vzd: listening on ..."
    try:
        if what == "latency":
            latency(build, env, count)
        else:
            stalled(daemon.pid, sock_path, count)
    finally:
        daemon.terminate()
        daemon.wait()
        shutil.rmtree(work, ignore_errors=True)


def latency(build, env, count):
    watch = subprocess.Popen([build + "/vzcfg", "watch"], env=env, stdout=subprocess.PIPE)
    time.sleep(0.3)
    times = []
    for i in range(count):
        start = time.monotonic()
        subprocess.run([build + "/vzcfg", "filter-map", "set", f"m{i % 100}", "--subject",
                        f"CN={i}"], env=env, stdout=subprocess.DEVNULL, check=True)
        line = watch.stdout.readline()
        times.append((time.monotonic() - start) * 1000)
        assert b"filter-map" in line, line
    watch.terminate()
    watch.wait()
    print(f"set to watch line over {count} changes: median {statistics.median(times):.2f} ms, "
          f"max {max(times):.2f} ms")


def round_trips(path, n=300):
    s = connect(path)
    times = []
    for i in range(n):
        start = time.monotonic()
        call(s, FILTER_MAP, 1, filter_map(f"m{i % 100}"))
        times.append((time.monotonic() - start) * 1000)
    s.close()
    return statistics.median(times), max(times)


def stalled(pid, path, count):
    writer = connect(path)
    for i in range(100):
        call(writer, FILTER_MAP, 3, filter_map(f"m{i}", "warm"))
    print("before: VmRSS/VmHWM KiB", vm(pid), "GET round trip median %.3f max %.3f ms" %
          round_trips(path))
    subs = []
    for _ in range(16):
        s = connect(path)
        s.sendall(frame(SUBSCRIBE, 0, struct.pack(">IQ", 0, 0)))
        subs.append(s)  # never read
    for i in range(count):
        call(writer, FILTER_MAP, 3, filter_map(f"m{i % 100}", "x" * 60 + str(i)))
    print(f"after {count} SETs with 16 stalled subscribers: VmRSS/VmHWM KiB", vm(pid),
          "GET round trip median %.3f max %.3f ms" % round_trips(path))
    # Each stalled subscriber is told it overran and closed.
    closed = 0
    deadline = time.monotonic() + 5
    for s in subs:
        s.settimeout(max(0.1, deadline - time.monotonic()))
        try:
            while s.recv(65536):
                pass
            closed += 1
        except ConnectionResetError:
            closed += 1
        except OSError:
            pass
    print(f"subscribers closed by the daemon: {closed} of {len(subs)}")


if __name__ == "__main__":
    main()
