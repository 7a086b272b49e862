"""Takes loopback ports as the other programs of a busy machine do, to run
beside a test suite: listeners on 127.0.0.1:0 that share their port
(SO_REUSEPORT), about 3,000 a second, each held 0.2 s. A port that a suite or
the program chose and released may be handed to one of them before its server
binds it.

    python3 e2e/port_stealer.py [--seconds 900] [--rate 3000] [--hold 0.2] [-- COMMAND ...]

With a command (a suite, say), the stealer and the command run together in a
network namespace of their own, whose loopback no other program of the
machine uses: it ends when the command ends, with the command's exit status.
Making the namespace needs root (CAP_SYS_ADMIN); without it, or without a
command, the stealer runs on the machine's loopback, bounded: it stops after
--seconds, or on SIGTERM / Ctrl-C, and never holds more than --rate * --hold
listeners at once. Prints how many it opened."""

import argparse
import collections
import ctypes
import fcntl
import os
import signal
import socket
import struct
import subprocess
import sys
import threading
import time

CLONE_NEWNET = 0x40000000
SIOCGIFFLAGS = 0x8913
SIOCSIFFLAGS = 0x8914
IFF_UP = 0x1
IFF_RUNNING = 0x40


def own_network():
    """Moves this process into a new network namespace and brings its
    loopback up; False when the system does not allow it."""
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.unshare(CLONE_NEWNET) != 0:
        return False
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        request = fcntl.ioctl(s, SIOCGIFFLAGS, struct.pack("16sh", b"lo", 0))
        flags = struct.unpack("16sh", request[:18])[1]
        fcntl.ioctl(s, SIOCSIFFLAGS, struct.pack("16sh", b"lo", flags | IFF_UP | IFF_RUNNING))
    return True


def steal(args, stopping):
    most = max(1, int(args.rate * args.hold))
    held = collections.deque()
    opened = 0
    started = time.monotonic()
    deadline = started + args.seconds
    try:
        while not stopping.is_set() and time.monotonic() < deadline:
            now = time.monotonic()
            while held and (held[0][0] <= now or len(held) >= most):
                held.popleft()[1].close()
            # Catch up with the rate: as many as are due since the start.
            due = int((now - started) * args.rate) - opened
            for _ in range(min(due, most)):
                s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
                s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
                s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
                try:
                    s.bind(("127.0.0.1", 0))
                    s.listen(16)
                except OSError:
                    s.close()
                    continue
                held.append((now + args.hold, s))
                opened += 1
            time.sleep(0.001)
    finally:
        for _, s in held:
            s.close()
    print(f"port stealer: {opened} listeners in {time.monotonic() - started:.0f} s", flush=True)


def main():
    argv = sys.argv[1:]
    command = []
    if "--" in argv:
        at = argv.index("--")
        argv, command = argv[:at], argv[at + 1:]
    parser = argparse.ArgumentParser()
    parser.add_argument("--seconds", type=float, default=900)
    parser.add_argument("--rate", type=int, default=3000, help="listeners opened a second")
    parser.add_argument("--hold", type=float, default=0.2, help="seconds each listener is held")
    args = parser.parse_args(argv)
    stopping = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stopping.set())
    if not command:
        try:
            steal(args, stopping)
        except KeyboardInterrupt:
            pass
        return 0
    if own_network():
        print("port stealer: in a network namespace of its own with the command", flush=True)
    else:
        print("port stealer: no network namespace (needs root); on the machine's loopback, bounded", flush=True)
    stealer = threading.Thread(target=steal, args=(args, stopping))
    stealer.start()
    try:
        status = subprocess.call(command)
    except KeyboardInterrupt:
        status = 130
    finally:
        stopping.set()
        stealer.join()
    return status


if __name__ == "__main__":
    sys.exit(main())
