"""A loopback TCP proxy of the tests' own, in front of a server, that does to each connection what
its plan says: pass it through, cut it (a reset) once so many bytes of the answer have gone to the
client, stall it (keep it open and pass nothing more) at such a count, or reset it at once. With a
delay, every byte passed reaches the other side that much later, each way, as over a link of twice
that round trip; the bandwidth is left as it is."""
import collections
import fcntl
import socket
import struct
import termios
import threading
import time

from harness import wait_for


class Action:
    def __init__(self, kind="pass", at=0):
        self.kind, self.at = kind, at  # kind: pass, cut, stall, refuse


PASS = Action("pass")


def cut(at):
    return Action("cut", at)


def stall(at):
    return Action("stall", at)


REFUSE = Action("refuse")


class Proxy:
    """Listens on 127.0.0.1:port and forwards to 127.0.0.1:upstream. plan: a list of Actions, one per
    accepted connection in order; connections beyond it get `rest`. delay: seconds added each way
    to connections that are passed through. buffer: the size of the proxy's own socket buffers in
    bytes (the system's, which grow to megabytes on loopback, where not given); what is in them when
    a connection is cut is lost, as what is in flight on a real link."""

    def __init__(self, port, upstream, plan=(), rest=PASS, delay=0.0, buffer=None):
        self.port, self.upstream, self.plan, self.rest = port, upstream, list(plan), rest
        self.delay, self.buffer = delay, buffer
        # Delayed connections only: requests passed on ("GET " lines from the client), answers
        # passed back (status lines from the server), and the most requests that had gone to the
        # server ahead of their answers at any moment, per connection. They count on sight, so they
        # hold only when no body carries those bytes.
        self.requests, self.answers, self.most_ahead = [], [], []
        self.first_line = []  # of the first request, per delayed connection: whose connection it is
        self.accepted = 0
        self.to_client = []  # bytes passed to the client, per connection
        self.stopping = False
        self.sockets = []
        self.lock = threading.Lock()

    def __enter__(self):
        self.listener = wait_for(self._listen, 300, f"port {self.port} to be free")
        threading.Thread(target=self._accept, daemon=True).start()
        return self

    def _listen(self):
        try:
            return socket.create_server(("127.0.0.1", self.port))
        except OSError:
            return None

    def _accept(self):
        while True:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            with self.lock:
                index = self.accepted
                self.accepted += 1
                self.to_client.append(0)
                self.requests.append(0)
                self.answers.append(0)
                self.most_ahead.append(0)
                self.first_line.append(b"")
                self.sockets.append(client)
            action = self.plan[index] if index < len(self.plan) else self.rest
            threading.Thread(target=self._serve, args=(client, index, action), daemon=True).start()

    @staticmethod
    def _reset(sock):
        # The pump of the client's requests may be blocked reading this socket, which keeps it open
        # past close(): shutting its reading side first wakes the pump (and sends nothing), so that
        # the reset goes out now rather than when the client next writes or gives up.
        try:
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            sock.shutdown(socket.SHUT_RD)
        except OSError:
            pass
        try:
            sock.close()
        except OSError:
            pass

    @staticmethod
    def _drain(sock, limit=2.0):
        """Waits (within limit seconds) until the client has taken in every byte passed to sock, so
        that a cut comes after exactly the bytes counted: a reset drops what is still unsent."""
        deadline = time.monotonic() + limit
        while time.monotonic() < deadline:
            try:
                unsent = struct.unpack("i", fcntl.ioctl(sock, termios.TIOCOUTQ, b"\0\0\0\0"))[0]
            except OSError:
                return
            if unsent == 0:
                return
            time.sleep(0.001)

    def _serve(self, client, index, action):
        if action.kind == "refuse":
            self._reset(client)
            return
        try:
            server = socket.socket()
            if self.buffer:
                server.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, self.buffer)
                client.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, self.buffer)
            server.connect(("127.0.0.1", self.upstream))
        except OSError:
            server.close()
            self._reset(client)
            return
        with self.lock:
            self.sockets.append(server)
        if self.delay > 0 and action.kind == "pass":
            threading.Thread(target=self._delayed, args=(client, server, index, False), daemon=True).start()
            self._delayed(server, client, index, True)
            return

        def upstream_pump():  # the client's requests, passed on whole
            try:
                while True:
                    data = client.recv(65536)
                    if not data:
                        break
                    server.sendall(data)
            except OSError:
                pass

        threading.Thread(target=upstream_pump, daemon=True).start()
        try:
            while not self.stopping:
                data = server.recv(65536)
                if not data:
                    client.shutdown(socket.SHUT_WR)
                    break
                if action.kind in ("cut", "stall"):
                    room = action.at - self.to_client[index]
                    if room <= len(data):
                        client.sendall(data[:max(room, 0)])
                        self.to_client[index] += max(room, 0)
                        if action.kind == "cut":
                            self._drain(client)
                            self._reset(client)
                            server.close()
                        # stall: the connection stays open and silent until the proxy ends
                        return
                client.sendall(data)
                self.to_client[index] += len(data)
        except OSError:
            pass

    def _delayed(self, source, sink, index, to_client):
        """Passes what source sends on to sink self.delay seconds after it came, in order; the end
        of source's stream too. to_client: source is the server of connection index."""
        queue = collections.deque()
        mark = b"HTTP/1." if to_client else b"GET "
        tail = b""
        ready = threading.Condition()

        def deliver():
            while True:
                with ready:
                    while not queue:
                        ready.wait()
                    due, data = queue.popleft()
                wait = due - time.monotonic()
                if wait > 0:
                    time.sleep(wait)
                try:
                    if data is None:
                        sink.shutdown(socket.SHUT_WR)
                        return
                    sink.sendall(data)
                except OSError:
                    return
                if to_client:
                    self.to_client[index] += len(data)

        threading.Thread(target=deliver, daemon=True).start()
        while not self.stopping:
            try:
                data = source.recv(65536)
            except OSError:
                data = b""
            if not to_client and not self.first_line[index]:
                self.first_line[index] = data.split(b"\r\n", 1)[0]
            seen = (tail + data).count(mark) - tail.count(mark)
            tail = (tail + data)[-(len(mark) - 1):]
            with self.lock:
                if to_client:
                    self.answers[index] += seen
                else:
                    self.requests[index] += seen
                ahead = self.requests[index] - self.answers[index]
                self.most_ahead[index] = max(self.most_ahead[index], ahead)
            with ready:
                queue.append((time.monotonic() + self.delay, data or None))
                ready.notify()
            if not data:
                return

    def __exit__(self, *exc):
        self.stopping = True
        try:
            self.listener.shutdown(socket.SHUT_RDWR)  # wakes the accepting thread, which lets the port go
        except OSError:
            pass
        self.listener.close()
        with self.lock:
            for s in self.sockets:
                try:
                    s.close()
                except OSError:
                    pass
