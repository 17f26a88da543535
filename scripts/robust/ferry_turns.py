#!/usr/bin/env python3
"""Serves TURNS client turns through ttyferry on a pseudo-terminal and watches the server.

    ferry_turns.py TURNS PORT PROGRAM [ARGS...]

Starts PROGRAM ARGS (ttyferry, or ttyferry under a wrapper such as valgrind, which keeps the
program's process id) with BAS_SERIAL_PORT_21 pointing at the slave side of a new
pseudo-terminal; the master side plays the device. In each turn a client connects to PORT, sends
one byte that must reach the device, gets one byte from the device, and closes. While a client
is served, at the first turn and every 50th, the server's open descriptors are counted and its
children listed: the count must stay what it was at the first turn, and there must be exactly
one child (the relay) and no zombie. After the last turn the server must be left without
children, and its output must hold each progress line exactly once per turn. Every wait is
bounded. Prints one line of figures; exit status 0 when every check held. With FERRY_PID_FILE
set, the server's process id is written to that file."""
import os
import pty
import select
import socket
import subprocess
import sys
import time
import tty

WAIT = 20.0  # seconds for any single step (generous: the server may run under valgrind)


def fail(text):
    print(f"FAIL {text}")
    sys.exit(1)


def read_exact(fd, count, what):
    data = b""
    deadline = time.monotonic() + WAIT
    while len(data) < count:
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([fd], [], [], left)[0]:
            fail(f"timed out waiting for {what}")
        chunk = os.read(fd, count - len(data))
        if not chunk:
            fail(f"end of file waiting for {what}")
        data += chunk
    return data


def children(pid):
    """(pid, state) of every process whose parent is pid."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        fields = stat[stat.rindex(")") + 2:].split()
        if int(fields[1]) == pid:
            found.append((int(entry), fields[0]))
    return found


def descriptors(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def connect(port):
    deadline = time.monotonic() + WAIT
    while True:
        try:
            return socket.create_connection(("127.0.0.1", port), timeout=WAIT)
        except OSError:
            if time.monotonic() > deadline:
                fail("cannot connect")
            time.sleep(0.05)


def main():
    turns, port, command = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3:]
    master, slave = pty.openpty()
    tty.setraw(master)
    env = dict(os.environ, BAS_SERIAL_PORT_21=os.ttyname(slave))
    if port != 5001:
        env["TTYFERRY_TCP_PORT"] = str(port)
    out_path = f"/tmp/ferry_turns.{os.getpid()}.out"
    with open(out_path, "wb") as out:
        server = subprocess.Popen(command, env=env, stdout=out, stderr=subprocess.STDOUT)
    if "FERRY_PID_FILE" in os.environ:
        with open(os.environ["FERRY_PID_FILE"], "w") as f:
            f.write(f"{server.pid}\n")
    start = time.monotonic()
    baseline = None
    max_children = 0
    try:
        for turn in range(1, turns + 1):
            client = connect(port)
            sent = bytes([turn % 251])
            client.sendall(sent)
            if read_exact(master, 1, f"the client's byte in turn {turn}") != sent:
                fail(f"wrong byte at the device in turn {turn}")
            back = bytes([(turn * 7) % 256])
            os.write(master, back)
            if read_exact(client.fileno(), 1, f"the device's byte in turn {turn}") != back:
                fail(f"wrong byte at the client in turn {turn}")
            if turn == 1 or turn % 50 == 0 or turn == turns:
                kids = children(server.pid)
                max_children = max(max_children, len(kids))
                if any(state == "Z" for _, state in kids):
                    fail(f"zombie child in turn {turn}: {kids}")
                if len(kids) != 1:
                    fail(f"{len(kids)} children while serving turn {turn}: {kids}")
                fds = descriptors(server.pid)
                if baseline is None:
                    baseline = fds
                elif fds != baseline:
                    fail(f"{fds} descriptors in turn {turn}, {baseline} in turn 1")
            client.close()
        # The last turn's relay is ended and reaped.
        deadline = time.monotonic() + WAIT
        while children(server.pid):
            if time.monotonic() > deadline:
                fail(f"children left after the last turn: {children(server.pid)}")
            time.sleep(0.05)
        final_fds = descriptors(server.pid)
        elapsed = time.monotonic() - start
    finally:
        server.terminate()
        try:
            server.wait(timeout=WAIT)
        except subprocess.TimeoutExpired:
            server.kill()
            server.wait()
    with open(out_path, "rb") as f:
        lines = f.read().split(b"\n")
    os.unlink(out_path)
    accepted = lines.count(b"New client accepted\r")
    exiting = lines.count(b"Client exiting\r")
    if accepted != turns or exiting != turns:
        fail(f"{accepted} 'New client accepted' and {exiting} 'Client exiting' lines for {turns} turns")
    print(f"{turns} turns in {elapsed:.1f} s, descriptors {baseline} at the first turn and "
          f"{final_fds} idle at the end, at most {max_children} child, no zombie, "
          f"every progress line once")


if __name__ == "__main__":
    main()
