"""Takes loopback ports as the other programs of a busy machine do, to run
beside a test suite: listeners on 127.0.0.1:0 that share their port
(SO_REUSEPORT), about 3,000 a second, each held 0.2 s. A port that a suite or
the program chose and released may be handed to one of them before its server
binds it.

    python3 e2e/port_stealer.py [--seconds 900] [--rate 3000] [--hold 0.2]

Bounded: it stops after --seconds, or on SIGTERM / Ctrl-C, and never holds
more than --rate * --hold listeners at once. Prints how many it opened."""

import argparse
import collections
import signal
import socket
import sys
import time


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--seconds", type=float, default=900)
    parser.add_argument("--rate", type=int, default=3000, help="listeners opened a second")
    parser.add_argument("--hold", type=float, default=0.2, help="seconds each listener is held")
    args = parser.parse_args()
    stopping = []
    signal.signal(signal.SIGTERM, lambda *_: stopping.append(True))
    most = max(1, int(args.rate * args.hold))
    held = collections.deque()
    opened = 0
    started = time.monotonic()
    deadline = started + args.seconds
    try:
        while not stopping and time.monotonic() < deadline:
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
    except KeyboardInterrupt:
        pass
    finally:
        for _, s in held:
            s.close()
    print(f"port stealer: {opened} listeners in {time.monotonic() - started:.0f} s", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
