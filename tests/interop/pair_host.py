#!/usr/bin/python3
"""The host's side of pairing, written independently of qor's C++ code.

Uses Debian's python3-spake2 (SPAKE2_Symmetric over Ed25519) and
python3-cryptography (HKDF-SHA256, ChaCha20-Poly1305, X25519), with a minimal
WebSocket client of its own (the standard library has none).

    pair_host.py --relay ws://127.0.0.1:PORT --code 4821-apple-river-stone [--name build-vm]

Prints, one line each and flushed: the code, then either a JSON object with
the pairing result (routing_id, client_name, client_pub, host_pub) and exit
code 0, or "wrong code" and exit code 2.
"""

import argparse
import base64
import hashlib
import json
import os
import socket
import struct
import sys
import urllib.parse

from cryptography.exceptions import InvalidTag
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey
from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305
from cryptography.hazmat.primitives.kdf.hkdf import HKDF
from spake2 import SPAKE2_Symmetric

IDENTITY = b"qor-pair-1"
SALT = b"qor-1"
WS_GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11"


class WebSocket:
    """Just enough of an RFC 6455 client: binary messages, pings, close."""

    def __init__(self, url):
        u = urllib.parse.urlsplit(url)
        assert u.scheme == "ws", url
        self.sock = socket.create_connection((u.hostname, u.port or 80), timeout=30)
        key = base64.b64encode(os.urandom(16)).decode()
        path = u.path + ("?" + u.query if u.query else "")
        self.sock.sendall(
            (f"GET {path} HTTP/1.1\r\nHost: {u.netloc}\r\nUpgrade: websocket\r\n"
             f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\n"
             f"Sec-WebSocket-Version: 13\r\n\r\n").encode())
        head = b""
        while not head.endswith(b"\r\n\r\n"):
            b = self.sock.recv(1)
            if not b:
                raise ConnectionError("connection closed during the upgrade")
            head += b
        lines = head.decode("latin-1").split("\r\n")
        if lines[0].split()[1] != "101":
            raise ConnectionError("upgrade refused: " + lines[0])
        expect = base64.b64encode(hashlib.sha1((key + WS_GUID).encode()).digest()).decode()
        headers = {l.split(":", 1)[0].strip().lower(): l.split(":", 1)[1].strip()
                   for l in lines[1:] if ":" in l}
        if headers.get("sec-websocket-accept") != expect:
            raise ConnectionError("bad Sec-WebSocket-Accept")

    def _exact(self, n):
        data = b""
        while len(data) < n:
            chunk = self.sock.recv(n - len(data))
            if not chunk:
                raise ConnectionError("connection closed")
            data += chunk
        return data

    def send(self, opcode, payload):
        head = bytes([0x80 | opcode])
        n = len(payload)
        if n < 126:
            head += bytes([0x80 | n])
        elif n < 65536:
            head += bytes([0x80 | 126]) + struct.pack(">H", n)
        else:
            head += bytes([0x80 | 127]) + struct.pack(">Q", n)
        mask = os.urandom(4)
        self.sock.sendall(head + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload)))

    def recv_binary(self):
        """The next binary message; text, ping and pong are skipped."""
        message, opcode = b"", None
        while True:
            b0, b1 = self._exact(2)
            n = b1 & 0x7F
            if n == 126:
                n = struct.unpack(">H", self._exact(2))[0]
            elif n == 127:
                n = struct.unpack(">Q", self._exact(8))[0]
            mask = self._exact(4) if b1 & 0x80 else None
            payload = self._exact(n)
            if mask:
                payload = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
            op = b0 & 0x0F
            if op == 0x8:
                raise ConnectionError("relay closed the connection")
            if op == 0x9:
                self.send(0xA, payload)
                continue
            if op == 0xA:
                continue
            if op != 0x0:
                opcode, message = op, b""
            message += payload
            if b0 & 0x80:
                if opcode == 0x2:
                    return message
                opcode, message = None, b""

    def close(self):
        try:
            self.send(0x8, b"")
            self.sock.close()
        except OSError:
            pass


def hkdf(secret, info, length):
    return HKDF(algorithm=hashes.SHA256(), length=length, salt=SALT, info=info).derive(secret)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--relay", required=True)
    ap.add_argument("--code", required=True)
    ap.add_argument("--name", default="py-host")
    args = ap.parse_args()

    host_key = X25519PrivateKey.generate()
    host_pub = base64.b64encode(host_key.public_key().public_bytes(
        serialization.Encoding.Raw, serialization.PublicFormat.Raw)).decode()
    print(args.code, flush=True)

    digits = args.code.split("-", 1)[0]
    ws = WebSocket(args.relay.rstrip("/") + "/v1/pair/" + digits)
    try:
        spake = SPAKE2_Symmetric(args.code.encode(), idSymmetric=IDENTITY)
        ws.send(0x2, spake.start())
        shared = spake.finish(ws.recv_binary())

        host_to_client = hkdf(shared, b"host->client", 32)
        client_to_host = hkdf(shared, b"client->host", 32)
        routing = hkdf(shared, b"routing", 16)
        routing_id = base64.b32encode(routing).decode().rstrip("=").lower()

        record = json.dumps({"v": 1, "role": "host", "name": args.name, "static_pub": host_pub},
                            separators=(",", ":"), ensure_ascii=False).encode()
        ws.send(0x2, ChaCha20Poly1305(host_to_client).encrypt(bytes(12), record, None))
        sealed = ws.recv_binary()
        try:
            client = json.loads(ChaCha20Poly1305(client_to_host).decrypt(bytes(12), sealed, None))
        except InvalidTag:
            print("wrong code", flush=True)
            return 2
        assert client["v"] == 1 and client["role"] == "client", client
        assert len(base64.b64decode(client["static_pub"], validate=True)) == 32, client
        print(json.dumps({"routing_id": routing_id, "client_name": client["name"],
                          "client_pub": client["static_pub"], "host_pub": host_pub}), flush=True)
        return 0
    finally:
        ws.close()


if __name__ == "__main__":
    sys.exit(main())
