// The records in which the storage discovery holds what it knows about the host's SCSI devices: the
// bare address, the sysfs description, the full device record SCSI_DEV that every scan fills, the lists
// built from them, and their small operations (creation, comparison for sorting, lookup, release, the
// texts made from a record).
//
// Memory: records are allocated zero-filled with calloc and released with free; a record owns the text
// pointers named below and releasing it frees them. Nothing here is shared between threads; each list
// belongs to its caller.
#pragma once

#include <cstdint>

// ACSL: adapter (host number), channel, SCSI id and LUN, as the Linux SCSI layer names a device.
struct SCSIAddress {
    int adapter, channel, id, lun;
};

// A device as sysfs describes it. The five texts are read from sysfs by the scan; the sixth text and
// the last word are left zero here. Owns its texts.
struct ProcDevice {
    int adapter, channel, id, lun;
    char *vendor;
    char *model;
    char *rev;
    char *type;        // peripheral-type name
    char *scsi_level;  // two decimal digits
    char *spare_text;
    int spare_word;
};

// Growable pointer arrays (the utility library's pointer arrays, grown 8 slots at a time).
inline constexpr int SCSI_LIST_STEP = 8;
struct ProcDeviceList {
    int count;
    ProcDevice **items;
};
struct SCSIDevices {
    int count;
    SCSIAddress **items;
};

// Device categories of SCSI_DEV::category (their texts: categoryString of the configuration library).
enum {
    SCSI_CATEGORY_VIRTUALIZED = 1,  // carries the product's label (label type 1)
    SCSI_CATEGORY_DIRECT = 2,
    SCSI_CATEGORY_SYSTEM = 3,  // holds a mounted file system, or is an alias of such a device
    SCSI_CATEGORY_UNASSIGNED = 4,
    SCSI_CATEGORY_SERVICE_ENABLED = 5,
    SCSI_CATEGORY_STRIPE_MEMBER = 6,  // label type 2
};

// One discovered SCSI device. Text fields are NUL-terminated. Owns ddsList, lunId1, lunId2 and error.
struct SCSI_DEV {
    int adapter, channel, id, lun;
    char type[256];           // peripheral type name, "Unknown" for codes 14 to 31
    char inquiry[48];         // 44 characters: 16 hex digits of inquiry bytes 0-7, bytes 8-35 made printable
    uint32_t sectors;         // logical blocks
    uint32_t sectorSize;      // bytes per block
    uint32_t dataStart;       // first data sector after the disk label
    uint32_t lastSector;      // sectors - 1 whenever sectors is non-zero
    char vendorProduct[256];  // "vendor:product", both trimmed
    char guid[40];            // 36-character GUID text of the disk label
    int category;             // SCSI_CATEGORY_*
    int scanMark;             // 1 after a reset or a successful classification
    int status;               // 1 online, 0 offline
    char owner[256];          // owner host of the label; "*" after a reset
    char vendor[9];
    char product[17];
    char revision[5];
    char devName[64];   // operating-system device name
    char checksum[33];  // label header checksum text, the label writer's guard
    unsigned char gotStorAttr;
    unsigned char supported;
    unsigned char gotInquiry;
    unsigned char gotCapacity;
    char qsid[40];  // 36-character identity text
    int master;     // index of the device owning this disk's segment list; -1 none
    int ddsSize;    // bytes of ddsList
    char *ddsList;  // raw segment-table text (null when another path is the master)
    int queueDepth;
    unsigned char active;    // this path owns its LUN
    unsigned char isUNQSID;  // identity cannot be derived (UNQSID table)
    int lunType;             // storage controller family (format_lun_type_str); -1 after a reset
    char *lunId1;
    char *lunId2;
    char *error;  // why the device was rejected, or its identity note
    unsigned char accepted;
    unsigned char preferred;
    unsigned char peripheralType;  // inquiry byte 0, low 5 bits
    unsigned char partitionRead;   // the disk label was examined
    char logicalVolume[33];        // logical-volume text of the label header
};

// Input and output of the ranged scan. range: first and last adapter, channel, id, lun (a negative
// bound is no bound). Owns procDeviceList and the records in devs.
inline constexpr int SCSI_MAX_DEVICES = 4096;
struct SCSIDeviceList {
    int range[8];
    unsigned char force;           // ask the core for fresh device attributes
    unsigned char skip_partition;  // do not read disk labels
    ProcDeviceList *procDeviceList;
    int count;
    SCSI_DEV *devs[SCSI_MAX_DEVICES];
};

// Creation: zero-filled records with the address set, or null (traced) when memory is short.
SCSIAddress *create_scsi_address(int adapter, int channel, int id, int lun);
ProcDevice *createProcDevice(int adapter, int channel, int id, int lun);
SCSI_DEV *createSCSI_DEV(int adapter, int channel, int id, int lun);

// Resets a record for a new examination; keeps the address, the texts, the owned pointers and
// partitionRead.
void init_scsi_entry(SCSI_DEV *dev);

// qsort comparators over arrays of record pointers (each argument points at an element, itself a
// pointer to a record): by adapter, channel, id, lun ascending; the _by_ID form puts lun before id.
int compare_SCSIAddress(const void *a, const void *b);
int compare_ProcDevice(const void *a, const void *b);
int compare_ProcDevice_by_ID(const void *a, const void *b);

// Stores dev in the next slot of list->devs: 0, or -1 for a null list or device. The caller keeps
// count below SCSI_MAX_DEVICES.
int appendSCSIDev(SCSIDeviceList *list, SCSI_DEV *dev);
// Index of the first of n records with that address, or -1.
int get_scsi_by_acsl(SCSI_DEV *const *devs, int n, int adapter, int channel, int id, int lun);

// Release. emptyProcDevice frees a record's texts; emptyProcDeviceList frees every entry and the item
// array; freeProcDeviceList also the list. emptySCSI_DEV frees n records (every slot must hold one)
// and nulls their slots. emptySCSIDeviceList frees the list's procDeviceList and records, count 0.
// emptySCSIDevices releases nothing (the scans free the header themselves).
void emptyProcDevice(ProcDevice *dev);
void emptyProcDeviceList(ProcDeviceList *list);
void freeProcDeviceList(ProcDeviceList *list);
void emptySCSI_DEV(SCSI_DEV **devs, int n);
void emptySCSIDeviceList(SCSIDeviceList *list);
void emptySCSIDevices(SCSIDevices *list);

// "%d-%d-%d-%d" of the address into buf (48 bytes suffice); null when either is null.
char *format_acsl_str(const SCSIAddress *acsl, char *buf);
// A new 33-byte text: the 16 bytes as 32 lower-case hex digits. The caller frees it; null without memory.
char *cnvt_byte16_to_hexstr32(const unsigned char *bytes);
// The LUN-type text of dev into buf (LUN_TYPE_STR_LEN bytes, the text cut there); answers buf.
inline constexpr int LUN_TYPE_STR_LEN = 256;
char *format_lun_type_str(const SCSI_DEV *dev, char *buf);

// The 44-character inquiry text of 36 inquiry bytes into text (45 bytes): bytes 0-7 as 16 hex digits,
// then bytes 8-35 with every byte below 0x20 or from 0x80 up as '_'. Answers 0.
int cnvt_inquiry(char *text, const unsigned char *inquiry);
// Removes leading and then trailing blanks in place; answers text.
char *trim_string(char *text);
