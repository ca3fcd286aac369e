#!/usr/bin/python3
"""An independent Noise_KK_25519_ChaChaPoly_BLAKE2s responder (dissononce).

Talks over standard input and output; every message is a 4-byte big-endian
length followed by its bytes. It reads handshake message 1, answers with
message 2, then answers each transport message with one carrying the same
plaintext reversed, until end of input.

usage: noise_responder.py STATIC_PRIVATE_HEX INITIATOR_PUBLIC_HEX [PAYLOAD2_HEX]
"""

import struct
import sys

from dissononce.cipher.chachapoly import ChaChaPolyCipher
from dissononce.dh.keypair import KeyPair
from dissononce.dh.x25519.private import PrivateKey
from dissononce.dh.x25519.public import PublicKey
from dissononce.dh.x25519.x25519 import X25519DH
from dissononce.hash.blake2s import Blake2sHash
from dissononce.processing.handshakepatterns.interactive.KK import KKHandshakePattern
from dissononce.processing.impl.cipherstate import CipherState
from dissononce.processing.impl.handshakestate import HandshakeState
from dissononce.processing.impl.symmetricstate import SymmetricState

PROLOGUE = b"qor-tunnel-v1"


def read_message(stream):
    header = stream.read(4)
    if len(header) < 4:
        return None
    (length,) = struct.unpack(">I", header)
    body = stream.read(length)
    if len(body) != length:
        raise EOFError("truncated message")
    return body


def write_message(stream, data):
    stream.write(struct.pack(">I", len(data)) + data)
    stream.flush()


def main():
    static_private = bytes.fromhex(sys.argv[1])
    initiator_public = bytes.fromhex(sys.argv[2])
    payload2 = bytes.fromhex(sys.argv[3]) if len(sys.argv) > 3 else b""
    inp, out = sys.stdin.buffer, sys.stdout.buffer

    dh = X25519DH()
    hs = HandshakeState(SymmetricState(CipherState(ChaChaPolyCipher()), Blake2sHash()), dh)
    hs.initialize(KKHandshakePattern(), False, PROLOGUE,
                  s=dh.generate_keypair(PrivateKey(static_private)), rs=PublicKey(initiator_public))
    assert hs.protocol_name == "Noise_KK_25519_ChaChaPoly_BLAKE2s", hs.protocol_name

    hs.read_message(read_message(inp), bytearray())
    message2 = bytearray()
    receiving, sending = hs.write_message(payload2, message2)
    write_message(out, bytes(message2))

    while True:
        message = read_message(inp)
        if message is None:
            return 0
        plaintext = receiving.decrypt_with_ad(b"", message)
        write_message(out, sending.encrypt_with_ad(b"", plaintext[::-1]))


if __name__ == "__main__":
    try:
        sys.exit(main())
    except Exception as e:  # reported to the test through standard error
        print(f"noise_responder: {type(e).__name__}: {e}", file=sys.stderr)
        sys.exit(1)
