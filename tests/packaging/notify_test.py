#!/usr/bin/env python3
"""notify_test.py: vzd speaks systemd's notify protocol as vzd.service
(Type=notify) expects: READY=1 only once its socket accepts connections,
with a STATUS naming the socket, and STOPPING=1 on SIGTERM before it exits 0.
The daemon runs on a private data directory, socket and notify socket.

Usage: notify_test.py VZD
"""
import os
import signal
import socket
import subprocess
import sys
import tempfile


def messages(notify, deadline_s=10):
    notify.settimeout(deadline_s)
    while True:
        try:
            data = notify.recv(4096)
        except socket.timeout:
            sys.exit(f"vzd sent no notice within {deadline_s} s")
        yield dict(line.split("=", 1) for line in data.decode().splitlines())


def main(vzd):
    with tempfile.TemporaryDirectory() as work:
        notify_path = os.path.join(work, "notify")
        vzd_socket = os.path.join(work, "vzd.sock")
        notify = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        notify.bind(notify_path)
        env = dict(os.environ, NOTIFY_SOCKET=notify_path, VZ_PLATFORM_DATA_DIR=work,
                   VZ_PLATFORM_SOCKET=vzd_socket)
        daemon = subprocess.Popen([vzd], env=env, stderr=subprocess.DEVNULL)
        try:
            received = messages(notify)
            ready = next(received)
            if ready.get("READY") != "1":
                sys.exit(f"first notice is not READY=1: {ready}")
            # Ready means accepting: a client connects at once.
            client = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            client.connect(vzd_socket)
            client.close()
            if vzd_socket not in ready.get("STATUS", ""):
                sys.exit(f"STATUS does not name the socket: {ready}")
            daemon.send_signal(signal.SIGTERM)
            stopping = next(received)
            if stopping.get("STOPPING") != "1":
                sys.exit(f"no STOPPING=1 after SIGTERM: {stopping}")
            if daemon.wait(timeout=10) != 0:
                sys.exit(f"vzd exited {daemon.returncode} after SIGTERM")
        finally:
            if daemon.poll() is None:
                daemon.kill()
                daemon.wait()
    print("vzd notified READY=1 when accepting and STOPPING=1 on SIGTERM")


if __name__ == "__main__":
    main(sys.argv[1])
