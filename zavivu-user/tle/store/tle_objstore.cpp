// The object store: its control block and records on disk, the server's list of open stores, objects
// created, written, read, closed and deleted, and the management handlers of codes 112 to 118.
#include "tle_objstore.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "tle_log.h"
#include "tle_repimage.h"
#include "tle_repio.h"
#include "tle_repository.h"
#include "tle_status.h"

// Held while the list of open stores is walked or changed, and while LocObjFromName walks a
// store's objects. It is not recursive, so Obj_Initialize and Obj_CleanUp, which already hold it,
// search the list inline instead of calling LocObjMgmtFromRepID.
pthread_mutex_t gObjmgmtAccess = PTHREAD_MUTEX_INITIALIZER;
OBJ_CONTROL_BLOCK *gpObject = nullptr;

namespace {

// The object calls answer ST_READ or ST_WRITE in place of the repository's own I/O status, while
// Obj_Initialize passes that status through unchanged.
constexpr uint32_t ST_READ = 107, ST_NO_REP = 108, ST_WRITE = 115, ST_NO_STORE = 196, ST_BAD_STORE = 197,
                   ST_NO_SPACE = 198, ST_NO_RECORD = 199;

// The cast relies on List being the first member of OBJ_INFO, so a link's address is also the
// record's address. The end of the list comes back as null.
OBJ_INFO *next_info(OBJ_INFO *o) {
    return reinterpret_cast<OBJ_INFO *>(o->List.next);
}

// Each record slot takes two blocks: slot 0 starts at TLE_OBJ_INFO_BLOCK and slot 3 six blocks
// later.
uint64_t info_block(uint32_t k) {
    return TLE_OBJ_INFO_BLOCK + 2ull * k;
}

// Both ends are inclusive, so 100 to 100 is one block. The 64-bit arithmetic keeps an extent over
// the full 32-bit range from wrapping to 0. The start must not exceed the end, which in_area and
// in_data check for stored extents.
uint64_t ext_len(const OBJ_EXTEND &e) {
    return uint64_t(e.uiEndBlk) - e.uiStartBlk + 1;
}

bool in_area(const OBJ_EXTEND &e) {
    return e.uiStartBlk >= TLE_OBJ_CB_BLOCK && e.uiStartBlk <= e.uiEndBlk && e.uiEndBlk <= TLE_OBJ_LAST_BLOCK;
}

// Stricter than in_area at the lower end: free space and objects may not reach into the control
// block or the record slots, which lie before the data blocks.
bool in_data(const OBJ_EXTEND &e) {
    return e.uiStartBlk >= TLE_OBJ_DATA_BLOCK && e.uiStartBlk <= e.uiEndBlk &&
           e.uiEndBlk <= TLE_OBJ_LAST_BLOCK;
}

void free_records(OBJ_INFO *o) {
    while (o) {
        OBJ_INFO *n = next_info(o);
        free(o);
        o = n;
    }
}

// Frees the store and both of its record lists. The store must not be on the gpObject list any
// more, or must never have been added to it.
void free_store(OBJ_CONTROL_BLOCK *p) {
    free_records(p->pObjHdr);
    free_records(p->pFreeObjHdr);
    free(p);
}

OBJ_INFO *new_record() {
    return static_cast<OBJ_INFO *>(tle_kmalloc(sizeof(OBJ_INFO), 0));
}

// A stored store whose counts and extents stay in bounds; 197 (traced) otherwise.
uint32_t check_store(const OBJ_CONTROL_BLOCK *p) {
    // These counts serve as loop bounds, table indexes and a buffer size later on, so they are
    // checked before anything uses them. The && also stops the extent loops from running with a
    // count beyond the tables.
    bool ok = p->uiNoObjects <= uint32_t(TLE_OBJ_MAX) && p->uiNoExtends <= uint32_t(TLE_OBJ_MAX) &&
              p->uiNoFreeSpace <= uint32_t(TLE_OBJ_MAX);
    for (uint32_t i = 0; ok && i < p->uiNoExtends; ++i) ok = in_area(p->Extends[i]);
    for (uint32_t i = 0; ok && i < p->uiNoFreeSpace; ++i) ok = in_data(p->FreeSpace[i]);
    if (!ok)
        TLEDebugMsg(
            __FILE__, __LINE__,
            "TLE_ERROR: OBJMGMT: store of repository %d out of bounds: %u objects, %u extents, %u free",
            int(p->RepID), p->uiNoObjects, p->uiNoExtends, p->uiNoFreeSpace);
    return ok ? 0 : ST_BAD_STORE;
}

// slot must be the object's position in pObjHdr, because load_records rebuilds the list from the
// slots in order.
uint32_t write_info(const OBJ_CONTROL_BLOCK *p, const OBJ_INFO *o, uint32_t slot) {
    uint8_t rec[TLE_IMG_OINFO_REC];
    TLEEncodeObjInfo(o, rec);
    return TLERepWrite(p->uiAttach, info_block(slot), rec, sizeof rec);
}

// The object records, rewritten into slots 0, 1, ... in list order; 0 or the first failure.
uint32_t flush_records(const OBJ_CONTROL_BLOCK *p) {
    uint32_t k = 0;
    // Starting again from slot 0 closes the gap left by a removed object. With A, B and C in slots
    // 0 to 2, removing A writes B to slot 0 and C to slot 1. Slot 2 keeps its old content, which
    // is not read back once the stored count is 2.
    for (OBJ_INFO *o = p->pObjHdr; o; o = next_info(o), ++k) {
        TLEDebugMsg(__FILE__, __LINE__, "flush %.16s at offset %d", o->sobjectName, int(k));
        if (uint32_t st = write_info(p, o, k)) return st;
    }
    return 0;
}

// Reads the in-use records and makes up the free ones: 64 in all.
uint32_t load_records(OBJ_CONTROL_BLOCK *p) {
    // check_store must have limited this count first, since it sizes the buffer and the read. On
    // failure the lists stay partly filled and the caller releases them with free_store.
    uint32_t n = p->uiNoObjects;
    if (n) {
        std::unique_ptr<uint8_t[]> buf(new (std::nothrow) uint8_t[n * TLE_IMG_OINFO_REC]);
        if (!buf) return TLE_ST_NO_MEMORY;
        if (uint32_t st = TLERepRead(p->uiAttach, TLE_OBJ_INFO_BLOCK, buf.get(), n * TLE_IMG_OINFO_REC))
            return st;
        for (uint32_t k = 0; k < n; ++k) {
            OBJ_INFO *o = new_record();
            if (!o) return TLE_ST_NO_MEMORY;
            TLEDecodeObjInfo(buf.get() + k * TLE_IMG_OINFO_REC, o);
            // Linked before it is checked, so that the caller's free_store also releases a record
            // that fails the check.
            ListAddToTail(reinterpret_cast<LIST **>(&p->pObjHdr), &o->List);
            // An object may have fewer blocks than its extent but not more. check_range relies on
            // this when it compares offsets with uiNoBlocks.
            if (!in_data(o->Extends[0]) || o->uiNoBlocks > ext_len(o->Extends[0])) {
                TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: OBJMGMT: object %.16s in slot %u out of bounds",
                            o->sobjectName, k);
                return ST_BAD_STORE;
            }
        }
    }
    // With 10 stored objects, 54 free records are made. Obj_Create only moves records between the
    // two lists, so it never allocates one and reports ST_NO_RECORD when the free list is empty.
    for (uint32_t k = n; k < uint32_t(TLE_OBJ_MAX); ++k) {
        OBJ_INFO *o = new_record();
        if (!o) return TLE_ST_NO_MEMORY;
        ListAddToTail(reinterpret_cast<LIST **>(&p->pFreeObjHdr), &o->List);
    }
    return 0;
}

// A null handle is allowed, for callers that do not want one. The name is padded with zeros, and
// one that fills the field has no terminator.
void fill_handle(S_OBJ_HANDLER *h, VIRTUAL_ID rid, const char *name) {
    if (!h) return;
    h->RepID = rid;
    memset(h->sobjID, 0, sizeof h->sobjID);
    memcpy(h->sobjID, name, strnlen(name, sizeof h->sobjID));
}

// The store's free-space tables and counts, kept to undo a change.
struct Snapshot {
    OBJ_EXTEND Extends[TLE_OBJ_MAX];
    OBJ_EXTEND FreeSpace[TLE_OBJ_MAX];
    uint32_t uiNoFreeSpace, uiNoExtends, uiNoObjects;
    explicit Snapshot(const OBJ_CONTROL_BLOCK *p)
        : uiNoFreeSpace(p->uiNoFreeSpace), uiNoExtends(p->uiNoExtends), uiNoObjects(p->uiNoObjects) {
        memcpy(Extends, p->Extends, sizeof Extends);
        memcpy(FreeSpace, p->FreeSpace, sizeof FreeSpace);
    }
    void restore(OBJ_CONTROL_BLOCK *p) const {
        memcpy(p->Extends, Extends, sizeof Extends);
        memcpy(p->FreeSpace, FreeSpace, sizeof FreeSpace);
        p->uiNoFreeSpace = uiNoFreeSpace;
        p->uiNoExtends = uiNoExtends;
        p->uiNoObjects = uiNoObjects;
    }
};

// The object a handle names, or a status.
uint32_t resolve(const S_OBJ_HANDLER *h, OBJ_CONTROL_BLOCK **pp, OBJ_INFO **pi, bool write) {
    *pp = LocObjMgmtFromRepID(h->RepID);
    if (!*pp) {
        if (write)
            TLEDebugMsg(__FILE__, __LINE__,
                        "TLE_ERROR: OBJMGMT: invalid handle passed in, can not locate obj mgmt [%d, %.16s] ",
                        int(h->RepID), h->sobjID);
        else
            TLEDebugMsg(__FILE__, __LINE__,
                        "TLE_ERROR: OBJMGMT: invalide handle passed in, can not locate obj mgmt");
        return TLE_ST_INVALID;
    }
    *pi = LocObjFromName(*pp, h->sobjID);
    if (!*pi) {
        if (write)
            TLEDebugMsg(__FILE__, __LINE__,
                        "TLE_ERROR: OBJMGMT: invalid handle passed in, can not locate obj info [%d, %.16s]",
                        int(h->RepID), h->sobjID);
        else
            TLEDebugMsg(__FILE__, __LINE__,
                        "TLE_ERROR: OBJMGMT: invalide handle passed in, can not locate obj info");
        return TLE_ST_INVALID;
    }
    return 0;
}

// The range checks of reads and writes; 1 for a read at or past the end (nothing to move).
uint32_t check_range(const OBJ_INFO *o, uint32_t off, uint32_t n, bool write) {
    // Tested before the count, so a read at the end is reported as end of data whatever count it
    // asks for.
    if (off >= o->uiNoBlocks) {
        if (write) {
            TLEDebugMsg(__FILE__, __LINE__,
                        "TLE_ERROR: OBJMGMT: the BlockOffset exceed the no of blocks in the object");
            return TLE_ST_INVALID;
        }
        TLEDebugMsg(__FILE__, __LINE__,
                    "TLE_INFO: OBJMGMT: the BlockOffset exceed the no of blocks in the object: Indicates End "
                    "of Data");
        return 1;
    }
    // A transfer of no blocks is an error, not an empty success, when the offset lies inside the
    // object.
    if (n == 0 || n > o->uiNoBlocks) {
        TLEDebugMsg(__FILE__, __LINE__,
                    "TLE_ERROR: OBJMGMT: the number of blocks exceeds the no of blocks in the object");
        return TLE_ST_INVALID;
    }
    // For an object on blocks 1000 to 1009, offset 8 with 2 blocks gives 1010 against a limit of
    // 1010 and passes; 3 blocks give 1011 and are refused. A transfer that crosses the end is
    // refused whole, not shortened. The sums are 64-bit so that they cannot wrap.
    if (uint64_t(o->Extends[0].uiStartBlk) + off + n > uint64_t(o->Extends[0].uiEndBlk) + 1) {
        TLEDebugMsg(__FILE__, __LINE__,
                    "TLE_ERROR: OBJMGMT: can not read the block exceed the object domain");
        return TLE_ST_INVALID;
    }
    return 0;
}

}  // namespace

// ---- Lookups and the lists ------------------------------------------------------------------------------

OBJ_CONTROL_BLOCK *LocObjMgmtFromRepID(VIRTUAL_ID rid) {
    // The mutex is taken here, so a caller must not hold it already.
    pthread_mutex_lock(&gObjmgmtAccess);
    OBJ_CONTROL_BLOCK *p = gpObject;
    while (p && p->RepID != rid) p = reinterpret_cast<OBJ_CONTROL_BLOCK *>(p->List.next);
    pthread_mutex_unlock(&gObjmgmtAccess);
    return p;
}

OBJ_INFO *LocObjFromName(OBJ_CONTROL_BLOCK *pObj, const char *name) {
    if (!pObj) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: OBJMGMT: pObj is a null pointer");
        return nullptr;
    }
    if (!name) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: OBJMGMT: name is a null pointer");
        return nullptr;
    }
    pthread_mutex_lock(&gObjmgmtAccess);
    // Compares the whole width of the field, since a stored name that fills it has no terminator.
    // Takes gObjmgmtAccess, so it must not be called with that mutex held.
    OBJ_INFO *o = pObj->pObjHdr;
    while (o && strncmp(o->sobjectName, name, sizeof o->sobjectName) != 0) o = next_info(o);
    pthread_mutex_unlock(&gObjmgmtAccess);
    return o;
}

// Gives an extent back to the free table, joined with a neighbour where the block numbers meet and
// otherwise as a new entry. It changes memory only; the caller writes the control block. It fails
// when the extent touches no free entry and the table is already full.
uint32_t DelObjFreeSpace(OBJ_CONTROL_BLOCK *pObj, const OBJ_EXTEND *pExtend) {
    if (!pObj || !pExtend) return TLE_ST_INVALID;
    OBJ_EXTEND x = *pExtend;
    TLEDebugMsg(__FILE__, __LINE__, "OBJMGMT: inside DelObjFreeSpace, start %d, end %d", int(x.uiStartBlk),
                int(x.uiEndBlk));
    OBJ_EXTEND *f = pObj->FreeSpace;
    uint32_t &n = pObj->uiNoFreeSpace;
    auto remove_at = [&](uint32_t i) {
        memmove(&f[i], &f[i + 1], sizeof(OBJ_EXTEND) * (n - i - 1));
        --n;
    };
    bool joined = false;
    for (uint32_t i = 0; i < n && !joined; ++i) {
        if (uint64_t(f[i].uiEndBlk) + 1 == x.uiStartBlk) {
            f[i].uiEndBlk = x.uiEndBlk;
            // The freed extent may close the gap between two entries. With free space 100-199 and
            // 300-399, freeing 200-299 first makes 100-299, then takes in the next entry to give
            // 100-399 and removes it.
            if (i + 1 < n && uint64_t(x.uiEndBlk) + 1 == f[i + 1].uiStartBlk) {
                f[i].uiEndBlk = f[i + 1].uiEndBlk;
                remove_at(i + 1);
            }
            joined = true;
        } else if (uint64_t(x.uiEndBlk) + 1 == f[i].uiStartBlk) {
            f[i].uiStartBlk = x.uiStartBlk;
            if (i > 0 && uint64_t(f[i - 1].uiEndBlk) + 1 == x.uiStartBlk) {
                f[i - 1].uiEndBlk = f[i].uiEndBlk;
                remove_at(i);
            }
            joined = true;
        }
    }
    if (!joined) {
        // Checked only when nothing was joined, because a join needs no further entry and works
        // with a full table too.
        if (n >= uint32_t(TLE_OBJ_MAX)) {
            TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: OBJ_MGMT: free space exceed 64");
            return TLE_ST_INVALID;
        }
        // Goes in before the first entry that ends later: between 100-199 and 500-599, a freed
        // 300-399 lands at index 1.
        uint32_t at = 0;
        while (at < n && f[at].uiEndBlk <= x.uiEndBlk) ++at;
        memmove(&f[at + 1], &f[at], sizeof(OBJ_EXTEND) * (n - at));
        f[at] = x;
        ++n;
    }
    for (uint32_t i = 0; i < n; ++i)
        TLEDebugMsg(__FILE__, __LINE__, "OBJMGMT: free space %d, [%d, %d]", int(i), int(f[i].uiStartBlk),
                    int(f[i].uiEndBlk));
    return 0;
}

uint32_t DelObjInfo(OBJ_CONTROL_BLOCK *pObj, OBJ_INFO *pObjInfo) {
    TLEDebugMsg(__FILE__, __LINE__, "OBJMGMT: inside DelObjInfo, remove %.16s to free list",
                pObjInfo->sobjectName);
    ListRemove(reinterpret_cast<LIST **>(&pObj->pObjHdr), &pObjInfo->List);
    // Pushed on the head of the free list, not the tail. Obj_Delete depends on this when it undoes
    // a failed deletion, as it takes the record back from the head.
    pObjInfo->List.next = &pObj->pFreeObjHdr->List;
    pObj->pFreeObjHdr = pObjInfo;
    if (pObj->uiNoObjects) pObj->uiNoObjects--;
    TLEDebugMsg(__FILE__, __LINE__, "OBJMGMT: inside DelObjInfo, no of object now is %d",
                int(pObj->uiNoObjects));
    return 0;
}

uint32_t PWriteObjCB(int hAttach, OBJ_CONTROL_BLOCK *pObj) {
    // Handles start at 1; 0 and negative values mean that the repository is not attached.
    if (hAttach < 1) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: OBJMGMT: hAttach is equal or less 0");
        return TLE_ST_INVALID;
    }
    if (!pObj) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: OBJMGMT: pObj is a NULL pointer");
        return TLE_ST_INVALID;
    }
    uint8_t img[TLE_IMG_OCB_REC];
    TLEEncodeObjControlBlock(pObj, img);
    // Writes the whole encoded image, so every table and count must be final before the call. The
    // repository's status is replaced by ST_WRITE.
    if (TLERepWrite(hAttach, TLE_OBJ_CB_BLOCK, img, sizeof img)) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: OBJMGMT: can not write into the object");
        return ST_WRITE;
    }
    TLEDebugMsg(__FILE__, __LINE__, "OBJMGMT: write object manager control block success");
    return 0;
}

// ---- Open and close -------------------------------------------------------------------------------------

uint32_t Obj_Initialize(VIRTUAL_ID rid, uint8_t ucCreateNew, REP_CONTROL_BLOCK *pRep) {
    // pRep may be left out, as the management command does; the repository must then be one that
    // LocRepositoryFromRepID can find.
    if (!pRep) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_INFO: OBJMGMT: pRep == NULL, try to LocRepositoryFromRepID (%d)",
                    int(rid));
        pRep = LocRepositoryFromRepID(rid);
        if (!pRep) {
            TLEDebugMsg(__FILE__, __LINE__,
                        "TLE_ERROR: OBJMGMT: Cannot locate repository %d to get the handler", int(rid));
            return ST_NO_REP;
        }
    }
    if (pRep->hAttach < 0) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: OBJMGMT: Repository %d doesn't contain valid handle",
                    int(rid));
        return TLE_ST_INVALID;
    }
    if (pRep->hAttach == 0) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: OBJMGMT: invalid handle passed in the function");
        return TLE_ST_INVALID;
    }
    std::unique_ptr<uint8_t[]> img(new (std::nothrow) uint8_t[TLE_IMG_OCB_REC]);
    auto *p = static_cast<OBJ_CONTROL_BLOCK *>(tle_kmalloc(sizeof(OBJ_CONTROL_BLOCK), 0));
    if (!img || !p) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: OBJMGMT: LoadObjectCB Mem alloc failed");
        free(p);
        return TLE_ST_NO_MEMORY;
    }
    int h = pRep->hAttach;
    TLEDebugMsg(__FILE__, __LINE__, "OBJMGMT: read the control block from %d, size %d", int(TLE_OBJ_CB_BLOCK),
                int(TLE_IMG_OCB_REC));
    if (uint32_t st = TLERepRead(h, TLE_OBJ_CB_BLOCK, img.get(), TLE_IMG_OCB_REC)) {
        TLEDebugMsg(__FILE__, __LINE__,
                    "TLE_ERROR: OBJMGMT: Read Control Block the first time failed Error = %d", int(st));
        free(p);
        return st;
    }
    uint32_t st = 0;
    // A new store is made on request or when the signature is missing from the block read. In both
    // cases the control block on disk is overwritten and the objects it listed are no longer
    // reachable.
    if (memcmp(img.get() + 12, kTLEObjSig, 13) != 0 || ucCreateNew) {
        if (ucCreateNew)
            TLEDebugNotice(__FILE__, __LINE__, "TLE_ERROR: OBJMGMT: no sig found || create a new obj mgmt ");
        else
            TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: OBJMGMT: no sig found || create a new obj mgmt ");
        p->RepID = rid;
        p->uiAttach = h;
        memcpy(p->ucSig, kTLEObjSig, sizeof p->ucSig);
        p->ucVersion = TLE_REP_VERSION;
        // The first extent is the whole area, control block and record slots included. The free
        // extent starts at the first data block, so allocation cannot hand out the blocks of the
        // store's own records.
        p->Extends[0] = {TLE_OBJ_CB_BLOCK, TLE_OBJ_LAST_BLOCK};
        p->uiNoExtends = 1;
        p->FreeSpace[0] = {TLE_OBJ_DATA_BLOCK, TLE_OBJ_LAST_BLOCK};
        p->uiNoFreeSpace = 1;
        p->uiFirstObjectBlock = TLE_OBJ_DATA_BLOCK;
        p->uiFirstObjectInfoBlock = TLE_OBJ_INFO_BLOCK;
        TLEEncodeObjControlBlock(p, img.get());
        st = TLERepWrite(h, TLE_OBJ_CB_BLOCK, img.get(), TLE_IMG_OCB_REC);
        if (st) {
            TLEDebugMsg(__FILE__, __LINE__,
                        "TLE_ERROR: OBJMGMT: Write Control Block the first time failed Error = %d", int(st));
            free(p);
            return st;
        }
        TLEDebugMsg(__FILE__, __LINE__, "Dummy Object Header List at block %d of %d blocks",
                    int(TLE_OBJ_INFO_BLOCK), int(TLE_OBJ_MAX * 2));
        std::vector<uint8_t> zeros(size_t(TLE_OBJ_MAX) * TLE_IMG_OINFO_REC);
        // A failure here is tolerated because load_records reads only as many slots as the control
        // block counts, and Obj_Create writes a slot before it is counted.
        if (TLERepWrite(h, TLE_OBJ_INFO_BLOCK, zeros.data(), uint32_t(zeros.size())))
            TLEDebugMsg(__FILE__, __LINE__,
                        "TLE_ERROR: OBJMGMT: write dummy object header list failed, ignore for now");
        else
            TLEDebugMsg(__FILE__, __LINE__, "Write %d blocks of 0s into object header list",
                        int(TLE_OBJ_MAX * 2));
    } else {
        TLEDebugMsg(__FILE__, __LINE__, "OBJMGMT: a valide object mgmt found");
        TLEDecodeObjControlBlock(img.get(), p);
        // Set after the decode so that the values of this call win over decoded ones: later reads
        // and writes go through the handle the repository has now.
        p->RepID = rid;
        p->uiAttach = h;
        p->ucVersion = TLE_REP_VERSION;
        memcpy(p->ucSig, kTLEObjSig, sizeof p->ucSig);
        st = check_store(p);
        if (st) {
            // The record lists are not loaded yet, so freeing the block alone is enough. Once
            // load_records has run, free_store is needed.
            free(p);
            return st;
        }
    }
    st = load_records(p);
    if (st) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: OBJMGMT: Initalize object mgmt failed");
        free_store(p);
        return st;
    }
    TLEDebugMsg(__FILE__, __LINE__, "OBJMGMT: Initialize the object hdr lists successfully");
    // The store is published only after it has been loaded completely, so a failure above leaves
    // the list and a store already open for this repository in place.
    pthread_mutex_lock(&gObjmgmtAccess);
    OBJ_CONTROL_BLOCK *old = gpObject;
    while (old && old->RepID != rid) old = reinterpret_cast<OBJ_CONTROL_BLOCK *>(old->List.next);
    // Replaces an open store of the same repository, so that a lookup finds one store per ID. The
    // old one is freed here, so pointers to it or to its objects must not be used afterwards.
    if (old) {
        ListRemove(reinterpret_cast<LIST **>(&gpObject), &old->List);
        free_store(old);
    }
    ListAddToTail(reinterpret_cast<LIST **>(&gpObject), &p->List);
    pthread_mutex_unlock(&gObjmgmtAccess);
    TLEDebugMsg(__FILE__, __LINE__, "OBJMGMT: return from obj_initialize successfully");
    return 0;
}

// Releases the store's memory only; nothing is written, so the store can be opened again from
// disk. Pointers obtained from the lookups are invalid afterwards. Open counts of the objects are
// not consulted.
uint32_t Obj_CleanUp(VIRTUAL_ID rid) {
    pthread_mutex_lock(&gObjmgmtAccess);
    OBJ_CONTROL_BLOCK *p = gpObject;
    while (p && p->RepID != rid) p = reinterpret_cast<OBJ_CONTROL_BLOCK *>(p->List.next);
    uint32_t st = 0;
    if (!p) {
        st = ST_NO_STORE;
    } else if (memcmp(p->ucSig, kTLEObjSig, 13) != 0) {
        st = ST_BAD_STORE;
    } else {
        int nfree = 0;
        // Counted for the trace alone; free_store releases both lists whatever the number.
        for (OBJ_INFO *o = p->pFreeObjHdr; o; o = next_info(o)) ++nfree;
        TLEDebugMsg(__FILE__, __LINE__, "OBJMGMT: cleanup %d of OBJ_INFO from free list", nfree);
        ListRemove(reinterpret_cast<LIST **>(&gpObject), &p->List);
        free_store(p);
        TLEDebugMsg(__FILE__, __LINE__, "OBJMGMT: clean up object hdr lists successfully");
    }
    pthread_mutex_unlock(&gObjmgmtAccess);
    return st;
}

// ---- Objects ----------------------------------------------------------------------------------------------

uint32_t Obj_Create(const char *name, uint32_t sizeBlock, VIRTUAL_ID rid, uint32_t,
                    S_OBJ_HANDLER *ObjHandle) {
    if (!name) return TLE_ST_INVALID;
    OBJ_CONTROL_BLOCK *p = LocObjMgmtFromRepID(rid);
    if (!p) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: OBJMGMT: locate the object control block by rid failed");
        return ST_NO_STORE;
    }
    char nm[16] = {};  // 16 bytes, not necessarily terminated
    // Names are cut to 16 bytes before the lookup, so two names that agree in their first 16
    // characters mean the same object.
    memcpy(nm, name, strnlen(name, sizeof nm));
    // An existing name counts as success and yields its handle. The size asked for is not compared
    // with the size the object has, and the check for 0 blocks below is not reached.
    if (LocObjFromName(p, nm)) {
        fill_handle(ObjHandle, rid, nm);
        TLEDebugMsg(__FILE__, __LINE__, "OBJMGMT: object with the same name exist");
        return 0;
    }
    if (sizeBlock == 0) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: OBJMGMT: can not create a object with 0 or less block");
        return TLE_ST_INVALID;
    }
    if (p->uiNoFreeSpace == 0) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: OBJMGMT: no free space in the object mgmt");
        return ST_NO_SPACE;
    }
    // Taken before the search, which already changes the free table when it finds room.
    Snapshot before(p);
    OBJ_EXTEND ext{};
    bool found = false;
    // First fit: the first extent that is large enough is used. An object needs one contiguous
    // extent, so a request can fail although the free blocks together would suffice.
    for (uint32_t i = 0; i < p->uiNoFreeSpace && !found; ++i) {
        OBJ_EXTEND &f = p->FreeSpace[i];
        // Strictly larger, so something always remains. Taking 100 blocks from 1000-1999 gives the
        // object 1000-1099 and leaves 1100-1999. An equal length would leave an entry whose start
        // lies past its end, so it has a branch of its own.
        if (ext_len(f) > sizeBlock) {
            ext = {f.uiStartBlk, f.uiStartBlk + sizeBlock - 1};
            f.uiStartBlk += sizeBlock;
            found = true;
        } else if (ext_len(f) == sizeBlock) {
            ext = f;
            f = p->FreeSpace[p->uiNoFreeSpace - 1];
            p->uiNoFreeSpace--;
            found = true;
        }
    }
    if (!found) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: OBJMGMT: can not find a contiguous space with %d blocks",
                    int(sizeBlock));
        return ST_NO_SPACE;
    }
    OBJ_INFO *o = p->pFreeObjHdr;
    if (!o) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: OBJMGMT: can not find a free object info ");
        // The blocks are already taken from the free table at this point, so they must be given
        // back.
        before.restore(p);
        return ST_NO_RECORD;
    }
    p->pFreeObjHdr = next_info(o);
    o->List.next = nullptr;
    // Appended at the tail so that the new record's list position equals slot uiNoObjects - 1, the
    // slot it is written to below.
    ListAddToTail(reinterpret_cast<LIST **>(&p->pObjHdr), &o->List);
    p->uiNoObjects++;
    TLEDebugMsg(__FILE__, __LINE__, "OBJMGMT: move one from free to object list [%p, %p]",
                static_cast<void *>(o), static_cast<void *>(p->pObjHdr));
    memcpy(o->sobjectName, nm, sizeof o->sobjectName);
    o->uiNoExtends = 1;
    o->uiNoBlocks = sizeBlock;
    o->Extends[0] = ext;
    // The new object starts with an open count of 1, which Obj_Close takes down.
    atomic_set(&o->count, 1);
    TLEDebugMsg(__FILE__, __LINE__, "OBJMGMT: inside PWriteObjInfo %d, uiNoBlocks %d, name %.16s",
                int(p->uiNoObjects - 1), int(sizeBlock), o->sobjectName);
    bool failed = false;
    // The record goes first, then the control block that counts it. If the second write does not
    // happen, the stored count still leaves the new slot out and the store on disk loads as
    // before.
    if (write_info(p, o, p->uiNoObjects - 1)) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: OBJMGMT: write the new object info to repository failed");
        failed = true;
    } else if (PWriteObjCB(p->uiAttach, p)) {
        TLEDebugMsg(__FILE__, __LINE__,
                    "TLE_ERROR: OBJMGMT: update the object control block to repository failed");
        failed = true;
    }
    if (failed) {
        // Puts the record back on the free list by hand; restore then returns the blocks and the
        // old object count.
        ListRemove(reinterpret_cast<LIST **>(&p->pObjHdr), &o->List);
        memset(o, 0, sizeof *o);
        o->List.next = &p->pFreeObjHdr->List;
        p->pFreeObjHdr = o;
        before.restore(p);
        return ST_WRITE;
    }
    fill_handle(ObjHandle, rid, nm);
    return 0;
}

uint32_t Obj_Write(const S_OBJ_HANDLER *Handle, uint32_t uiBlockOffset, uint32_t sizeInBlocks,
                   const void *buf) {
    if (!Handle) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: OBJMGMT: handle is a null pointer");
        return TLE_ST_INVALID;
    }
    if (!buf) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: OBJMGMT: buf is a null pointer");
        return TLE_ST_INVALID;
    }
    OBJ_CONTROL_BLOCK *p = nullptr;
    OBJ_INFO *o = nullptr;
    if (uint32_t st = resolve(Handle, &p, &o, true)) return st;
    // For a write check_range answers 0 or an error, never the end-of-data value 1, so its result
    // can be returned directly.
    if (uint32_t st = check_range(o, uiBlockOffset, sizeInBlocks, true)) return st;
    uint32_t st =
        TLERepWrite(p->uiAttach, uint64_t(o->Extends[0].uiStartBlk) + uiBlockOffset, buf, sizeInBlocks * 512);
    if (st) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: OBJMGMT: can not write into the object Status %d",
                    int(st));
        return ST_WRITE;
    }
    return 0;
}

uint32_t Obj_Read(const S_OBJ_HANDLER *Handle, uint32_t uiBlockOffset, uint32_t uiSizeInBlocks, void *buf) {
    if (!Handle) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: OBJMGMT: handle is a null pointer");
        return TLE_ST_INVALID;
    }
    if (!buf) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: OBJMGMT: buf is a null pointer");
        return TLE_ST_INVALID;
    }
    OBJ_CONTROL_BLOCK *p = nullptr;
    OBJ_INFO *o = nullptr;
    if (uint32_t st = resolve(Handle, &p, &o, false)) return st;
    uint32_t rc = check_range(o, uiBlockOffset, uiSizeInBlocks, false);
    // A read at or past the end succeeds without touching buf, so the caller must know the
    // object's size to tell it from a read that delivered data.
    if (rc == 1) return 0;
    if (rc) return rc;
    uint32_t st = TLERepRead(p->uiAttach, uint64_t(o->Extends[0].uiStartBlk) + uiBlockOffset, buf,
                             uiSizeInBlocks * 512);
    if (st) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: OBJMGMT: Read block error %d", int(st));
        return ST_READ;
    }
    return 0;
}

uint32_t Obj_Close(const S_OBJ_HANDLER *Handle) {
    if (!Handle) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: OBJMGMT: handle is a null pointer");
        return TLE_ST_INVALID;
    }
    OBJ_CONTROL_BLOCK *p = LocObjMgmtFromRepID(Handle->RepID);
    // A missing store is ST_NO_STORE here and in Obj_Delete, whereas Obj_Read and Obj_Write answer
    // TLE_ST_INVALID for it through resolve.
    if (!p) return ST_NO_STORE;
    OBJ_INFO *o = LocObjFromName(p, Handle->sobjID);
    if (!o) return TLE_ST_INVALID;
    pthread_mutex_lock(&o->count.mutex);
    // Stops at 0, so surplus closes do no harm to the count. Reaching 0 releases nothing: the
    // object keeps its record and its blocks until it is deleted.
    if (o->count.value > 0) o->count.value--;
    pthread_mutex_unlock(&o->count.mutex);
    return 0;
}

// Returns the blocks, moves the record to the free list, then rewrites the remaining records and
// the control block. The object's data blocks are not overwritten. If a step fails, the tables,
// the counts and both lists are put back as they were.
uint32_t Obj_Delete(const S_OBJ_HANDLER *Handle) {
    if (!Handle) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: OBJMGMT: Handle is a null pointer");
        return TLE_ST_INVALID;
    }
    OBJ_CONTROL_BLOCK *p = LocObjMgmtFromRepID(Handle->RepID);
    if (!p) return ST_NO_STORE;
    OBJ_INFO *o = LocObjFromName(p, Handle->sobjID);
    if (!o) return TLE_ST_INVALID;
    // Allocated before the first change, so running out of memory leaves the store untouched.
    std::unique_ptr<Snapshot> before(new (std::nothrow) Snapshot(p));
    if (!before) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: OBJMGMT: allocate for pObj_bk failed");
        return TLE_ST_NO_MEMORY;
    }
    // Where the record sits, to put it back there on failure.
    OBJ_INFO *prev = nullptr;
    // prev stays null when the object is first in the list; the undo below tells the two cases
    // apart by that.
    for (OBJ_INFO *q = p->pObjHdr; q && q != o; q = next_info(q)) prev = q;
    if (uint32_t st = DelObjFreeSpace(p, &o->Extends[0])) {
        before->restore(p);
        return st;
    }
    DelObjInfo(p, o);
    // All remaining records are rewritten, because those behind the deleted one move down a slot.
    // The control block with the lower count follows.
    uint32_t st = flush_records(p);
    if (st) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: OBJMGMT: flush obj info failed");
        st = ST_WRITE;
    } else if ((st = PWriteObjCB(p->uiAttach, p)) != 0) {
        TLEDebugMsg(__FILE__, __LINE__,
                    "TLE_ERROR: OBJMGMT: update the object control block to repository failed");
    }
    if (st) {
        // DelObjInfo left the record at the head of the free list and nothing has been added
        // since, so stepping the head past it takes it off again. It then goes back behind prev,
        // which restores the list order that the slots follow.
        p->pFreeObjHdr = next_info(o);
        if (prev) {
            o->List.next = prev->List.next;
            prev->List.next = &o->List;
        } else {
            o->List.next = &p->pObjHdr->List;
            p->pObjHdr = o;
        }
        // Must come before the flush, so that list, count and tables agree again when the slots
        // are rewritten.
        before->restore(p);
        flush_records(p);  // the slots back in their old order, as far as they can be written
        return st;
    }
    return 0;
}

// ---- Commands 112 to 118
// -----------------------------------------------------------------------------------

uint32_t M_InitializeObjMgmt(void *pCmd) {
    // As in the other handlers, the result goes both into the request's uiStatus and into the
    // return value. A null request has nowhere to store it and only returns TLE_ST_INVALID.
    auto *r = static_cast<S_INIT_OBJ_MGMT *>(pCmd);
    if (!r) return TLE_ST_INVALID;
    r->uiStatus = Obj_Initialize(r->RepID, r->ucCreateNew, nullptr);
    if (r->uiStatus)
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: OBJMGMT: InitializeObjMgmt failed RepID %d Status %d",
                    int(r->RepID), int(r->uiStatus));
    return r->uiStatus;
}

uint32_t M_CleanUpObjMgmt(void *pCmd) {
    auto *r = static_cast<S_CLEANUP_OBJ_MGMT *>(pCmd);
    if (!r) return TLE_ST_INVALID;
    r->uiStatus = Obj_CleanUp(r->RepID);
    return r->uiStatus;
}

uint32_t M_CreateNewObj(void *pCmd) {
    auto *r = static_cast<S_CREATE_OBJ *>(pCmd);
    if (!r) return TLE_ST_INVALID;
    // One byte longer than the request's name field, so the copy is terminated even when the name
    // fills the field.
    char name[TLE_OBJ_NAME_LEN + 1] = {};
    memcpy(name, r->name, TLE_OBJ_NAME_LEN);
    S_OBJ_HANDLER h{};
    r->uiStatus = Obj_Create(name, r->sizeBLock, r->RepID, r->attribute, &h);
    // Stored whatever the result: after a failure the caller gets an all-zero handle, not
    // leftovers from its request.
    r->Handle = h;
    TLEDebugMsg(__FILE__, __LINE__, "OBJMGMT: INSIDE MGMT.C createObj->ObjHandle [%d,%.16s]", int(h.RepID),
                h.sobjID);
    return r->uiStatus;
}

uint32_t M_DeleteObj(void *pCmd) {
    auto *r = static_cast<S_DELETE_OBJ *>(pCmd);
    if (!r) return TLE_ST_INVALID;
    S_OBJ_HANDLER h = r->Handle;
    r->uiStatus = Obj_Delete(&h);
    return r->uiStatus;
}

uint32_t M_CloseObj(void *pCmd) {
    auto *r = static_cast<S_CLOSE_OBJ *>(pCmd);
    if (!r) return TLE_ST_INVALID;
    S_OBJ_HANDLER h = r->Handle;
    r->uiStatus = Obj_Close(&h);
    return r->uiStatus;
}

uint32_t M_ReadObj(void *pCmd) {
    auto *r = static_cast<S_READ_OBJ *>(pCmd);
    if (!r) return TLE_ST_INVALID;
    S_OBJ_HANDLER h = r->Handle;
    // Status 0 also covers a read at or past the end, in which case the request's buffer is left
    // as it came.
    r->uiStatus = Obj_Read(&h, r->uiBlockOffset, r->uiSizeInBlocks, r->buf);
    if (r->uiStatus)
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: OBJMGMT: ReadObj failed handle %d Status %d",
                    int(h.RepID), int(r->uiStatus));
    return r->uiStatus;
}

uint32_t M_WriteObj(void *pCmd) {
    auto *r = static_cast<S_WRITE_OBJ *>(pCmd);
    if (!r) return TLE_ST_INVALID;
    S_OBJ_HANDLER h = r->Handle;
    r->uiStatus = Obj_Write(&h, r->uiBlockOffset, r->uiSizeInBlocks, r->buf);
    if (r->uiStatus)
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: OBJMGMT: WriteObj failed handle RepId %d, Status %d",
                    int(h.RepID), int(r->uiStatus));
    return r->uiStatus;
}
