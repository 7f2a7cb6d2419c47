"""ML-KEM-768 (FIPS 203, August 2024) with a chosen ciphertext compression.

Written from the standard's algorithms for the known-answer scripts beside it;
it shares nothing with the C++ code it checks. With (du, dv) = (10, 4) it is
ML-KEM-768 itself; (9, 3) packs the same u and v with fewer bits.
"""

import hashlib

Q = 3329
N = 256
K = 3
ETA1 = 2
ETA2 = 2


def bitrev7(i):
    return int(format(i, "07b")[::-1], 2)


ZETAS = [pow(17, bitrev7(i), Q) for i in range(128)]
GAMMAS = [pow(17, 2 * bitrev7(i) + 1, Q) for i in range(128)]


def G(data):  # SHA3-512, split in two halves
    d = hashlib.sha3_512(data).digest()
    return d[:32], d[32:]


def H(data):
    return hashlib.sha3_256(data).digest()


def J(data):
    return hashlib.shake_256(data).digest(32)


def prf(eta, s, b):
    return hashlib.shake_256(s + bytes([b])).digest(64 * eta)


def bits_of(data):
    return [(byte >> j) & 1 for byte in data for j in range(8)]


def bytes_of(bits):
    return bytes(sum(bits[i + j] << j for j in range(8)) for i in range(0, len(bits), 8))


def byte_encode(d, f):  # Algorithm 5
    bits = []
    for a in f:
        bits.extend((a >> j) & 1 for j in range(d))
    return bytes_of(bits)


def byte_decode(d, data):  # Algorithm 6
    bits = bits_of(data)
    m = Q if d == 12 else 1 << d
    return [sum(bits[i * d + j] << j for j in range(d)) % m for i in range(N)]


def compress(d, x):  # round(2^d / q * x) mod 2^d; q is odd, so no ties
    return ((x << (d + 1)) + Q) // (2 * Q) % (1 << d)


def decompress(d, y):  # round(q / 2^d * y)
    return (y * Q * 2 + (1 << d)) >> (d + 1)


def sample_ntt(seed):  # Algorithm 7
    stream = hashlib.shake_128(seed).digest(840 * 3)
    a, i = [], 0
    while len(a) < N:
        c0, c1, c2 = stream[i], stream[i + 1], stream[i + 2]
        i += 3
        d1 = c0 + 256 * (c1 % 16)
        d2 = c1 // 16 + 16 * c2
        if d1 < Q:
            a.append(d1)
        if d2 < Q and len(a) < N:
            a.append(d2)
    return a


def sample_cbd(eta, data):  # Algorithm 8
    b = bits_of(data)
    f = []
    for i in range(N):
        x = sum(b[2 * i * eta + j] for j in range(eta))
        y = sum(b[2 * i * eta + eta + j] for j in range(eta))
        f.append((x - y) % Q)
    return f


def ntt(f):  # Algorithm 9
    f = list(f)
    i = 1
    length = 128
    while length >= 2:
        for start in range(0, N, 2 * length):
            zeta = ZETAS[i]
            i += 1
            for j in range(start, start + length):
                t = zeta * f[j + length] % Q
                f[j + length] = (f[j] - t) % Q
                f[j] = (f[j] + t) % Q
        length //= 2
    return f


def ntt_inverse(f):  # Algorithm 10
    f = list(f)
    i = 127
    length = 2
    while length <= 128:
        for start in range(0, N, 2 * length):
            zeta = ZETAS[i]
            i -= 1
            for j in range(start, start + length):
                t = f[j]
                f[j] = (t + f[j + length]) % Q
                f[j + length] = zeta * (f[j + length] - t) % Q
        length *= 2
    return [x * 3303 % Q for x in f]


def multiply_ntts(f, g):  # Algorithms 11 and 12
    h = []
    for i in range(128):
        a0, a1, b0, b1 = f[2 * i], f[2 * i + 1], g[2 * i], g[2 * i + 1]
        h.append((a0 * b0 + a1 * b1 * GAMMAS[i]) % Q)
        h.append((a0 * b1 + a1 * b0) % Q)
    return h


def add(f, g):
    return [(x + y) % Q for x, y in zip(f, g)]


def matrix(rho):  # A-hat[i][j] = SampleNTT(rho || j || i)
    return [[sample_ntt(rho + bytes([j, i])) for j in range(K)] for i in range(K)]


def sample_vector(eta, seed, first):
    """K polynomials from PRF(seed, first), PRF(seed, first + 1), ..."""
    return [sample_cbd(eta, prf(eta, seed, first + i)) for i in range(K)]


def pke_keygen(d):  # Algorithm 13
    rho, sigma = G(d + bytes([K]))
    a = matrix(rho)
    s = sample_vector(ETA1, sigma, 0)
    e = sample_vector(ETA1, sigma, K)
    s_hat = [ntt(p) for p in s]
    e_hat = [ntt(p) for p in e]
    t_hat = []
    for i in range(K):
        acc = e_hat[i]
        for j in range(K):
            acc = add(acc, multiply_ntts(a[i][j], s_hat[j]))
        t_hat.append(acc)
    ek = b"".join(byte_encode(12, p) for p in t_hat) + rho
    dk = b"".join(byte_encode(12, p) for p in s_hat)
    return ek, dk


def pke_encrypt(ek, m, r, du, dv):  # Algorithm 14
    t_hat = [byte_decode(12, ek[384 * i:384 * (i + 1)]) for i in range(K)]
    a = matrix(ek[384 * K:])
    y = sample_vector(ETA1, r, 0)
    e1 = sample_vector(ETA2, r, K)
    e2 = sample_cbd(ETA2, prf(ETA2, r, 2 * K))
    y_hat = [ntt(p) for p in y]
    u = []
    for i in range(K):
        acc = [0] * N
        for j in range(K):
            acc = add(acc, multiply_ntts(a[j][i], y_hat[j]))  # A-hat transposed
        u.append(add(ntt_inverse(acc), e1[i]))
    mu = [decompress(1, b) for b in byte_decode(1, m)]
    acc = [0] * N
    for j in range(K):
        acc = add(acc, multiply_ntts(t_hat[j], y_hat[j]))
    v = add(add(ntt_inverse(acc), e2), mu)
    c1 = b"".join(byte_encode(du, [compress(du, x) for x in p]) for p in u)
    c2 = byte_encode(dv, [compress(dv, x) for x in v])
    return c1 + c2


def pke_decrypt(dk, c, du, dv):  # Algorithm 15
    u_bytes = 32 * du
    u = [[decompress(du, x) for x in byte_decode(du, c[u_bytes * i:u_bytes * (i + 1)])]
         for i in range(K)]
    v = [decompress(dv, x) for x in byte_decode(dv, c[u_bytes * K:])]
    s_hat = [byte_decode(12, dk[384 * i:384 * (i + 1)]) for i in range(K)]
    acc = [0] * N
    for i in range(K):
        acc = add(acc, multiply_ntts(s_hat[i], ntt(u[i])))
    w = [(x - y) % Q for x, y in zip(v, ntt_inverse(acc))]
    return byte_encode(1, [compress(1, x) for x in w])


def keygen(d, z):  # Algorithm 16: (ek, dk)
    ek, dk_pke = pke_keygen(d)
    return ek, dk_pke + ek + H(ek) + z


def encaps(ek, m, du, dv):  # Algorithm 17: (shared key, ciphertext)
    key, r = G(m + H(ek))
    return key, pke_encrypt(ek, m, r, du, dv)


def decaps(dk, c, du, dv):  # Algorithm 18
    dk_pke, ek = dk[:384 * K], dk[384 * K:768 * K + 32]
    h, z = dk[768 * K + 32:768 * K + 64], dk[768 * K + 64:]
    m = pke_decrypt(dk_pke, c, du, dv)
    key, r = G(m + h)
    rejection = J(z + c)
    return key if pke_encrypt(ek, m, r, du, dv) == c else rejection
