"""Classic McEliece 460896 encapsulation, in the revision with plaintext
confirmation (ciphertext 188 bytes), written from the Classic McEliece
submission's description for the known-answer scripts beside it.

Encapsulation draws the error vector e the way the reference code does
(FixedWeight: 192 candidate 13-bit indices per draw of 384 random bytes, the
first 96 below n, all distinct, else a new draw), then
  C0 = H e (H = [I | T], T the public key, row-major, 420 bytes a row),
  C1 = SHAKE256(2 || e)[0:32],  K = SHAKE256(1 || e || C0 || C1)[0:32].
Decapsulation of a ciphertext that does not decode to a confirmed e gives
SHAKE256(0 || s || C)[0:32], s the first 576 bytes of the secret key.
"""

import hashlib

N = 4608
T = 96
M_T = 1248  # rows of H: m * t
ROW_BYTES = (N - M_T) // 8  # 420


def stream(label, n=65536):
    """The test streams: SHAKE-256 of the label, read from its start."""
    return hashlib.shake_256(label.encode()).digest(n)


def fixed_weight(random_bytes):
    """(e as 576 bytes, random bytes used)."""
    used = 0
    while True:
        draw = random_bytes[used:used + 4 * T]
        used += 4 * T
        nums = [(draw[2 * i] | draw[2 * i + 1] << 8) & 0x1FFF for i in range(2 * T)]
        ind = [x for x in nums if x < N][:T]
        if len(ind) < T or len(set(ind)) < T:
            continue
        e = bytearray(N // 8)
        for i in ind:
            e[i >> 3] |= 1 << (i & 7)
        return bytes(e), used


def syndrome(public_key, e):
    e_int = int.from_bytes(e, "little")
    s = 0
    for i in range(M_T):
        row = public_key[ROW_BYTES * i:ROW_BYTES * (i + 1)]
        row_int = (int.from_bytes(row, "little") << M_T) | (1 << i)
        s |= (bin(row_int & e_int).count("1") & 1) << i
    return s.to_bytes(M_T // 8, "little")


def confirmation(e):
    return hashlib.shake_256(b"\x02" + e).digest(32)


def session_key(e, ciphertext):
    return hashlib.shake_256(b"\x01" + e + ciphertext).digest(32)


def rejection_key(secret_key, ciphertext):
    return hashlib.shake_256(b"\x00" + secret_key[:N // 8] + ciphertext).digest(32)


def encapsulate(public_key, random_bytes, c0=None):
    """(ciphertext, key, e). c0: the syndrome when the caller has it already
    (the public key is then not needed)."""
    e, _ = fixed_weight(random_bytes)
    if c0 is None:
        c0 = syndrome(public_key, e)
    ciphertext = c0 + confirmation(e)
    return ciphertext, session_key(e, ciphertext), e
