"""A loopback TCP proxy of the tests' own, in front of a server, that does to each connection what
its plan says: pass it through, cut it (a reset) once so many bytes of the answer have gone to the
client, stall it (keep it open and pass nothing more) at such a count, or reset it at once."""
import socket
import struct
import threading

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
    accepted connection in order; connections beyond it get `rest`. buffer: the size of the proxy's
    own socket buffers in bytes (the system's, which grow to megabytes on loopback, where not
    given); what is in them when a connection is cut is lost, as what is in flight on a real link."""

    def __init__(self, port, upstream, plan=(), rest=PASS, buffer=None):
        self.port, self.upstream, self.plan, self.rest = port, upstream, list(plan), rest
        self.buffer = buffer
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
                            self._reset(client)
                            server.close()
                        # stall: the connection stays open and silent until the proxy ends
                        return
                client.sendall(data)
                self.to_client[index] += len(data)
        except OSError:
            pass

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
