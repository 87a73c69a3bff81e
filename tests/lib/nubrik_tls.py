"""A DNS-over-TLS test upstream, the certificates it shows, and a capture of the wire.

Certificates are made at run time with python3-cryptography: a CA (given to the daemon as
tls_ca_file) and server certificates signed by it, for the right name, another name, or
one that expired; and a self-signed one. TlsUpstream serves DNS over TLS (RFC 7858) on one
address and port from threads of its own, with a behaviour per test: answer at once,
answer each batch of queries last first, close after some answers, complete the TCP
connection but never the handshake, or never answer. It records every connection (whether
the handshake was made, whether it resumed a session, the queries it read).

Capture records every frame on an interface (AF_PACKET) from a thread, so that a test can
show what crossed the wire: no datagram to the TLS upstream, no name in plain text.
"""

import datetime
import os
import socket
import ssl
import struct
import threading
import time

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import NameOID

import dns.message
import dns.rrset


def _name(cn):
    return x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, cn)])


class Certificates:
    """The CA and the server identities of one run, as PEM files in `directory`."""

    def __init__(self, directory):
        self.dir = directory
        now = datetime.datetime.now(datetime.timezone.utc)
        self.ca_key = ec.generate_private_key(ec.SECP256R1())
        self.ca_cert = (x509.CertificateBuilder().subject_name(_name("nubrik test CA")).issuer_name(_name("nubrik test CA"))
                        .public_key(self.ca_key.public_key()).serial_number(x509.random_serial_number())
                        .not_valid_before(now - datetime.timedelta(hours=1))
                        .not_valid_after(now + datetime.timedelta(days=1))
                        .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
                        .sign(self.ca_key, hashes.SHA256()))
        self.ca_file = self._write("ca.pem", self.ca_cert.public_bytes(serialization.Encoding.PEM))
        self.identities = {}
        self.pins = {}

    def _write(self, leaf, data):
        path = os.path.join(self.dir, leaf)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def make(self, tag, cn, expired=False, self_signed=False):
        """A key and certificate for cn (its DNS name too); returns (certfile, keyfile)."""
        now = datetime.datetime.now(datetime.timezone.utc)
        key = ec.generate_private_key(ec.SECP256R1())
        begin, end = ((now - datetime.timedelta(days=2), now - datetime.timedelta(days=1)) if expired
                      else (now - datetime.timedelta(hours=1), now + datetime.timedelta(days=1)))
        cert = (x509.CertificateBuilder().subject_name(_name(cn))
                .issuer_name(_name(cn) if self_signed else self.ca_cert.subject)
                .public_key(key.public_key()).serial_number(x509.random_serial_number())
                .not_valid_before(begin).not_valid_after(end)
                .add_extension(x509.SubjectAlternativeName([x509.DNSName(cn)]), critical=False)
                .sign(key if self_signed else self.ca_key, hashes.SHA256()))
        certfile = self._write(f"{tag}.pem", cert.public_bytes(serialization.Encoding.PEM))
        keyfile = self._write(f"{tag}.key", key.private_bytes(serialization.Encoding.PEM,
                                                               serialization.PrivateFormat.PKCS8,
                                                               serialization.NoEncryption()))
        spki = key.public_key().public_bytes(serialization.Encoding.DER,
                                             serialization.PublicFormat.SubjectPublicKeyInfo)
        import base64
        import hashlib
        self.pins[tag] = base64.b64encode(hashlib.sha256(spki).digest()).decode()
        self.identities[tag] = (certfile, keyfile)
        return certfile, keyfile


def default_answer(query_wire):
    """An A answer, 192.0.2.1 TTL 300, for any question (the question copied)."""
    q = dns.message.from_wire(query_wire)
    r = dns.message.make_response(q)
    if q.question and q.question[0].rdtype == 1:
        r.answer.append(dns.rrset.from_text(q.question[0].name, 300, "IN", "A", "192.0.2.1"))
    return r.to_wire()


def _recv_exact(sock, count):
    data = b""
    while len(data) < count:
        chunk = sock.recv(count - len(data))
        if not chunk:
            return None
        data += chunk
    return data


class TlsUpstream:
    """DNS over TLS on (ip, port); `mode` is "answer", "reverse" (each `batch` queries, or
    what came within 0.3 s, answered last first), "close_after" (`batch` answers, then a
    close_notify and the close), "no_handshake" or "silent"."""

    def __init__(self, ip, port, identity, mode="answer", batch=1, answer=default_answer, family=socket.AF_INET):
        self.mode = mode
        self.batch = batch
        self.answer = answer
        self.ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.ctx.minimum_version = ssl.TLSVersion.TLSv1_3
        self.ctx.load_cert_chain(*identity)
        self.listener = socket.socket(family, socket.SOCK_STREAM)
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind((ip, port))
        self.listener.listen(64)
        self.lock = threading.Lock()
        self.connections = []  # one dict per connection
        self.held = []         # sockets kept open (no_handshake)
        self.closed = threading.Event()
        self.thread = threading.Thread(target=self._accept, daemon=True)
        self.thread.start()

    def set_identity(self, identity):
        """Shows another certificate to the connections from now on."""
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.minimum_version = ssl.TLSVersion.TLSv1_3
        ctx.load_cert_chain(*identity)
        self.ctx = ctx

    def _accept(self):
        while not self.closed.is_set():
            try:
                raw, peer = self.listener.accept()
            except OSError:
                return
            raw.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)  # as DNS-over-TLS servers do
            record = {"peer": peer, "handshake": False, "reused": False, "queries": 0, "ended": False,
                      "opened": time.monotonic()}
            with self.lock:
                self.connections.append(record)
            if self.mode == "no_handshake":
                self.held.append(raw)
                continue
            threading.Thread(target=self._serve, args=(raw, record), daemon=True).start()

    def _serve(self, raw, record):
        raw.settimeout(30)
        try:
            conn = self.ctx.wrap_socket(raw, server_side=True)
        except (ssl.SSLError, OSError) as exc:
            record["error"] = str(exc)
            record["ended"] = True
            raw.close()
            return
        record["handshake"] = True
        record["reused"] = conn.session_reused
        held = []
        answered = 0
        try:
            while True:
                if self.mode == "reverse" and held:
                    conn.settimeout(0.3)
                try:
                    head = _recv_exact(conn, 2)
                except socket.timeout:
                    head = b""
                finally:
                    conn.settimeout(30)
                if head == b"" and held:
                    self._send_reversed(conn, held)
                    continue
                if head is None:
                    break
                query = _recv_exact(conn, struct.unpack("!H", head)[0])
                if query is None:
                    break
                record["queries"] += 1
                if self.mode == "silent":
                    continue
                if self.mode == "reverse":
                    held.append(query)
                    if len(held) >= self.batch:
                        self._send_reversed(conn, held)
                    continue
                self._send(conn, query)
                answered += 1
                if self.mode == "close_after" and answered >= self.batch:
                    try:
                        conn.unwrap()
                    except (ssl.SSLError, OSError):
                        pass
                    break
        except (ssl.SSLError, OSError) as exc:
            record["error"] = str(exc)
        finally:
            record["ended"] = True
            conn.close()

    def _send(self, conn, query):
        reply = self.answer(query)
        if reply is not None:
            conn.sendall(struct.pack("!H", len(reply)) + reply)

    def _send_reversed(self, conn, held):
        for query in reversed(held):
            self._send(conn, query)
        held.clear()

    def snapshot(self):
        with self.lock:
            return [dict(c) for c in self.connections]

    def close(self):
        self.closed.set()
        try:
            self.listener.shutdown(socket.SHUT_RDWR)  # wakes the accept
        except OSError:
            pass
        self.listener.close()
        self.thread.join(5)
        for s in self.held:
            s.close()


class Capture:
    """Every IPv4 frame seen on `ifname` (of the calling thread's namespace) from now on."""

    def __init__(self, ifname):
        self.sock = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(0x0003))
        self.sock.bind((ifname, 0))
        self.sock.settimeout(0.2)
        self.frames = []
        self.lock = threading.Lock()
        self.stopped = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while not self.stopped.is_set():
            try:
                frame = self.sock.recv(65535)
            except socket.timeout:
                continue
            except OSError:
                return
            if len(frame) < 34 or frame[12:14] != b"\x08\x00":
                continue
            ip = frame[14:]
            ihl = (ip[0] & 0x0F) * 4
            proto = ip[9]
            src, dst = socket.inet_ntoa(ip[12:16]), socket.inet_ntoa(ip[16:20])
            body = ip[ihl:struct.unpack("!H", ip[2:4])[0]]
            sport = dport = 0
            payload = b""
            if proto in (6, 17) and len(body) >= 8:
                sport, dport = struct.unpack("!HH", body[:4])
                payload = body[8:] if proto == 17 else body[(body[12] >> 4) * 4:]
            with self.lock:
                self.frames.append({"time": time.monotonic(), "proto": proto, "src": src, "dst": dst,
                                    "sport": sport, "dport": dport, "payload": payload, "size": len(frame)})

    def packets(self, **match):
        """The frames whose fields equal every given one."""
        with self.lock:
            return [f for f in self.frames if all(f[k] == v for k, v in match.items())]

    def clear(self):
        with self.lock:
            self.frames = []

    def close(self):
        self.stopped.set()
        self.sock.close()
