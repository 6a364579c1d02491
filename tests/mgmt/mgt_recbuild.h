// Builders of the management records tests send: a device on its segments, and its clients.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "brevan_mgt_records.h"
#include "bvtest_util.h"

// A segment entry: the disk's GUID, first and last block.
struct MgtSeg {
    const uint8_t *guid;
    uint64_t start, end;
};

// Appends the segment entries to a record.
inline void mgt_append_segs(std::vector<uint8_t> &b, const std::vector<MgtSeg> &segs) {
    for (const MgtSeg &s : segs) {
        ioctl_rdev e{};
        memcpy(e.pdev_guid, s.guid, 16);
        e.startblk = s.start;
        e.endblk = s.end;
        std::vector<uint8_t> eb = bvtest_bytes_of(e);
        b.insert(b.end(), eb.begin(), eb.end());
    }
}

// Code 2: device id of the type, size blocks of 512 bytes on the segments, with its GUID and inquiry
// text (cut to the field).
inline std::vector<uint8_t> mgt_add_vdev_rec(int32_t id, int32_t type, uint64_t size, const uint8_t *guid,
                                             const char *inq, const std::vector<MgtSeg> &segs) {
    ioctl_add_vdev r{};
    memcpy(r.szInqStr, inq, std::min(strlen(inq), sizeof r.szInqStr));
    memcpy(r.guid, guid, 16);
    r.vdev_id = id;
    r.iType = type;
    r.size = size;
    r.blkSize = 512;
    r.rdevCount = int32_t(segs.size());
    std::vector<uint8_t> b = bvtest_bytes_of(r);
    mgt_append_segs(b, segs);
    return b;
}

// Code 4: the device's clients, {id, attribute} each.
inline std::vector<uint8_t> mgt_clients_rec(int32_t vdev, const std::vector<std::pair<int, int>> &clients) {
    std::vector<uint8_t> b = bvtest_bytes_of(ioctl_client_info{vdev, int32_t(clients.size())});
    for (auto &c : clients) {
        std::vector<uint8_t> e = bvtest_bytes_of(ioctl_client{c.first, c.second});
        b.insert(b.end(), e.begin(), e.end());
    }
    return b;
}
