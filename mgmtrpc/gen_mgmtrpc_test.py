#!/usr/bin/env python3
"""Checks of the generator: the tables it refuses, and the counts of the program's own table."""
import os
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
GEN = os.path.join(HERE, 'gen_mgmtrpc.py')
DEF = os.path.join(HERE, 'TesselRPC.def')

HEAD = 'program P 0x10 1\n[g] group\n'


def run(table_text, *args):
    with tempfile.TemporaryDirectory() as d:
        path = os.path.join(d, 't.def')
        with open(path, 'w') as f:
            f.write(table_text)
        cmd = [sys.executable, GEN, *(args or ('--summary',)), path]
        p = subprocess.run(cmd, capture_output=True, text=True)
        return p.returncode, p.stdout, p.stderr


class Refusals(unittest.TestCase):
    CASES = [
        ('unknown item kind', HEAD + 'A: int, string<5>\n', 'line 3: unknown item kind "string<5>"'),
        ('kind without a row', HEAD + 'A: int, bool\n', 'line 3: A names bool, which has no row'),
        ('type used without its row', HEAD + 'A: int, B<>\n', 'line 3: A names B, which has no row'),
        ('embedded before its row', HEAD + 'A: int, B\nB: int\n', 'line 3: A embeds B before its row'),
        ('fixed vector before its row', HEAD + 'A: B[2]\nB: int\n', 'line 3: A embeds B before its row'),
        ('duplicate type', HEAD + 'A: int\nA: int\n', 'line 4: duplicate type A (first on line 3)'),
        ('duplicate stub', HEAD + 'A: int\n[procedures]\n1 p_1 A -> int\n2 p_1 A -> int\n',
         'line 6: stub p_1 already on line 5'),
        ('duplicate number', HEAD + 'A: int\n[procedures]\n1 p_1 A -> int\n1 q_1 A -> int\n',
         'line 6: procedure number 1 already on line 5'),
        ('procedure type without a row', HEAD + 'A: int\n[procedures]\n1 p_1 A -> Z\n',
         'line 5: procedure 1 names Z, which has no row'),
        ('duplicate member', HEAD + 'A: int x, int x\n', 'line 3: member x of A appears twice'),
        ('member clashing with a count', HEAD + 'A: bytes<> x, int x_len\n', 'line 3: member x_len of A'),
        ('empty vector', HEAD + 'A: opaque[0]\n', 'line 3: "opaque[0]" needs a positive size'),
        ('image of another size', HEAD + 'A: int, u_char\nimage A 5\n', 'line 3: A lays out in 8 bytes'),
        ('kind as a type name', HEAD + 'int: int\n', 'line 3: "int" is an item kind'),
        ('unreadable line', HEAD + 'A int\n', 'line 3: cannot read "A int"'),
    ]

    def test_refused_naming_the_line(self):
        for what, text, message in self.CASES:
            with self.subTest(what):
                rc, out, err = run(text)
                self.assertEqual(rc, 1)
                self.assertIn(message, err)
                with tempfile.TemporaryDirectory() as out_dir:
                    rc, out, err = run(text, '--out', out_dir)
                    self.assertEqual(rc, 1)
                    self.assertEqual(os.listdir(out_dir), [])

    def test_forward_array_and_self_reference_pass(self):
        rc, out, err = run(HEAD + 'A: int, B<>, A<>, B*\nB: int\n[procedures]\n0 p_1 A -> B\n')
        self.assertEqual((rc, err), (0, ''))


class ProgramTable(unittest.TestCase):
    # What the program's table holds: a row lost, doubled or changed in kind shows here.
    EXPECTED = '''\
422 procedures, numbers unique, 0 to 100510
713 types: heartbeat 16, integers 113, shared 54, system 103, storage 87, tape 135, fabric 50, tape-storage 86, replication-config 69
no duplicate type; every type named by a procedure or a row has its row
570 types named by procedures, 8 by nothing: UCHAR, BYTE, WORD, TLEIsShutdownSafeArgs, TLEIsShutdownSafeRes, TLESetPDriveStatusArgs, TLESetPDriveStatusRes, RPCSCSIAddress
items: int 1616, string<> 221, bytes<> 207, T<> 194, embedded T 131, int<> 74, opaque[N] 25 (N = 3, 4, 8, 12, 32), char[N] 12 (N = 16, 32, 128), u_char 11, u_long 11, T* 11 (in 9 types), hyper 6 (in 4 types), int[N] 4 (N = 3, 10), u_char[N] 3 (N = 20, 48, 1000), bytes<128> 2, u_short 1, long 1, T[N] 1 (Line[4]); 2531 items
procedure shapes: record -> int 214, record -> record 169, int -> record 33, int -> int 4, none -> none 1 (0), none -> int 1 (20000)
one record both ways: 503 TlogLevelArgs
stub prefixes: sanconsolerpc 382, brevan 8, brevanrpc 1, replicationrpc 6, rpc 2, rpctle 12, rpctlemnode 11
longest row: MemInfo (27 items)
'''

    def test_summary_counts(self):
        p = subprocess.run([sys.executable, GEN, '--summary', DEF], capture_output=True, text=True)
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertEqual(p.stdout, self.EXPECTED)


if __name__ == '__main__':
    unittest.main()
