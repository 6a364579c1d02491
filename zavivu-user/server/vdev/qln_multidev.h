// Result list of a command split over several segments: the pieces' results merged into one status
// and one fixed-format sense, walked as one buffer. The list sits right behind the command result
// that carries it (qln_multidev_result); that result's walker is qln_multidev_bufops.
#pragma once

#include <cstdint>

#include "blockdev.h"

struct qln_multidev {
    brevan_result_list res;
    uint32_t status;
    uint8_t host_status, target_status, driver_status;
    uint8_t sense_data[18];  // fixed format; byte 0 is 0 while no sense was merged
};

// A command result with its list behind it.
struct qln_multidev_result {
    brevan_command_result cres;
    qln_multidev md;
};

// Appends a piece's result covering blocks start to start + count - 1. The first failed piece sets
// the list's status and, with sense data, its sense. Answers the list's status.
uint32_t qln_multidev_add_res(qln_multidev *md, brevan_command_result *res, uint32_t start, uint32_t count);
// Walker over the pieces' data (parameter: the command result in front of the list).
void *md_getsegment(void *param, uint32_t *nbytes);
int md_getpos(void *param);
int md_setpos(void *param, uint32_t position);
extern const brevan_buffer_ops qln_multidev_bufops;
// Copies the list's status, and its sense when there is one, into the command result in front.
void qln_multidev_errxlat(qln_multidev *md);
// Releases every piece's result and empties the list.
void qln_multidev_destroy(qln_multidev *md);
