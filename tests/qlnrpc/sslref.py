"""Reference forms of the secure channel's derivations, written from their description with hashlib
only: the SSL 3.0 master secret and key block, the Finished hashes, the password proofs, the machine
secret and the machine-name hash."""

import hashlib

PAD1, PAD2 = b"\x36", b"\x5c"
SENDER_CLIENT, SENDER_SERVER = b"CLNT", b"SRVR"
CLIENT_PROOF_LABEL, SERVER_PROOF_LABEL = b"CLIENTPROOF", b"SRVRPROOF"
MACHINE_SECRET_LABELS = (b"A", b"BB", b"CCC")


def md5(b):
    return hashlib.md5(b).digest()


def sha1(b):
    return hashlib.sha1(b).digest()


def block(label, secret, r1, r2, middle=b""):
    """MD5(secret + SHA-1(label + middle + secret + r1 + r2))."""
    return md5(secret + sha1(label + middle + secret + r1 + r2))


def master_secret(premaster, client_random, server_random):
    return b"".join(block(l, premaster, client_random, server_random) for l in (b"A", b"BB", b"CCC"))


def key_block(master, client_random, server_random):
    """Client and server MAC keys, client and server write keys: server random first."""
    names = ("client_mac", "server_mac", "client_key", "server_key")
    return {n: block(l, master, server_random, client_random)
            for n, l in zip(names, (b"A", b"BB", b"CCC", b"DDDD"))}


def finished(messages, sender, master):
    """The SSL 3.0 Finished pair over the messages: 16 bytes of MD5, then 20 of SHA-1."""
    m = md5(master + PAD2 * 48 + md5(messages + sender + master + PAD1 * 48))
    s = sha1(master + PAD2 * 40 + sha1(messages + sender + master + PAD1 * 40))
    return m + s


def proofs(crypt_hash, master, client_random, server_random):
    c = block(CLIENT_PROOF_LABEL, master, server_random, client_random, crypt_hash)
    s = block(SERVER_PROOF_LABEL, master, server_random, client_random, crypt_hash)
    return c, s


def machine_secret(master, server_random, client_random):
    return b"".join(block(l, master, server_random, client_random) for l in MACHINE_SECRET_LABELS)


def unicode_name(name):
    """32 big-endian 16-bit units, 0 and the character each, the last always zero."""
    units = bytearray(64)
    for i, ch in enumerate(name[:31].encode("latin-1")):
        units[2 * i + 1] = ch
    return bytes(units)


def hash_machine_name(name):
    return sha1(unicode_name(name))
