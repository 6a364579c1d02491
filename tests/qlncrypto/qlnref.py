"""Reference forms of the secure channel's primitives, written from their published definitions with
hashlib and pow only, so the C++ build can be checked against a second implementation."""

import hashlib

# RFC 2409 Oakley group 2 and the 512-bit SKIP prime, as published.
P1024 = int(
    "FFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD129024E088A67CC74020BBEA63B139B22514A08798E3404DD"
    "EF9519B3CD3A431B302B0A6DF25F14374FE1356D6D51C245E485B576625E7EC6F44C42E9A637ED6B0BFF5CB6F406B7ED"
    "EE386BFB5A899FA5AE9F24117C4B1FE649286651ECE65381FFFFFFFFFFFFFFFF", 16)
P512 = int(
    "F52AFF3CE1B1294018118D7C84A70A72D686C40319C807297ACA950CD9969FABD00A509B0246D3083D66A45D419F9C7C"
    "BD894B221926BAABA25EC355E92A055F", 16)
GROUPS = {512: (P512, 64), 1024: (P1024, 128)}


def rc4(key, n):
    s = list(range(256))
    j = 0
    for i in range(256):
        j = (j + s[i] + key[i % len(key)]) & 0xFF
        s[i], s[j] = s[j], s[i]
    i = j = 0
    out = bytearray()
    for _ in range(n):
        i = (i + 1) & 0xFF
        j = (j + s[i]) & 0xFF
        s[i], s[j] = s[j], s[i]
        out.append(s[(s[i] + s[j]) & 0xFF])
    return bytes(out)


def ssl3_mac(key, seq, content_type, tot_len, data):
    inner = hashlib.md5(key + b"\x36" * 48 + seq.to_bytes(8, "big") + bytes([content_type]) +
                        (tot_len & 0xFFFF).to_bytes(2, "big") + data).digest()
    return hashlib.md5(key + b"\x5c" * 48 + inner).digest()


def fixed_stream(k):
    """Byte k of the fixed entropy stream the tests install in place of the kernel's generator."""
    return (k * 7 + 1) & 0xFF


class Pool:
    def __init__(self):
        self.taken = 0
        self.randomizer = bytes(20)
        self.counter = 0
        self.seeded = False

    def take(self, n):
        b = bytes(fixed_stream(self.taken + i) for i in range(n))
        self.taken += n
        return b

    def randomize(self):
        if not self.seeded:
            self.seeded = True
            self.randomizer = self.take(20)
        return self.take(4)

    def churn(self):
        block = self.randomize() + self.take(92)
        self.counter = (self.counter + 1) & 0xFFFFFFFF
        self.randomizer = hashlib.sha1(self.counter.to_bytes(4, "little") + block + self.randomizer).digest()

    def get_random(self):
        self.churn()
        return hashlib.sha1(self.randomizer + self.randomizer).digest()

    def get_random32(self):
        a = self.get_random()
        b = self.get_random()
        x = lambda u, v: bytes(p ^ q for p, q in zip(u, v))
        # The output starts cleared: bytes 0-11 are B's first 12, 12-19 A's first 8 XOR B's last 8,
        # 20-31 A's last 12.
        return b[:12] + x(a[:8], b[12:20]) + a[8:20]


def miller_rabin(n, rounds=40):
    import random
    if n < 4:
        return n in (2, 3)
    d, r = n - 1, 0
    while d % 2 == 0:
        d //= 2
        r += 1
    for _ in range(rounds):
        x = pow(random.randrange(2, n - 1), d, n)
        if x in (1, n - 1):
            continue
        for _ in range(r - 1):
            x = pow(x, 2, n)
            if x == n - 1:
                break
        else:
            return False
    return True
