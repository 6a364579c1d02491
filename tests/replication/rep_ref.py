#!/usr/bin/env python3
"""Independent references for the replication formats, written from their description:

  lzo-expand DELTA N      a compressed delta (LZO1X stream, then the MD5 of the original): decompresses
                          it to N bytes with python3-lzo and checks the digest; prints "ok" or why not
  lzo-make DATA DELTA     writes the delta of DATA made by python3-lzo (LZO1X-1) plus hashlib's MD5
  digest KEYS CHAL DATA   MD5 of the 32 key bytes, the 16-byte challenge and the data (hex arguments,
                          DATA a file); prints the digest in hex
  rc4 KEY N               the first N bytes of the RC4 key stream for a hex key, in hex
  errno                   "number name" for 1 to 57 from Python's errno table
"""
import errno
import hashlib
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "qlncrypto"))
from qlnref import rc4  # noqa: E402  (the one RC4 reference of the tests)


def main(argv):
    cmd = argv[1]
    if cmd == "lzo-expand":
        import lzo
        d = open(argv[2], "rb").read()
        n = int(argv[3])
        raw = lzo.decompress(d[:-16], False, n)
        if len(raw) != n:
            print("length %d" % len(raw))
        elif hashlib.md5(raw).digest() != d[-16:]:
            print("digest differs")
        else:
            print("ok")
    elif cmd == "lzo-make":
        import lzo
        data = open(argv[2], "rb").read()
        open(argv[3], "wb").write(lzo.compress(data, 1, False) + hashlib.md5(data).digest())
    elif cmd == "digest":
        keys, chal = bytes.fromhex(argv[2]), bytes.fromhex(argv[3])
        assert len(keys) == 32 and len(chal) == 16
        print(hashlib.md5(keys + chal + open(argv[4], "rb").read()).hexdigest())
    elif cmd == "rc4":
        print(rc4(bytes.fromhex(argv[2]), int(argv[3])).hex())
    elif cmd == "errno":
        for n in range(1, 58):
            name = errno.errorcode.get(n)
            if name:
                print(n, name)
    else:
        sys.exit("unknown command " + cmd)


if __name__ == "__main__":
    main(sys.argv)
