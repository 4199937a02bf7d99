#!/usr/bin/env python3
"""Loopback servers for the connection tests, then the test program itself.

Usage: net_test_server.py MAKE_CERTS_SCRIPT -- COMMAND [ARGS...]

Makes a test CA and its certificates (tests/tls/make-test-certs.sh), listens on 127.0.0.1 on one
plain port and one TLS port per certificate, runs COMMAND with ZELVOR_NET_PORTS
("plain,good,wrongname,expired,selfsigned") and ZELVOR_NET_CA (the CA's PEM file) in its environment,
and exits with its status. It runs as a native process beside a test program that may run under
Wine: Wine's processes reach Linux loopback directly.

Each connection answers its requests in turn by their path, so a test picks how its stream ends:
  /hello             200 with body "hello", kept alive
  /close             200 with body "closing", Connection: close, then the orderly end: on TLS our
                     close_notify (the peer's answer is awaited and counted), on plain TCP a FIN
  /tcp-close         200 with body "cut", then a FIN without close_notify
  /reset             200 with body "reset", then a reset (RST)
  /stall             nothing, until the peer closes
  /big/N             200 with N bytes of body, then as /close
  /sink              a body of Content-Length bytes i % 251 is read and checked; 200 "ok N" or "bad K"
  /close-notifies    200 with the number of close_notify answers received so far
  /tunnel            (plain port) a proxy's "200 Connection established", then the TLS server with
                     the good certificate on the same connection, as behind a tunnel
"""
import os
import socket
import ssl
import struct
import subprocess
import sys
import tempfile
import threading

close_notifies = 0
lock = threading.Lock()
tunnel_context = None  # the good certificate's, for /tunnel


def read_request(conn, pending):
    while b"\r\n\r\n" not in pending:
        chunk = conn.recv(65536)
        if not chunk:
            return None, b""
        pending += chunk
    head, rest = pending.split(b"\r\n\r\n", 1)
    return head.decode("latin-1"), rest


def answer(conn, body, close=False):
    head = "HTTP/1.1 200 OK\r\nContent-Length: %d\r\n%s\r\n" % (len(body), "Connection: close\r\n" if close else "")
    conn.sendall(head.encode() + body)


def reset(conn):
    conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    conn.close()


def orderly_end(conn, tls):
    global close_notifies
    if tls:
        try:
            conn.settimeout(20)
            conn.unwrap()  # our close_notify, then the peer's
            with lock:
                close_notifies += 1
        except (OSError, ssl.SSLError):
            pass
    else:
        conn.shutdown(socket.SHUT_WR)
        try:
            while conn.recv(65536):
                pass
        except OSError:
            pass


def serve(conn, tls):
    pending = b""
    try:
        while True:
            head, pending = read_request(conn, pending)
            if head is None:
                return
            path = head.split(" ")[1] if " " in head else "/"
            if path == "/hello":
                answer(conn, b"hello")
            elif path == "/close":
                answer(conn, b"closing", close=True)
                return orderly_end(conn, tls)
            elif path == "/tcp-close":
                answer(conn, b"cut", close=True)
                conn.shutdown(socket.SHUT_RDWR)  # on TLS: the TCP end, without close_notify
                return
            elif path == "/reset":
                answer(conn, b"reset", close=True)
                return reset(conn)
            elif path == "/stall":
                while conn.recv(65536):
                    pass
                return
            elif path.startswith("/big/"):
                size = int(path[5:])
                conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\nConnection: close\r\n\r\n" % size)
                block = bytes(range(256)) * 256
                while size > 0:
                    piece = block[: min(size, len(block))]
                    conn.sendall(piece)
                    size -= len(piece)
                return orderly_end(conn, tls)
            elif path == "/sink":
                length = 0
                for line in head.split("\r\n"):
                    if line.lower().startswith("content-length:"):
                        length = int(line.split(":", 1)[1])
                got, bad = 0, None
                while got < length:
                    if not pending:
                        pending = conn.recv(65536)
                        if not pending:
                            return
                    take, pending = pending[: length - got], pending[length - got :]
                    for i, b in enumerate(take):
                        if bad is None and b != (got + i) % 251:
                            bad = got + i
                    got += len(take)
                answer(conn, (b"ok %d" % got) if bad is None else (b"bad %d" % bad))
            elif path == "/tunnel" and not tls and not pending:
                conn.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
                conn.settimeout(30)
                inner = tunnel_context.wrap_socket(conn, server_side=True)
                inner.settimeout(None)
                return serve(inner, True)
            elif path == "/close-notifies":
                with lock:
                    answer(conn, b"%d" % close_notifies)
            else:
                answer(conn, b"unknown")
    except (OSError, ssl.SSLError):
        pass
    finally:
        try:
            conn.close()
        except OSError:
            pass


def listen(context):
    server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind(("127.0.0.1", 0))
    server.listen(64)

    def accept_loop():
        while True:
            conn, _ = server.accept()
            if context is None:
                threading.Thread(target=serve, args=(conn, False), daemon=True).start()
                continue

            def handshake(raw=conn):
                try:
                    raw.settimeout(30)
                    tls = context.wrap_socket(raw, server_side=True)
                except (OSError, ssl.SSLError):
                    raw.close()  # a client that refuses the certificate ends here
                    return
                tls.settimeout(None)
                serve(tls, True)

            threading.Thread(target=handshake, daemon=True).start()

    threading.Thread(target=accept_loop, daemon=True).start()
    return server.getsockname()[1]


def main():
    if len(sys.argv) < 4 or sys.argv[2] != "--":
        sys.exit(__doc__)
    certs = tempfile.mkdtemp(prefix="zelvor-net-")
    subprocess.run(["bash", sys.argv[1], certs], check=True, stdout=subprocess.DEVNULL)
    ports = [listen(None)]
    for name in ("good", "wrong-name", "expired", "untrusted"):
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.minimum_version = ssl.TLSVersion.TLSv1_2
        context.load_cert_chain(os.path.join(certs, name + ".pem"), os.path.join(certs, "server.key"))
        ports.append(listen(context))
        if name == "good":
            global tunnel_context
            tunnel_context = context
    env = dict(os.environ, ZELVOR_NET_PORTS=",".join(map(str, ports)), ZELVOR_NET_CA=os.path.join(certs, "ca.pem"))
    status = subprocess.run(sys.argv[3:], env=env).returncode
    subprocess.run(["rm", "-rf", certs])
    sys.exit(status)


if __name__ == "__main__":
    main()
