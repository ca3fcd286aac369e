#!/usr/bin/env python3
"""Writes the seed corpora in fuzz/corpus/<target>/: a few small inputs per
target in the layout its source file describes, made from the known-answer
vectors in tests/vectors/ and from typical inputs. Run it again after
changing a target's input layout; the files are kept in the repository."""

import json
import pathlib
import struct

HERE = pathlib.Path(__file__).resolve().parent
VECTORS = HERE.parent / "tests" / "vectors"
CORPUS = HERE / "corpus"


def sized(b: bytes) -> bytes:
    return struct.pack(">H", len(b)) + b


def write(target: str, name: str, data: bytes) -> None:
    folder = CORPUS / target
    folder.mkdir(parents=True, exist_ok=True)
    (folder / name).write_bytes(data)


def frames() -> None:
    hello = b'{"Browser":"HeadlessChrome/120.0.0.0","Protocol-Version":"1.3"}'

    def frame(kind: int, flags: int, payload: bytes, stream=None) -> bytes:
        # pick < 0xC0 selects an opened stream; otherwise a 4-byte id follows.
        if stream is None:
            return bytes([0, kind, 0x00, flags]) + sized(payload)
        return bytes([0, kind, 0xFF]) + struct.pack(">I", stream) + bytes([flags]) + sized(payload)

    open_stream = bytes([4, 0])
    write("frames", "hello-open-message-close",
          frame(4, 0, hello, 0) + open_stream + frame(2, 1, b'{"id":1,"result":{}}') + frame(3, 0, b""))
    write("frames", "chunks-then-new-session",
          frame(4, 0, hello, 0) + open_stream + frame(2, 0, b'{"id":2,') + frame(2, 0, b'"result"')
          + frame(4, 0, hello, 0) + open_stream + frame(2, 1, b':{}}'))
    write("frames", "reader-leaves", frame(4, 0, hello, 0) + bytes([4, 1])
          + frame(2, 1, b"one") + frame(2, 1, b"two") + frame(2, 1, b"three"))
    write("frames", "local-close-then-data", frame(4, 0, hello, 0) + open_stream + bytes([5, 0])
          + frame(2, 1, b"late") + frame(2, 1, b"\xff\xfe not utf-8"))
    write("frames", "raw-frames", bytes([3]) + sized(bytes.fromhex("0400000000007b7d"))
          + bytes([3]) + sized(bytes.fromhex("010000000100")) + bytes([3]) + sized(bytes.fromhex("0900000001")))


def noise() -> None:
    v = json.loads((VECTORS / "noise_kk_qor.json").read_text())
    msgs = v["messages"]
    m1, m2 = bytes.fromhex(msgs[0]["ciphertext"]), bytes.fromhex(msgs[1]["ciphertext"])
    from_init = [bytes.fromhex(m["ciphertext"]) for m in msgs[2:] if m["sender"] == "initiator"]
    from_resp = [bytes.fromhex(m["ciphertext"]) for m in msgs[2:] if m["sender"] == "responder"]
    write("noise", "initiator", bytes([0]) + sized(m2) + b"".join(sized(m) for m in from_resp))
    write("noise", "responder", bytes([1]) + sized(m1) + b"".join(sized(m) for m in from_init))
    write("noise", "state-bounds", bytes([2]) + sized(m1) + struct.pack(">H", 0) + sized(b"")
          + struct.pack(">H", 48))
    write("noise", "round-trip", bytes([3]) + sized(bytes.fromhex("0200000001017b7d")) + b"\x00\x07"
          + sized(b"") + b"\x20\x00")


def urls() -> None:
    write("urls", "relay-https", b"\x00https://relay.example.com\x00wwsqtzzfvig3julzsiszbw6h4q")
    write("urls", "relay-local", b"\x00http://127.0.0.1:8080/base/\x00abc")
    write("urls", "relay-route", b"\x01WSS://Relay.Example.COM:443/a/./b/../\x00/v1/ch/x?role=client#f")
    write("urls", "proxy-option", b"\x02user:p%40ss@proxy.example:3128")
    write("urls", "proxy-env", b"\x03 \x00http://[::1]:8080/")
    write("urls", "parse", b"\x04https://0x7f.1:0443/%2e%2E/x?q=\xc3\xa9#frag")


def connect() -> None:
    upgrade = (b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
               b"Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n")
    write("connect", "established", b"HTTP/1.1 200 Connection established\r\n\r\n" + upgrade)
    write("connect", "relay-refuses", b"HTTP/1.1 200 OK\r\n\r\nHTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n")
    write("connect", "auth-required",
          b"HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Negotiate\r\n\r\n")
    write("connect", "refused", b"HTTP/1.0 502 Bad Gateway\r\n\r\n")
    write("connect", "malformed", b"HTTP/1.1 +200\xff OK\r\n\r\n")
    write("connect", "no-blank-line", b"HTTP/1.1 200 OK\r\n")


def store() -> None:
    n = json.loads((VECTORS / "noise_kk_qor.json").read_text())
    pub, priv = n["resp_static_public_b64"], n["init_static_private_b64"]
    peers = ('[\n  {\n    "name": "build-vm",\n    "relay_url": "https://relay.example.com",\n'
             '    "routing_id": "wwsqtzzfvig3julzsiszbw6h4q",\n    "peer_pub": "%s"\n  }\n]' % pub)
    write("store", "peers", b"\x00" + peers.encode())
    write("store", "peers-positional-unknown",
          b"\x00" + ('[["a", "http://127.0.0.1:8080", "abc", "%s"], {"name": "b", "x": [1, {"y": null}],'
                     ' "relay_url": "u", "routing_id": "r", "peer_pub": "k"}]' % pub).encode())
    write("store", "peers-empty", b"\x00[]")
    identity = '{\n  "static_priv": "%s",\n  "static_pub": "%s"\n}' % (priv, n["init_static_public_b64"])
    write("store", "identity", b"\x01" + identity.encode())
    write("store", "identity-duplicate", b'\x01{"static_priv": "a", "static_pub": "b", "static_pub": "c"}')
    write("store", "key", b"\x02" + bytes(range(32)) + pub.encode())
    write("store", "file", b"\x03" + peers.encode())


def pairing() -> None:
    v = json.loads((VECTORS / "spake2_pairing.json").read_text())
    case = v["cases"][0]
    write("pairing", "code", b"\x004821-apple-river-stone")
    write("pairing", "code-spaces", b"\x00" + " \u00a0 7-Äpple-Ω \u3000".encode())
    write("pairing", "record", b"\x01" + case["host_record"].encode())
    write("pairing", "record-array", b'\x01[1, "host", "vm", "2Uzq52d/3IkjgiKtF7zO3s5mqXCl8/p/RUiM8+Z4t1Y="]')
    write("pairing", "exchange", b"\x02" + bytes.fromhex(case["host"]["first_message"])
          + bytes.fromhex(case["host_record_sealed"]))
    write("pairing", "sealed", b"\x03\x00" + case["host_record"].encode())
    write("pairing", "sealed-own-role", b"\x03\x01" + case["host_record"].encode())
    write("pairing", "raw", b"\x04" + bytes.fromhex(case["client_record_sealed"]))


def cli() -> None:
    args = {
        "pair": ["qor", "pair", "4821-apple-river-stone", "--relay", "https://relay.example.com", "--name", "vm"],
        "cdp": ["/usr/bin/qor", "cdp", "--peer", "vm", "--port=", "--proxy", "http://proxy:3128"],
        "mcp": ["qor", "mcp", "--peer", "vm", "--", "--headless", "--", "x"],
        "gateway": ["qor", "gateway", "--listen", "[::1]:8090", "--mcp-bin", "/opt/mcp"],
        "help": ["qor", "help", "unpair"],
        "unpair": ["qor", "unpair", "build-vm"],
    }
    for name, a in args.items():
        write("cli", name, b"\x00".join(s.encode() for s in a))


def log_filter() -> None:
    write("log_filter", "typical", b"info,qor_core=debug\x00vm connected (HeadlessChrome/120)")
    write("log_filter", "complaints", b"warn,qor::session=TRACE,bad=level,=x,a=b=c,,\x00m")
    write("log_filter", "numbers", b"0,qor=5\x00")
    write("log_filter", "control", b"qor\x00\x1b]0;title\x07\r\nline")


def http() -> None:
    version = b'{"Browser":"HeadlessChrome/120.0.0.0","webSocketDebuggerUrl":"ws://10.0.0.1:9222/devtools/browser/x"}'
    get = b"GET /json/version HTTP/1.1\r\nHost: 127.0.0.1:9222\r\n\r\n"
    upgrade = (b"GET /devtools/browser/qor HTTP/1.1\r\nHost: localhost:9222\r\nConnection: Upgrade\r\n"
               b"Upgrade: websocket\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n")
    write("http", "version", b"\x03" + sized(version) + get)
    write("http", "upgrade", b"\x03" + sized(version) + upgrade)
    write("http", "pipelined", b"\x03" + sized(b'[1,{"a":') + get
          + b"HEAD /json/version/?x HTTP/1.1\r\nHost: 127.0.0.1:9222\r\n\r\n"
          + b"POST /json/version HTTP/1.1\r\nHost: 127.0.0.1:9222\r\nContent-Length: 3\r\n\r\nabc" + upgrade)
    write("http", "refused", b"\x03" + sized(version)
          + b"GET /json/version HTTP/1.1\r\nHost: 127.0.0.1:9222\r\nOrigin: http://evil.example\r\n\r\n"
          + b"GET /json/version HTTP/1.0\r\nHost: evil.example:9222\r\n\r\n")
    write("http", "no-session", b"\x00" + sized(b"") + upgrade)
    write("http", "tunnel-down", b"\x01" + sized(version) + upgrade)
    write("http", "unreadable", b"\x03" + sized(version) + get + b"GET /json/version HTTP/1.1\r\nHost x\r\n\r\n")
    write("http", "too-large", b"\x03" + sized(version) + get
          + b"POST /json/version HTTP/1.1\r\nHost: 127.0.0.1:9222\r\nContent-Length: 70000\r\n\r\n")
    write("http", "closing", b"\x03" + sized(version)
          + b"GET /json/version HTTP/1.0\r\nHost: 127.0.0.1:9222\r\n\r\n" + get)


def gateway() -> None:
    v = json.loads((VECTORS / "session_tokens.json").read_text())
    token = v["tokens"][1]["token"]
    write("gateway", "route", b"\x00/mcp/" + token.encode() + b"?session=1")
    write("gateway", "route-escaped", b"\x00/mcp/%71or_" + token[4:].encode() + b"%20")
    write("gateway", "route-other", b"\x00/mcp/a/b")
    write("gateway", "token", b"\x01" + token.encode())
    write("gateway", "variant", b"\x01" + bytes.fromhex(v["valid_variants"][0]["token_hex"]))
    seen = set()
    for case in v["invalid"]:
        if case["step"] not in seen:
            seen.add(case["step"])
            write("gateway", "invalid-" + case["step"].replace(" ", "-"),
                  b"\x01" + bytes.fromhex(case["token_hex"]))
    write("gateway", "secret", b"\x02" + bytes(range(32)) + " \t\u3000\n".encode())


if __name__ == "__main__":
    for make in (frames, noise, urls, connect, store, pairing, cli, log_filter, http, gateway):
        make()
