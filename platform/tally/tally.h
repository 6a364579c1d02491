// Stand-in of the outside list library, device-list service and lite tape table that the management
// library calls. Nothing here is the real library: it keeps what its callers rely on, in one SQLite
// store under the system root (var/lib/tally/, folder 0700, file 0600), so that several processes and
// the tests see the same answers:
//   - the light device iterator, a layer over the configuration library's iterator (one mask table);
//   - the device-list submissions, pv_init_physical_devices, p_space_set_status, tape_lite_init, the
//     v_ calls but v_enum_vdevs, v_copy_vdev_info_from_file and xml_write_tessel, appended in call
//     order to the store's journal (table journal: seq, call, server, arg);
//   - the lite tape table of each server: the tapes submitted for it (each stored whole as a one-device
//     configuration) with their emulation status, a VID counter and an enumeration counter.
// A rules file beside the store ("<call> <N>" lines) makes the named call fail its next N times; every
// call consults it and a failed call does nothing else.
//
// Results: 0 success, negative failure, unless a call says otherwise. Thread-safe: every call opens
// the store for itself; a configuration passed in is only read.
#pragma once

#include <cstdint>

#include "qlnxml.h"

// --- Light device iterator -----------------------------------------------------------------------------
// The devices of the configuration whose class bit is in the mask, in the configuration library's
// order. Modes 1 and 2 select alike. Null for a null configuration or when none is selected; the
// records stay the configuration's.
struct TallyLwVDevIterator;
TallyLwVDevIterator *Tally_newLwVDevIterator(Tessel *tessel, int mask, int mode);
void Tally_deleteLwVDevIterator(TallyLwVDevIterator *it);
int Tally_LwVDevIteratorCount(const TallyLwVDevIterator *it);
// Null outside 0 .. count - 1.
VirtualDev *Tally_LwVDevIteratorGet(const TallyLwVDevIterator *it, int index);

// --- Segment list ---------------------------------------------------------------------------------------
// One record per segment of every physical device the category mask selects (bit category - 1) whose
// segments are loaded, in device then segment order. The segment is a copy whose texts stay the
// configuration's: the list must not outlive it. Kept in memory; mode is the callers' and unused.
inline constexpr int TALLY_GUID_ROOM = 40;
struct TallyPDevSegment {
    char pdevGuid[TALLY_GUID_ROOM];
    DynamicDiskSegment segment;
};
struct TallyLwPDevSegmentList;
TallyLwPDevSegmentList *Tally_newLwPDevSegmentList(Tessel *tessel, int mask, int mode);
void Tally_deleteLwPDevSegmentList(TallyLwPDevSegmentList *list);
int Tally_LwPDevSegmentCount(const TallyLwPDevSegmentList *list);
// The walk: first and next answer a record, or null at the end; the close ends the walk (next then
// answers null until the next first).
const TallyPDevSegment *Tally_LwPDevSegmentFirst(TallyLwPDevSegmentList *list);
const TallyPDevSegment *Tally_LwPDevSegmentNext(TallyLwPDevSegmentList *list);
void Tally_closeLwPDevSegmentCursor(TallyLwPDevSegmentList *list);
// The by-GUID cursor: the records whose segment belongs to that virtual-device GUID (without regard
// to case), in list order; independent of the walk.
const TallyPDevSegment *Tally_LwPDevSegmentFirstByGuid(TallyLwPDevSegmentList *list, const char *vdevGuid);
const TallyPDevSegment *Tally_LwPDevSegmentNextByGuid(TallyLwPDevSegmentList *list);

// --- Change-map information store -------------------------------------------------------------------------
// One record per device GUID (compared without regard to case). Kept in memory.
struct UmapInfoEntry {
    int dataSet;
    int timestamp;
    uint8_t headerRead;
    int headerSec, headerUsec;
    int headerPrimary;
};
struct UmapInfo {
    char guid[TALLY_GUID_ROOM];
    int entryCount;  // 0 to 2
    UmapInfoEntry entries[2];
};
struct TallyLwUmapInfoList;
TallyLwUmapInfoList *Tally_newLwUmapInfoList();
void Tally_deleteLwUmapInfoList(TallyLwUmapInfoList *list);
// The stored record copied into scratch and scratch answered, or null when none has the GUID.
UmapInfo *Tally_findLwUmapInfo(TallyLwUmapInfoList *list, const char *guid, UmapInfo *scratch);
// Stores a copy: 0, or -1 when the GUID is held already or an argument is missing.
int Tally_insertLwUmapInfo(TallyLwUmapInfoList *list, const UmapInfo *info);
// Replaces the record under its GUID: 0, or -1 when none is held.
int Tally_updateLwUmapInfo(TallyLwUmapInfoList *list, const UmapInfo *info);
int Tally_deleteLwUmapInfo(TallyLwUmapInfoList *list, const char *guid);
int Tally_LwUmapInfoCount(const TallyLwUmapInfoList *list);

// --- Device-list submissions (journaled) ----------------------------------------------------------------
int ul_submit_add_pdev_ex(Tessel *tessel, PhysicalDev *pdev);
int ul_submit_rm_pdev_ex(Tessel *tessel, const char *guid);
int ul_submit_mod_pdev_ex(Tessel *tessel, PhysicalDev *pdev);
int ul_submit_rm_seg(PhysicalDev *pdev, int64_t firstSector, int64_t lastSector);
// These two also store the tape in the lite tape table of the configuration's server.
int ul_submit_add_tape_ex(Tessel *tessel, VirtualDev *tape);
int ul_submit_mod_tape_ex(Tessel *tessel, VirtualDev *tape);

// --- Lite tape table ------------------------------------------------------------------------------------
// VIDs this table hands out start here, clear of the resource ranges and a configuration's own VIDs.
inline constexpr int TAPE_LITE_FIRST_VID = 10000000;

int tape_lite_startup(int a, int b);
// Creates the server's table when missing; negative when the store cannot be opened.
int tape_lite_init(const char *server);
// One above the highest VID held or handed out for the server (at least TAPE_LITE_FIRST_VID); never
// the same VID twice. Negative on failure.
int tape_lite_next_vid(const char *server);
// The server's tapes by VID from *cursor (start at 0): 1 with the next tape's VID and type, the cursor
// moved past it and the enumeration counter raised; 0 at the end; negative on failure. repVid is kept
// for the callers' form; every tape of the server is walked.
int tape_lite_enum(int *cursor, const char *server, int repVid, int *vid, int *type);
// The tape's emulation status into out (barcode malloc'ed, the caller's); -1 when the table has no
// such tape.
int get_dxml_tape_lite(const char *server, int vid, DITLEStatus *out);
// Stores the status of a tape the table holds; -1 when it holds none.
int tape_lite_set_tle_status(const char *server, int vid, const DITLEStatus *status);
// Clears the enumeration counter that tape_lite_enum raises; the counter's value before is answered
// by tape_lite_counter.
int reset_tape_counter(const char *server);
int tape_lite_counter(const char *server);

// A handle on the server's table (>= 0), or negative.
int v_open_vdev_info(const char *server);
int v_reopen_vdev_info(const char *server, int handle);
int v_close(int handle);
// The table's tapes as configuration records, owned by the list (v_free_vdevs). 0 or negative.
struct TallyVDevList {
    int count;
    VirtualDev **vdevs;
    Tessel **owners;  // the one-device configurations holding them
};
int v_enum_vdevs(TallyVDevList **out, int handle, int flags);
void v_free_vdevs(TallyVDevList *list);
// Nothing to copy in the stand-in: 0.
int v_copy_vdev_info_from_file(const char *server);

// --- Other outside calls --------------------------------------------------------------------------------
int pv_init_physical_devices(Tessel *tessel);  // 0, journaled
int p_space_set_status(const char *guid, int available);  // journaled
// The object-repository initialiser the emulation calls; kept for the process.
typedef int (*TallyInitObjRepositoryFn)(const char *host, int (**cmd)(int code, void *record, int length));
void set_callback_init_obj_repository(TallyInitObjRepositoryFn fn);
TallyInitObjRepositoryFn tally_callback_init_obj_repository();
// The local offset from UTC in minutes, east positive; 0 when the time cannot be read. 0 or -1.
int get_time_zone(int *minutes);
// writeTessel to the configuration's own file (XMLGetConfFilenameByTessel).
int xml_write_tessel(Tessel *tessel);

// --- For tests and tools ---------------------------------------------------------------------------------
// The store's file and the rules file.
const char *tally_store_path();
const char *tally_rules_path();
