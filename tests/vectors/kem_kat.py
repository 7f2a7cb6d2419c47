#!/usr/bin/env python3
"""Known answers for oqs/tests/kem_kat_test.cpp: Kyber768 with both ciphertext
compressions, and the framing of Classic McEliece 460896, from fixed seeds.

Every input is the start of SHAKE-256 of a label (the test draws the same
bytes). The answers come from mlkem.py and mceliece.py, written from the
standards, not from the code under test. Writes kem_kat.inc beside itself.
"""

import os
import sys

sys.dont_write_bytecode = True  # nothing left behind in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import mceliece  # noqa: E402
import mlkem  # noqa: E402
from kat_output import write_inc  # noqa: E402

stream = mceliece.stream


def flip_first_bit(data):
    return bytes([data[0] ^ 1]) + data[1:]


def main():
    values = []
    seeds = stream("kyber768-keypair")[:64]
    m = stream("kyber768-message")[:32]
    ek, dk = mlkem.keygen(seeds[:32], seeds[32:])
    values += [("kyber_public_key", ek), ("kyber_secret_key", dk)]
    for du, dv in ((9, 3), (10, 4)):
        key, ct = mlkem.encaps(ek, m, du, dv)
        assert mlkem.decaps(dk, ct, du, dv) == key
        rejected = mlkem.decaps(dk, flip_first_bit(ct), du, dv)
        assert rejected == mlkem.J(dk[-32:] + flip_first_bit(ct))
        tag = f"kyber_{du}_{dv}"
        values += [(tag + "_ciphertext", ct), (tag + "_key", key),
                   (tag + "_rejection_key", rejected)]

    public_key = stream("mceliece-framing-public-key", 524160)
    secret_key = stream("mceliece-framing-secret-key", 13568)
    ct, key, _ = mceliece.encapsulate(public_key, stream("mceliece-framing-encaps"))
    values += [("mceliece_ciphertext", ct), ("mceliece_key", key),
               ("mceliece_rejection_key", mceliece.rejection_key(secret_key, ct))]

    write_inc(os.path.join(os.path.dirname(os.path.abspath(__file__)), "kem_kat.inc"),
              "kem_kat.py", values)


if __name__ == "__main__":
    main()
