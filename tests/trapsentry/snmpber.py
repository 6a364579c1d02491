#!/usr/bin/env python3
"""A small BER encoder for SNMP notifications, written from RFC 1157 (v1 Trap-PDU), RFC 3416 (v2
SNMPv2-Trap-PDU) and X.690, independent of libnetsnmp. Tests use it to send PDUs that decode but are
short or oddly typed, and truncated ones.
"""

INTEGER, OCTET_STRING, NULL, OID = 0x02, 0x04, 0x05, 0x06
SEQUENCE = 0x30
IPADDRESS, COUNTER32, GAUGE32, TIMETICKS = 0x40, 0x41, 0x42, 0x43
TRAP_V1, TRAP_V2, INFORM = 0xA4, 0xA7, 0xA6


def tlv(tag, body):
    n = len(body)
    if n < 0x80:
        length = bytes([n])
    else:
        raw = n.to_bytes((n.bit_length() + 7) // 8, "big")
        length = bytes([0x80 | len(raw)]) + raw
    return bytes([tag]) + length + body


def integer(value, tag=INTEGER):
    n = max(1, (value.bit_length() + 8) // 8) if value >= 0 else max(1, ((~value).bit_length() + 8) // 8)
    return tlv(tag, value.to_bytes(n, "big", signed=True))


def unsigned(value, tag):
    raw = value.to_bytes(max(1, (value.bit_length() + 7) // 8), "big")
    if raw[0] & 0x80:
        raw = b"\x00" + raw
    return tlv(tag, raw)


def octets(data, tag=OCTET_STRING):
    return tlv(tag, data if isinstance(data, bytes) else data.encode())


def oid(text):
    """An OBJECT IDENTIFIER of at least two arcs ("" gives the empty encoding 06 00)."""
    subs = [int(s) for s in text.strip(".").split(".")] if text else []
    body = bytearray()
    if subs:
        first = subs[0] * 40 + subs[1]
        rest = [first] + subs[2:]
        for s in rest:
            chunk = [s & 0x7F]
            s >>= 7
            while s:
                chunk.append(0x80 | (s & 0x7F))
                s >>= 7
            body += bytes(reversed(chunk))
    return tlv(OID, bytes(body))


def varbind(name, value):
    return tlv(SEQUENCE, oid(name) + value)


def varbinds(pairs):
    return tlv(SEQUENCE, b"".join(varbind(n, v) for n, v in pairs))


def message(version, community, pdu):
    return tlv(SEQUENCE, integer(version) + octets(community) + pdu)


def v1_trap(community, enterprise, agent, generic, specific, uptime, pairs, raw_enterprise=None):
    """A version-1 Trap-PDU. agent is the raw IpAddress bytes (normally 4)."""
    ent = raw_enterprise if raw_enterprise is not None else oid(enterprise)
    body = (ent + octets(agent, IPADDRESS) + integer(generic) + integer(specific) +
            unsigned(uptime, TIMETICKS) + varbinds(pairs))
    return message(0, community, tlv(TRAP_V1, body))


def v2_trap(community, pairs, request_id=1, tag=TRAP_V2):
    body = integer(request_id) + integer(0) + integer(0) + varbinds(pairs)
    return message(1, community, tlv(tag, body))
