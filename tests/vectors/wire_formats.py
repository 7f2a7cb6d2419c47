#!/usr/bin/env python3
"""Known answers for pq_glenwick/tests/wire_formats_kat_test.cpp: the tunnel's
datagrams from fixed keys, random streams and clock.

Written from the protocol's description (the WireGuard Noise_IKpsk2 exchange
with certificate-keyed MACs, the pq35 and post35 formats, data packets, the
cookie reply, the type-128 and type-129 membership messages) with hashlib's
BLAKE2s and the `cryptography` package, not from the code under test.

Inputs, all as the test sets them up:
- keys: the first 32 bytes of SHAKE-256("a-static"), ("b-static") (X25519)
  and ("a-certificate"), ("b-certificate") (Ed25519 seeds);
- random draws: each operation reads its tunnel's stream (SHAKE-256 of its
  label) from the start; McEliece encapsulation reads the "...-mceliece"
  stream the same way;
- the wall clock when the tunnels are made is 2040-02-29T12:34:56.789012345Z;
  the messages are written 2.25 s later on the monotonic clock;
- tunnel indices 1 (a, the initiator) and 2 (b);
- the McEliece syndromes C0 of the four encapsulations (see SYNDROMES).

Writes wire_formats.inc beside itself.
"""

import hashlib
import hmac
import os
import struct
import sys

from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305
from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat

sys.dont_write_bytecode = True  # nothing left behind in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import mceliece  # noqa: E402
import mlkem  # noqa: E402
from kat_output import write_inc  # noqa: E402

stream = mceliece.stream

# The syndromes C0 = H e of the four McEliece encapsulations. They need the
# peers' 524160-byte public keys, which the test makes from the seed streams
# "a-mceliece-keygen" and "b-mceliece-keygen" with PQClean's key generation
# (too large to keep here, too slow to redo in Python). This script computed
# them with mceliece.syndrome() from those keys:
#   wire_formats.py --public-keys A_FILE B_FILE
# (the test's cache files mceliece460896-{a,b}-mceliece-keygen.bin: public key,
# then secret key). Everything around them is computed here.
SYNDROMES = {
    "pq35-initiation": (
        "2cb08e7a4a26466d01493675cd62efec67b6b1c2429714274e2946e8c12eb97b"
        "d8b6aa3ec38b3ff80e75b6a9e062ecf980926f6120b75500df696c880691c827"
        "2560c2d8a7f79f28e21f29811a5a4d611c1eb5272e7a3de4818e8a14ca613c8a"
        "f44353800aa839851891cbc7388aca6b343792bc8e2357ab08a449b3b3637aae"
        "3367824ed0d91ff3f910824c443ba2af87280c2efe2eae2d8abdc557"
    ),
    "pq35-response": (
        "42062c225c67306de25b3decba34ae595b937a37baff9beb8c43564b19e6217b"
        "49c7b32884398663bab3f4f1af7471eb8103bae6b4a1f9a52d6a27583ba8357d"
        "1ffa051be14b0e4f7165fb1cef17e6eb40e934d46dd456b5040f7f84eff37532"
        "4e3b8a3d2546b59f92ae7c4b6bc68763b62c02fcc644d4d4accb1aba5a9d4043"
        "b25f291008a6935857ff45f4ce9855933811d0a8c59fdbcd0f22a649"
    ),
    "post35-initiation": (
        "62ae0ba0b1963c6d2f5163e273277fcefe1debe9edb81c2d30015cb304796bf9"
        "20fc0c3022a69458b3838e03a36a3b85fe0e49ef0bb8d8f08996a49e95ce22aa"
        "c21a0e0177c33687552b4fcf0502ecd1e2f45191bbe95215281bc8827863a02c"
        "4e1a5e48f7e9b8f5634510cf9ba23772b3a3cb470ddb10c31dded8e05764bc25"
        "1a2273da9dfc75b0f714e6b0ab61d7a48eefda6362e76c224dbaacf2"
    ),
    "post35-response": (
        "1abc20182854e375e3a870887604a4860169d4e25ed7c42a5b5f6d9478965109"
        "6562caec8cb10b0ed100d5e2fe67ebfdc090a17195e2dfc8f81e8fc922d3f9aa"
        "8b8408ca7f529bf2e6a4ff7bd3f3880a05058bde2769da44ac24c57e1175e57c"
        "4832b1a0337b0120b33374edb0662303bac4a9ee8787ea055dbfbffcbff98174"
        "ade0ae10fcaa595271bfa5a917fc1ed4840505d11b0ed844b1164c67"
    ),
}


def compute_syndromes(a_file, b_file):
    keys = {}
    for name, path in (("a", a_file), ("b", b_file)):
        with open(path, "rb") as f:
            keys[name] = f.read()[:524160]
    out = {}
    for exchange in ("pq35", "post35"):
        # The initiator a encapsulates to b's key, the responder b to a's.
        for step, receiver in (("initiation", "b"), ("response", "a")):
            label = f"{exchange}-{step}"
            e, _ = mceliece.fixed_weight(stream(label + "-mceliece"))
            out[label] = mceliece.syndrome(keys[receiver], e).hex()
    return out


# ---------------------------------------------------------------- primitives

CONSTRUCTION = b"Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s"
IDENTIFIER = b"WireGuard v1 zx2c4 Jason@zx2c4.com"


def HASH(*parts):
    return hashlib.blake2s(b"".join(parts)).digest()


C0 = HASH(CONSTRUCTION)
H0 = HASH(C0, IDENTIFIER)


def MAC(key, data):
    return hashlib.blake2s(data, key=key, digest_size=16).digest()


def HMAC(key, data):
    return hmac.new(key, data, hashlib.blake2s).digest()


def KDF(ck, data, n):
    t0 = HMAC(ck, data)
    out, t = [], b""
    for i in range(1, n + 1):
        t = HMAC(t0, t + bytes([i]))
        out.append(t)
    return out


def nonce(counter):
    return b"\0" * 4 + struct.pack("<Q", counter)


def SEAL(key, counter, plaintext, ad):
    return ChaCha20Poly1305(key).encrypt(nonce(counter), plaintext, ad)


def x25519_public(private):
    return X25519PrivateKey.from_private_bytes(private).public_key().public_bytes(
        Encoding.Raw, PublicFormat.Raw)


def DH(private, public):
    return X25519PrivateKey.from_private_bytes(private).exchange(
        X25519PublicKey.from_public_bytes(public))


def ed25519_public(seed):
    return Ed25519PrivateKey.from_private_bytes(seed).public_key().public_bytes(
        Encoding.Raw, PublicFormat.Raw)


def hchacha20(key, n16):
    def rotl(v, c):
        return ((v << c) & 0xFFFFFFFF) | (v >> (32 - c))

    def qr(s, a, b, c, d):
        s[a] = (s[a] + s[b]) & 0xFFFFFFFF; s[d] = rotl(s[d] ^ s[a], 16)
        s[c] = (s[c] + s[d]) & 0xFFFFFFFF; s[b] = rotl(s[b] ^ s[c], 12)
        s[a] = (s[a] + s[b]) & 0xFFFFFFFF; s[d] = rotl(s[d] ^ s[a], 8)
        s[c] = (s[c] + s[d]) & 0xFFFFFFFF; s[b] = rotl(s[b] ^ s[c], 7)

    s = [0x61707865, 0x3320646E, 0x79622D32, 0x6B206574]
    s += list(struct.unpack("<8I", key)) + list(struct.unpack("<4I", n16))
    for _ in range(10):
        qr(s, 0, 4, 8, 12); qr(s, 1, 5, 9, 13); qr(s, 2, 6, 10, 14); qr(s, 3, 7, 11, 15)
        qr(s, 0, 5, 10, 15); qr(s, 1, 6, 11, 12); qr(s, 2, 7, 8, 13); qr(s, 3, 4, 9, 14)
    return struct.pack("<8I", *(s[0:4] + s[12:16]))


def XSEAL(key, n24, plaintext, ad):
    return ChaCha20Poly1305(hchacha20(key, n24[:16])).encrypt(b"\0" * 4 + n24[16:], plaintext, ad)


def u32(v):
    return struct.pack("<I", v)


def with_macs(body, peer_key):
    """Appends mac1 (keyed by BLAKE2s("mac1----" || receiver's key)) and a zero
    mac2: no cookie has been received."""
    return body + MAC(HASH(b"mac1----", peer_key), body) + bytes(16)


def cert_hash(cert_key):
    return hashlib.blake2s(cert_key, digest_size=16).digest()


def cert_psk(peer_cert, own_cert):
    return HASH(bytes(x ^ y for x, y in zip(peer_cert, own_cert)))


def tai64n(wall_ns):
    return struct.pack(">QI", wall_ns // 10**9 + (1 << 62) + 37, wall_ns % 10**9)


# --------------------------------------------------------------- the fixture

A_STATIC = stream("a-static")[:32]
B_STATIC = stream("b-static")[:32]
A_STATIC_PUB = x25519_public(A_STATIC)
B_STATIC_PUB = x25519_public(B_STATIC)
A_CERT_SEED = stream("a-certificate")[:32]
B_CERT_SEED = stream("b-certificate")[:32]
A_CERT = ed25519_public(A_CERT_SEED)
B_CERT = ed25519_public(B_CERT_SEED)
A_INDEX = (1 << 8) | 1  # tunnel index 1, first local index
B_INDEX = (2 << 8) | 1
WALL = 2214131696 * 10**9 + 789012345  # 2040-02-29T12:34:56.789012345Z
STAMP = tai64n(WALL + 2_250_000_000)
# The inner packet both sides send: an IPv4 header and 8 bytes.
PACKET = bytes([0x45, 0, 0, 28]) + bytes(range(4, 28))


def data_packet(receiver, counter, key, payload):
    return u32(4) + u32(receiver) + struct.pack("<Q", counter) + SEAL(key, counter, payload, b"")


def classic(values):
    e = stream("classic-initiation")[:32]
    E = x25519_public(e)
    ck, h = C0, HASH(H0, B_STATIC_PUB)
    h, ck = HASH(h, E), KDF(ck, E, 1)[0]
    ck, k = KDF(ck, DH(e, B_STATIC_PUB), 2)
    static = SEAL(k, 0, A_STATIC_PUB, h)
    h = HASH(h, static)
    ck, k = KDF(ck, DH(A_STATIC, B_STATIC_PUB), 2)
    stamp = SEAL(k, 0, STAMP, h)
    h = HASH(h, stamp)
    initiation = with_macs(u32(1) + u32(A_INDEX) + E + static + stamp, B_CERT)

    er = stream("classic-response")[:32]
    Er = x25519_public(er)
    h, ck = HASH(h, Er), KDF(ck, Er, 1)[0]
    ck = KDF(ck, DH(er, E), 1)[0]
    ck = KDF(ck, DH(er, A_STATIC_PUB), 1)[0]
    ck, tau, k = KDF(ck, bytes(32), 3)  # no preshared key
    h = HASH(h, tau)
    empty = SEAL(k, 0, b"", h)
    t1, t2 = KDF(ck, b"", 2)
    response = with_macs(u32(2) + u32(B_INDEX) + u32(A_INDEX) + Er + empty, A_CERT)

    values += [
        ("classic_initiation", initiation),
        ("classic_response", response),
        ("classic_keepalive", data_packet(B_INDEX, 0, t1, b"")),
        ("classic_initiator_data", data_packet(B_INDEX, 1, t1, PACKET)),
        ("classic_responder_data", data_packet(A_INDEX, 0, t2, PACKET)),
    ]
    return initiation


def post_quantum(values, name, post35):
    du_dv = (10, 4) if post35 else (9, 3)
    seeds = stream(name + "-initiation")[:64]
    ek, dk = mlkem.keygen(seeds[:32], seeds[32:])
    ct_i, ss_i, _ = mceliece.encapsulate(
        None, stream(name + "-initiation-mceliece"),
        bytes.fromhex(SYNDROMES[name + "-initiation"]))
    q = cert_psk(B_CERT, A_CERT)

    h = HASH(H0, B_CERT)
    h, ck = HASH(h, ek), KDF(C0, ek, 1)[0]
    ck, k1 = KDF(ck, ss_i, 2)
    if post35:
        identity = SEAL(k1, 0, cert_hash(A_CERT), h)
        h = HASH(h, identity)
        ck, k2 = KDF(ck, q, 2)
        stamp = SEAL(k2, 0, STAMP, h)
        h = HASH(h, stamp)
        body = u32(141) + u32(A_INDEX) + ek + ct_i + identity + stamp
    else:
        sealed = SEAL(k1, 0, cert_hash(A_CERT) + STAMP, h)
        h = HASH(h, sealed)
        ck = KDF(ck, q, 1)[0]
        h = HASH(h, sealed[16:28])  # the encrypted stamp alone
        body = u32(1) + u32(A_INDEX) + ek + ct_i + sealed
    initiation = with_macs(body, B_CERT)

    m = stream(name + "-response")[:32]
    ss_e, ct_e = mlkem.encaps(ek, m, *du_dv)
    assert mlkem.decaps(dk, ct_e, *du_dv) == ss_e
    ct_r, ss_r, _ = mceliece.encapsulate(
        None, stream(name + "-response-mceliece"), bytes.fromhex(SYNDROMES[name + "-response"]))
    h, ck = HASH(h, ct_e), KDF(ck, ct_e, 1)[0]
    ck = KDF(ck, ss_e, 1)[0]
    ck = KDF(ck, ss_r, 1)[0]
    ck, tau, k = KDF(ck, q, 3)
    h = HASH(h, tau)
    empty = SEAL(k, 0, b"", h)
    t1, t2 = KDF(ck, b"", 2)
    response = with_macs(u32(142 if post35 else 2) + u32(B_INDEX) + u32(A_INDEX) + ct_e + ct_r +
                         empty, A_CERT)
    values += [
        (name + "_initiation", initiation),
        (name + "_response", response),
        (name + "_keepalive", data_packet(B_INDEX, 0, t1, b"")),
    ]


def membership_key_chain(randomstring):
    h3 = HASH(HASH(H0, B_CERT), randomstring)
    k3 = HMAC(HMAC(C0, b"\x01"), b"\x02")
    return h3, k3


def membership(values):
    signer = Ed25519PrivateKey.from_private_bytes(A_CERT_SEED)
    sender_idx = 1 << 8  # next_index before any exchange: not advanced by these messages

    randomstring = stream("membership-128")[:32]
    h3, k3 = membership_key_chain(randomstring)
    h4 = HASH(h3, u32(sender_idx), STAMP, A_CERT, cert_psk(B_CERT, A_CERT))
    masked = bytes(x ^ y for x, y in zip(A_STATIC_PUB, h4))
    signature = signer.sign(A_CERT + STAMP + A_STATIC_PUB)
    plaintext = cert_hash(A_CERT) + STAMP + masked + signature
    anonymous = with_macs(u32(128) + u32(sender_idx) + randomstring +
                          SEAL(k3, 0, plaintext, h3), B_CERT)

    randomstring = stream("membership-129")[:32]
    h3, k3 = membership_key_chain(randomstring)
    group, listener, join = bytes([239, 1, 2, 3]), bytes([192, 168, 7, 8]), b"\x01"
    signature = signer.sign(A_CERT + group + listener + join)
    plaintext = cert_hash(A_CERT) + group + listener + join + signature
    signed = with_macs(u32(129) + u32(sender_idx) + randomstring + SEAL(k3, 0, plaintext, h3),
                       B_CERT)
    values += [("membership_anonymous", anonymous), ("membership_signed", signed)]


def cookie_reply(values, initiation):
    # b's limiter draws its nonce key (32 bytes), then its cookie secret (16).
    limiter = stream("cookie-limiter")
    nonce_key, secret = limiter[:32], limiter[32:48]
    epoch = 300 // 128  # the initiation arrives 300 s after the limiter was made
    cookie = MAC(secret, struct.pack("<Q", epoch) + bytes([192, 0, 2, 1]) + bytes(12))
    n24 = MAC(nonce_key, struct.pack("<Q", 0)) + bytes(8)
    mac1 = initiation[116:132]
    sealed = XSEAL(HASH(b"cookie--", B_CERT), n24, cookie, mac1)
    values.append(("cookie_reply", u32(3) + u32(A_INDEX) + n24 + sealed))


def main():
    if len(sys.argv) == 4 and sys.argv[1] == "--public-keys":
        for label, c0 in compute_syndromes(sys.argv[2], sys.argv[3]).items():
            print(f'    "{label}": "{c0}",')
        return
    values = []
    initiation = classic(values)
    cookie_reply(values, initiation)
    membership(values)
    post_quantum(values, "pq35", post35=False)
    post_quantum(values, "post35", post35=True)
    write_inc(os.path.join(os.path.dirname(os.path.abspath(__file__)), "wire_formats.inc"),
              "wire_formats.py", values)


if __name__ == "__main__":
    main()
