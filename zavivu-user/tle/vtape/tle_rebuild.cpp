// Rebuilding a repository's devices from its device records.
#include "tle_rebuild.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "tle_drive_client.h"
#include "tle_locate.h"
#include "tle_log.h"
#include "tle_phys.h"
#include "tle_phys_records.h"
#include "tle_repattach.h"
#include "tle_repstore.h"
#include "tle_setup.h"
#include "tle_status.h"
#include "tle_vtape.h"

namespace {

// The casts come before the shifts because p[3] << 24 on a plain int would overflow for bytes of
// 0x80 and above. Bytes 04 00 00 00 give 4 whatever the host's own byte order or the alignment of
// p.
uint32_t le32(const uint8_t *p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
// The reverse of le32, low byte first: 0x01020304 is stored as 04 03 02 01. The record converters
// use it to stamp the version word that le32 later tests for zero.
void put32(uint8_t *p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}

// Returns the status as well as tracing, so a range check can name the bad field and set its
// result in one expression.
uint32_t corrupted(const char *field) {
    TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: !!!! Corrupted Repository...!!!! %s", field);
    return TLE_ST_INVALID;
}

// Record positions are counted in 512-byte blocks. The block number is widened before the
// multiplication, since in 32 bits block 8388608 (times 512 is 2^32) would wrap round to offset 0.
uint32_t read_blocks(int h, uint32_t block, uint8_t *buf, uint32_t bytes) {
    uint32_t got = 0;
    return V_ReadBlock(h, uint64_t(block) * 512, 0, buf, bytes, &got);
}

// Uses the same block-to-byte conversion as read_blocks, so a record goes back to the place it was
// read from.
uint32_t write_blocks(int h, uint32_t block, uint8_t *buf, uint32_t bytes) {
    uint32_t put = 0;
    return V_WriteBlock(h, uint64_t(block) * 512, 0, buf, bytes, &put);
}

// Keeps iNoTapes in step with the list. init_library sets the count to 0 before the first call,
// otherwise the count saved in the record would be added to. init_slots does the same work through
// its own tail pointer.
void add_tape(VIRTUAL_LIBRARY *l, VIRTUAL_TAPE *t) {
    ListAddToTail(reinterpret_cast<LIST **>(&l->pTapes), &t->List);
    l->iNoTapes++;
}

// A drive's loaded tape: read its header, load it through the drive thread. 0 with *ppTape, 0 with
// the drive emptied when the header cannot be read, or the failed load's status (drive released).
uint32_t reload_tape(REP_CONTROL_BLOCK *pRep, VIRTUAL_TAPE_DRIVE *d, bool ejected, VIRTUAL_TAPE **ppTape) {
    // The tape stays private to this function until the load has succeeded, so the failure paths
    // below free it here and leave *ppTape as the caller set it, which is null.
    VIRTUAL_TAPE *t = nullptr;
    if (AllocVirtualTapeStruct(&t) != 0) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: InitVDrive:Mem Alloc failed");
        CleanUpVirtualTapeDrive(pRep, d);
        return TLE_ST_NO_MEMORY;
    }
    if (ejected) {
        TLEDebugMsg(__FILE__, __LINE__, "Tape in Ejected State..Loading Tape VID %d", int(d->TapeVID));
    } else {
        TLEDebugMsg(__FILE__, __LINE__, "Loading Drive Info..Saved Tape VID %d", int(d->TapeVID));
        TLEDebugMsg(__FILE__, __LINE__, "Loading Drive Info..Current Tape VID %d", int(d->TapeVID));
    }
    // A header that cannot be read does not fail the drive: it is set to status 1 with TapeVID 0,
    // and the null *ppTape tells the caller that there is no tape to add to a library.
    if (uint32_t st = V_ReadTapeInfo(d->TapeVID, pRep->iClientID, t, nullptr)) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: ReadTapeInfo failed Drive %d Err %d", int(d->VID), int(st));
        TLEDebugMsg(__FILE__, __LINE__,
                    ejected ? "TLE_INFO: The tape %d may not be in this lib" : "TLE_INFO: The tape %d may not in this lib",
                    int(d->TapeVID));
        free(t);
        d->TapeVID = 0;
        d->iDriveStatus = 1;
        return 0;
    }
    t->hPhysDrive = nullptr;
    t->VID = d->TapeVID;
    t->handle = -1;
    if (ejected)
        TLEDebugMsg(__FILE__, __LINE__, "Tape Drive %d Loaded, new tape %d created and added to lib..", int(d->VID),
                    int(t->VID));
    else
        TLEDebugMsg(__FILE__, __LINE__, "Tape Drive %d Loaded, tape %d added to lib..", int(d->VID), int(t->VID));
    // The saved status, 2 or 3, describes a tape that was in the drive before this start. It is
    // put back to 1 before the drive thread is asked to load, as the stub tape path in
    // _InitVirtualDrive also does.
    d->iDriveStatus = 1;
    if (uint32_t st = TDELoadTape_Clnt(d, t)) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: LoadTapeClnt failed %d", int(st));
        free(t);
        CleanUpVirtualTapeDrive(pRep, d);
        return st;
    }
    // These two drive types end in status 3 whichever status was saved, so this must follow the
    // load. For other types the status stays as the load left it, even when the tape was saved as
    // ejected.
    if (d->iDriveType == 14 || d->iDriveType == 22) d->iDriveStatus = 3;
    if (!ejected && (d->iDriveType == 17 || d->iDriveType == 20 || d->iDriveType == 23)) d->bFenceStatus = 1;
    *ppTape = t;
    return 0;
}

// Slots of a rebuilt library: slot k's record follows the library's record blocks.
uint32_t init_slots(REP_CONTROL_BLOCK *pRep, TLERecordReader &records, const REP_DEV_LOC &e, VIRTUAL_LIBRARY *l,
                    uint8_t *buf) {
    // Slot k is read from block ulFirstBlock + ulNoBlocks + k: a library at block 100 with 4
    // record blocks has slot 0 at 104 and slot 3 at 107. init_library has already checked that
    // iNoSlots keeps this range inside the record area.
    TLEDebugMsg(__FILE__, __LINE__, "TLE_INFO: Read No of slots %d from repository", l->iNoSlots);
    // Read once, so all slots of this library are treated alike even if the flag changes
    // meanwhile. When set, the tape copies kept in the slot records are passed over and the tape
    // headers are read instead.
    bool force = gbForceReadAllTapesDuringInit.load() != 0;
    // The tape list's end: tapes join it in slot order, and walking it for each would grow as its square.
    LIST **tail = reinterpret_cast<LIST **>(&l->pTapes);
    while (*tail) tail = &(*tail)->next;
    // A bad tape costs its own slot, which stays empty, and the loop goes on. A failed slot read
    // or a failed allocation ends the rebuild of the library with that status.
    for (int k = 0; k < l->iNoSlots; ++k) {
        uint32_t block = e.ulFirstBlock + e.ulNoBlocks + uint32_t(k);
        if (uint32_t st = records.read(block, buf, TLE_IMG_SLOT_REC)) {
            TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: Read SLOT Info failed %d", int(st));
            return st;
        }
        SLOT *s = &l->pSlots[k];
        // The record is decoded into a local copy, not into the live slot. The slot starts out
        // empty below and is marked full at the end of the pass, once its tape has come through
        // the checks.
        SLOT rec{};
        uint8_t guid[16] = {};
        bool hasCopy = false;
        TLEDecodeSlotRecord(buf, &rec, guid, nullptr, &hasCopy);
        TLEDebugMsg(__FILE__, __LINE__, "slot status %d - j=%d", rec.iSlotStatus, k);
        // The number comes from the position in the array, not from the record, so pSlots[k] and
        // iSlotNumber agree whatever was saved.
        s->iSlotNumber = k;
        s->iSrcEleAddr = rec.iSrcEleAddr;
        s->pVirtualTape = nullptr;
        s->iSlotStatus = 0;
        s->VID = TLE_NO_VID;
        if (rec.iSlotStatus != 1) continue;
        if (IsDATape(rec.VID)) {
            TLEDebugMsg(__FILE__, __LINE__, "TLE_INFO: Tape %d was in Direct access mode, deleting tape..",
                        int(rec.VID));
            V_DeleteTape(rec.VID);
            // The delete above does not go through this reader, so the reader is told to forget
            // before the next slot record is asked for.
            records.forget();
            continue;
        }
        VIRTUAL_TAPE *t = nullptr;
        if (AllocVirtualTapeStruct(&t) != 0) return TLE_ST_NO_MEMORY;
        TLEDebugMsg(__FILE__, __LINE__, "Loading Slot Info..Saved Tape VID %d", int(rec.VID));
        TLEDebugMsg(__FILE__, __LINE__, "Loading Slot Info..Current Tape VID %d", int(rec.VID));
        static const char kSigText[] = "~~~TLE-TAPE~~~";  // with its terminator: 15 bytes
        // The tape's image lies inside the slot record with its signature 4 bytes in. When the
        // full 15 bytes match, the tape is taken from the record just read and its own header need
        // not be read, which saves a read for each such slot.
        bool trusted = !force && memcmp(buf + TLE_IMG_SLOT_TAPE + 4, kSigText, sizeof kSigText) == 0;
        bool keep = true;
        if (trusted) {
            int part = 0;
            // The part tells whether the key or the key name failed to decrypt, which here affects
            // just the trace. In both cases the tape is dropped from memory and its slot record on
            // disk is left as it was.
            if (int st = TLEDecodeVirtualTape(buf + TLE_IMG_SLOT_TAPE, t, &part)) {
                TLEDebugMsg(__FILE__, __LINE__,
                            part == TLE_KEYPART_KEY ? "TLE_ERROR: Error in decrypting vtape key from slotinfo. ret=%d"
                                                    : "TLE_ERROR: Error in decrypting vtape keyname from slotinfo. ret=%d",
                            st);
                keep = false;
            } else {
                TLEDebugMsg(__FILE__, __LINE__,
                            "Tape Information for Tape %d, in Slot %d retrieved from SLOT INFO block, BC [%s]",
                            int(rec.VID), k, t->sBarCode);
            }
        } else if (uint32_t st = V_ReadTapeInfo(rec.VID, pRep->iClientID, t, nullptr)) {
            TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: ReadTapeInfo failed %d", int(st));
            TLEDebugMsg(__FILE__, __LINE__, "TLE_INFO: The tape %d may not exist any more", int(rec.VID));
            keep = false;
        } else {
            // Cleared before the encoding, so that the copy written into the slot record does not
            // carry an active replication. The second clearing further down covers tapes that were
            // decoded from the record.
            t->bReplicationActive = 0;
            int part = 0;
            rec.pVirtualTape = t;
            // Having read the header, the code stores a copy of the tape in the slot record, with
            // the slot's decoded GUID, so that a later rebuild can take the quicker path. The
            // encoding reuses buf, which is why rec and guid were decoded out of it first.
            if (int wst = TLEEncodeSlotRecord(&rec, guid, t, buf, &part)) {
                TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: Error in encrypting vtape repo key. ret=%d", wst);
                keep = false;
            } else if (uint32_t wr = records.write(block, buf, TLE_IMG_SLOT_REC)) {
                // A failed write is traced and no more: keep stays true, because the tape in
                // memory is complete and what is missing is its copy in the slot record.
                TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: InitVirtualDevices: Error in Write First Block %d",
                            int(wr));
            }
        }
        if (!keep) {
            free(t);
            continue;
        }
        // The lock is set up after the tape has been filled in, and after the keep test, so a
        // dropped tape can be released with a plain free.
        pthread_mutex_init(&t->attach_lock, nullptr);
        t->handle = -1;
        // A header size of 0 marks a tape of the older format, which gets the fixed old size so
        // that later arithmetic does not start from 0.
        if (t->ulTapeHdrSize512B == 0) {
            TLEDebugMsg(__FILE__, __LINE__, "TLE_INFO: Tape [%s] %d uses old format", t->sBarCode, int(rec.VID));
            t->ulTapeHdrSize512B = TLE_OLD_TAPE_HDR_512B;
        }
        t->bReplicationActive = 0;
        t->VID = rec.VID;
        t->ParentLibVID = l->VID;
        t->hPhysDrive = nullptr;
        s->iSlotStatus = 1;
        s->VID = rec.VID;
        s->pVirtualTape = t;
        // The new node must end the list before it is hung on the tail; tail then moves to its
        // next field, where the following tape will be hung. Tapes that came from drives are
        // already in the list and stay in front.
        t->List.next = nullptr;
        *tail = &t->List;
        tail = &t->List.next;
        l->iNoTapes++;
        TLEDebugMsg(__FILE__, __LINE__, "Slot %d Loaded, new tape %d created and added to lib..", k, int(rec.VID));
    }
    return 0;
}

// A virtual library and its drives from entry i; *pNext the entry after its drives.
uint32_t init_library(REP_CONTROL_BLOCK *pRep, TLERecordReader &records, uint32_t i, uint8_t *buf, uint32_t *pNext) {
    const REP_DEV_LOC &e = pRep->DevLoc[i];
    TLEDebugMsg(__FILE__, __LINE__, "Lib Found VID - %d, FirstBlock %d, NoBlocks %d", int(e.VID),
                int(e.ulFirstBlock), int(e.ulNoBlocks));
    TLEDebugMsg(__FILE__, __LINE__, "Reading Lib Info at Block %d", int(e.ulFirstBlock));
    if (uint32_t st = records.read(e.ulFirstBlock, buf, TLE_IMG_LIB_REC, true)) return st;
    // A version word of 0 at byte 440 marks the older layout. The record is converted in the
    // buffer and written back before it is decoded, so the next start finds the new layout. At
    // this point nothing else is allocated, and a failed write can simply return.
    if (le32(buf + 440) == 0) {
        TLEConvertOldLibRecord(buf);
        TLEDebugMsg(__FILE__, __LINE__, "TLE_INFO: Upgrading CVT1 vlib struct to CVT2 version. dooropened=%d bIEAccessed=%d",
                    buf[244], buf[245]);
        if (uint32_t st = records.write(e.ulFirstBlock, buf, TLE_IMG_LIB_REC)) {
            TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: Upgrade CVT1: UpdateLibInfo Failed %d", int(st));
            Log('E', 40087, "Write to repository failed", " ");
            return st;
        }
    }
    auto *l = static_cast<VIRTUAL_LIBRARY *>(tle_kmalloc(sizeof(VIRTUAL_LIBRARY), 0));
    if (!l) return TLE_ST_NO_MEMORY;
    int part = 0;
    int kst = TLEDecodeVirtualLibrary(buf, l, &part);
    // Done before the key status is looked at, so no pointer field decoded from the record is left
    // in the structure on either path.
    ClearRunTimeVLibFields(l);
    if (kst != 0) {
        TLEDebugMsg(__FILE__, __LINE__,
                    part == TLE_KEYPART_KEY ? "TLE_ERROR: Error in decrypting vlib key from repo. ret=%d"
                                            : "TLE_ERROR: Error in decrypting vlib key name from rep. ret=%d",
                    kst);
        free(l);
        return uint32_t(kst);
    }
    if (l->bIsKeyEncrypted && !TLEKeyIsZero(l->ucKeyBuf))
        TLEDebugMsg(__FILE__, __LINE__, "InitVirtualDevices: Successfully decrypted key for pLib %d", int(e.VID));
    // One library with any of these fields set turns tape caching on for the whole process; a
    // library without them does not turn it off.
    if (l->uiTriggerOption || l->uiTriggerOrAnd || l->uiAgeBasedInDays) gbEnableTapeCaching = 1;
    l->VID = e.VID;

    // The counts and addresses come from disk and drive the loops and index the tables below, so
    // they are checked before anything is set up from them. With 5 devices and the library at
    // entry 1, at most 5 - 1 - 1 = 3 drives can follow. The subtraction cannot wrap, because the
    // caller keeps i below ulTotalDevices. The slot sum is done in 64 bits for the same reason.
    int32_t n = l->iDrivesInLib;
    uint32_t st = 0;
    if (n < 0 || n > TLE_LIB_MAX_DRIVES || uint32_t(n) > pRep->ulTotalDevices - i - 1)
        st = corrupted("iDrivesInLib");
    else if (l->iNoSlots < 0 || uint64_t(e.ulFirstBlock) + e.ulNoBlocks + uint64_t(l->iNoSlots) >
                                    TLEDevRecordBlock(pRep, 0) + TLE_DEV_BITMAP_BITS)
        st = corrupted("iNoSlots");
    else if (l->iNoIESlots < 0)
        st = corrupted("iNoIESlots");
    else if (!TLEElementRangeFits(l->iFirstSlotEleAddr, l->iNoSlots))
        st = corrupted("iFirstSlotEleAddr");
    else if (!TLEElementRangeFits(l->iFirstDriveEleAddr, n))
        st = corrupted("iFirstDriveEleAddr");
    else if (!TLEElementRangeFits(l->iFirstIEEleAddr, l->iNoIESlots))
        st = corrupted("iFirstIEEleAddr");
    if (st != 0) {
        free(l);
        return st;
    }
    if ((st = _SetupVirtualLib(pRep, l)) != 0) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: SetupVirtualLib failed %d", int(st));
        return st;
    }
    // From here on the library belongs to the repository's list. A drive or slot that fails below
    // returns its status with the library still linked and partly filled, so it must not be freed
    // here.
    ListAddToTail(reinterpret_cast<LIST **>(&pRep->pVLibs), &l->List);
    // Both counts are built up again as drives and tapes are really added; the saved drive count
    // lives on in n. iDrivesInLib also serves as the next free index into pDrives.
    l->iDrivesInLib = 0;
    l->iNoTapes = 0;
    TLEDebugMsg(__FILE__, __LINE__, "Drives In Lib %d - %d", int(l->VID), n);
    *pNext = i + 1 + uint32_t(n);
    // Drive j is the table entry right behind the library: with the library at entry 2 and n = 3,
    // the drives are entries 3, 4 and 5, and *pNext is 6.
    for (int32_t j = 0; j < n; ++j) {
        TLEDebugMsg(__FILE__, __LINE__, "Initializing drive %d...", j);
        VIRTUAL_TAPE_DRIVE *d = nullptr;
        VIRTUAL_TAPE *t = nullptr;
        if ((st = _InitVirtualDrive(pRep, records, &pRep->DevLoc[i + 1 + uint32_t(j)], &d, &t)) != 0) {
            TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: InitVirtualDrive Failed %d", int(st));
            return st;
        }
        l->pDrives[l->iDrivesInLib++] = d;
        if (t) {
            add_tape(l, t);
            // A stub tape was made from the drive's record without reading a header, so its parent
            // library has to be filled in here.
            if (t->bStubTape) t->ParentLibVID = l->VID;
            TLEDebugMsg(__FILE__, __LINE__, "Tape Drive Loaded with tape %d", int(t->VID));
        }
    }
    // Slots come after the drives, so tapes in drives are listed first. buf can be reused because
    // the library record has been decoded by now.
    return init_slots(pRep, records, e, l, buf);
}

// Keeps the first status of a physical device that could not be set up.
void note_device_failure(uint32_t *pDevSt, uint32_t st) {
    if (*pDevSt == 0) *pDevSt = st;
}

// A physical library and its drives from entry i (bAttach: the attach's rebuild, which converts
// records, sets RepVID and starts a K400 inventory). *pNext the entry after its drives. A library or
// drive that cannot be set up is left out (traced, its status into *pDevSt) and the rebuild goes on.
uint32_t init_phys_library(REP_CONTROL_BLOCK *pRep, int h, uint32_t i, uint8_t *buf, bool bAttach,
                           uint32_t *pNext, uint32_t *pDevSt) {
    const REP_DEV_LOC &e = pRep->DevLoc[i];
    *pNext = i + 1;
    _LCB *hLib = P_AllocLCB();
    if (!hLib) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: Failed to allocate mem for LCB");
        return TLE_ST_NO_MEMORY;
    }
    TLEDebugMsg(__FILE__, __LINE__, "TLE_INFO: Reading Phys Lib Info at Block %d", int(e.ulFirstBlock));
    // Physical records are read straight through the handle, not through a record reader, since
    // ReinitPhysicalDevices has just the repository's handle to give.
    if (uint32_t st = read_blocks(h, e.ulFirstBlock, buf, TLE_IMG_LCB_REC)) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: Read Phys Lib Info failed %d", int(st));
        free(hLib);
        return st;
    }
    if (bAttach && le32(buf + 292) == 0) {
        TLEConvertOldPLibRecord(buf);
        TLEDebugMsg(__FILE__, __LINE__, "TLE_INFO: Upgrading CVT1 phylib struct to CVT2 version. LibType=%d RepVID=%d",
                    int(le32(buf + 228)), int(le32(buf + 284)));
        if (uint32_t st = write_blocks(h, e.ulFirstBlock, buf, TLE_IMG_LCB_REC)) {
            TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: Upgrade CVT1: UpdateLibInfo Failed %d", int(st));
            Log('E', 40087, "Write to repository failed", " ");
            free(hLib);
            return st;
        }
    }
    TLEDecodeLCB(buf, hLib);
    ClearRunTimePLibFields(hLib);
    int32_t n = hLib->iDrivesInLib;
    // The same bound as for a virtual library. *pNext is moved past the drives after this test and
    // not before, because an unchecked n could send it anywhere.
    if (n < 0 || n > TLE_LIB_MAX_DRIVES || uint32_t(n) > pRep->ulTotalDevices - i - 1) {
        free(hLib);
        return corrupted("iDrivesInLib");
    }
    *pNext = i + 1 + uint32_t(n);
    hLib->iFreeDrives = n;
    if (bAttach) hLib->RepVID = pRep->RepVID;
    uint32_t st = 0;
    // Type 4 is initialised through its library manager, type 5 needs no call here and keeps st at
    // 0, and other types go through P_InitLib.
    if (hLib->iLibType == 4) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_INFO: Init HARLANK400 liberary");
        if ((st = P_HARLANK400InitLib(hLib)) != 0)
            TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: Init Physical Library failed %d through library manager",
                        int(st));
    } else if (hLib->iLibType == 5) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_INFO: Init ACSLS liberary");
    } else if ((st = P_InitLib(e.VID, pRep->iClientID, hLib)) != 0) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: Init Physical Library %d failed %d", int(e.VID), int(st));
    }
    // The failure is noted and 0 returned, so the caller's loop goes on. *pNext already points
    // behind the library's drives, so they are skipped with it and not met as devices of their
    // own.
    if (st != 0) {
        note_device_failure(pDevSt, st);
        free(hLib);
        return 0;
    }
    TLEDebugMsg(__FILE__, __LINE__, "Physical Library %d intialized, No of drives %d", int(e.VID), n);
    for (int32_t j = 0; j < n; ++j) {
        const REP_DEV_LOC &de = pRep->DevLoc[i + 1 + uint32_t(j)];
        // A table entry of another type ends the drive loop but not the library, which stays with
        // the drives initialised so far. The same goes for a drive that cannot be allocated or
        // initialised.
        if (de.uiDevType != 5) {
            TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: !!! Critical Error, Phys Drive expected at location %d in devloc",
                        int(i + 1 + uint32_t(j)));
            break;
        }
        _DCB *hDrive = P_AllocDrive();
        if (!hDrive) {
            TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: !!! Alloc drive failed");
            note_device_failure(pDevSt, TLE_ST_NO_MEMORY);
            break;
        }
        if (bAttach) hDrive->RepVID = pRep->RepVID;
        if ((st = P_InitDrive(de.VID, pRep->iClientID, 0, hLib, hDrive)) != 0) {
            TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: !!!PInit Drive %d failed %d", int(de.VID), int(st));
            note_device_failure(pDevSt, st);
            free(hDrive);
            break;
        }
        if (hLib->iLibType == 5) {
            TLEDebugMsg(__FILE__, __LINE__, "TLE_INFO: Reading Phys ACSLS Drive Info at Block %d", int(de.ulFirstBlock));
            // A failed read is returned and stops the whole walk, unlike a drive that fails to
            // initialise, which is noted and left out.
            if ((st = read_blocks(h, de.ulFirstBlock, buf, TLE_IMG_DCB_REC)) != 0) {
                TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: Read Phys ACSLS drive Info failed %d", int(st));
                return st;
            }
            // Decoded into a scratch block so that the four position numbers alone are taken over;
            // the rest of hDrive stays as P_InitDrive left it.
            _DCB rec{};
            TLEDecodeDCB(buf, &rec);
            hDrive->iACSID = rec.iACSID;
            hDrive->iLSMID = rec.iLSMID;
            hDrive->iPanelID = rec.iPanelID;
            hDrive->iDeviceID = rec.iDeviceID;
            TLEDebugMsg(__FILE__, __LINE__, "TLE_INFO: sSerialNumber=%s, ACSLS ID=%d,%d,%d,%d", hDrive->sSerialNumber,
                        rec.iACSID, rec.iLSMID, rec.iPanelID, rec.iDeviceID);
        }
        TLEDebugMsg(__FILE__, __LINE__, "PDrive %d Initialized successfully", int(de.VID));
    }
    if (bAttach && hLib->iLibType == 4) P_HARLANK400Inventory(hLib->VID);
    return 0;
}

// A stand-alone physical drive, left out (traced, its status into *pDevSt) when it cannot be set up.
void init_phys_drive(REP_CONTROL_BLOCK *pRep, const REP_DEV_LOC &e, bool bAttach, uint32_t *pDevSt) {
    // There is no status to return: a failure goes into *pDevSt and the walk over the devices
    // continues. The 1 and the null library passed to P_InitDrive below set this call apart from
    // the one for a drive inside a library.
    _DCB *hDrive = P_AllocDrive();
    if (!hDrive) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: !!! Alloc drive failed");
        note_device_failure(pDevSt, TLE_ST_NO_MEMORY);
        return;
    }
    if (bAttach) hDrive->RepVID = pRep->RepVID;
    if (uint32_t st = P_InitDrive(e.VID, pRep->iClientID, 1, nullptr, hDrive)) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: !!!PInit Drive %d failed %d", int(e.VID), int(st));
        note_device_failure(pDevSt, st);
        free(hDrive);
        return;
    }
    TLEDebugMsg(__FILE__, __LINE__, "PStandalone drive %d initialized successfully", int(e.VID));
}

}  // namespace

// The sum is taken in 64 bits, so a large first address from a damaged record cannot overflow.
// First 65000 with count 536 reaches 65536 and fits, its last address being 65535; count 537 does
// not. A negative value in either argument is refused, and a count of 0 is accepted.
bool TLEElementRangeFits(int32_t first, int32_t count) {
    constexpr int64_t kElements = 65536;  // element addresses are 16-bit
    return first >= 0 && count >= 0 && int64_t(first) + count <= kElements;
}

// ---- Older layouts ----------------------------------------------------------------------------------

void TLEConvertOldLibRecord(uint8_t *rec) {
    // A full copy is needed because old and new positions overlap: bytes 240 to 299 move to 244 to
    // 303. Bytes below 220 stay in place, and what is neither kept nor copied becomes 0.
    uint8_t old[TLE_IMG_LIB_REC];
    memcpy(old, rec, sizeof old);
    memset(rec + 220, 0, TLE_IMG_LIB_REC - 220);
    memcpy(rec + 244, old + 240, 300 - 240);  // bDoorOpened .. uiDayOfWeek, 4 bytes later
    // The version word is what init_library tests, so stamping it keeps a record from being
    // shifted a second time at the next start.
    put32(rec + 440, TLE_REP_VERSION);
}

void TLEConvertOldDriveRecord(uint8_t *rec) {
    // The fields do not all move by the same distance: those from 232 to 251 go up by 20 bytes and
    // those from 288 on by 24, hence the separate copies. uiNextBC, for example, goes from 236 to
    // 256. Old bytes from 208 on that are not copied here are dropped, and the gaps read as 0.
    uint8_t old[TLE_IMG_DRIVE_REC];
    memcpy(old, rec, sizeof old);
    memset(rec + 208, 0, TLE_IMG_DRIVE_REC - 208);
    memcpy(rec + 252, old + 232, 8);   // iError, uiNextBC
    memcpy(rec + 264, old + 244, 3);   // bDisableCompression, bMediumChanged, bCoalesceActive
    memcpy(rec + 268, old + 248, 8);   // the coalesce start and count
    rec[312] = old[288];               // bPowerOnReset
    memcpy(rec + 316, old + 292, 16);  // bytes written and read
    rec[332] = old[308];               // ucMediaType
    put32(rec + 452, TLE_REP_VERSION);
}

void TLEConvertOldPLibRecord(uint8_t *rec) {
    // Bytes below 148 keep their place and bytes 188 to 281 move to 196 to 289, again from a copy
    // because the ranges overlap. The word at 292 is the one init_phys_library tests for 0.
    uint8_t old[TLE_IMG_LCB_REC];
    memcpy(old, rec, sizeof old);
    memset(rec + 148, 0, TLE_IMG_LCB_REC - 148);
    memcpy(rec + 196, old + 188, 290 - 196);  // SenseInfo .. bIgnoreError, 8 bytes later
    put32(rec + 292, TLE_REP_VERSION);
}

// ---- Run-time fields ----------------------------------------------------------------------------------

int ClearRunTimeVLibFields(VIRTUAL_LIBRARY *l) {
    // Called right after decoding. Pointers saved by an earlier run mean nothing in this one, so
    // they are cleared before _SetupVirtualLib or an error path can see them. The door and
    // import/export flags also start afresh.
    l->List.next = nullptr;
    l->pSlots = nullptr;
    l->pTapes = nullptr;
    l->pDrives = nullptr;
    l->pIESlots = nullptr;
    l->pSCSICmdHandler = nullptr;
    l->pCmdQ = nullptr;
    l->bDoorOpened = 0;
    l->bIEAccessed = 0;
    return 0;
}

// Resets what belongs to a loaded tape or a running thread, before _SetupVirtualDrive.
// iDriveStatus and TapeVID are left alone on purpose: _InitVirtualDrive still needs them to decide
// whether a tape has to be loaded again.
int ClearRunTimeVDriveFields(VIRTUAL_TAPE_DRIVE *d) {
    d->List.next = nullptr;
    d->hAttach = 0;
    d->ullTapeHeadLoc = 0;
    // All ones rather than 0, because 0 is a real location, the one the head itself is set to
    // above.
    d->ullPrevFileMarkLoc = ~0ull;
    d->ullNextFileMarkLoc = ~0ull;
    d->ulFMBeforeCurLoc = 0;
    d->ulFMAfterCurLoc = 0;
    d->pVirtualTape = nullptr;
    d->pullFMTable = nullptr;
    d->pSCSICmdHandler = nullptr;
    d->pCmdQ = nullptr;
    // A coalesce that was under way when the record was saved is not resumed, even though the
    // conversion of older records carries these fields over.
    d->bCoalesceActive = 0;
    d->ulCoalesceStartBlock512B = 0;
    d->ulCoalesceNoBlocks512B = 0;
    d->ulSGCount = 0;
    return 0;
}

// The library type and drive count are kept, since init_phys_library reads them next. The serial
// number is wiped together with the handle and status, so none of the three is carried over from
// the saved record.
int ClearRunTimePLibFields(_LCB *h) {
    h->List.next = nullptr;
    h->hAttach = -1;
    h->iLibraryStatus = 0;
    h->pSlots = nullptr;
    h->pDrives = nullptr;
    memset(h->sSerialNumber, 0, sizeof h->sSerialNumber);
    return 0;
}

int ClearRunTimePDriveFields(_DCB *h) {
    h->List.next = nullptr;
    h->hAttach = -1;
    h->hLib = nullptr;
    return 0;
}

// ---- Drives -------------------------------------------------------------------------------------------

uint32_t _InitVirtualDrive(REP_CONTROL_BLOCK *pRep, TLERecordReader &records, const REP_DEV_LOC *e,
                           VIRTUAL_TAPE_DRIVE **ppDrive, VIRTUAL_TAPE **ppTape) {
    *ppDrive = nullptr;
    *ppTape = nullptr;
    // Both blocks are asked for before one common check; free accepts null, so the failure path
    // need not know which of them is missing.
    auto *buf = static_cast<uint8_t *>(tle_kmalloc(TLE_IMG_DRIVE_REC, 0));
    auto *d = static_cast<VIRTUAL_TAPE_DRIVE *>(tle_kmalloc(sizeof(VIRTUAL_TAPE_DRIVE), 0));
    if (!buf || !d) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: InitVDrive:Mem Alloc failed");
        free(buf);
        free(d);
        return TLE_ST_NO_MEMORY;
    }
    TLEDebugMsg(__FILE__, __LINE__, "Reading Drive Info at Block %d", int(e->ulFirstBlock));
    // A failed read and a failed write-back of a converted record both leave their status in st
    // and meet in the one clean-up below, while d is still a bare allocation.
    uint32_t st = records.read(e->ulFirstBlock, buf, TLE_IMG_DRIVE_REC, true);
    if (st != 0) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: Read drive Info failed %d", int(st));
    } else if (le32(buf + 452) == 0) {
        TLEConvertOldDriveRecord(buf);
        TLEDebugMsg(__FILE__, __LINE__,
                    "TLE_INFO: Upgrading CVT1 vdrive struct to CVT2 version. mediatype=%d uiNextBC=%d bDisableCompression=%d",
                    buf[332], int(le32(buf + 256)), buf[264]);
        if ((st = records.write(e->ulFirstBlock, buf, TLE_IMG_DRIVE_REC)) != 0) {
            TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: CVT1 upgrade UpdateDriveInfo Failed %d", int(st));
            Log('E', 40087, "Write to repository failed", " ");
        }
    }
    if (st != 0) {
        free(buf);
        free(d);
        return st;
    }
    TLEDecodeVirtualDrive(buf, d, nullptr);
    free(buf);
    // Must come between decoding and set-up: it drops the decoded pointers, and run any later it
    // would wipe what _SetupVirtualDrive has put in place.
    ClearRunTimeVDriveFields(d);
    TLEDebugMsg(__FILE__, __LINE__, "Drive VID - %d, [%s][%s]", int(e->VID), d->sVendorID, d->sProductID);
    d->VID = e->VID;
    if ((st = _SetupVirtualDrive(d)) != 0) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: SetupVirtualDrive failed %d", int(st));
        return st;
    }
    // A mode other than 1 or 2 with compression allowed comes from an older record and becomes 1:
    // mode 0 turns into 1, while 2 is kept. A drive with compression disabled keeps whatever mode
    // it had.
    if (!d->bDisableCompression && d->ucCompressionMode != 1 && d->ucCompressionMode != 2) {
        TLEDebugMsg(__FILE__, __LINE__,
                    "TLE_INFO: Upgrading from previous version. Preserving SOFTWARE compression mode on Drive %d",
                    int(d->VID));
        d->ucCompressionMode = 1;
    }
    // The drive joins the repository before its tape is loaded, and the failure paths from here on
    // give both pRep and d to CleanUpVirtualTapeDrive instead of freeing d themselves.
    ListAddToTail(reinterpret_cast<LIST **>(&pRep->pVDrives), &d->List);
    TLEDebugMsg(__FILE__, __LINE__, "Drive status=%d", d->iDriveStatus);
    *ppDrive = d;
    // The saved status decides what happens to the tape: 2 loads it again, 3 does so as an ejected
    // tape, and 5 was direct access. With any other status the drive comes up without a tape.
    // Callers may use *ppDrive and *ppTape only when the result is 0.
    switch (d->iDriveStatus) {
        case 2:
            return reload_tape(pRep, d, false, ppTape);
        case 3:
            return reload_tape(pRep, d, true, ppTape);
        case 5: {
            TLEDebugMsg(__FILE__, __LINE__, "TLE_INFO: InitDrive: Drive %d in Direct Access Mode, Deleting Tape %d",
                        int(d->VID), int(d->TapeVID));
            if (d->bStubTapeInDrive) {
                TLEDebugMsg(__FILE__, __LINE__, "TLE_INFO: TAPECACHING: The tape %d is stub tape in drive %d",
                            int(d->TapeVID), int(d->VID));
                // A stub tape is rebuilt from the drive's own record, its VID and barcode; unlike
                // reload_tape, this path reads no tape header.
                VIRTUAL_TAPE *t = nullptr;
                if (AllocVirtualTapeStruct(&t) != 0) {
                    TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: InitVDrive:Mem Alloc failed");
                    CleanUpVirtualTapeDrive(pRep, d);
                    *ppDrive = nullptr;
                    return TLE_ST_NO_MEMORY;
                }
                t->VID = d->TapeVID;
                // The barcode is copied before the load, while the stub flags and the signature
                // are set after it, once the tape is certain to be kept.
                memcpy(t->sBarCode, d->sBarCode, sizeof t->sBarCode);
                d->iDriveStatus = 1;
                if ((st = TDELoadTape_Clnt(d, t)) != 0) {
                    TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: LoadTapeClnt failed %d", int(st));
                    free(t);
                    CleanUpVirtualTapeDrive(pRep, d);
                    *ppDrive = nullptr;
                    return st;
                }
                t->bStubTape = 1;
                t->bTapeCaching = 1;
                memcpy(t->ucSig, kTLETapeSig, TLE_TAPE_SIG_LEN);
                *ppTape = t;
                TLEDebugMsg(__FILE__, __LINE__, "Clearing Passthrough Mode for drive %d", int(d->VID));
                return 0;
            }
            // The drive was saved as direct access but its tape is not, so the status is corrected
            // to 2 and the tape is loaded like any other instead of being deleted.
            if (!IsDATape(d->TapeVID)) {
                TLEDebugMsg(__FILE__, __LINE__,
                            "TLE_INFO: InitDrive: Drive %d marked as Direct Access Mode but the tape %d is not direct "
                            "access tape. Correct it",
                            int(d->VID), int(d->TapeVID));
                d->iDriveStatus = 2;
                TLEDebugMsg(__FILE__, __LINE__, "Clearing Passthrough Mode for drive %d", int(d->VID));
                st = reload_tape(pRep, d, false, ppTape);
                if (st != 0) *ppDrive = nullptr;
                return st;
            }
            V_DeleteTape(d->TapeVID);
            d->iDriveStatus = 1;
            TLEDebugMsg(__FILE__, __LINE__, "Clearing Passthrough Mode for drive %d", int(d->VID));
            return 0;
        }
        default:
            return 0;
    }
}

// ---- The rebuild ---------------------------------------------------------------------------------------

uint32_t InitVirtualDevices(int hAttach, const uint8_t *pRCBOnDisk, REP_CONTROL_BLOCK *pRep) {
    // For callers that hold just the handle: the reader made here lives for this one rebuild.
    TLERecordReader records(hAttach, TLEDevRecordBlock(pRep, TLE_DEV_BITMAP_BITS));
    return InitVirtualDevices(records, pRCBOnDisk, pRep);
}

// Takes the device table from the on-disk block, then walks it by index, handing each entry to the
// code for its type. pRep must already hold ulTotalDevices and the attach's handle and
// identifiers. On an error the devices built so far stay in pRep's lists. Physical devices that
// fail to initialise are traced but do not show in the result.
uint32_t InitVirtualDevices(TLERecordReader &records, const uint8_t *pRCBOnDisk, REP_CONTROL_BLOCK *pRep) {
    int hAttach = records.handle();
    uint8_t version = pRCBOnDisk[26];
    TLEDebugMsg(__FILE__, __LINE__, "starting... on-disk repo version=%d", version);
    // Version 3 blocks keep the device table at another offset; every other version is read at the
    // version 4 offset.
    uint32_t off = version == 3 ? TLE_IMG_DEVLOC_V3 : TLE_IMG_DEVLOC_V4;
    if (version == 3)
        TLEDebugMsg(__FILE__, __LINE__, "TLE_INFO: Copying CVT1 DevLoc structs from offset %d to offset %d", int(off),
                    int(TLE_IMG_DEVLOC_V4));
    // The block is decoded into a scratch copy, so a decoding error or a differing device count
    // leaves pRep's own table untouched. After the count test, just the entries in use are copied
    // over.
    auto *tmp = new (std::nothrow) REP_CONTROL_BLOCK();
    if (!tmp) return TLE_ST_NO_MEMORY;
    uint32_t st = TLEDecodeRepControlBlock(pRCBOnDisk, tmp, off);
    if (st == 0 && tmp->ulTotalDevices != pRep->ulTotalDevices) st = corrupted("ulTotalDevices");
    if (st == 0) memcpy(pRep->DevLoc, tmp->DevLoc, sizeof(REP_DEV_LOC) * pRep->ulTotalDevices);
    delete tmp;
    if (st != 0) return st;

    auto *buf = static_cast<uint8_t *>(tle_kmalloc(1024, 0));
    if (!buf) return TLE_ST_NO_MEMORY;
    TLEDebugMsg(__FILE__, __LINE__, "TLE_INFO: Total Devices in Repository %d", int(pRep->ulTotalDevices));
    uint32_t total = pRep->ulTotalDevices;
    uint32_t dev_st = 0;  // the attach goes on without the physical devices that fail
    // Each handler may move next: a library at entry 0 with 2 drives sets it to 3, so its drives
    // are not visited again as devices of their own. A non-zero st ends the loop.
    for (uint32_t i = 0; i < total && st == 0;) {
        const REP_DEV_LOC &e = pRep->DevLoc[i];
        uint32_t next = i + 1;
        switch (e.uiDevType) {
            case 1:
                st = init_library(pRep, records, i, buf, &next);
                break;
            case 3: {
                VIRTUAL_TAPE_DRIVE *d = nullptr;
                VIRTUAL_TAPE *t = nullptr;
                st = _InitVirtualDrive(pRep, records, &e, &d, &t);
                if (st != 0) {
                    TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: InitVirtualDrive Failed %d", int(st));
                    break;
                }
                TLEDebugMsg(__FILE__, __LINE__, "Stand Alone Drive %d initialized", int(e.VID));
                if (t) {
                    // A pointer already set in the drive wins over the tape returned here. If the
                    // two differ, the returned one has no owner and is freed, after the trace that
                    // still reads its VID.
                    d->pVirtualTape = d->pVirtualTape ? d->pVirtualTape : t;
                    TLEDebugMsg(__FILE__, __LINE__, "Stand Alone drive loaded with tape %d", int(t->VID));
                    if (d->pVirtualTape != t) free(t);
                }
                break;
            }
            case 4:
                st = init_phys_library(pRep, hAttach, i, buf, true, &next, &dev_st);
                break;
            case 6:
                init_phys_drive(pRep, e, true, &dev_st);
                break;
            // An unknown type is traced and passed over. A library drive entry that does not
            // follow its library ends up here too.
            default:
                TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: !!! Unknown device (%d) in repository. Type %d", int(e.VID),
                            int(e.uiDevType));
                break;
        }
        i = next;
    }
    free(buf);
    // Cleared after a rebuild that got through, so a failed one leaves the request to read all
    // tape headers standing for the next attempt.
    if (st == 0) gbForceReadAllTapesDuringInit = 0;
    return st;
}

// Walks the repositories again and tries the physical libraries and stand-alone drives that cannot
// be located now; those already present are not touched. It passes bAttach as false, so no record
// is converted and no inventory is started.
uint32_t ReinitPhysicalDevices() {
    TLEDebugMsg(__FILE__, __LINE__, "TLE_INFO: Physical devices re-initialization starting...");
    auto *buf = static_cast<uint8_t *>(tle_kmalloc(1024, 0));
    if (!buf) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: Mem Alloc failed");
        return TLE_ST_NO_MEMORY;
    }
    uint32_t st = 0, dev_st = 0;
    // The cast from List.next relies on List being the first member of REP_CONTROL_BLOCK. A status
    // in st, such as an unreadable record, ends both loops, while failures in dev_st do not.
    for (REP_CONTROL_BLOCK *r = gpRepository; r && st == 0; r = reinterpret_cast<REP_CONTROL_BLOCK *>(r->List.next)) {
        for (uint32_t i = 0; i < r->ulTotalDevices && st == 0;) {
            // When a library is already present, next stays i + 1 and its drive entries are
            // stepped over one by one, as they match neither test below. A drive missing from a
            // present library is therefore not retried.
            const REP_DEV_LOC &e = r->DevLoc[i];
            uint32_t next = i + 1;
            if (e.uiDevType == 4 && !P_LocateLib(e.VID))
                st = init_phys_library(r, r->hAttach, i, buf, false, &next, &dev_st);
            else if (e.uiDevType == 6 && !P_LocateDrive(e.VID))
                init_phys_drive(r, e, false, &dev_st);
            i = next;
        }
    }
    free(buf);
    // The other devices are still tried; a device left out is not re-initialised, so not 0.
    return st ? st : dev_st;
}

uint32_t M_ReinitPhysicalDevices() {
    return ReinitPhysicalDevices();
}
