#!/usr/bin/env python3
"""The console's hex dump, written from its description: a header line naming the label (if any),
the buffer's address and the length; then at most the first 1024 bytes, 16 to a line, each line
" %04x:  " and a 67-column text of blanks in which byte k of the line is two lower-case hex digits
at column 3k (one column more from k = 8 on) and a character at column 51 + k (itself for 32 to
127, else "."). A final, possibly partial, line is always printed; a length of 0 prints one line of
blanks.

  tapedesk_hexdump.py format [--label L] ADDRESS FILE   prints the dump of FILE's bytes
  tapedesk_hexdump.py parse                             reads dump text on stdin, prints the bytes
                                                        of its first dump as hex (for --inhex)
"""
import sys

MAX = 1024
WIDTH = 67
TEXT_COL = 51


def header(label, address, length):
    addr = "(nil)" if address == 0 else "0x%x" % address
    body = "(--------hexdump------- Buff - %s, Len - %d)" % (addr, length)
    return ("[%s] " % label + body) if label is not None else body


def dump(data, label=None, address=0x1000):
    lines = [header(label, address, len(data))]
    shown = data[:MAX]
    offsets = range(0, max(len(shown), 1), 16)
    for off in offsets:
        text = [" "] * WIDTH
        for k, b in enumerate(shown[off:off + 16]):
            col = 3 * k + (1 if k >= 8 else 0)
            text[col:col + 2] = "%02x" % b
            text[TEXT_COL + k] = chr(b) if 32 <= b <= 127 else "."
        lines.append(" %04x:  %s" % (off, "".join(text)))
    return lines


def parse(lines):
    """The bytes of the first dump among lines: its header gives the length shown (at most 1024)."""
    out = bytearray()
    want = None
    for line in lines:
        if want is None:
            if "(--------hexdump------- Buff - " in line:
                want = min(int(line.rsplit("Len - ", 1)[1].rstrip(")\n ")), MAX)
            continue
        if len(line) < 8 or line[5:8] != ":  ":
            break
        text = line[8:]
        for k in range(16):
            if len(out) >= want:
                break
            col = 3 * k + (1 if k >= 8 else 0)
            out.append(int(text[col:col + 2], 16))
    return bytes(out)


def main(argv):
    if len(argv) >= 2 and argv[1] == "parse":
        sys.stdout.write(parse(sys.stdin.read().splitlines()).hex() + "\n")
        return 0
    if len(argv) >= 4 and argv[1] == "format":
        args = argv[2:]
        label = None
        if args[0] == "--label":
            label, args = args[1], args[2:]
        with open(args[1], "rb") as f:
            data = f.read()
        sys.stdout.write("\n".join(dump(data, label, int(args[0], 0))) + "\n")
        return 0
    print(__doc__.strip(), file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
