/*
 * Gathers the results of the pieces of a split command so that the caller sees one status, one
 * sense and one run of data. Pieces are added as they finish, the first failure fixing the status;
 * qln_multidev_errxlat then copies the outcome to the command result in front. The walker
 * functions receive that front result and find the list from it.
 */
#include "qln_multidev.h"

#include <cstddef>
#include <cstring>

#include "bv_byteorder.h"

static_assert(offsetof(qln_multidev_result, md) == sizeof(brevan_command_result),
              "the list follows its result");

namespace {

// Valid only for a command result embedded in a qln_multidev_result.
qln_multidev *md_of(void *param) {
    return &reinterpret_cast<qln_multidev_result *>(static_cast<brevan_command_result *>(param))->md;
}

void merge_sense(qln_multidev *md, const uint8_t *sense, uint32_t len, uint32_t start, uint32_t count) {
    uint8_t *s = md->sense_data;
    memset(s, 0, sizeof md->sense_data);
    s[0] = 0x70;
    s[7] = 10;
    if (len >= 14 && (sense[0] & 0x7F) == 0x70) {
        s[2] = sense[2] & 0x0F;
        s[12] = sense[12];
        s[13] = sense[13];
        uint32_t info = load_be32(sense + 3);
        // The failing block is kept only inside this piece: start 1000 and count 8 accept 1000 to
        // 1007. The 64-bit sum cannot wrap.
        if ((sense[0] & 0x80) && count && info >= start && uint64_t(info) < uint64_t(start) + count) {
            s[0] = 0xF0;
            memcpy(s + 3, sense + 3, 4);
        }
    }
    // Except for not ready (2) and illegal request (5), failures become a medium error, unusable
    // sense included.
    if (s[2] != 2 && s[2] != 5) {
        s[2] = 3;
        s[12] = 0x10;
        s[13] = 0;
    }
}

}  // namespace

uint32_t qln_multidev_add_res(qln_multidev *md, brevan_command_result *res, uint32_t start, uint32_t count) {
    result_list_append(&md->res, res);
    if (res->status != 0 && md->status == 0) {
        md->status = res->status;
        md->host_status = res->host_status;
        md->target_status = res->target_status;
        md->driver_status = res->driver_status;
        if (res->sense_data && res->sense_data_len)
            merge_sense(md, res->sense_data, res->sense_data_len, start, count);
    }
    return md->status;
}

void *md_getsegment(void *param, uint32_t *nbytes) {
    return result_list_getsegment(&md_of(param)->res, nbytes);
}
int md_getpos(void *param) {
    return int(md_of(param)->res.res_total_offset);
}
int md_setpos(void *param, uint32_t position) {
    return result_list_setpos(&md_of(param)->res, position);
}

const brevan_buffer_ops qln_multidev_bufops = {md_getsegment, md_getpos, md_setpos};

void qln_multidev_errxlat(qln_multidev *md) {
    brevan_command_result *cres = &reinterpret_cast<qln_multidev_result *>(reinterpret_cast<char *>(md) -
                                                                           offsetof(qln_multidev_result, md))
                                       ->cres;
    cres->status = md->status;
    cres->host_status = md->host_status;
    cres->target_status = md->target_status;
    cres->driver_status = md->driver_status;
    if (md->sense_data[0]) {
        // Points into the list, so the list must outlive the use of this sense.
        cres->sense_data = md->sense_data;
        cres->sense_data_len = sizeof md->sense_data;
    } else {
        cres->sense_data = nullptr;
        cres->sense_data_len = 0;
    }
}

void qln_multidev_destroy(qln_multidev *md) {
    result_list_release(&md->res);
}
