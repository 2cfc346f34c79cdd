"""The sandbox's download site: a small HTTPS server on the loopback that serves the files of one folder,
with a certificate from the sandbox's own certificate authority.

It runs only while something needs it: the sandbox's wget starts it for the length of one download
from the sandbox's own location, and stops it when that download ends. A sandbox copies this file
into its own tools, so that its wget needs nothing from outside the sandbox.
"""

import configparser
import errno
import http.server
import os
import shutil
import socket
import ssl
import subprocess
import threading
import time

HOST = "127.0.0.1"
# Relative to the sandbox's root.
SETTINGS = os.path.join("sandbox", "etc", "server.ini")
TLS_DIR = os.path.join("sandbox", "tls")
SERVED_DIR = os.path.join("opt", "brennic", "qarvel", "installer")
# A connection that says nothing for this long is dropped: the server lives no longer than its client.
CONNECTION_TIMEOUT = 10
# Another sandbox's server may hold the port for the length of its own download.
BIND_PATIENCE = 5


class FileHandler(http.server.BaseHTTPRequestHandler):
    """GET and HEAD of the files directly inside the server's folder; anything else is not found."""

    server_version = "sandbox-download"
    protocol_version = "HTTP/1.1"

    def setup(self):
        self.request.settimeout(CONNECTION_TIMEOUT)
        super().setup()

    def file(self):
        name = self.path.split("?", 1)[0].lstrip("/")
        if not name or "/" in name or name.startswith("."):
            return None
        path = os.path.join(self.server.folder, name)
        return path if os.path.isfile(path) else None

    def do_HEAD(self):
        self.send(self.file(), body=False)

    def do_GET(self):
        self.send(self.file(), body=True)

    def send(self, path, body):
        if path is None:
            self.send_error(404)
            return
        with open(path, "rb") as src:
            data = src.read()
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        if body:
            self.write_body(data)

    def write_body(self, data):
        self.wfile.write(data)

    def log_message(self, format, *args):
        pass  # the client reports what it got


class _TLSServer(http.server.ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, address, handler, context, folder):
        self.context = context
        self.folder = folder
        super().__init__(address, handler)

    def finish_request(self, request, client_address):
        # The handshake in the connection's own thread: a silent client holds up no other. Each
        # piece goes out as it is written, not after the client's delayed acknowledgement.
        request.settimeout(CONNECTION_TIMEOUT)
        request.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        try:
            tls = self.context.wrap_socket(request, server_side=True)
        except (OSError, ssl.SSLError):
            return  # a client that refuses our certificate, say
        try:
            super().finish_request(tls, client_address)
        finally:
            tls.close()

    def handle_error(self, request, client_address):
        pass  # a client that went away


class Server:
    """An HTTPS server of `folder` on HOST:`port` (0: a free one), serving from a thread while in a
    `with` block; `port` is the bound one."""

    def __init__(self, folder, certificate, key, port=0, handler=FileHandler):
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(certificate, key)
        deadline = time.monotonic() + BIND_PATIENCE
        while True:
            try:
                self._server = _TLSServer((HOST, port), handler, context, folder)
                break
            except OSError as exc:
                if exc.errno != errno.EADDRINUSE or time.monotonic() > deadline:
                    raise
                time.sleep(0.1)
        self.port = self._server.server_address[1]
        self._thread = threading.Thread(target=self._server.serve_forever, kwargs={"poll_interval": 0.01},
                                        daemon=True)

    def url(self, name):
        return "https://{0}:{1}/{2}".format(HOST, self.port, name)

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._server.shutdown()
        self._server.server_close()
        self._thread.join()


def free_port():
    with socket.socket() as probe:
        probe.bind((HOST, 0))
        return probe.getsockname()[1]


def _openssl(*argv):
    done = subprocess.run(("openssl",) + argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          universal_newlines=True)
    if done.returncode != 0:
        raise RuntimeError("openssl {0} failed: {1}".format(argv[0], " ".join(done.stderr.split())))


def make_authority(folder, name):
    """A new certificate authority and a server certificate for HOST that it signs, in `folder`
    (made 0700): ca.pem, ca.key, server.pem, server.key; the keys 0600."""
    if shutil.which("openssl") is None:
        raise RuntimeError("openssl is not installed on this machine (apt-get install openssl)")
    os.makedirs(folder, mode=0o700, exist_ok=True)
    os.chmod(folder, 0o700)
    ca_key, ca, key, certificate = (os.path.join(folder, n) for n in ("ca.key", "ca.pem", "server.key", "server.pem"))
    new_key = ("-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-days", "3650")
    old_mask = os.umask(0o077)
    try:
        _openssl("req", "-x509", *new_key, "-keyout", ca_key, "-out", ca, "-subj", "/CN={0}".format(name),
                 "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign")
        _openssl("req", "-x509", *new_key, "-keyout", key, "-out", certificate, "-subj", "/CN={0}".format(HOST),
                 "-CA", ca, "-CAkey", ca_key, "-addext", "subjectAltName=IP:{0}".format(HOST),
                 "-addext", "basicConstraints=CA:FALSE", "-addext", "extendedKeyUsage=serverAuth")
    finally:
        os.umask(old_mask)
    for path in (ca, certificate):
        os.chmod(path, 0o644)
    return folder


def sandbox_port(root):
    parser = configparser.ConfigParser(interpolation=None)
    parser.read(os.path.join(root, SETTINGS))
    return parser.getint("server", "port", fallback=None)


def sandbox_location(root):
    """The base URL of the sandbox's own download site, or None when it has none."""
    port = sandbox_port(root)
    return None if port is None else "https://{0}:{1}/".format(HOST, port)


def sandbox_server(root):
    """The sandbox's own download site, on its own port (not yet serving)."""
    tls = os.path.join(root, TLS_DIR)
    return Server(os.path.join(root, SERVED_DIR), os.path.join(tls, "server.pem"), os.path.join(tls, "server.key"),
                  port=sandbox_port(root))
