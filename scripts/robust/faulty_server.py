#!/usr/bin/env python3
"""A data server that fails in one way, on the abstract local socket "/var/tmp/server" (the full
110-byte address, as the gateway's programs name it).

    faulty_server.py MODE

silent: accepts every connection, takes what is sent and never answers.
count:  answers the first request of each connection (the client's object count) with "24",
        then takes what is sent and never answers.
drip:   answers the first request like count; every later one gets a right answer sent one byte
        every 2 seconds.
Prints "listening" once ready; runs until ended by SIGTERM."""
import socket
import sys
import threading
import time

NAME = b"\0/var/tmp/server".ljust(108, b"\0")


def read_request(conn):
    """One Modbus/TCP request: the MBAP header and the length it announces; None at the end."""
    data = b""
    while len(data) < 6 or len(data) < 6 + int.from_bytes(data[4:6], "big"):
        chunk = conn.recv(4096)
        if not chunk:
            return None
        data += chunk
    return data


def answer(request, text):
    # MBAP: transaction and protocol id echoed, length of what follows; then unit, function
    # 106, one string and its NUL.
    pdu = bytes([request[6], request[7], 1]) + text + b"\0"
    return request[0:4] + len(pdu).to_bytes(2, "big") + pdu


def serve(conn, mode):
    with conn:
        first = read_request(conn)
        if first is None:
            return
        if mode != "silent":
            conn.sendall(answer(first, b"24"))
        while True:
            request = read_request(conn)
            if request is None:
                return
            if mode == "drip":
                for byte in answer(request, b"42.5"):
                    time.sleep(2)
                    conn.sendall(bytes([byte]))


def main():
    mode = sys.argv[1]
    server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    server.bind(NAME)
    server.listen(64)
    print("listening", flush=True)
    while True:
        conn, _ = server.accept()
        threading.Thread(target=serve, args=(conn, mode), daemon=True).start()


if __name__ == "__main__":
    main()
