#!/usr/bin/env python3
"""Independent reader and writer of the management records, from their documented tables.

  mgt_records.py vdev_info FILE     decode a code-11 reply (hex text) into key=value lines
  mgt_records.py add_vdev ID TYPE SIZE BLKSIZE INQSTR GUIDHEX [GUIDHEX:START:END ...]
                                    print a code-2 record as hex
"""
import struct
import sys


def blkdev(b, off):
    kb_read, kb_written, rc, wc, oc, re_, we, oe = struct.unpack_from("<QQ6I", b, off)
    return dict(kbRead=kb_read, kbWritten=kb_written, readCmd=rc, writeCmd=wc, otherCmd=oc,
                readError=re_, writeError=we, otherError=oe)


def rdev(b, off):
    host, channel, id_, lun, start, end = struct.unpack_from("<6I", b, off)
    d = dict(host=host, channel=channel, id=id_, lun=lun, startblk=start, endblk=end)
    d.update(blkdev(b, off + 24))
    return d


def client(b, off):
    id_, attribute, connattrib, attached = struct.unpack_from("<4I", b, off)
    d = dict(id=id_, attribute=attribute, connattrib=connattrib, attached=attached)
    d.update(blkdev(b, off + 16))
    return d


def decode_vdev_info(b):
    assert len(b) == 23700, len(b)
    out = {}
    out["vdev"] = struct.unpack_from("<I", b, 0)[0]
    out["szInqString"] = b[4:49].split(b"\0")[0].decode("latin-1")
    out["cmdsout"], out["nblk"], out["blksize"] = struct.unpack_from("<3I", b, 52)
    for k, v in blkdev(b, 64).items():
        out["head." + k] = v
    out["rdevCount"] = struct.unpack_from("<I", b, 104)[0]
    for i in range(min(out["rdevCount"], 128)):
        for k, v in rdev(b, 108 + 64 * i).items():
            out["primary[%d].%s" % (i, k)] = v
    (out["write_cache_enabled"], out["mirrorState"], out["resync_sector"], out["mirror_recent_throughput"],
     out["mirror_total_throughput"], out["rep_delta_sent"], out["rep_recent_throughput"],
     out["rep_total_throughput"], out["mdevCount"]) = struct.unpack_from("<IiIIIIIII", b, 8300)
    out["clntCount"] = struct.unpack_from("<I", b, 16528)[0]
    for i in range(min(out["clntCount"], 128)):
        for k, v in client(b, 16532 + 56 * i).items():
            out["client[%d].%s" % (i, k)] = v
    return out


def encode_add_vdev(vid, type_, size, blksize, inqstr, guid, segs):
    rec = bytearray(92)
    inq = inqstr.encode("latin-1")[:45]
    rec[0:len(inq)] = inq
    rec[45:61] = bytes.fromhex(guid)
    struct.pack_into("<iiQiii", rec, 64, vid, type_, size, blksize, 0, len(segs))
    for g, start, end in segs:
        rec += bytes.fromhex(g) + struct.pack("<QQ", start, end)
    return bytes(rec)


# Replication records (brevan_mgt_records.h), little-endian at their offsets.
def encode_to_replica(vid, initialize):  # code 20
    return struct.pack("<ii", vid, initialize)


def encode_add_replica(vid, replica_id, host):  # code 22
    return struct.pack("<ii68s", vid, replica_id, host.encode())


def encode_compress(vid, state, cipher):  # code 24
    return struct.pack("<iii", vid, state, cipher)


def encode_replication(vid, addr, port, name, secret_hex, trigger):  # codes 26, 34, 38, 39
    rec = bytearray(144)
    struct.pack_into("<i16si65s", rec, 0, vid, addr.encode(), port, name.encode())
    rec[89:137] = bytes.fromhex(secret_hex)
    struct.pack_into("<i", rec, 140, trigger)
    return bytes(rec)


def encode_new_primary(action, vid, rep_sec, rep_usec, last_sec, last_usec):  # code 61
    return struct.pack("<6i", action, vid, rep_sec, rep_usec, last_sec, last_usec)


def encode_query_umap(vid):  # code 60, answered in place
    return struct.pack("<i", vid) + bytes(40)


def decode_query_umap(b):
    f = struct.unpack_from("<11i", b)
    names = ["vdev_id", "rep_sec", "rep_usec", "stillpoint_tm", "dirty_sectors", "prim_sec", "prim_usec",
             "sec_sec", "sec_usec", "replication_state", "need_rescan"]
    return dict(zip(names, f))


def main(argv):
    if argv[1] == "vdev_info":
        data = bytes.fromhex(open(argv[2]).read().strip())
        for k, v in decode_vdev_info(data).items():
            print("%s=%s" % (k, v))
    elif argv[1] == "add_vdev":
        segs = []
        for s in argv[8:]:
            g, start, end = s.split(":")
            segs.append((g, int(start), int(end)))
        print(encode_add_vdev(int(argv[2]), int(argv[3]), int(argv[4]), int(argv[5]), argv[6], argv[7], segs).hex())
    elif argv[1] == "to_replica":
        print(encode_to_replica(int(argv[2]), int(argv[3])).hex())
    elif argv[1] == "add_replica":
        print(encode_add_replica(int(argv[2]), int(argv[3]), argv[4]).hex())
    elif argv[1] == "compress":
        print(encode_compress(int(argv[2]), int(argv[3]), int(argv[4])).hex())
    elif argv[1] == "replication":
        print(encode_replication(int(argv[2]), argv[3], int(argv[4]), argv[5], argv[6], int(argv[7])).hex())
    elif argv[1] == "new_primary":
        print(encode_new_primary(*(int(a, 0) for a in argv[2:8])).hex())
    elif argv[1] == "query_umap":
        print(encode_query_umap(int(argv[2])).hex())
    elif argv[1] == "query_umap_answer":
        for k, v in decode_query_umap(bytes.fromhex(argv[2])).items():
            print("%s=%s" % (k, v))
    else:
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
