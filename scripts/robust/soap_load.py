#!/usr/bin/env python3
"""Sends REQUESTS SOAP requests to soapgate through the web server at URL from CLIENTS threads
at once, and checks every answer byte for byte.

    soap_load.py URL REQUESTS CLIENTS ANSWERS_DIR

Each client thread owns one channel of the data-server stand-in (channels 1, 2, ...) and cycles
through: write a new value (answer 1.000000), read it back, a body with a read and a write (the
read answers the value before, the write 1.000000), a read followed by broken XML (the read is
still answered), and a read and a write of a channel the stand-in does not have (both answer
0.000000). The expected envelopes are the golden files read-23.5.out and write-1.out of
ANSWERS_DIR with the value put in; the body of a request with a read and a write holds the
write's header (with the request's result line) between them. Prints one line of figures; exit status 0 when every answer
was right.

With SOAP_LOAD_DOWN_MARKER set to a path, the data server may be stopped during the run: the
caller creates that file before it stops the server and removes it once the server listens
again. A request during which the file existed may get the answers soapgate gives without a
data server (0.000000 for a read, 0.000000 for a write); it is counted as an outage answer, and
the client's channel value is unknown until its next write (the restarted server has forgotten
it), so the client writes first. Every other answer must be exact."""
import os
import http.client
import sys
import threading
import time
from urllib.parse import urlsplit

UNKNOWN_CHANNEL = 99999


def envelope(template, old, value):
    return template.replace(old, f"{value:.6f}".encode())


def header(result):
    return (b"Content-Type: application/soap+xml; charset=utf-8;\r\n"
            b"X-Gateway-Result: " + result + b"\r\n\r\n")


def main():
    url, total, clients, answers = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
    with open(f"{answers}/read-23.5.out", "rb") as f:
        read_template = f.read()
    with open(f"{answers}/write-1.out", "rb") as f:
        write_template = f.read()

    def read_answer(v):
        return envelope(read_template, b"23.500000", v)

    def write_answer(v):
        return envelope(write_template, b"1.000000", v)

    parts = urlsplit(url)
    lock = threading.Lock()
    counts = {"sent": 0, "wrong": 0, "errors": 0, "outage": 0}
    marker = os.environ.get("SOAP_LOAD_DOWN_MARKER")

    def server_down():
        return marker is not None and os.path.exists(marker)

    def down_answer(kind):
        """What soapgate answers to a body of this kind while the data server is down."""
        if kind in (0, 5):
            return write_answer(0.0)
        if kind == 2:
            return read_answer(0.0) + header(b"failed; data server unreachable") + write_answer(0.0)
        return read_answer(0.0)
    wrong_examples = []
    next_index = iter(range(total))

    def take():
        with lock:
            return next(next_index, None)

    def client(k):
        channel = k + 1
        conn = http.client.HTTPConnection(parts.hostname, parts.port, timeout=30)
        value = 0.0
        step = 0
        while True:
            n = take()
            if n is None:
                break
            kind = step % 6
            if value is None:
                kind = 0  # after an outage: the value is written again first
            step += 1
            if kind == 0:
                new = k * 100000 + step + 0.5
                body = (f"<w><IOWriteChannel>{channel}</IOWriteChannel>"
                        f"<IOWriteValue>{new:.6f}</IOWriteValue></w>")
                expect = write_answer(1.0)
                value = new
            elif kind == 1:
                body = f"<a><b><IOReadRequestChannel>{channel}</IOReadRequestChannel></b></a>"
                expect = read_answer(value)
            elif kind == 2:
                new = k * 100000 + step + 0.25
                body = (f"<r><IOReadRequestChannel> {channel}xyz</IOReadRequestChannel>"
                        f"<IOWriteValue>{new:.6f}</IOWriteValue>"
                        f"<IOWriteChannel>{channel}</IOWriteChannel></r>")
                expect = read_answer(value) + header(b"ok") + write_answer(1.0)
                value = new
            elif kind == 3:
                body = f"<r><IOReadRequestChannel>{channel}</IOReadRequestChannel><broken"
                expect = read_answer(value)
            elif kind == 4:
                body = f"<IOReadRequestChannel>{UNKNOWN_CHANNEL}</IOReadRequestChannel>"
                expect = read_answer(0.0)
            else:
                body = (f"<w><IOWriteChannel>{UNKNOWN_CHANNEL}</IOWriteChannel>"
                        f"<IOWriteValue>5</IOWriteValue></w>")
                expect = write_answer(0.0)
            down_before = server_down()
            try:
                conn.request("POST", parts.path, body=body.encode(),
                             headers={"Content-Type": "application/soap+xml; charset=utf-8"})
                resp = conn.getresponse()
                got = resp.read()
                ok = resp.status == 200 and got == expect
            except (OSError, http.client.HTTPException) as e:
                got, ok = repr(e).encode(), False
                conn.close()
                conn = http.client.HTTPConnection(parts.hostname, parts.port, timeout=30)
                with lock:
                    counts["errors"] += 1
            if not ok and (down_before or server_down()) and got == down_answer(kind):
                ok = True
                value = None
                with lock:
                    counts["outage"] += 1
            with lock:
                counts["sent"] += 1
                if not ok:
                    counts["wrong"] += 1
                    if len(wrong_examples) < 3:
                        wrong_examples.append((body, expect[-120:], got[-120:]))
        conn.close()

    start = time.monotonic()
    threads = [threading.Thread(target=client, args=(k,)) for k in range(clients)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    elapsed = time.monotonic() - start
    print(f"{counts['sent']} requests from {clients} clients in {elapsed:.0f} s "
          f"({counts['sent'] / elapsed:.0f}/s), {counts['wrong']} wrong answers "
          f"({counts['errors']} connection errors)"
          + (f", {counts['outage']} answered as without a data server while it was down"
             if marker else ""))
    for body, expect, got in wrong_examples:
        print(f"  body {body!r}\n  expected ...{expect!r}\n  got      ...{got!r}", file=sys.stderr)
    sys.exit(0 if counts["wrong"] == 0 and counts["sent"] == total else 1)


if __name__ == "__main__":
    main()
