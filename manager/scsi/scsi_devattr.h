// What the I/O core knows about one device path (management code 15, the STORAGE_ATTR record of
// brevan_mgt_records.h) and what the discovery scan derives from it: the storage type of the
// controller family, whether this path is the active one, whether it is the preferred one, and the
// auto-volume-transfer flag of LSI arrays. Also the model text of the first Vantrix array on the
// SCSI generic nodes.
//
// Descriptor convention: configFd is an open descriptor of /dev/bvdev/kbvconf or -1 (the Fibre Channel
// port query then opens the node itself). The device handle is adapter << 24 | channel << 16 | id << 8
// | lun (scsi_exec.h). Nothing here locks or keeps state: the calls are re-entrant, and the management
// command and the pass-through commands run on the calling thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "brevan_mgt_records.h"

// The caller's request and answer record; in-process only, packed at these offsets.
#pragma pack(push, 1)
struct DEVICE_ATTR {
    uint8_t adapter, channel, id, lun;
    int32_t noForce;      // handed to the core as no_force (1 forbids the disk-label GUID fallback)
    STORAGE_ATTR attr;    // the core's answer, copied whole
    int32_t active;       // active-path value
    int32_t preferred;    // preferred-path value; -1 when the controller's page was not read
    int32_t storageType;  // detect_storage_type
    int32_t avtEnabled;   // 0 only for an LSI LUN whose auto volume transfer is off
};
#pragma pack(pop)
static_assert(sizeof(DEVICE_ATTR) == 660);
static_assert(offsetof(DEVICE_ATTR, noForce) == 4 && offsetof(DEVICE_ATTR, attr) == 8);
static_assert(offsetof(DEVICE_ATTR, active) == 644 && offsetof(DEVICE_ATTR, preferred) == 648);
static_assert(offsetof(DEVICE_ATTR, storageType) == 652 && offsetof(DEVICE_ATTR, avtEnabled) == 656);

// Management code 15 and the request signature of a path query.
inline constexpr int BREVAN_GET_SCSI_ATTRIBUTES = 15;
inline constexpr uint8_t STORAGE_ATTR_SIG_PATH = 0xFA;
// The core's result words.
inline constexpr int STORAGE_ATTR_UNSUPPORTED = -124;
inline constexpr int STORAGE_ATTR_IO_ERROR = -5;

// Asks the core for the attributes of request's address and derives the path values:
//   0 done; -124 the core's result is -124 (whatever the command answered; nothing copied);
//   -5 the core's result is -5: attr and storageType filled, the path values untouched, *linkDown and
//   *targetOk set (an adapter, target or storage fault, traced); another negative answer of the
//   command as it came (nothing copied). linkDown and targetOk may be null.
int getDevAttribute(int configFd, unsigned deviceHandle, DEVICE_ATTR *request, int *linkDown, int *targetOk);

// Storage types: 1 generic and MYLEX, 2 active/passive arrays (Vantrix, T300, HSG80, LSI without
// AVT), 3 MSA1000, 4 LSI with AVT, 0 customize and unknown families.
int detect_storage_type(const STORAGE_ATTR *attr);

// After an I/O error: *linkDown when host status 1 (no connect) and the host's first Fibre Channel
// target port is down; *targetOk when host status 4 (bad target), or 1 with the link up. Answers 0.
int check_device_status(const STORAGE_ATTR *attr, int *linkDown, int *targetOk, int configFd);
// 1 when the first target port of host reports state 3 (link down), else 0.
int fc_link_down_detect(int host, int configFd);

// 1 when the path answers: sector 0 read for an MSA1000 LUN (attr.lun_type 5), TEST UNIT READY
// otherwise; else 0.
int detect_activate_path(unsigned deviceHandle, DEVICE_ATTR *request);
// Vantrix page C0h: 1 with active (byte 4 is 2) and preferred (byte 5 equals byte 8) set; the
// INQUIRY's result (0 or negative) with both -1 when the page is not read; -1 without memory.
int get_prefer_path_vantrix(unsigned deviceHandle, DEVICE_ATTR *request);
// The controller's LUN ownership table into table (zeroed first): MODE SENSE(10) page byte ACh
// subpage 1 (256 entries from answer byte 58), else MODE SENSE(6) page byte ACh (64 entries from byte
// 52); only bytes the answer holds are copied. 1 when read; -1 without memory; the last MODE SENSE
// result (0 or negative) with preferred -1 when neither answers. *entries (may be null) gets how
// many LUNs the form read covers (256, 64, or 0).
int get_prefer_path_lsi(unsigned deviceHandle, DEVICE_ATTR *request, unsigned char table[256],
                        int *entries = nullptr);

// The model text (at most 19 characters) of the first unit whose INQUIRY vendor is "VTX" on
// /dev/sg0 to /dev/sg299, trailing blanks removed, or "NONE". The search ends with "NONE" at the
// first node whose sg version is below 30000 or unknown, or whose INQUIRY fails or ends in a check
// condition. Answers 0.
int get_vantrix_model(char model[20]);
