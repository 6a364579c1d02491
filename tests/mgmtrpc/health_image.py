#!/usr/bin/env python3
"""Reads a server's 1036-byte health record image, written from the record's documented byte offsets
(not from any structure of ours), and prints each field as "name value", one a line.

    health_image.py FILE

Offsets: hb_update_time 0 and rpc_access_time 4 (32-bit little-endian), the nine status bytes 8 to 16,
virtual_ip 17 (16 bytes, NUL-terminated text), selfmon_ok 33, broadcast_arp 34, ip_reacquire 37,
fc_link_down 38, nas_failed 39, module_flags 40, debug_level 41, sm_flags 42, bmr_status 43,
forceup_status 44 (signed), primary_loading 45, failed_dev_count 46, failed_dev_overflow 47, failed_devs 48
(984 bytes, NUL-terminated text), 1032 kept 0, 1033 to 1035 padding.
"""
import struct
import sys

SIZE = 1036
STATUS_BYTES = ('failover_status', 'transport_ok', 'application_ok', 'auth_ok', 'logger_ok', 'comm_ok',
                'xml_modified', 'dynxml_modified', 'secret_modified')
DETAIL_BYTES = (('selfmon_ok', 33), ('broadcast_arp', 34), ('ip_reacquire', 37), ('fc_link_down', 38),
                ('nas_failed', 39), ('module_flags', 40), ('debug_level', 41), ('sm_flags', 42), ('bmr_status', 43),
                ('primary_loading', 45), ('failed_dev_count', 46), ('failed_dev_overflow', 47))


def text(b):
    return b.split(b'\0', 1)[0].decode('ascii')


def decode(img):
    if len(img) != SIZE:
        raise ValueError('%d bytes, not %d' % (len(img), SIZE))
    out = []
    hb, rpc = struct.unpack_from('<II', img, 0)
    out += [('hb_update_time', hb), ('rpc_access_time', rpc)]
    out += list(zip(STATUS_BYTES, struct.unpack_from('9B', img, 8)))
    out.append(('virtual_ip', text(img[17:33])))
    out += [(name, img[off]) for name, off in DETAIL_BYTES]
    out.append(('forceup_status', struct.unpack_from('b', img, 44)[0]))
    out.append(('failed_devs', text(img[48:1032])))
    out.append(('tail', img[1032:1036].hex()))
    return out


def main():
    with open(sys.argv[1], 'rb') as f:
        img = f.read()
    for name, value in decode(img):
        print(name, value)


if __name__ == '__main__':
    main()
