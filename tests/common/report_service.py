# The crash report's counterpart in the black-box tests of both builds: certificates made with
# openssl, and an HTTPS server on 127.0.0.1 that records every request and answers with a given
# status and body. The upload tests of each suite start it on the port their build posts to.
import base64
import http.server
import random
import ssl
import subprocess
import threading
from dataclasses import dataclass
from pathlib import Path

STEP_TIMEOUT = 20  # seconds for one openssl call or one socket operation
DUMP_NAME = b"zyvrel_exception.dmp"
VERSION = b"5.2.6"


def body_for(dump):
    """The form body the upload sends for these dump bytes."""
    data = base64.urlsafe_b64encode(dump).rstrip(b"=")
    return b"fname=" + DUMP_NAME + b"&ver=" + VERSION + b"&data=" + data


# ---------------------------------------------------------------------------------------------
# Certificates


def openssl(*args, cwd):
    subprocess.run(["openssl", *map(str, args)], cwd=cwd, check=True, timeout=STEP_TIMEOUT,
                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


@dataclass
class Ca:
    cert: Path
    key: Path


def make_ca(folder, name):
    folder.mkdir(parents=True, exist_ok=True)
    ca = Ca(folder / f"{name}.pem", folder / f"{name}.key")
    openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
            "-keyout", ca.key, "-out", ca.cert, "-days", "2", "-subj", f"/CN={name}",
            "-addext", "basicConstraints=critical,CA:TRUE",
            "-addext", "keyUsage=critical,keyCertSign,cRLSign", cwd=folder)
    return ca


def make_server_cert(folder, ca, name, alt_names):
    """A server certificate signed by ca for the given subjectAltName; (cert, key)."""
    cert, key, csr, ext = (folder / f"{name}.pem", folder / f"{name}.key", folder / f"{name}.csr",
                           folder / f"{name}.ext")
    ext.write_text(f"subjectAltName={alt_names}\nbasicConstraints=CA:FALSE\n"
                   "keyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\n")
    openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
            "-keyout", key, "-out", csr, "-subj", "/CN=zyvrel test server", cwd=folder)
    openssl("x509", "-req", "-in", csr, "-CA", ca.cert, "-CAkey", ca.key, "-set_serial",
            str(random.getrandbits(63)), "-days", "2", "-extfile", ext, "-out", cert, cwd=folder)
    return cert, key


# ---------------------------------------------------------------------------------------------
# The report service


@dataclass
class Request:
    method: str
    path: str
    version: str
    headers: list  # [(name, value)] as received
    body: bytes

    @property
    def named(self):
        """The headers by lower-case name."""
        return {k.lower(): v for k, v in self.headers}


class Recorder(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def record(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        self.server.requests.append(Request(self.command, self.path, self.request_version,
                                            list(self.headers.items()), body))
        reply = self.server.reply
        self.send_response(self.server.status)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(reply)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(reply)

    do_POST = do_GET = do_PUT = do_HEAD = record

    def log_message(self, *args):
        pass


class TlsServer(http.server.ThreadingHTTPServer):
    """Records requests, counts connections and the handshakes the client gave up on."""
    daemon_threads = True

    def __init__(self, port, cert, key, status=200, reply=b"thanks\n"):
        self.requests, self.connections, self.refused_handshakes = [], 0, 0
        self.status, self.reply = status, reply
        self.context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.context.load_cert_chain(cert, key)
        super().__init__(("127.0.0.1", port), Recorder)

    def get_request(self):
        sock, addr = super().get_request()
        self.connections += 1
        sock.settimeout(STEP_TIMEOUT)
        try:
            return self.context.wrap_socket(sock, server_side=True), addr
        except OSError:  # ssl.SSLError included: the client gave up on the handshake
            self.refused_handshakes += 1
            sock.close()
            raise

    def handle_error(self, request, client_address):
        pass  # a client that stops reading a long reply is expected here


class Servers:
    """Servers started by one test, all stopped by close()."""

    def __init__(self):
        self.running = []

    def start(self, port, cert, key, status=200, reply=b"thanks\n"):
        server = TlsServer(port, cert, key, status, reply)
        thread = threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.05},
                                  daemon=True)
        thread.start()
        self.running.append((server, thread))
        return server

    def close(self):
        for server, thread in self.running:
            server.shutdown()
            server.server_close()
            thread.join(timeout=STEP_TIMEOUT)
