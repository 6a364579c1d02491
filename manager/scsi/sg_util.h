// Helpers on a Linux SCSI generic device (/dev/sg<n>): its address and peripheral type, whether a
// medium is present, standard INQUIRY data and the capacity. The sg_ forms open the path read-write
// and close it again (-1 when it cannot be opened, -2 when the helper fails); the _sg_ forms take a
// descriptor the caller keeps open (name only for the trace; -2 on failure). Commands run through
// run_scsi_cmd. Re-entrant.
#pragma once

#include <cstdint>

// The caller's record for an INQUIRY: 96 bytes of standard INQUIRY data from byte 36; the first 36
// bytes are not touched.
struct SGInquiryRecord {
    uint8_t head[36];
    uint8_t inquiry[96];
};
static_assert(sizeof(SGInquiryRecord) == 132);

// SG_GET_SCSI_ID: host, channel, id, LUN and peripheral type. 0, or -2 (-ENOENT) when refused.
int sg_get_acsl_type(int *host, int *channel, int *id, int *lun, int *type, const char *path);
int _sg_get_acsl_type(int *host, int *channel, int *id, int *lun, int *type, const char *name, int fd);

// TEST UNIT READY: 0 when the unit is ready or only its medium is missing (2/3Ah/00h), else -1.
int testformedium(int fd);
int sg_test_medium(const char *path);
int _sg_test_medium(const char *name, int fd);

// Standard INQUIRY of 96 bytes into rec->inquiry: 0 or -1.
int inquiry(int fd, SGInquiryRecord *rec);
int sg_get_inquiry(SGInquiryRecord *rec, const char *path);
int _sg_get_inquiry(SGInquiryRecord *rec, const char *name, int fd);

// READ CAPACITY(10): the block count (last LBA + 1) and block size; both 0 and answer 0 when the
// medium is missing; -1 on another failure.
int read_capacity(int fd, uint32_t *count, uint32_t *size);
int sg_get_capacity(uint32_t *count, uint32_t *size, const char *path);
int _sg_get_capacity(uint32_t *count, uint32_t *size, const char *name, int fd);
