"""A small HTTP/2 client over python3-h2 for the tests that need what curl cannot do: bodies sent at a
chosen pace, many streams on one connection, and the stream resets the server sends."""
import socket
import ssl
import time

import h2.config
import h2.connection
import h2.events


class Stream:
    def __init__(self):
        self.status = None
        self.headers = {}
        self.data = b""
        self.ended = False
        self.reset = None  # the error code of the server's RST_STREAM
        self.answered_at = None  # when the response's headers, or a reset, arrived


class H2Client:
    """One connection to 127.0.0.1:port, h2c by prior knowledge or h2 over TLS (ALPN)."""

    def __init__(self, port, tls=False, cafile=None, timeout=10):
        sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)
        if tls:
            context = ssl.create_default_context(cafile=cafile)
            context.check_hostname = False
            context.set_alpn_protocols(["h2"])
            sock = context.wrap_socket(sock, server_hostname="127.0.0.1")
            assert sock.selected_alpn_protocol() == "h2"
        self.sock = sock
        self.port = port
        self.conn = h2.connection.H2Connection(config=h2.config.H2Configuration(client_side=True))
        self.conn.initiate_connection()
        self.streams = {}
        self.closed = False
        self.flush()

    def flush(self):
        data = self.conn.data_to_send()
        if data and not self.closed:
            try:
                self.sock.sendall(data)
            except OSError:
                self.closed = True

    def post(self, path, body=b"", end=True, content_length=None, content_type="text/xml; charset=utf-8"):
        """Opens a POST stream with its headers and the first body bytes; returns the stream id."""
        stream_id = self.conn.get_next_available_stream_id()
        headers = [(":method", "POST"), (":scheme", "http"), (":authority", "127.0.0.1:%d" % self.port),
                   (":path", path), ("content-type", content_type), ("soapaction", '""')]
        if content_length is not None:
            headers.append(("content-length", str(content_length)))
        self.streams[stream_id] = Stream()
        self.conn.send_headers(stream_id, headers, end_stream=end and not body)
        self.flush()
        if body:
            self.send(stream_id, body, end=end)
        return stream_id

    def send(self, stream_id, data, end=False):
        """Sends body bytes as far as the flow-control windows allow; returns how many went out."""
        stream = self.streams[stream_id]
        sent = 0
        while sent < len(data) and stream.reset is None and not self.closed:
            window = min(self.conn.local_flow_control_window(stream_id), self.conn.max_outbound_frame_size)
            if window <= 0:
                return sent
            piece = data[sent:sent + window]
            self.conn.send_data(stream_id, piece)
            sent += len(piece)
            self.flush()
        if end and sent == len(data) and stream.reset is None and not self.closed:
            self.conn.end_stream(stream_id)
            self.flush()
        return sent

    def window(self, stream_id):
        return min(self.conn.local_flow_control_window(stream_id), self.conn.max_outbound_frame_size)

    def read(self, seconds):
        """Handles what the server sends for up to `seconds` (less when the connection closes)."""
        deadline = time.time() + seconds
        while not self.closed:
            left = deadline - time.time()
            if left <= 0:
                return
            self.sock.settimeout(min(left, 1.0))
            try:
                chunk = self.sock.recv(65536)
            except socket.timeout:
                continue
            except (ssl.SSLError, OSError):
                self.closed = True
                return
            if not chunk:
                self.closed = True
                return
            for event in self.conn.receive_data(chunk):
                self.handle(event)
            self.flush()

    def handle(self, event):
        stream = self.streams.get(getattr(event, "stream_id", None))
        if isinstance(event, h2.events.ResponseReceived):
            stream.headers = {k.decode(): v.decode() for k, v in event.headers}
            stream.status = int(stream.headers[":status"])
            stream.answered_at = time.time()
        elif isinstance(event, h2.events.DataReceived):
            stream.data += event.data
            self.conn.acknowledge_received_data(event.flow_controlled_length, event.stream_id)
        elif isinstance(event, h2.events.StreamEnded):
            stream.ended = True
        elif isinstance(event, h2.events.StreamReset):
            stream.reset = event.error_code
            if stream.answered_at is None:
                stream.answered_at = time.time()
        elif isinstance(event, h2.events.ConnectionTerminated):
            self.closed = True

    def close(self):
        try:
            self.conn.close_connection()
            self.flush()
        finally:
            self.sock.close()
