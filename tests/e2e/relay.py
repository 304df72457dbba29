"""A TCP relay between the setup and a server, for links that break or are slow.

The machines' kernel has no queueing disciplines (no netem), so a broken or
distant link is made here, in user space. The relay forwards bytes and knows
nothing of TLS: the setup's TLS session goes end to end to the server, and a
cut shows to both as a connection that ended without close_notify.

    relay = Relay(server.port, cut_after=16 << 20).start()
    part.url = relay.url(server.link_path("1.0", part.name))
    ...
    relay.connections, relay.bytes_to_client, relay.per_connection
    relay.stop()

Options (read when a connection is accepted, so a test may change them
between connections):

* cut_after=N: once N bytes went from the server to the client on a
  connection, close both of its sides. The client gets exactly N bytes, then
  end of stream (FIN); with reset=True it gets a TCP reset instead, and may
  then lose the bytes still in the relay's send queue, as on a real link.
* delay_ms=D: hold every chunk D ms in each direction before passing it on
  (a round trip costs 2 x D; throughput is not limited).
* connect_delay_ms=C: after accepting, wait C ms before the first byte
  flows either way, as a new connection to a distant host costs more.
* rate=R: the link toward the client carries at most R bytes a second,
  shared by all its connections: each chunk leaves once the link has sent
  the ones before it (and then takes the delay), as on a real line, where
  loopback would carry a part at memory speed.

One thread accepts per listening address; each connection gets a thread that
owns its two sockets, a reader thread per direction and, with a delay, a
writer thread per direction. The threads spend their time in recv and send,
outside the GIL. Sockets are closed only by the connection's own thread,
after its readers and writers ended, so that no thread ever works on a
number the kernel already gave to another socket; the other threads only
shut sockets down, which wakes whatever waits on them.
"""
import errno
import queue
import socket
import struct
import threading
import time

CHUNK = 65536
# After a cut, how long the client may take to close its side before the
# relay closes it anyway (it keeps reading and dropping what the client sends
# meanwhile, so that its own close cannot turn into a reset that loses the
# last bytes on their way to the client).
LINGER_SECONDS = 5.0


class _Conn:
    def __init__(self, index, client):
        self.index = index
        self.client = client
        self.upstream = None
        self.to_client = 0
        self.to_upstream = 0
        self.cut = False
        self.dead = False


def _shutdown(sock, how=socket.SHUT_RDWR):
    if sock is None:
        return
    try:
        sock.shutdown(how)
    except OSError:
        pass


def _bind_pair(port):
    """Listening sockets on 127.0.0.1 and, where the host has IPv6, on ::1
    with the same port: "localhost" may resolve to either, first."""
    for _ in range(20):
        v4 = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        v4.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            v4.bind(("127.0.0.1", port))
        except OSError:
            v4.close()
            raise
        got = v4.getsockname()[1]
        try:
            v6 = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
        except OSError:
            return [v4]
        v6.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        v6.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
        try:
            v6.bind(("::1", got))
        except OSError as e:
            v6.close()
            if e.errno in (errno.EADDRNOTAVAIL, errno.EAFNOSUPPORT):
                return [v4]
            v4.close()
            if port:
                raise
            continue  # the ephemeral port was taken on ::1; pick another
        return [v4, v6]
    raise OSError("no free port on both 127.0.0.1 and ::1")


class Relay:
    """Forwards each connection on localhost:port to upstream_host:upstream_port."""

    def __init__(self, upstream_port, upstream_host="127.0.0.1", cut_after=None, delay_ms=0, connect_delay_ms=0,
                 reset=False, port=0, host="localhost", rate=None):
        self.upstream = (upstream_host, int(upstream_port))
        self.cut_after = cut_after
        self.delay_ms = delay_ms
        self.rate = rate
        self._link_free = 0.0  # when the line toward the client has sent all it was given
        self.connect_delay_ms = connect_delay_ms
        self.reset = reset
        self.host = host
        self._lock = threading.Lock()
        self._stop = threading.Event()
        self._conns = []
        self._threads = []
        self._listen = _bind_pair(port)
        self.port = self._listen[0].getsockname()[1]

    # -- addresses
    @property
    def origin(self):
        return f"https://{self.host}:{self.port}"

    def url(self, path):
        return self.origin + path

    # -- counters
    @property
    def connections(self):
        """Connections accepted so far."""
        with self._lock:
            return len(self._conns)

    @property
    def per_connection(self):
        """Bytes that went from the server to the client, per connection in
        the order they were accepted."""
        with self._lock:
            return [c.to_client for c in self._conns]

    @property
    def bytes_to_client(self):
        with self._lock:
            return sum(c.to_client for c in self._conns)

    @property
    def bytes_to_upstream(self):
        with self._lock:
            return sum(c.to_upstream for c in self._conns)

    @property
    def cuts(self):
        """Connections the relay cut."""
        with self._lock:
            return sum(1 for c in self._conns if c.cut)

    # -- lifetime
    def start(self):
        for ls in self._listen:
            ls.listen(64)
            ls.settimeout(0.1)
            self._spawn(self._accept_loop, ls)
        return self

    def stop(self):
        self._stop.set()
        with self._lock:
            conns = list(self._conns)
        for c in conns:
            self._kill(c)
        for t in list(self._threads):
            t.join(10)
        for ls in self._listen:
            ls.close()

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    # -- the work
    def _spawn(self, target, *args):
        t = threading.Thread(target=target, args=args, daemon=True)
        with self._lock:
            self._threads = [x for x in self._threads if x.is_alive()]
            self._threads.append(t)
        t.start()
        return t

    def _accept_loop(self, ls):
        while not self._stop.is_set():
            try:
                client, _ = ls.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            client.settimeout(None)
            with self._lock:
                conn = _Conn(len(self._conns), client)
                self._conns.append(conn)
            # The options of the moment hold for the whole connection.
            opts = (self.cut_after, self.delay_ms / 1000.0, self.connect_delay_ms / 1000.0, self.reset, self.rate)
            self._spawn(self._serve, conn, opts)

    def _serve(self, conn, opts):
        cut_after, delay, connect_delay, reset, _ = opts
        try:
            if connect_delay and self._stop.wait(connect_delay):
                return
            try:
                conn.upstream = socket.create_connection(self.upstream, timeout=10)
            except OSError:
                return
            conn.upstream.settimeout(None)
            # Each chunk goes on as it comes: Nagle's wait would add its own
            # delay to the one asked for.
            for s in (conn.client, conn.upstream):
                s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            if self._stop.is_set():
                return
            down = threading.Thread(target=self._pump, args=(conn, conn.upstream, conn.client, True, opts),
                                    daemon=True)
            up = threading.Thread(target=self._pump, args=(conn, conn.client, conn.upstream, False, opts),
                                  daemon=True)
            down.start()
            up.start()
            down.join()
            # After a cut the client has a moment to see the end and close;
            # then its side is shut down too.
            up.join(LINGER_SECONDS if conn.cut else None)
            if up.is_alive():
                _shutdown(conn.client)
                up.join()
        finally:
            if conn.cut and reset:
                # A zero linger time makes the close send a TCP reset.
                try:
                    conn.client.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                except OSError:
                    pass
            conn.client.close()
            if conn.upstream is not None:
                conn.upstream.close()

    def _pump(self, conn, src, dst, to_client, opts):
        """Reads src until its end and passes each chunk on to dst, at once or
        through a writer that holds it for the delay."""
        delay = opts[1]
        rate = opts[4] if to_client else None
        q = writer = None
        if delay or rate:
            q = queue.Queue()
            writer = threading.Thread(target=self._writer, args=(conn, dst, q, to_client, opts), daemon=True)
            writer.start()
        ended = False  # src came to its end (not an error, a cut or a stop)
        try:
            while True:
                try:
                    data = src.recv(CHUNK)
                except OSError:
                    break
                if not data:
                    ended = not (conn.cut or conn.dead)
                    break
                if conn.cut or conn.dead:
                    continue  # the link is gone: what the client still sends goes nowhere
                if q is not None:
                    q.put((self._sent_at(len(data), rate) + delay, data))
                elif not self._forward(conn, dst, data, to_client, opts):
                    continue
        finally:
            if q is not None:
                q.put((0, b"" if ended else None))
                writer.join()
            elif ended:
                _shutdown(dst, socket.SHUT_WR)
            if not ended and not conn.cut:
                self._kill(conn)

    def _sent_at(self, size, rate):
        """When a chunk of size bytes given now has left a line of rate bytes
        a second (now, without a rate)."""
        now = time.monotonic()
        if not rate:
            return now
        with self._lock:
            self._link_free = max(now, self._link_free) + size / rate
            return self._link_free

    def _writer(self, conn, dst, q, to_client, opts):
        while True:
            due, data = q.get()
            if data is None:
                return
            if not data:
                # The end of stream, passed on after the same delay.
                if not (conn.cut or conn.dead):
                    _shutdown(dst, socket.SHUT_WR)
                return
            wait = due - time.monotonic()
            if wait > 0 and self._stop.wait(wait):
                return
            if not (conn.cut or conn.dead):
                self._forward(conn, dst, data, to_client, opts)

    def _forward(self, conn, dst, data, to_client, opts):
        cut_after = opts[0]
        piece = data
        if to_client and cut_after is not None:
            piece = data[:max(0, cut_after - conn.to_client)]
        try:
            if piece:
                dst.sendall(piece)
        except OSError:
            self._kill(conn)
            return False
        with self._lock:
            if to_client:
                conn.to_client += len(piece)
            else:
                conn.to_upstream += len(piece)
        if to_client and cut_after is not None and conn.to_client >= cut_after:
            self._cut(conn, opts[3])
            return False
        return True

    def _cut(self, conn, reset):
        with self._lock:
            conn.cut = True
        # The server's side goes at once; the client's gets its end of stream
        # after the bytes already sent (or, with reset, the reset at close).
        _shutdown(conn.upstream)
        _shutdown(conn.client, socket.SHUT_RD if reset else socket.SHUT_WR)

    def _kill(self, conn):
        with self._lock:
            conn.dead = True
        _shutdown(conn.client)
        _shutdown(conn.upstream)
