// Virtual tapes: records, attachment, header, metadata creation, library tape lists.
#include "tle_vtape.h"

#include <cstdlib>
#include <cstring>

#include "bv_clock.h"
#include "evtmgr.h"
#include "tle_barcode.h"
#include "tle_blockio.h"
#include "tle_locate.h"
#include "tle_log.h"
#include "tle_phys_scsi.h"
#include "tle_repimage.h"
#include "tle_repository.h"
#include "tle_upcalls.h"
#include "vdev.h"

namespace {

// A zeroed heap buffer of the emulation's allocator, freed on scope exit.
struct HeapBuf {
    // Null when the allocation failed. The constructor does not report that, so users test p
    // before the first access.
    uint8_t *p;
    explicit HeapBuf(size_t n) : p(static_cast<uint8_t *>(tle_kmalloc(n, 0))) {}
    ~HeapBuf() { free(p); }
    // A copy would own the same block, and the two destructors would free it twice.
    HeapBuf(const HeapBuf &) = delete;
    HeapBuf &operator=(const HeapBuf &) = delete;
};

// The client of the repository holding the tape (vault or library), else the current client.
int tape_client(VIRTUAL_ID TapeVID) {
    // The search goes from the tape's own repository to the drive that holds it. A tape in a
    // standalone drive is found through the drive's VID, and guiCurClientID serves when neither
    // search yields a repository.
    if (REP_CONTROL_BLOCK *rep = LocRepTapeVID(TapeVID)) return rep->iClientID;
    PVIRTUAL_TAPE_DRIVE d = nullptr;
    if (V_LocateTapeInSADrive(&d, TapeVID) && d)
        if (REP_CONTROL_BLOCK *rep = LocRepositoryFromVDevVID(d->VID)) return rep->iClientID;
    return int(guiCurClientID);
}

// Shared by both attach entry points. iClientID -1 means that the client is looked up from the
// tape; bActivated says that the caller activated the tape just before, so a failed attach must
// undo that.
uint32_t attach(VIRTUAL_ID TapeVID, int iClientID, int *hAttach, bool bActivated) {
    int client = iClientID == -1 ? tape_client(TapeVID) : iClientID;
    int h = brevan_vdev_attach(TapeVID, client, TLE_TAPE_ATTACH_MODE, VirtualTapeDetach, -1, -1, -1, -1);
    if (h < 0) {
        // Without this the tape would stay active with no attachment to end it. The answer is
        // ignored, since the attach error is what the caller needs to see.
        if (bActivated) TapeActivateUpCall(TapeVID, false);
        Log('E', 40010, "Attach to tape failed", "$%d$%d", int(TapeVID), h);
        *hAttach = h;
        return 105;
    }
    // A new attachment carries a unit attention; these take it whatever they answer.
    for (int i = 0; i < 3; ++i) V_DummyTestUnitReady(h);
    *hAttach = h;
    return 0;
}

// wrap chooses the encrypt or decrypt wording, and part tells whether the key name or the key
// itself failed. Just the error number is traced.
void trace_key_fail(bool wrap, int part, int rc) {
    if (wrap)
        TLEDebugMsg(__FILE__, __LINE__,
                    part == TLE_KEYPART_NAME ? "TLE_ERROR: Error in encrypting vtape repo key name. ret=%d"
                                             : "TLE_ERROR: Error in encrypting vtape key. ret=%d",
                    rc);
    else
        TLEDebugMsg(__FILE__, __LINE__,
                    part == TLE_KEYPART_NAME ? "TLE_ERROR: Error in decrypting vtape keyname. ret=%d"
                                             : "TLE_ERROR: Error in decrypting vtape key. ret=%d",
                    rc);
}

// Decodes a header into a record without touching its list link or its lock (another thread may
// hold the lock of a listed record).
int decode_header(const uint8_t *img, PVIRTUAL_TAPE pTape, int *pPart) {
    // The link is saved and put back around the decode, so a record that already hangs in a
    // library's list stays linked to its neighbours.
    LIST keep = pTape->List;
    int rc = TLEDecodeVirtualTape(img, pTape, pPart);
    pTape->List = keep;
    pTape->hPhysDrive = nullptr;
    // The handle and the drive pointer mean something in the running process alone, so whatever
    // the image held is replaced by "not attached".
    pTape->handle = -1;
    return rc;
}

uint64_t early_warning(uint64_t ullMaxCapacityB, uint32_t ulTapeHdrSize512B) {
    // The sum of metadata and reserve is compared before it is subtracted, because the unsigned
    // difference would wrap to a huge position. If the sum were 40 MiB, a 100 MiB tape would warn
    // at 60 MiB and a 30 MiB tape at 0.
    uint64_t reserve = TLETapeDataStart(ulTapeHdrSize512B) + TLE_TAPE_EW_RESERVE;
    // A device smaller than its metadata and reserve has no room for data at all.
    return ullMaxCapacityB > reserve ? ullMaxCapacityB - reserve : 0;
}

}  // namespace

// Hands out a zeroed record that the caller owns and releases with free, unless it goes into a
// library list, where LibRemoveVirtualTape frees it.
uint32_t AllocVirtualTapeStruct(PVIRTUAL_TAPE *pTape) {
    if (!pTape) return 103;
    auto *t = static_cast<PVIRTUAL_TAPE>(tle_kmalloc(sizeof(VIRTUAL_TAPE), 0));
    if (!t) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: LibAddVirtualLib: Not enough memory");
        *pTape = nullptr;
        return 100;
    }
    t->ulOverwrittenBlock = TLE_NONE32;
    // Zero would count as a valid handle, since attach treats negative numbers alone as errors.
    // The idle value therefore has to be set by hand.
    t->handle = -1;
    *pTape = t;
    return 0;
}

uint32_t V_AttachTape(VIRTUAL_ID TapeVID, int iClientID, int *hAttach) {
    // Tested before the activation, so a bad argument leaves nothing to undo.
    if (!hAttach) return 103;
    // Activation comes first and its status is passed on unchanged, for instance a busy code that
    // outlasted the retries. It may block for minutes while TapeActivateUpCall waits.
    if (uint32_t st = TapeActivateUpCall(TapeVID, true)) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: V_AttachTape: Activate Tape %d Failed EC %d", int(TapeVID),
                    int(st));
        return st;
    }
    return attach(TapeVID, iClientID, hAttach, true);
}

// For callers that manage activation themselves: a failed attach here does not deactivate the
// tape. Its counterpart is V_DetachTapeNoUpCall; V_DetachTape would send a deactivation as well.
uint32_t V_AttachTape_NoActivateUpCall(VIRTUAL_ID TapeVID, int iClientID, int *hAttach) {
    if (!hAttach) return 103;
    return attach(TapeVID, iClientID, hAttach, false);
}

uint32_t V_DummyTestUnitReady(int hAttach) {
    // Six zero bytes form the SCSI TEST UNIT READY command, which transfers no data. That is why
    // no data buffer is set in the request.
    uint8_t cdb[6] = {};
    uint8_t sense[TLE_PASS_SENSE_MAX] = {};
    TLE_REQUEST rq{};
    rq.CDB = cdb;
    rq.CDBLen = sizeof cdb;
    rq.pSenseData = sense;
    rq.uiSenseDataLen = sizeof sense;
    uint32_t st = P_SCSIPassthrough(hAttach, &rq, nullptr);
    if (st) {
        TLEDebugMsg(__FILE__, __LINE__, "Test Unit failed %d", int(st));
        TLEHexDump("TUR", sense, int(sizeof sense));
    }
    return st;
}

// Undoes V_AttachTape in reverse, the handle first and the activation after it. By the time a
// deactivation can fail the handle is gone, so the failure is traced and the answer is still 0.
uint32_t V_DetachTape(VIRTUAL_ID TapeVID, int hAttach) {
    brevan_vdev_detach_quiet(hAttach);
    if (uint32_t st = TapeActivateUpCall(TapeVID, false))
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: V_DetachTape: Deactivate Tape %d Failed EC %d", int(TapeVID),
                    int(st));
    return 0;
}

uint32_t V_DetachTapeNoUpCall(int hAttach) {
    brevan_vdev_detach_quiet(hAttach);
    return 0;
}

// Handed to brevan_vdev_attach as its callback. It does nothing, so code that holds a handle
// learns nothing through it.
void VirtualTapeDetach(int) {}

// Sends the notice and nothing more: the record in memory is neither unlinked nor freed here.
uint32_t V_DeleteTape(VIRTUAL_ID TapeVID) {
    return TapeDelUpCall(TapeVID);
}

// Needs a handle that is already attached. A failed read becomes 107, while an error from the
// decode is returned with its own number; a successful read leaves pTape->handle at -1, not at
// hAttach.
uint32_t V_ReadTapeHeader(int hAttach, PVIRTUAL_TAPE pTape) {
    if (!pTape) return 103;
    // The image read below is TLE_IMG_TAPE_HDR bytes, which must stay within these 1024.
    HeapBuf buf(1024);
    if (!buf.p) return 100;
    if (uint32_t st = V_ReadBlock(hAttach, 0, 0, buf.p, TLE_IMG_TAPE_HDR, nullptr)) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: V_ReadTapeHeader: ReadBlock Failed %d", int(st));
        return 107;
    }
    int part = TLE_KEYPART_KEY;
    if (int rc = decode_header(buf.p, pTape, &part)) {
        trace_key_fail(false, part, rc);
        return uint32_t(rc);
    }
    return 0;
}

// Replaces the whole header with an image made from the record. A caller that wants to change one
// field therefore has to read the header into the record first.
uint32_t V_WriteTapeHeader(int hAttach, PVIRTUAL_TAPE pTape) {
    if (!pTape) return 103;
    HeapBuf buf(1024);
    if (!buf.p) return 100;
    int part = TLE_KEYPART_KEY;
    // Encoding into memory comes before the write, so a key that cannot be encrypted leaves the
    // header on the device as it was.
    if (int rc = TLEEncodeVirtualTape(pTape, buf.p, &part)) {
        trace_key_fail(true, part, rc);
        return uint32_t(rc);
    }
    if (uint32_t st = V_WriteBlock(hAttach, 0, 0, buf.p, TLE_IMG_TAPE_HDR, nullptr)) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: V_WriteTapeHeader: WriteBlock Failed %d", int(st));
        return 115;
    }
    return 0;
}

// Brings an older record up to date in memory; it writes nothing to the device. The two parts are
// independent: one goes by the version, the other by a missing header size.
void V_UpgradeTapeInfo(PVIRTUAL_TAPE t) {
    constexpr uint64_t kShift = 14 * TLE_MIB;
    // Version 0 marks a record whose early warning has not been moved yet. Setting the version to
    // 1 below makes a second call harmless; otherwise the position would move by 14 MiB each time.
    if (t->ucVersion == 0) {
        uint64_t eod = t->ullEndOfData, ew = t->ullEarlyWarningLocB;
        // The first comparison keeps the unsigned subtraction from wrapping. With the warning at
        // 100 MiB, an end of data at 80 MiB leaves a gap of 20 and the warning moves to 86 MiB.
        if (eod < ew && ew - eod >= kShift) {
            TLEDebugMsg(__FILE__, __LINE__, "TLE_INFO: Adjusting Early Warning on Tape %d [%s] from %lld to %lld",
                        int(t->VID), t->sBarCode, (long long)ew, (long long)(ew - kShift));
            t->ullEarlyWarningLocB = ew - kShift;
        } else if (eod < ew) {
            TLEDebugMsg(__FILE__, __LINE__,
                        "TLE_INFO: Tape %d [%s] too full to adjust Early Warning, Write Protecting tape. EOD %lld, "
                        "EW %lld",
                        int(t->VID), t->sBarCode, (long long)eod, (long long)ew);
            // Here the move would put the warning before the end of data: with data up to 90 MiB
            // and the warning at 100, it would land at 86. The warning stays and further writing
            // is blocked instead.
            t->bWriteProtected = 1;
        } else {
            TLEDebugMsg(__FILE__, __LINE__, "TLE_INFO: Adjust Early Warning: Tape %d [%s] is FULL.. Ignoring..",
                        int(t->VID), t->sBarCode);
        }
        t->ucVersion = 1;
    }
    // A size of 0 means that the header carries no size of its own. The data area's start is
    // computed from this field, so it needs a real value before anyone uses it.
    if (t->ulTapeHdrSize512B == 0) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_INFO: Tape [%s] %d uses old format", t->sBarCode, int(t->VID));
        t->ulTapeHdrSize512B = TLE_OLD_TAPE_HDR_512B;
    }
}

// Attaches, reads, upgrades the record and detaches, with a detach on each exit after the attach.
// The upgraded values stay in pTape, and any attach failure, a busy activation included, is
// reported as 105.
uint32_t V_ReadTapeInfo(VIRTUAL_ID TapeVID, int iClientID, PVIRTUAL_TAPE pTape, uint64_t *pullFMTable) {
    if (!pTape) return 103;
    int h = -1;
    if (V_AttachTape(TapeVID, iClientID, &h)) return 105;
    if (uint32_t st = V_ReadTapeHeader(h, pTape)) {
        V_DetachTape(TapeVID, h);
        return st;
    }
    V_UpgradeTapeInfo(pTape);
    if (pullFMTable) {
        HeapBuf buf(TLE_TAPE_FMT_BYTES);
        // A failed allocation is turned into status 100 here, so it shares the detach and return
        // below with a failed read.
        uint32_t st = buf.p ? V_ReadBlock(h, TLE_TAPE_FMT_LOC, 0, buf.p, TLE_TAPE_FMT_BYTES, nullptr) : 100;
        if (st) {
            V_DetachTape(TapeVID, h);
            return st;
        }
        TLEDecodeFMTable(buf.p, pullFMTable);
    }
    V_DetachTape(TapeVID, h);
    return 0;
}

// Reads, changes and rewrites the header under one attachment. V_UpgradeTapeInfo is not called, so
// an old header keeps its version and positions.
uint32_t V_ReadTapeInfoAndResetReplicationStatus(VIRTUAL_ID TapeVID, int iClientID, PVIRTUAL_TAPE pTape) {
    if (!pTape) return 103;
    int h = -1;
    if (V_AttachTape(TapeVID, iClientID, &h)) return 105;
    uint32_t st = V_ReadTapeHeader(h, pTape);
    // The write depends on a good read: otherwise the contents of pTape, whatever they were, would
    // replace the header on the device.
    if (st == 0) {
        pTape->bReplicationActive = 0;
        st = V_WriteTapeHeader(h, pTape);
    }
    V_DetachTape(TapeVID, h);
    return st;
}

uint32_t V_WriteTapeInfo(VIRTUAL_ID TapeVID, int iClientID, PVIRTUAL_TAPE pTape) {
    int h = -1;
    if (V_AttachTape(TapeVID, iClientID, &h)) return 105;
    // A null pTape is caught inside this call with 103, after the attach, so the detach below
    // still has to run.
    uint32_t st = V_WriteTapeHeader(h, pTape);
    V_DetachTape(TapeVID, h);
    return st;
}

// Each null pointer skips its part. The header goes first, and when it cannot be written the
// tables and the list are not attempted.
uint32_t UpdateVTapeInfo(int hAttach, PVIRTUAL_TAPE pTape, uint64_t *pullFMTable,
                         PBLOCK_LIST_TABLE pBlockListTable, uint32_t ulCurBlockList, PBLOCK_LIST pBlockList) {
    uint32_t st = 0;
    if (pTape) {
        if ((st = V_WriteTapeHeader(hAttach, pTape))) return st;
    }
    // One buffer serves both tables and the list in turn, so TLE_TAPE_BLT_BYTES must not be
    // smaller than the other two sizes.
    HeapBuf buf(TLE_TAPE_BLT_BYTES);
    if (!buf.p) return 100;
    if (pullFMTable) {
        TLEEncodeFMTable(pullFMTable, buf.p);
        if ((st = V_WriteBlock(hAttach, TLE_TAPE_FMT_LOC, 0, buf.p, TLE_TAPE_FMT_BYTES, nullptr)))
            TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: UpdateVTapeInfo: Write FM Table failed %d", int(st));
    }
    if (pBlockListTable) {
        TLEEncodeBlockListTable(pBlockListTable, buf.p);
        if ((st = V_WriteBlock(hAttach, TLE_TAPE_BLT_LOC, 0, buf.p, TLE_TAPE_BLT_BYTES, nullptr)))
            TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: UpdateVTapeInfo: Write Block List Table failed %d", int(st));
    }
    // The list's place on the device is found in the table, so a list without a table cannot be
    // written. The bound on the index protects the table access below.
    if (pBlockList && pBlockListTable && ulCurBlockList < TLE_BLT_MAX) {
        uint32_t loc = pBlockListTable[ulCurBlockList].ulDiskBlockLoc;
        // Locations count 512-byte sectors, so sector 2048 is byte 1048576. Sectors below the
        // first list belong to the header and tables, and a list written there would destroy them;
        // 0 means no place yet and is skipped.
        if (loc != 0 && loc < TLE_TAPE_FIRST_LIST_512B) {
            TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: UpdateVTapeInfo: Block List %u at sector %u", ulCurBlockList,
                        loc);
            st = 104;
        } else if (loc != 0) {
            TLEEncodeBlockList(pBlockList, buf.p);
            if ((st = V_WriteBlock(hAttach, uint64_t(loc) * 512, 0, buf.p, TLE_TAPE_LIST_BYTES, nullptr)))
                TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: UpdateVTapeInfo: Write Block List failed %d", int(st));
        }
    }
    return st;
}

uint32_t V_PrepNewTape(int iClientID, VIRTUAL_ID TapeVID, const char *sBarCode, PVIRTUAL_TAPE t,
                       PTAPE_PROPERTY p) {
    if (!t || !p) return 103;
    // The list link lies in the range cleared below, and a listed record would fall out of its
    // library without this copy.
    LIST keep = t->List;
    // The record's lock stays as it is: it is zero-valid from the record's allocation.
    uint8_t *from = reinterpret_cast<uint8_t *>(t);
    // Clears the record up to attach_lock and nothing from there on. A field added behind the lock
    // would keep its old value when a record is used again.
    memset(from, 0, offsetof(VIRTUAL_TAPE, attach_lock));
    t->List = keep;
    t->handle = -1;
    t->VID = TapeVID;
    memcpy(t->ucSig, kTLETapeSig, TLE_TAPE_SIG_LEN);
    TLECopyBarCode(t->sBarCode, sBarCode);
    t->ulVolStartOffset512B = 0;

    TAPE_PROPERTY prop;
    memcpy(&prop, p, sizeof prop);  // its 64-bit fields are 4-byte aligned
    t->bTapeOnDemand = prop.bTapeOnDemand;
    t->ullInitAllocB = prop.ullInitAllocB;
    t->ullMaxCapacityB = prop.ullMaxCapacityB;
    t->ullAllocatedSizeB = prop.ullAllocatedSizeB;
    t->ulIncrementsMB = prop.ulIncrementsMB;
    if (prop.ucMediaType)
        t->ucMediaType = prop.ucMediaType;
    else
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: PreNewTape: MediaType NOT specified");
    // A tape that does not grow on demand must have its full capacity allocated. A library maximum
    // of 1000.5 MiB reaches this point as 1000 MiB allocated, since V_CreateNewTape rounds down,
    // and the maximum becomes 1000 MiB too.
    if (!t->bTapeOnDemand && t->ullAllocatedSizeB != t->ullMaxCapacityB) {
        TLEDebugMsg(__FILE__, __LINE__,
                    "TLE_ERROR: CreateTape: VID %d [%s], Incorrect Allocated %lld and MaxSize %lld, setting MaxSize "
                    "to AllocatedSize",
                    int(TapeVID), t->sBarCode, (long long)t->ullAllocatedSizeB, (long long)t->ullMaxCapacityB);
        t->ullMaxCapacityB = t->ullAllocatedSizeB;
    }
    // Both flags are required: a key supplied without the caching policy is not taken over, and
    // the key fields stay zero.
    if (prop.bTapeCachingPolicy && prop.bKeySet) {
        memcpy(t->ucKeyBuf, prop.ucKeyBuf, TLE_KEY_LEN);
        memcpy(t->ucKeyName, prop.ucKeyName, TLE_KEY_NAME_LEN);
        // Neither the key nor its name is ever traced.
        TLEDebugMsg(__FILE__, __LINE__, "TLE_INFO: PrepNewTape: Tape %d [%s] has a key", int(TapeVID), t->sBarCode);
    }

    t->bTapeHasVarBlocks = 1;
    t->bCompressionEnabled = 1;
    t->bWriteProtected = prop.bWriteProtected;
    t->bWormMedia = prop.bWormMedia;
    // Zero could be a real position, so "no file mark yet" needs the special value.
    t->ullFirstFileMarkLoc = TLE_NONE64;
    t->ulNoBlockListTableEntries = 0;
    t->ulTapeHdrSize512B = TLE_TAPE_HDR_512B;
    t->ulCreateTime = uint32_t(bv_wall_sec());
    t->ucVersion = 1;
    t->uiFMTableVersion = 2;
    t->uiPrevFMTableVersion = 2;
    t->ullEndOfData = 0;
    // Has to follow the capacity correction and the header size above, since both enter the
    // calculation.
    t->ullEarlyWarningLocB = early_warning(t->ullMaxCapacityB, t->ulTapeHdrSize512B);
    t->bTapeCaching = prop.bTapeCachingPolicy;
    t->ulTapeMigrationTime = 0;
    t->ulLastAccessTime = 0;
    t->ulOverwrittenBlock = TLE_NONE32;

    // With nothing allocated there is no space to write metadata to. The record is complete in
    // that case, but the device has no header yet, although the answer is 0.
    if (t->ullAllocatedSizeB != 0) return V_PrepTapeMetaData(TapeVID, t, iClientID);
    TLEDebugMsg(__FILE__, __LINE__, "PrepNewTape: No initial segment allocated for tape %d, meta data not prepared",
                int(TapeVID));
    return 0;
}

// Lays out an empty tape in a fixed order: header, file mark table, block list table, first block
// list, start of the data area. A failure in one of the first four detaches and returns, leaving
// the earlier ones written.
uint32_t V_PrepTapeMetaData(VIRTUAL_ID TapeVID, PVIRTUAL_TAPE t, int iClientID) {
    if (!t) return 103;
    int h = -1;
    if (uint32_t st = V_AttachTape(TapeVID, iClientID, &h)) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: PrepNewTape: AttachTape failed, EC %d, Tape %d [%s]", int(st),
                    int(TapeVID), t->sBarCode);
        return 105;
    }
    // These are allocated with the tape already attached, so a shortage of memory must detach too.
    // The zero buffer is used for the table and for the first list, and has to be large enough for
    // either.
    HeapBuf hdr(TLE_IMG_TAPE_HDR), fmt(TLE_TAPE_FMT_BYTES), zero(TLE_TAPE_BLT_BYTES);
    if (!hdr.p || !fmt.p || !zero.p) {
        V_DetachTape(TapeVID, h);
        return 100;
    }
    int part = TLE_KEYPART_KEY;
    int rc = TLEEncodeVirtualTape(t, hdr.p, &part);
    t->handle = -1;
    if (rc) {
        trace_key_fail(true, part, rc);
        V_DetachTape(TapeVID, h);
        return uint32_t(rc);
    }
    uint32_t st = V_WriteBlock(h, 0, 0, hdr.p, TLE_IMG_TAPE_HDR, nullptr);
    if (st) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: Write TapeHdr failed EC %d Tape %d [%s]", int(st), int(TapeVID),
                    t->sBarCode);
        V_DetachTape(TapeVID, h);
        return st;
    }
    // Fills each 8-byte position with ones, the mark of an unused entry, because 0 would look like
    // a location. The bytes behind the positions stay zero from the allocation.
    memset(fmt.p, 0xFF, size_t(TLE_FMT_POSITIONS) * 8);
    if ((st = V_WriteBlock(h, TLE_TAPE_FMT_LOC, 0, fmt.p, TLE_TAPE_FMT_BYTES, nullptr))) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: Write FM Table failed EC %d Tape %d [%s]", int(st), int(TapeVID),
                    t->sBarCode);
        V_DetachTape(TapeVID, h);
        return st;
    }
    if ((st = V_WriteBlock(h, TLE_TAPE_BLT_LOC, 0, zero.p, TLE_TAPE_BLT_BYTES, nullptr))) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: Write Block List failed EC %d, Tape %d [%s]", int(st),
                    int(TapeVID), t->sBarCode);
        V_DetachTape(TapeVID, h);
        return st;
    }
    // The first list's place is given in sectors, hence the factor 512. It is written as zeros, so
    // the list starts without entries.
    if ((st = V_WriteBlock(h, uint64_t(TLE_TAPE_FIRST_LIST_512B) * 512, 0, zero.p, TLE_TAPE_LIST_BYTES, nullptr))) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: Write Block List failed %d, Tape %d [%s]", int(st), int(TapeVID),
                    t->sBarCode);
        V_DetachTape(TapeVID, h);
        return st;
    }
    // The data area starts with the empty table behind four zero bytes; what this write answers does
    // not matter.
    memset(fmt.p, 0, 4);
    V_WriteBlock(h, TLETapeDataStart(t->ulTapeHdrSize512B), 0, fmt.p, TLE_TAPE_FMT_BYTES, nullptr);
    V_DetachTape(TapeVID, h);
    return 0;
}

uint32_t V_AppendMediaTypeToBarCode(PVIRTUAL_LIBRARY pLib, char *pBarCode) {
    if (!pLib || !pBarCode) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: !!! Internal Error - Failed to create tape BarCode");
        return 104;
    }
    // A barcode of eight or more characters is kept as it is and reported as success, so callers
    // go on without a suffix. Seven characters plus two and the terminator need ten bytes in the
    // caller's buffer.
    if (strnlen(pBarCode, TLE_BARCODE_LEN) > 7) {
        TLEDebugMsg(__FILE__, __LINE__, "Barcode range is more than 6 digital number");
        return 0;
    }
    // The first drive decides for the whole library, so a library without drives cannot supply a
    // suffix. The error leaves the barcode unchanged.
    if (pLib->iDrivesInLib <= 0 || !pLib->pDrives || !pLib->pDrives[0]) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_INFO: No tape drives were assigned in library %d", int(pLib->VID));
        return 104;
    }
    const char *suffix = nullptr;
    // With drive type 18, "ABC001" becomes "ABC001L3". A type not listed here adds nothing and
    // still answers 0.
    switch (pLib->pDrives[0]->iDriveType) {
        case 3:
        case 16:
            suffix = "L1";
            break;
        case 7:
        case 17:
            suffix = "L2";
            break;
        case 18:
        case 20:
            suffix = "L3";
            break;
        case 23:
            suffix = "L4";
            break;
        case 14:
            suffix = "JA";
            break;
        case 22:
            suffix = "JB";
            break;
        default:
            return 0;
    }
    strcat(pBarCode, suffix);  // at most 7 + 2 characters
    return 0;
}

// Chooses the barcode, then leaves the rest to V_PrepNewTape. A given barcode is tried once and
// refused with 157 if it is taken; without one, candidates are generated until one is free.
uint32_t V_PrepNewTapeInLib(PVIRTUAL_LIBRARY pLib, VIRTUAL_ID TapeVID, const char *sBarCode, PVIRTUAL_TAPE pTape,
                            PTAPE_PROPERTY pTapeProperty, bool bMatchPhyBarCode) {
    if (!pLib || !pTape || !pTapeProperty) return 103;
    REP_CONTROL_BLOCK *rep = LocRepositoryFromVDevVID(pLib->VID);
    if (!rep) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_INFO: PrepNewTape: Cannot locate Rep for Lib%d", int(pLib->VID));
        return 108;
    }
    bool suffixed = pLib->iLibType == 3 || pLib->iLibType == 9;
    char bc[TLE_BARCODE_LEN] = {};
    if (sBarCode && sBarCode[0]) {
        TLECopyBarCode(bc, sBarCode);
        // bMatchPhyBarCode keeps the given barcode exactly, as V_CreateNewTape asks for. Otherwise
        // the suffix is added before the search for duplicates, because the longer form is what
        // the tape will carry.
        if (!bMatchPhyBarCode && suffixed) {
            if (uint32_t st = V_AppendMediaTypeToBarCode(pLib, bc)) return st;
        }
        if (V_LocateTapeAnyWhereFromBarCode(bc)) {
            TLEDebugMsg(__FILE__, __LINE__, "TLE_INFO: Cannot create tape with unique barcode [%s] in Library %d", bc,
                        int(pLib->VID));
            return 157;
        }
    } else {
        bool unique = false;
        // The limit ends the search when a range is full. Without it a library whose barcodes are
        // all in use would keep the caller here for ever.
        for (int i = 0; i < 250000 && !unique; ++i) {
            // The counter moves on with each candidate, taken or not, and is not set back when a
            // later step fails. The next call therefore starts behind the barcodes tried here.
            uint32_t counter = pLib->uiNextBC++;
            GetNewBarCode(&pLib->BarcodeRange, bc, pLib->VID, counter);
            if (!bc[0]) break;  // the range gives no barcode that fits: no tape gets an empty one
            if (suffixed) {
                if (uint32_t st = V_AppendMediaTypeToBarCode(pLib, bc)) return st;
            }
            unique = !V_LocateTapeAnyWhereFromBarCode(bc);
        }
        if (!unique) {
            TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: Cannot create tape with unique barcode in Library %d",
                        int(pLib->VID));
            return 157;
        }
    }
    uint32_t st = V_PrepNewTape(rep->iClientID, TapeVID, bc, pTape, pTapeProperty);
    // V_PrepNewTape clears the record on entry, so a parent set before that call would be lost. It
    // is set whatever the status.
    pTape->ParentLibVID = pLib->VID;
    return st;
}

// On success the caller gets both the record, which it then owns, and an open attachment. The
// record is not linked into the library's list here. On failure past the argument check *pTape is
// null and the record has been freed.
uint32_t V_CreateNewTape(VIRTUAL_ID LibVID, VIRTUAL_ID NewTapeVID, const char *sBarCode, int *hAttach,
                         PVIRTUAL_TAPE *pTape) {
    if (!hAttach || !pTape) return 103;
    *pTape = nullptr;
    PVIRTUAL_LIBRARY pLib = V_LocateLib(LibVID);
    if (!pLib) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: Unable to locate library %d", int(LibVID));
        return 103;
    }
    PVIRTUAL_TAPE t = nullptr;
    if (uint32_t st = AllocVirtualTapeStruct(&t)) {
        Log('E', 40029, "No memory", " ");
        return st;
    }
    TAPE_PROPERTY prop{};
    prop.ucMediaType = pLib->ucMediaType;
    prop.bTapeOnDemand = pLib->bTapeOnDemand;
    prop.ullMaxCapacityB = pLib->ullMaxCapacityB;
    prop.ullInitAllocB = pLib->ullInitAllocB;
    prop.ulIncrementsMB = pLib->ulIncrementsMB;
    // A tape that grows on demand starts with the initial allocation, any other with its full
    // capacity.
    uint64_t alloc = pLib->bTapeOnDemand ? pLib->ullInitAllocB : pLib->ullMaxCapacityB;
    // Dividing first drops the part of a MiB: 10 MiB and 300 KiB become 10 MiB.
    prop.ullAllocatedSizeB = alloc / TLE_MIB * TLE_MIB;
    if (uint32_t st = V_PrepNewTapeInLib(pLib, NewTapeVID, sBarCode, t, &prop, true)) {
        free(t);
        return st;
    }
    REP_CONTROL_BLOCK *rep = LocRepositoryFromVDevVID(pLib->VID);
    // The attachment used to write the metadata was closed again, so this opens a new one for the
    // caller. Without a repository, -1 lets attach look up the client.
    if (V_AttachTape(NewTapeVID, rep ? rep->iClientID : -1, hAttach)) {
        free(t);
        return 105;
    }
    TLEDebugMsg(__FILE__, __LINE__,
                "TLE_INFO: New Tape [%s] created, VID %d, MaxCapacity %lld, AllocatedSize %lld, LibVID %d",
                t->sBarCode, int(NewTapeVID), (long long)t->ullMaxCapacityB, (long long)t->ullAllocatedSizeB,
                int(LibVID));
    *pTape = t;
    return 0;
}

// Fills the record from the vault entry without touching the device. Fields not assigned here,
// among them the list link, the handle and the key, keep the caller's values, so a fresh record is
// expected.
uint32_t V_FillTapeInfoFromVaultEntry(PVAULT_ENTRY pVE, PVIRTUAL_TAPE t) {
    if (!pVE || !t) return 104;
    // The initial allocation comes from the parent library, not from the entry. When the library
    // is not found the field keeps its value, and the rest is filled in all the same.
    if (PVIRTUAL_LIBRARY pLib = V_LocateLib(pVE->ParentLibVID))
        t->ullInitAllocB = pLib->ullInitAllocB;
    else
        TLEDebugMsg(__FILE__, __LINE__, "cannot find parent library %d for tape %d", int(pVE->ParentLibVID),
                    int(pVE->VID));
    t->VID = pVE->VID;
    TLECopyBarCode(t->sBarCode, pVE->sBarCode);
    t->ullMaxCapacityB = pVE->ullMaxCapacityB;
    t->ullAllocatedSizeB = pVE->ullAllocatedSizeB;
    t->ulIncrementsMB = pVE->ulIncrementsMB;
    t->ucMediaType = pVE->ucMediaType;
    t->bTapeOnDemand = pVE->bTapeOnDemand;
    t->bFixedSizeBlock = pVE->bFixedSizeBlock;
    t->bTapeHasVarBlocks = pVE->bTapeHasVarBlocks;
    t->ulBlockSizeB = pVE->ulBlockSizeB;
    t->bWriteProtected = pVE->bWriteProtected;
    t->ullEndOfData = pVE->ullEndOfData;
    t->ParentLibVID = pVE->ParentLibVID;
    t->ulCreateTime = pVE->ulCreateTime;
    t->uiDeleteDelayInDays = pVE->uiDeleteDelayInDays;
    t->bWormMedia = pVE->bWormMedia;
    t->bTapeCaching = pVE->bTapeCaching;
    t->bStubTape = pVE->bStubTape;
    memcpy(t->ucSig, kTLETapeSig, TLE_TAPE_SIG_LEN);
    t->ulTapeHdrSize512B = TLE_TAPE_HDR_512B;
    // Not taken from the entry but worked out from its capacity and the current header size, the
    // same way V_PrepNewTape does it.
    t->ullEarlyWarningLocB = early_warning(t->ullMaxCapacityB, TLE_TAPE_HDR_512B);
    t->ulOverwrittenBlock = 0;
    t->ullFirstFileMarkLoc = TLE_NONE64;
    t->ucVersion = 1;
    t->uiFMTableVersion = 2;
    t->uiPrevFMTableVersion = 2;
    return 0;
}

// Reads the header under a short attachment, then decodes it with the tape already detached. The
// new record belongs to the library's list; *pTape is a second pointer to it, not for the caller
// to free.
uint32_t LibAddVirtualTape(PVIRTUAL_LIBRARY pLib, VIRTUAL_ID VID, PVIRTUAL_TAPE *pTape) {
    if (!pLib || !pTape) return 103;
    REP_CONTROL_BLOCK *rep = LocRepositoryFromVDevVID(pLib->VID);
    int h = -1;
    if (uint32_t st = V_AttachTape(VID, rep ? rep->iClientID : -1, &h)) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: Attach Tape failed %d", int(st));
        return 105;
    }
    HeapBuf buf(1024);
    if (!buf.p) {
        V_DetachTape(VID, h);
        return 100;
    }
    uint32_t st = V_ReadBlock(h, 0, 0, buf.p, 1024, nullptr);
    // Detached before the status is looked at, so a failed read needs no detach of its own.
    V_DetachTape(VID, h);
    if (st) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: TDELoad: ReadBlock Failed %d", int(st));
        return st;
    }
    PVIRTUAL_TAPE t = nullptr;
    if ((st = AllocVirtualTapeStruct(&t))) return st;
    // The record in memory holds the clear key, as every other tape record does.
    int part = TLE_KEYPART_KEY;
    if (int rc = decode_header(buf.p, t, &part)) {
        trace_key_fail(false, part, rc);
        free(t);
        return uint32_t(rc);
    }
    // Linked after the decode has succeeded, so the list does not get a record that the error path
    // above would free.
    ListAddToTail(reinterpret_cast<LIST **>(&pLib->pTapes), &t->List);
    ++pLib->iNoTapes;
    *pTape = t;
    return 0;
}

uint32_t LibRemoveVirtualTape(PVIRTUAL_LIBRARY pLib, VIRTUAL_ID VID) {
    if (!pLib) return 103;
    // The cast from link to record works because List is the first member of the record. Moving
    // that member would break this walk.
    for (PVIRTUAL_TAPE t = pLib->pTapes; t; t = reinterpret_cast<PVIRTUAL_TAPE>(t->List.next)) {
        if (t->VID != VID) continue;
        ListRemove(reinterpret_cast<LIST **>(&pLib->pTapes), &t->List);
        // The record ends here, so no slot or drive may still point to it. The return has to
        // follow at once, because the loop's step would read the freed link.
        free(t);
        return 0;
    }
    TLEDebugMsg(__FILE__, __LINE__, "TLE_INFO: LibRemoveVirtualTape: Cannot located tape %d in Lib", int(VID));
    return 106;
}

uint32_t AddDummyVirtualTapeToLib(VIRTUAL_ID LibVID, PVIRTUAL_TAPE pTape, uint32_t uiSlot) {
    PVIRTUAL_LIBRARY pLib = V_LocateLib(LibVID);
    // A negative slot count is treated as 0, which refuses each slot number. Converted directly,
    // -1 would become 4294967295 and let any slot through.
    if (!pLib || !pTape || !pLib->pSlots || uiSlot >= uint32_t(pLib->iNoSlots > 0 ? pLib->iNoSlots : 0)) return 103;
    SLOT *s = &pLib->pSlots[uiSlot];
    // Checked before the list is touched, so a refused tape is not left half added.
    if (s->iSlotStatus == 1) return 112;
    // The record is linked in place, not copied. It must come from the heap, because
    // LibRemoveVirtualTape may free it later.
    ListAddToTail(reinterpret_cast<LIST **>(&pLib->pTapes), &pTape->List);
    s->pVirtualTape = pTape;
    s->VID = pTape->VID;
    s->iSlotStatus = 1;
    ++pLib->iNoTapes;
    return 0;
}

void V_UpdateTapeProperties(PVIRTUAL_TAPE_DRIVE pDrive) {
    if (!pDrive || !pDrive->pVirtualTape) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: !!! Internal Error - invalid parameters");
        return;
    }
    PVIRTUAL_TAPE t = pDrive->pVirtualTape;
    // Returns when a write would change nothing: an access time is set and no migration, caching
    // status or shredding is pending. The first write after any of these passes and sends one
    // notice; the following ones stop here, which spares a message per write.
    if (t->ulLastAccessTime && !t->ulTapeMigrationTime && !t->uiTapeCachingStatus && !t->bTapeShredding) return;
    TLEDebugMsg(__FILE__, __LINE__, "TLE_INFO: Data starts to write to the tape VID %d in drive VID %d.", int(t->VID),
                int(pDrive->VID));
    t->ulLastAccessTime = uint32_t(bv_wall_sec());
    t->bTapeUpdated = 1;
    t->uiTapeCachingStatus = 0;
    t->ulTapeMigrationTime = 0;
    t->bTapeShredding = 0;
    // The same second stored as the access time goes out as the modification time, so the record
    // and the management side agree. The record itself is changed in memory alone.
    TC_SendTapeDataModifiedUpcall(t->VID, t->ulLastAccessTime);
}

// ---- The writers of a loaded tape -------------------------------------------------------------------

namespace {

// Logs the event and returns the status unchanged, so that callers can use it directly in their
// return statement.
uint32_t tape_write_failed(uint32_t st) {
    Log('E', 40087, "Write to repository (Update TapeInfo) failed", " ");
    return st;
}

}  // namespace

// Saves the state of a loaded tape: the header, and with variable blocks also the block list table
// and the current list. The file mark table is not included; Rep_UpdateFMTable writes that.
uint32_t Rep_UpdateTapeInfo(PVIRTUAL_TAPE_DRIVE pDrive) {
    if (!pDrive || pDrive->iDriveStatus != 2 || !pDrive->pVirtualTape || pDrive->hAttach < 0) {
        TLEDebugMsg(__FILE__, __LINE__, "UpdateRep: Tape Not Loaded in drive %d", pDrive ? int(pDrive->VID) : -1);
        return 104;
    }
    PVIRTUAL_TAPE t = pDrive->pVirtualTape;
    TLEDebugMsg(__FILE__, __LINE__, "Updating Tape Info for Drive %d...", int(pDrive->VID));
    // Reused for the header, the table and the list. Each part is written before the next one is
    // encoded over it.
    HeapBuf buf(TLE_TAPE_BLT_BYTES);
    if (!buf.p) return 100;
    int part = TLE_KEYPART_KEY;
    if (int rc = TLEEncodeVirtualTape(t, buf.p, &part)) {
        TLEDebugMsg(__FILE__, __LINE__,
                    part == TLE_KEYPART_NAME
                        ? "TLE_ERROR: Error in encrypting vtape repo key name for Tape %d, [%s], Drive %d. ret=%d"
                        : "TLE_ERROR: Error in encrypting vtape repo key for Tape %d, [%s], Drive %d. ret=%d",
                    int(t->VID), t->sBarCode, int(pDrive->VID), rc);
        return uint32_t(rc);
    }
    buf.p[140] = 0;  // bReplicationActive: a running replication is not a stored state
    if (uint32_t st = V_WriteBlock(pDrive->hAttach, 0, 0, buf.p, TLE_IMG_TAPE_HDR, nullptr)) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: Write Tape Header failed EC %d, Tape %d, [%s], Drive %d", int(st),
                    int(t->VID), t->sBarCode, int(pDrive->VID));
        return tape_write_failed(st);
    }
    // Without variable blocks there are no lists to save, and the header is all that is needed.
    if (!t->bTapeHasVarBlocks) return 0;
    PBLOCK_LIST_TABLE tab = pDrive->pBlockListTable;
    if (!tab || !pDrive->pCurBlockList) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: UpdateTapeInfo: no block-list buffers in drive %d",
                    int(pDrive->VID));
        return 104;
    }
    TLEDebugMsg(__FILE__, __LINE__, "UpdateTapeInfo:  Writing BlockListTable.. Entries %d",
                int(t->ulNoBlockListTableEntries));
    TLEEncodeBlockListTable(tab, buf.p);
    if (uint32_t st = V_WriteBlock(pDrive->hAttach, TLE_TAPE_BLT_LOC, 0, buf.p, TLE_TAPE_BLT_BYTES, nullptr)) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: Write Block List Table Failed, EC %d, Tape %d, [%s], Drive %d",
                    int(st), int(t->VID), t->sBarCode, int(pDrive->VID));
        return tape_write_failed(st);
    }
    // An empty table has no current list, so looking up its location below would have no meaning.
    if (t->ulNoBlockListTableEntries == 0) return 0;
    uint32_t cur = pDrive->ulCurBlockList;
    // An index beyond the table gives location 0 instead of reading outside it, and the check
    // below then refuses it together with other bad locations. Location 8192 would be byte
    // 4194304, and the list must end within the tape's capacity.
    uint32_t loc = cur < TLE_BLT_MAX ? tab[cur].ulDiskBlockLoc : 0;
    // A list goes only into a list sector of the header area or the top of the device.
    if (cur >= TLE_BLT_MAX || loc < TLE_TAPE_FIRST_LIST_512B ||
        uint64_t(loc) * 512 + TLE_TAPE_LIST_BYTES > t->ullMaxCapacityB) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: UpdateTapeInfo: Block List %u of Tape %d at sector %u", cur,
                    int(t->VID), loc);
        return 104;
    }
    TLEDebugMsg(__FILE__, __LINE__, "UpdateTapeInfo: Writing CurBlockList..%d, No Entries %d, DiskLoc %d", int(cur),
                int(pDrive->pCurBlockList->ulNoEntries), int(loc));
    TLEEncodeBlockList(pDrive->pCurBlockList, buf.p);
    if (uint32_t st = V_WriteBlock(pDrive->hAttach, uint64_t(loc) * 512, 0, buf.p, TLE_TAPE_LIST_BYTES, nullptr)) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: Write Block List Failed EC %d, Tape %d [%s] Drive %d", int(st),
                    int(t->VID), t->sBarCode, int(pDrive->VID));
        return tape_write_failed(st);
    }
    return 0;
}

// Writes the drive's file mark table to its fixed place on the tape. It needs a loaded and
// attached tape, like Rep_UpdateTapeInfo, but reports a missing attachment or table with a trace
// of its own.
uint32_t Rep_UpdateFMTable(PVIRTUAL_TAPE_DRIVE pDrive) {
    if (!pDrive || pDrive->iDriveStatus != 2 || !pDrive->pVirtualTape) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: Tape Not Loaded in drive %d", pDrive ? int(pDrive->VID) : -1);
        return 104;
    }
    if (pDrive->hAttach < 0 || !pDrive->pullFMTable) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: Drive Not attached to virtual tape %d",
                    int(pDrive->pVirtualTape->VID));
        return 104;
    }
    const uint64_t *w = pDrive->pullFMTable;
    // Traces the first four entries, so the table must hold at least that many.
    TLEDebugMsg(__FILE__, __LINE__, "RepUpdate FMTable %lld %lld %lld %lld", (long long)w[0], (long long)w[1],
                (long long)w[2], (long long)w[3]);
    HeapBuf buf(TLE_TAPE_FMT_BYTES);
    if (!buf.p) return 100;
    TLEEncodeFMTable(w, buf.p);
    if (uint32_t st = V_WriteBlock(pDrive->hAttach, TLE_TAPE_FMT_LOC, 0, buf.p, TLE_TAPE_FMT_BYTES, nullptr)) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: WriteFMTable for Tape %d in Drive %d Failed %d",
                    int(pDrive->pVirtualTape->VID), int(pDrive->VID), int(st));
        Log('E', 40087, "Write to repository (UpdateFM Table) failed", " ");
        return st;
    }
    return 0;
}
