#!/usr/bin/env python3
"""Generates the management RPC program's code from its one table (TesselRPC.def).

    gen_mgmtrpc.py --out DIR TesselRPC.def   writes every generated file into DIR
    gen_mgmtrpc.py --summary TesselRPC.def   prints what the table holds, for a reviewer

Written files:
    TesselRPC.h                   record structures, codec and stub declarations (namespace mgmtrpc)
    TesselRPC_xdr_1.cpp ... _4    one codec xdr_T per record type
    TesselRPC_clnt.cpp            one stub per procedure, and TIMEOUT
    TesselRPC_testgen.h, _1.cpp, _2.cpp, _tables.cpp
                                  test equipment: fill_T, equal_T, the type table and the dispatch table
    TesselRPC.x                   the same records for rpcgen, the independent reference
    TesselRPC_tirpc_table.h/.c    name, codec and size of every rpcgen codec, in table order

The table is refused, naming the line, for an unknown item kind, a type embedded before its row or
named without one, a duplicate type, member, stub or procedure number.
"""

import argparse
import os
import re
import sys
from collections import Counter, OrderedDict

SCALARS = {
    # kind: (C++ type, primitive, size, alignment)
    'int': ('int32_t', 'qln_xdr_int', 4, 4),
    'long': ('int32_t', 'qln_xdr_long', 4, 4),
    'u_long': ('uint32_t', 'qln_xdr_u_long', 4, 4),
    'hyper': ('int64_t', 'qln_xdr_int64_t', 8, 8),
    'u_char': ('unsigned char', 'qln_xdr_u_char', 1, 1),
    'u_short': ('uint16_t', 'qln_xdr_u_short', 2, 2),
}
# The 32-bit items that the span rule moves together.
WORD_KINDS = ('int', 'long', 'u_long')
SPAN_MIN_WORDS = 3
# Fixed vectors of primitives: kind -> (C++ element type, element primitive).
VECTORS = {
    'char': ('char', 'qln_xdr_char'),
    'u_char': ('unsigned char', 'qln_xdr_u_char'),
    'int': ('int32_t', 'qln_xdr_int'),
}
XDR_FILES = 4
TESTGEN_FILES = 2
# The argument and result kinds that are no record.
PLAIN_KINDS = ('int', 'none')
# For the summary: stub name prefixes (a stub counts under the longest that fits), and the order in
# which item kinds are listed.
STUB_PREFIXES = ('sanconsolerpc', 'brevan', 'brevanrpc', 'replicationrpc', 'rpc', 'rpctle', 'rpctlemnode')
KIND_ORDER = ('int', 'string<>', 'bytes<>', 'T<>', 'embedded T', 'int<>', 'opaque[N]', 'char[N]', 'u_char',
              'u_long', 'T*', 'hyper', 'int[N]', 'u_char[N]', 'bytes<128>', 'u_short', 'long', 'T[N]')

IDENT = r'[A-Za-z_][A-Za-z0-9_]*'


class TableError(Exception):
    pass


class Item:
    """One item of a row: kind is one of scalar kinds, 'string', 'bytes', 'opaque', 'vector' (of a
    primitive), 'int<>', 'named', 'array', 'pointer', 'tvector' (of a named type)."""

    def __init__(self, kind, text, n=None, elem=None, tname=None):
        self.kind, self.text, self.n, self.elem, self.tname = kind, text, n, elem, tname
        self.member = None

    def summary_kind(self):
        """The kind as the summary counts it: bounded byte strings by their bound, vectors by their element."""
        k = self.kind
        if k in SCALARS:
            return k
        if k == 'bytes':
            return 'bytes<>' if self.n is None else 'bytes<%d>' % self.n
        if k == 'vector':
            return '%s[N]' % self.elem
        return {'string': 'string<>', 'opaque': 'opaque[N]', 'int<>': 'int<>', 'named': 'embedded T',
                'array': 'T<>', 'pointer': 'T*', 'tvector': 'T[N]'}[k]

    def counted(self):
        return self.kind in ('bytes', 'int<>', 'array')


class Type:
    def __init__(self, name, group, line, items):
        self.name, self.group, self.line, self.items = name, group, line, items
        self.image = None  # byte size of a record that is also kept as a plain image
        self.recursive = False


class Proc:
    def __init__(self, number, stub, arg, res, line):
        self.number, self.stub, self.arg, self.res, self.line = number, stub, arg, res, line


class Table:
    def __init__(self):
        self.program = None  # (name, number, version)
        self.groups = OrderedDict()  # name -> title
        self.types = OrderedDict()
        self.procs = []
        self.layouts = {}  # name -> (size, alignment, [(member, offset)])
        self.wire_sizes = {}  # name -> bytes, or None when not fixed


def parse_item(text, lineno):
    m = re.fullmatch(r'(.+?)(?:\s+(' + IDENT + r'))?', text.strip())
    decl, member = m.group(1), m.group(2)
    item = None
    if decl in SCALARS:
        item = Item(decl, decl)
    elif decl == 'string<>':
        item = Item('string', decl)
    elif decl == 'bytes<>':
        item = Item('bytes', decl)
    elif decl == 'int<>':
        item = Item('int<>', decl)
    else:
        mm = re.fullmatch(r'bytes<([0-9]+)>', decl)
        if mm:
            item = Item('bytes', decl, n=int(mm.group(1)))
        mm = re.fullmatch(r'(opaque|char|u_char|int)\[([0-9]+)\]', decl)
        if mm:
            n = int(mm.group(2))
            item = Item('opaque', decl, n=n) if mm.group(1) == 'opaque' else Item('vector', decl, n=n,
                                                                                  elem=mm.group(1))
        mm = re.fullmatch(r'(' + IDENT + r')(<>|\*|\[([0-9]+)\])?', decl)
        if item is None and mm and mm.group(1) not in SCALARS and mm.group(1) not in (
                'string', 'bytes', 'opaque', 'char'):
            suffix = mm.group(2)
            if suffix is None:
                item = Item('named', decl, tname=mm.group(1))
            elif suffix == '<>':
                item = Item('array', decl, tname=mm.group(1))
            elif suffix == '*':
                item = Item('pointer', decl, tname=mm.group(1))
            else:
                item = Item('tvector', decl, n=int(mm.group(3)), tname=mm.group(1))
    if item is None:
        raise TableError('line %d: unknown item kind "%s"' % (lineno, decl))
    if item.n is not None and item.n <= 0:
        raise TableError('line %d: "%s" needs a positive size' % (lineno, decl))
    if member:
        item.member = member
    return item


def parse(path):
    t = Table()
    group = None
    in_procs = False
    stubs, numbers = {}, {}
    with open(path) as f:
        lines = f.read().split('\n')
    for lineno, raw in enumerate(lines, 1):
        line = raw.split('#', 1)[0].strip()
        if not line:
            continue
        m = re.fullmatch(r'program\s+(' + IDENT + r')\s+(0x[0-9A-Fa-f]+|[0-9]+)\s+([0-9]+)', line)
        if m:
            if t.program:
                raise TableError('line %d: a second program line' % lineno)
            t.program = (m.group(1), int(m.group(2), 0), int(m.group(3)))
            continue
        m = re.fullmatch(r'\[([A-Za-z0-9_-]+)\]\s*(.*)', line)
        if m:
            if m.group(1) == 'procedures':
                in_procs = True
            else:
                if in_procs:
                    raise TableError('line %d: records after the procedures' % lineno)
                if m.group(1) in t.groups:
                    raise TableError('line %d: duplicate group "%s"' % (lineno, m.group(1)))
                group = m.group(1)
                t.groups[group] = m.group(2)
            continue
        m = re.fullmatch(r'image\s+(' + IDENT + r')\s+([0-9]+)', line)
        if m:
            ty = t.types.get(m.group(1))
            if ty is None:
                raise TableError('line %d: image of "%s", which has no row above' % (lineno, m.group(1)))
            ty.image = int(m.group(2))
            continue
        m = re.fullmatch(r'([0-9]+)\s+(' + IDENT + r')\s+(' + IDENT + r')\s*->\s*(' + IDENT + r')', line)
        if m:
            if not in_procs:
                raise TableError('line %d: a procedure before [procedures]' % lineno)
            number = int(m.group(1))
            if number > 0xFFFFFFFF:
                raise TableError('line %d: procedure number %d does not fit 32 bits' % (lineno, number))
            if number in numbers:
                raise TableError('line %d: procedure number %d already on line %d' % (lineno, number,
                                                                                     numbers[number]))
            if m.group(2) in stubs:
                raise TableError('line %d: stub %s already on line %d' % (lineno, m.group(2), stubs[m.group(2)]))
            numbers[number] = stubs[m.group(2)] = lineno
            t.procs.append(Proc(number, m.group(2), m.group(3), m.group(4), lineno))
            continue
        m = re.fullmatch(r'(' + IDENT + r')\s*:\s*(.+)', line)
        if m:
            if in_procs or group is None:
                raise TableError('line %d: a record outside a record group' % lineno)
            name = m.group(1)
            if name in t.types:
                raise TableError('line %d: duplicate type %s (first on line %d)' % (lineno, name,
                                                                                   t.types[name].line))
            if name in SCALARS or name in PLAIN_KINDS or name in ('string', 'bytes', 'opaque', 'char'):
                raise TableError('line %d: "%s" is an item kind, not a type name' % (lineno, name))
            items = [parse_item(x, lineno) for x in m.group(2).split(',')]
            ty = Type(name, group, lineno, items)
            name_members(ty)
            t.types[name] = ty
            continue
        raise TableError('line %d: cannot read "%s"' % (lineno, line))
    if t.program is None:
        raise TableError('no program line')
    check(t)
    return t


def name_members(ty):
    """Members without a name of their own are known by position: m1, m2, ..."""
    seen = set()
    for k, it in enumerate(ty.items, 1):
        if it.member is None:
            it.member = 'm%d' % k
        names = [it.member + '_len', it.member + '_val'] if it.counted() else [it.member]
        for n in names:
            if n in seen:
                raise TableError('line %d: member %s of %s appears twice' % (ty.line, n, ty.name))
            seen.add(n)


def check(t):
    order = {name: k for k, name in enumerate(t.types)}
    for k, ty in enumerate(t.types.values()):
        for it in ty.items:
            if it.tname is None:
                continue
            if it.tname not in t.types:
                raise TableError('line %d: %s names %s, which has no row (or is an unknown item kind)' %
                                 (ty.line, ty.name, it.tname))
            # An embedded record needs its row first; arrays and optional items hold only a pointer.
            if it.kind in ('named', 'tvector') and order[it.tname] >= k:
                raise TableError('line %d: %s embeds %s before its row' % (ty.line, ty.name, it.tname))
    for p in t.procs:
        for tn in (p.arg, p.res):
            if tn not in PLAIN_KINDS and tn not in t.types:
                raise TableError('line %d: procedure %d names %s, which has no row' % (p.line, p.number, tn))
    for ty in t.types.values():
        if ty.image is not None and layout(t, ty.name)[0] != ty.image:
            raise TableError('line %d: %s lays out in %d bytes in memory, not its image size %d' % (
                ty.line, ty.name, layout(t, ty.name)[0], ty.image))
    # A type that reaches itself through its arrays or optional items.
    for ty in t.types.values():
        seen, todo = set(), [it.tname for it in ty.items if it.tname]
        while todo:
            n = todo.pop()
            if n == ty.name:
                ty.recursive = True
                break
            if n in seen:
                continue
            seen.add(n)
            todo.extend(it.tname for it in t.types[n].items if it.tname)


# ---------------------------------------------------------------------------------------------------
# Layout: sizes and offsets of the in-memory records on the 64-bit host, for the image asserts.

def layout(t, name):
    cache = t.layouts
    if name in cache:
        return cache[name]
    off, align, offsets = 0, 1, []
    for it in t.types[name].items:
        if it.kind in SCALARS:
            size, al = SCALARS[it.kind][2], SCALARS[it.kind][3]
        elif it.kind in ('string', 'pointer'):
            size, al = 8, 8
        elif it.counted():
            size, al = 16, 8
        elif it.kind == 'opaque':
            size, al = it.n, 1
        elif it.kind == 'vector':
            size, al = it.n * (4 if it.elem == 'int' else 1), 4 if it.elem == 'int' else 1
        else:
            es, al = layout(t, it.tname)[:2]
            size = es * (it.n if it.kind == 'tvector' else 1)
        off = (off + al - 1) // al * al
        offsets.append((it.member, off))
        off += size
        align = max(align, al)
    res = ((off + align - 1) // align * align, align, offsets)
    cache[name] = res
    return res


def wire_size(t, name):
    """Bytes on the wire when fixed, else None."""
    cache = t.wire_sizes
    if name in cache:
        return cache[name]
    total = 0
    for it in t.types[name].items:
        if it.kind in SCALARS:
            total += 8 if it.kind == 'hyper' else 4
        elif it.kind == 'opaque':
            total += (it.n + 3) // 4 * 4
        elif it.kind == 'vector':
            total += 4 * it.n
        elif it.kind in ('named', 'tvector'):
            w = wire_size(t, it.tname)
            if w is None:
                total = None
                break
            total += w * (it.n if it.kind == 'tvector' else 1)
        else:
            total = None
            break
    cache[name] = total
    return total


# ---------------------------------------------------------------------------------------------------
# C++ output

HEADER_NOTE = '// Generated by mgmtrpc/gen_mgmtrpc.py from mgmtrpc/TesselRPC.def: edit those, not this file.\n'


def c_arg_type(tn):
    return {'int': 'int32_t', 'none': 'void'}.get(tn, tn)


def codec_of(tn):
    return {'int': 'xdr_proc<qln_xdr_int>', 'none': 'qln_xdr_void'}.get(tn, 'xdr_proc<xdr_%s>' % tn)


def member_decls(it):
    m = it.member
    k = it.kind
    if k in SCALARS:
        return ['%s %s;' % (SCALARS[k][0], m)]
    if k == 'string':
        return ['char *%s;' % m]
    if k == 'bytes':
        return ['uint32_t %s_len;' % m, 'char *%s_val;' % m]
    if k == 'int<>':
        return ['uint32_t %s_len;' % m, 'int32_t *%s_val;' % m]
    if k == 'array':
        return ['uint32_t %s_len;' % m, '%s *%s_val;' % (it.tname, m)]
    if k == 'opaque':
        return ['char %s[%d];' % (m, it.n)]
    if k == 'vector':
        return ['%s %s[%d];' % (VECTORS[it.elem][0], m, it.n)]
    if k == 'named':
        return ['%s %s;' % (it.tname, m)]
    if k == 'pointer':
        return ['%s *%s;' % (it.tname, m)]
    if k == 'tvector':
        return ['%s %s[%d];' % (it.tname, m, it.n)]
    raise AssertionError(k)


def gen_header(t):
    name, prog, vers = t.program
    o = [HEADER_NOTE]
    o.append('// The client side of the management RPC program: one structure and one codec per record type, one')
    o.append('// stub per procedure.')
    o.append('//')
    o.append('// A codec xdr_T encodes, decodes or frees one T as its stream\'s mode says and answers 0 at the first')
    o.append('// item that fails, touching nothing after it. Decode allocates what a null pointer member needs; what')
    o.append('// a failed decode allocated stays attached and qln_xdr_free with the same codec releases it.')
    o.append('// Members are known by position (m1, m2, ...) where the protocol gives no names; a counted item is')
    o.append('// a count and a pointer (mK_len, mK_val). A stub makes one call through the client and returns its')
    o.append('// status unchanged: it checks, presets, retries, logs and frees nothing. Codecs and stubs keep no')
    o.append('// state and run on any thread; a client handle carries one call at a time.')
    o.append('#pragma once')
    o.append('')
    o.append('#include <cstddef>')
    o.append('#include <cstdint>')
    o.append('')
    o.append('#include "qln_clnttcp.h"')
    o.append('#include "qln_rpcmsg.h"')
    o.append('#include "qln_xdr.h"')
    o.append('')
    o.append('namespace mgmtrpc {')
    o.append('')
    o.append('using qlnrpc::bool_t;')
    o.append('using qlnrpc::clnt_stat;')
    o.append('using qlnrpc::CLIENT;')
    o.append('using qlnrpc::XDR;')
    o.append('')
    o.append('inline constexpr uint32_t %s_PROG = 0x%X;' % (name, prog))
    o.append('inline constexpr uint32_t %s_VERS = %d;' % (name, vers))
    o.append('// Deepest nesting a recursive record\'s codec encodes or decodes: a peer cannot exhaust the stack.')
    o.append('inline constexpr int MGMTRPC_MAX_NESTING = 64;')
    o.append('')
    for ty in t.types.values():
        o.append('struct %s;' % ty.name)
    o.append('')
    group = None
    for ty in t.types.values():
        if ty.group != group:
            group = ty.group
            o.append('// %s' % t.groups[group])
            o.append('')
        o.append('struct %s {' % ty.name)
        for it in ty.items:
            for d in member_decls(it):
                o.append('    ' + d)
        o.append('};')
        if ty.image is not None:
            size, _, offsets = layout(t, ty.name)
            o.append('// Also kept as a plain byte image: its layout is fixed.')
            o.append('static_assert(sizeof(%s) == %d);' % (ty.name, size))
            for member, off in offsets:
                o.append('static_assert(offsetof(%s, %s) == %d);' % (ty.name, member, off))
        o.append('')
    o.append('// Codecs.')
    for ty in t.types.values():
        o.append('bool_t xdr_%s(XDR *xdrs, %s *objp);' % (ty.name, ty.name))
    o.append('')
    o.append('// Stubs: the argument, the caller\'s result storage and a live client of the program.')
    for p in t.procs:
        o.append('clnt_stat %s(%s *argp, %s *clnt_res, CLIENT *clnt);' % (p.stub, c_arg_type(p.arg),
                                                                         c_arg_type(p.res)))
    o.append('')
    o.append('}  // namespace mgmtrpc')
    return '\n'.join(o) + '\n'


def word_runs(items):
    """Splits a row into spans (lists of 32-bit items of 3 or more words) and single items."""
    out, run = [], []

    def words(it):
        return it.n if it.kind == 'vector' and it.elem == 'int' else 1

    def flush():
        if sum(words(x) for x in run) >= SPAN_MIN_WORDS:
            out.append(('span', list(run)))
        else:
            out.extend(('item', x) for x in run)
        run.clear()

    for it in items:
        if it.kind in WORD_KINDS or (it.kind == 'vector' and it.elem == 'int'):
            run.append(it)
        else:
            flush()
            out.append(('item', it))
    flush()
    return out, words


def item_call(it):
    m = 'objp->' + it.member
    k = it.kind
    if k in SCALARS:
        return '%s(xdrs, &%s)' % (SCALARS[k][1], m)
    if k == 'string':
        return 'qln_xdr_string(xdrs, &%s, XDR_NOBOUND)' % m
    if k == 'bytes':
        bound = 'XDR_NOBOUND' if it.n is None else str(it.n)
        return 'qln_xdr_bytes(xdrs, &%s_val, &%s_len, %s)' % (m, m, bound)
    if k == 'opaque':
        return 'qln_xdr_opaque(xdrs, %s, %d)' % (m, it.n)
    if k == 'vector':
        et, prim = VECTORS[it.elem]
        return 'qln_xdr_vector(xdrs, %s, %d, sizeof(%s), xdr_proc<%s>)' % (m, it.n, et, prim)
    if k == 'int<>':
        return 'qln_xdr_array(xdrs, &%s_val, &%s_len, XDR_NOBOUND, sizeof(int32_t), xdr_proc<qln_xdr_int>)' % (m, m)
    if k == 'named':
        return 'xdr_%s(xdrs, &%s)' % (it.tname, m)
    if k == 'array':
        return 'qln_xdr_array(xdrs, &%s_val, &%s_len, XDR_NOBOUND, sizeof(%s), xdr_proc<xdr_%s>)' % (
            m, m, it.tname, it.tname)
    if k == 'pointer':
        return 'qln_xdr_pointer(xdrs, &%s, sizeof(%s), xdr_proc<xdr_%s>)' % (m, it.tname, it.tname)
    if k == 'tvector':
        return 'qln_xdr_vector(xdrs, %s, %d, sizeof(%s), xdr_proc<xdr_%s>)' % (m, it.n, it.tname, it.tname)
    raise AssertionError(k)


def gen_codec(ty):
    parts, words = word_runs(ty.items)
    has_span = any(kind == 'span' for kind, _ in parts)
    o = ['// %s: %s' % (ty.name, ', '.join(it.text for it in ty.items)),
         'bool_t xdr_%s(XDR *xdrs, %s *objp) {' % (ty.name, ty.name)]
    if ty.recursive:
        o.append('    Nesting level(t_%s_depth);' % ty.name)
        o.append('    if (xdrs->x_op != XDR_FREE && t_%s_depth > MGMTRPC_MAX_NESTING) return 0;' % ty.name)
    if has_span:
        o.append('    char *buf;')
    for kind, x in parts:
        if kind == 'item':
            o.append('    if (!%s) return 0;' % item_call(x))
            continue
        n = sum(words(it) for it in x)
        o.append('    buf = xdrs->x_op == XDR_FREE ? nullptr : xdr_inline(xdrs, %d);' % (4 * n))
        o.append('    if (buf == nullptr) {')
        for it in x:
            o.append('        if (!%s) return 0;' % item_call(it))
        o.append('    } else if (xdrs->x_op == XDR_ENCODE) {')
        for it in x:
            m = 'objp->' + it.member
            if it.kind == 'vector':
                o.append('        for (int32_t v : %s) ixdr_put_int32(buf, v);' % m)
            elif it.kind == 'u_long':
                o.append('        ixdr_put_int32(buf, static_cast<int32_t>(%s));' % m)
            else:
                o.append('        ixdr_put_int32(buf, %s);' % m)
        o.append('    } else {')
        for it in x:
            m = 'objp->' + it.member
            if it.kind == 'vector':
                o.append('        for (int32_t &v : %s) v = ixdr_get_int32(buf);' % m)
            elif it.kind == 'u_long':
                o.append('        %s = static_cast<uint32_t>(ixdr_get_int32(buf));' % m)
            else:
                o.append('        %s = ixdr_get_int32(buf);' % m)
        o.append('    }')
    o.append('    return 1;')
    o.append('}')
    return '\n'.join(o)


def split_types(t, nfiles):
    """Consecutive runs of types with about the same number of items each."""
    types = list(t.types.values())
    total = sum(len(ty.items) for ty in types)
    chunks, cur, acc = [], [], 0
    for ty in types:
        cur.append(ty)
        acc += len(ty.items)
        if acc >= total * (len(chunks) + 1) / nfiles and len(chunks) < nfiles - 1:
            chunks.append(cur)
            cur = []
    chunks.append(cur)
    while len(chunks) < nfiles:
        chunks.append([])
    return chunks


def gen_xdr_file(t, types, k):
    o = [HEADER_NOTE]
    o.append('// Record codecs, part %d of %d: each moves its items in row order; a run of three or more 32-bit' %
             (k, XDR_FILES))
    o.append('// items goes through one span of the stream when the stream gives one, item by item otherwise, with')
    o.append('// the same bytes either way. Free mode always takes the items one by one.')
    o.append('#include "TesselRPC.h"')
    o.append('')
    o.append('using namespace qlnrpc;')
    o.append('')
    o.append('namespace mgmtrpc {')
    o.append('')
    rec = [ty for ty in types if ty.recursive]
    if rec:
        o.append('namespace {')
        o.append('')
        o.append('// One level of a recursive record for as long as its codec runs on this thread.')
        o.append('struct Nesting {')
        o.append('    int &depth;')
        o.append('    explicit Nesting(int &d) : depth(d) { ++depth; }')
        o.append('    ~Nesting() { --depth; }')
        o.append('};')
        for ty in rec:
            o.append('thread_local int t_%s_depth = 0;' % ty.name)
        o.append('')
        o.append('}  // namespace')
        o.append('')
    for ty in types:
        o.append(gen_codec(ty))
        o.append('')
    o.append('}  // namespace mgmtrpc')
    return '\n'.join(o) + '\n'


def gen_clnt(t):
    o = [HEADER_NOTE]
    o.append('// Client stubs: each is the one call of its procedure through the client\'s call operation.')
    o.append('#include <sys/time.h>')
    o.append('')
    o.append('#include "TesselRPC.h"')
    o.append('')
    o.append('using namespace qlnrpc;')
    o.append('')
    o.append('namespace mgmtrpc {')
    o.append('')
    o.append('// The time to wait for a reply unless the client has a time-out of its own; never changed.')
    o.append('static const timeval TIMEOUT = {25, 0};')
    o.append('')
    for p in t.procs:
        o.append('clnt_stat %s(%s *argp, %s *clnt_res, CLIENT *clnt) {' % (p.stub, c_arg_type(p.arg),
                                                                          c_arg_type(p.res)))
        o.append('    return clnt->cl_ops->cl_call(clnt, %d, %s, argp, %s, clnt_res, TIMEOUT);' % (
            p.number, codec_of(p.arg), codec_of(p.res)))
        o.append('}')
        o.append('')
    o.append('}  // namespace mgmtrpc')
    return '\n'.join(o) + '\n'


# ---------------------------------------------------------------------------------------------------
# Test equipment

def gen_testgen_header(t):
    o = [HEADER_NOTE]
    o.append('// Test equipment built from the same table as the codecs; linked by tests, tools and benchmarks only.')
    o.append('//')
    o.append('// fill_T(p, seed) gives *p a value every codec can carry, the same for the same seed (FILL_MIN and')
    o.append('// FILL_MAX give the smallest and largest of everything); what it allocates is released by')
    o.append('// qln_xdr_free with xdr_T. equal_T compares two values as the wire sees them (a null string')
    o.append('// equals an empty one, an empty array\'s pointer is not looked at).')
    o.append('#pragma once')
    o.append('')
    o.append('#include <cstddef>')
    o.append('#include <cstdint>')
    o.append('')
    o.append('#include "TesselRPC.h"')
    o.append('#include "mgmtrpc_fill.h"')
    o.append('')
    o.append('namespace mgmtrpc {')
    o.append('')
    o.append('// One record type: its codec, size in memory, fill and equal, and its wire size when fixed (-1 if not).')
    o.append('struct TypeInfo {')
    o.append('    const char *name;')
    o.append('    qlnrpc::xdrproc_t codec;')
    o.append('    size_t size;')
    o.append('    void (*fill)(void *objp, uint32_t seed);')
    o.append('    bool (*equal)(const void *a, const void *b);')
    o.append('    int32_t wire_size;')
    o.append('};')
    o.append('')
    o.append('// One procedure: its argument and result kinds, and its stub called through untyped pointers.')
    o.append('struct ProcInfo {')
    o.append('    uint32_t number;')
    o.append('    const char *stub;')
    o.append('    const TypeInfo *arg;')
    o.append('    const TypeInfo *res;')
    o.append('    clnt_stat (*call)(void *argp, void *clnt_res, CLIENT *clnt);')
    o.append('};')
    o.append('')
    o.append('// Every record type in table order, and the two kinds a procedure may use instead of a record.')
    o.append('extern const TypeInfo k_types[%d];' % len(t.types))
    o.append('inline constexpr size_t k_type_count = %d;' % len(t.types))
    o.append('extern const TypeInfo k_int_info;')
    o.append('extern const TypeInfo k_none_info;')
    o.append('// Every procedure by number.')
    o.append('extern const ProcInfo k_procs[%d];' % len(t.procs))
    o.append('inline constexpr size_t k_proc_count = %d;' % len(t.procs))
    o.append('')
    o.append('// Null when there is no such type or procedure.')
    o.append('const TypeInfo *find_type(const char *name);')
    o.append('const ProcInfo *find_proc(uint32_t number);')
    o.append('')
    for ty in t.types.values():
        o.append('void fill_%s(%s *objp, uint32_t seed);' % (ty.name, ty.name))
        o.append('void fill_%s(%s *objp, FillGen &g);' % (ty.name, ty.name))
        o.append('bool equal_%s(const %s *a, const %s *b);' % (ty.name, ty.name, ty.name))
    o.append('')
    o.append('}  // namespace mgmtrpc')
    return '\n'.join(o) + '\n'


def fill_lines(ty):
    o = []
    for it in ty.items:
        m = 'objp->' + it.member
        k = it.kind
        leaf = ty.recursive and it.tname is not None and it.tname == ty.name
        if k == 'int' or k == 'long':
            o.append('%s = g.i32();' % m)
        elif k == 'u_long':
            o.append('%s = g.u32();' % m)
        elif k == 'hyper':
            o.append('%s = g.i64();' % m)
        elif k == 'u_char':
            o.append('%s = g.byte();' % m)
        elif k == 'u_short':
            o.append('%s = g.u16();' % m)
        elif k == 'string':
            o.append('%s = g.str();' % m)
        elif k == 'bytes':
            o.append('%s_len = g.bytes(&%s_val);' % (m, m))
        elif k == 'opaque':
            o.append('g.raw(%s, %d);' % (m, it.n))
        elif k == 'vector':
            if it.elem == 'char':
                o.append('g.chars(%s, %d);' % (m, it.n))
            elif it.elem == 'u_char':
                o.append('g.raw(%s, %d);' % (m, it.n))
            else:
                o.append('for (int32_t &v : %s) v = g.i32();' % m)
        elif k == 'int<>':
            o.append('%s_len = g.count();' % m)
            o.append('%s_val = fill_alloc<int32_t>(%s_len);' % (m, m))
            o.append('for (uint32_t i = 0; i < %s_len; i++) %s_val[i] = g.i32();' % (m, m))
        elif k == 'named':
            o.append('fill_%s(&%s, g);' % (it.tname, m))
        elif k == 'array':
            o.append('%s_len = %s;' % (m, 'g.count_at_depth()' if leaf else 'g.count()'))
            o.append('%s_val = fill_alloc<%s>(%s_len);' % (m, it.tname, m))
            o.append('for (uint32_t i = 0; i < %s_len; i++) fill_%s(&%s_val[i], g);' % (m, it.tname, m))
        elif k == 'pointer':
            o.append('%s = %s ? fill_alloc<%s>(1) : nullptr;' % (m, 'g.present_at_depth()' if leaf else 'g.present()',
                                                                it.tname))
            o.append('if (%s) fill_%s(%s, g);' % (m, it.tname, m))
        elif k == 'tvector':
            o.append('for (%s &v : %s) fill_%s(&v, g);' % (it.tname, m, it.tname))
    return o


def equal_expr(it):
    a, b = 'a->' + it.member, 'b->' + it.member
    k = it.kind
    if k in SCALARS:
        return '%s == %s' % (a, b)
    if k == 'string':
        return 'same_string(%s, %s)' % (a, b)
    if k == 'bytes':
        return 'same_bytes(%s_val, %s_len, %s_val, %s_len)' % (a, a, b, b)
    if k in ('opaque', 'vector'):
        return 'memcmp(%s, %s, sizeof %s) == 0' % (a, b, a)
    if k == 'int<>':
        return 'same_array(%s_val, %s_len, %s_val, %s_len, same_int)' % (a, a, b, b)
    if k == 'named':
        return 'equal_%s(&%s, &%s)' % (it.tname, a, b)
    if k == 'array':
        return 'same_array(%s_val, %s_len, %s_val, %s_len, equal_%s)' % (a, a, b, b, it.tname)
    if k == 'pointer':
        return '(%s == nullptr ? %s == nullptr : %s != nullptr && equal_%s(%s, %s))' % (a, b, b, it.tname, a, b)
    if k == 'tvector':
        return 'same_vector(%s, %s, %d, equal_%s)' % (a, b, it.n, it.tname)
    raise AssertionError(k)


def gen_testgen_file(t, types, k, with_tables):
    o = [HEADER_NOTE]
    if with_tables:
        o.append('// Test equipment: the type table and the dispatch table.')
    else:
        o.append('// Test equipment, part %d of %d: fill and equal of each type.' % (k, TESTGEN_FILES))
    o.append('#include <cstring>')
    o.append('')
    o.append('#include "TesselRPC_testgen.h"')
    o.append('')
    o.append('using namespace qlnrpc;')
    o.append('')
    o.append('namespace mgmtrpc {')
    o.append('')
    for ty in types:
        o.append('void fill_%s(%s *objp, FillGen &g) {' % (ty.name, ty.name))
        if ty.recursive:
            o.append('    FillGen::Level level(g);')
        for line in fill_lines(ty):
            o.append('    ' + line)
        o.append('}')
        o.append('void fill_%s(%s *objp, uint32_t seed) {' % (ty.name, ty.name))
        o.append('    FillGen g(seed);')
        o.append('    fill_%s(objp, g);' % ty.name)
        o.append('}')
        o.append('bool equal_%s(const %s *a, const %s *b) {' % (ty.name, ty.name, ty.name))
        exprs = [equal_expr(it) for it in ty.items]
        o.append('    return ' + ' &&\n           '.join(exprs) + ';')
        o.append('}')
        o.append('')
    if with_tables:
        o.append('namespace {')
        o.append('')
        o.append('template <class T, void (*F)(T *, uint32_t)>')
        o.append('void fill_any(void *objp, uint32_t seed) {')
        o.append('    F(static_cast<T *>(objp), seed);')
        o.append('}')
        o.append('template <class T, bool (*F)(const T *, const T *)>')
        o.append('bool equal_any(const void *a, const void *b) {')
        o.append('    return F(static_cast<const T *>(a), static_cast<const T *>(b));')
        o.append('}')
        o.append('void fill_int(void *objp, uint32_t seed) {')
        o.append('    FillGen g(seed);')
        o.append('    *static_cast<int32_t *>(objp) = g.i32();')
        o.append('}')
        o.append('bool equal_int(const void *a, const void *b) {')
        o.append('    return *static_cast<const int32_t *>(a) == *static_cast<const int32_t *>(b);')
        o.append('}')
        o.append('void fill_none(void *, uint32_t) {}')
        o.append('bool equal_none(const void *, const void *) {')
        o.append('    return true;')
        o.append('}')
        o.append('template <class A, class R, clnt_stat (*S)(A *, R *, CLIENT *)>')
        o.append('clnt_stat call_any(void *argp, void *clnt_res, CLIENT *clnt) {')
        o.append('    return S(static_cast<A *>(argp), static_cast<R *>(clnt_res), clnt);')
        o.append('}')
        o.append('')
        o.append('}  // namespace')
        o.append('')
        o.append('const TypeInfo k_int_info = {"int", xdr_proc<qln_xdr_int>, sizeof(int32_t), fill_int, equal_int, 4};')
        o.append('const TypeInfo k_none_info = {"none", qln_xdr_void, 0, fill_none, equal_none, 0};')
        o.append('')
        o.append('const TypeInfo k_types[%d] = {' % len(t.types))
        index = {}
        for n, ty in enumerate(t.types.values()):
            index[ty.name] = n
            w = wire_size(t, ty.name)
            o.append('    {"%s", xdr_proc<xdr_%s>, sizeof(%s), fill_any<%s, fill_%s>, equal_any<%s, equal_%s>, %d},' % (
                ty.name, ty.name, ty.name, ty.name, ty.name, ty.name, ty.name, -1 if w is None else w))
        o.append('};')
        o.append('')

        def info(tn):
            return {'int': '&k_int_info', 'none': '&k_none_info'}.get(tn) or '&k_types[%d]' % index[tn]

        o.append('const ProcInfo k_procs[%d] = {' % len(t.procs))
        for p in sorted(t.procs, key=lambda p: p.number):
            o.append('    {%d, "%s", %s, %s, call_any<%s, %s, %s>},' % (
                p.number, p.stub, info(p.arg), info(p.res), c_arg_type(p.arg), c_arg_type(p.res), p.stub))
        o.append('};')
        o.append('')
        o.append('const TypeInfo *find_type(const char *name) {')
        o.append('    for (const TypeInfo &ti : k_types) {')
        o.append('        if (strcmp(ti.name, name) == 0) return &ti;')
        o.append('    }')
        o.append('    return nullptr;')
        o.append('}')
        o.append('')
        o.append('const ProcInfo *find_proc(uint32_t number) {')
        o.append('    for (const ProcInfo &pi : k_procs) {')
        o.append('        if (pi.number == number) return &pi;')
        o.append('    }')
        o.append('    return nullptr;')
        o.append('}')
        o.append('')
    o.append('}  // namespace mgmtrpc')
    return '\n'.join(o) + '\n'


# ---------------------------------------------------------------------------------------------------
# rpcgen description and the C table of its codecs

def x_order(t):
    """Table order, moved only where a row names a type whose row comes later."""
    done, out = set(), []

    def visit(name, stack):
        if name in done:
            return
        stack.add(name)
        for it in t.types[name].items:
            if it.tname and it.tname != name and it.tname not in stack:
                visit(it.tname, stack)
        stack.discard(name)
        done.add(name)
        out.append(name)

    for name in t.types:
        visit(name, set())
    return out


def x_member(ty, it):
    m, k = it.member, it.kind
    if k in SCALARS:
        return {'int': 'int', 'long': 'int', 'u_long': 'unsigned int', 'hyper': 'hyper',
                'u_char': 'unsigned char', 'u_short': 'unsigned short'}[k] + ' ' + m
    if k == 'string':
        return 'string %s<>' % m
    if k == 'bytes':
        return 'opaque %s<%s>' % (m, '' if it.n is None else it.n)
    if k == 'opaque':
        return 'opaque %s[%d]' % (m, it.n)
    if k == 'vector':
        return '%s %s[%d]' % ({'char': 'char', 'u_char': 'unsigned char', 'int': 'int'}[it.elem], m, it.n)
    if k == 'int<>':
        return 'int %s<>' % m
    # rpcgen writes "struct struct {" for a record's array of itself unless it is named as a struct.
    tn = ('struct ' + it.tname) if it.tname == ty.name else it.tname
    if k == 'named':
        return '%s %s' % (tn, m)
    if k == 'array':
        return '%s %s<>' % (tn, m)
    if k == 'pointer':
        return '%s *%s' % (tn, m)
    if k == 'tvector':
        return '%s %s[%d]' % (tn, m, it.n)
    raise AssertionError(k)


def gen_x(t):
    o = ['/* Generated by mgmtrpc/gen_mgmtrpc.py from mgmtrpc/TesselRPC.def: the records of the management RPC',
         ' * program for rpcgen, the independent reference of the test cross-check. u_long and long are',
         ' * written as 4-byte int types, whose wire form is the same. */', '']
    for name in x_order(t):
        ty = t.types[name]
        o.append('struct %s {' % name)
        for it in ty.items:
            o.append('    %s;' % x_member(ty, it))
        o.append('};')
        o.append('')
    return '\n'.join(o)


def gen_tirpc_table(t):
    h = ['/* Generated by mgmtrpc/gen_mgmtrpc.py: the rpcgen codec of every record type, in table order. */',
         '#pragma once', '', '#include <rpc/rpc.h>', '',
         'struct tirpc_type {', '    const char *name;', '    xdrproc_t codec;', '    unsigned int size;', '};',
         '', 'extern const struct tirpc_type tirpc_types[];', 'extern const unsigned int tirpc_type_count;', '']
    c = ['/* Generated by mgmtrpc/gen_mgmtrpc.py from mgmtrpc/TesselRPC.def. */',
         '#include "TesselRPC_tirpc.h"', '#include "TesselRPC_tirpc_table.h"', '',
         'const struct tirpc_type tirpc_types[] = {']
    for name in t.types:
        c.append('    {"%s", (xdrproc_t)xdr_%s, sizeof(%s)},' % (name, name, name))
    c.append('};')
    c.append('const unsigned int tirpc_type_count = %d;' % len(t.types))
    return '\n'.join(h) + '\n', '\n'.join(c) + '\n'


# ---------------------------------------------------------------------------------------------------

def write(path, text):
    with open(path, 'w') as f:
        f.write(text)


def generate(t, out):
    os.makedirs(out, exist_ok=True)
    write(os.path.join(out, 'TesselRPC.h'), gen_header(t))
    for k, types in enumerate(split_types(t, XDR_FILES), 1):
        write(os.path.join(out, 'TesselRPC_xdr_%d.cpp' % k), gen_xdr_file(t, types, k))
    write(os.path.join(out, 'TesselRPC_clnt.cpp'), gen_clnt(t))
    write(os.path.join(out, 'TesselRPC_testgen.h'), gen_testgen_header(t))
    for k, types in enumerate(split_types(t, TESTGEN_FILES), 1):
        write(os.path.join(out, 'TesselRPC_testgen_%d.cpp' % k), gen_testgen_file(t, types, k, False))
    write(os.path.join(out, 'TesselRPC_testgen_tables.cpp'), gen_testgen_file(t, [], 0, True))
    write(os.path.join(out, 'TesselRPC.x'), gen_x(t))
    h, c = gen_tirpc_table(t)
    write(os.path.join(out, 'TesselRPC_tirpc_table.h'), h)
    write(os.path.join(out, 'TesselRPC_tirpc_table.c'), c)


def summary(t):
    nums = [p.number for p in t.procs] or [0]
    print('%d procedures, numbers unique, %d to %d' % (len(t.procs), min(nums), max(nums)))
    per_group = Counter(ty.group for ty in t.types.values())
    print('%d types: %s' % (len(t.types), ', '.join('%s %d' % (g, per_group[g]) for g in t.groups)))
    print('no duplicate type; every type named by a procedure or a row has its row')
    by_proc = {tn for p in t.procs for tn in (p.arg, p.res) if tn in t.types}
    by_row = {it.tname for ty in t.types.values() for it in ty.items if it.tname}
    unused = [n for n in t.types if n not in by_proc and n not in by_row]
    print('%d types named by procedures, %d by nothing: %s' % (len(by_proc), len(unused), ', '.join(unused)))
    kinds, sizes, in_types = Counter(), {}, {}
    for ty in t.types.values():
        for it in ty.items:
            k = it.summary_kind()
            kinds[k] += 1
            if k == 'T[N]':
                sizes.setdefault(k, set()).add('%s[%d]' % (it.tname, it.n))
            elif k.endswith('[N]'):
                sizes.setdefault(k, set()).add(it.n)
            in_types.setdefault(k, set()).add(ty.name)
    parts = []
    order = list(KIND_ORDER) + sorted(k for k in kinds if k not in KIND_ORDER)
    for k in order:
        n = kinds[k]
        if not n:
            continue
        extra = []
        if k == 'T[N]':
            extra.append(', '.join(sorted(sizes[k])))
        elif k in sizes:
            extra.append('N = ' + ', '.join(str(x) for x in sorted(sizes[k])))
        if k in ('T*', 'hyper'):
            extra.append('in %d types' % len(in_types[k]))
        parts.append('%s %d%s' % (k, n, ' (%s)' % '; '.join(extra) if extra else ''))
    print('items: %s; %d items' % (', '.join(parts), sum(kinds.values())))

    def shape(tn):
        return tn if tn in PLAIN_KINDS else 'record'

    shapes = Counter((shape(p.arg), shape(p.res)) for p in t.procs)
    show = []
    for (a, r), n in sorted(shapes.items(), key=lambda kv: -kv[1]):
        s = '%s -> %s %d' % (a, r, n)
        if a == 'none':
            s += ' (%s)' % ', '.join(str(p.number) for p in t.procs if (shape(p.arg), shape(p.res)) == (a, r))
        show.append(s)
    print('procedure shapes: ' + ', '.join(show))
    both = ['%d %s' % (p.number, p.arg) for p in t.procs if p.arg == p.res and p.arg in t.types]
    print('one record both ways: ' + (', '.join(both) or 'none'))
    longest_first = sorted(STUB_PREFIXES, key=len, reverse=True)
    pref = Counter(next((x for x in longest_first if p.stub.startswith(x)), '(other)') for p in t.procs)
    print('stub prefixes: ' + ', '.join('%s %d' % (x, pref[x]) for x in STUB_PREFIXES + ('(other)',) if pref[x]))
    if not t.types:
        return
    longest = max(t.types.values(), key=lambda ty: len(ty.items))
    print('longest row: %s (%d items)' % (longest.name, len(longest.items)))


def main():
    ap = argparse.ArgumentParser(description=__doc__.split('\n')[0])
    ap.add_argument('table')
    ap.add_argument('--out', help='folder for the generated files')
    ap.add_argument('--summary', action='store_true', help='print the counts of the table')
    a = ap.parse_args()
    if not a.out and not a.summary:
        ap.error('give --out DIR or --summary')
    try:
        t = parse(a.table)
        if a.summary:
            summary(t)
        if a.out:
            generate(t, a.out)
    except TableError as e:
        sys.stderr.write('%s: %s\n' % (a.table, e))
        return 1
    return 0


if __name__ == '__main__':
    sys.exit(main())
