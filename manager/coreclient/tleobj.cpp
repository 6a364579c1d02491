// Emulation objects from the stored configuration (tleobj.h).
#include "tleobj.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <strings.h>

#include "conf_fd.h"
#include "mgr_trace.h"
#include "qlnxml_lookup.h"
#include "resgate_sanclient.h"
#include "tleioctl.h"

namespace {

// The fixed failure words have their top bit set, so they become negative as int: 0x80000B13 turns
// into -2147480813. mgtLoadTape depends on that sign to recognise a failure.
int word(uint32_t w) {
    return int(w);
}

// A text into a fixed field: at most room - 1 characters, never read past the text's terminator.
void copy_bounded(char *dst, size_t room, const char *src) {
    // A null text leaves the destination untouched, so callers pass zeroed fields, which then stay
    // empty.
    if (!src || room == 0) return;
    // The last byte is kept for the terminator: with room 12, a 13-character text is cut to 11
    // characters and the terminator lands at index 11.
    size_t n = strnlen(src, room - 1);
    memcpy(dst, src, n);
    dst[n] = '\0';
}

// "%s%s%s" of a model's vendor, product and revision, each read within its field.
template <class Model>
void model_identity(const Model &m, char *out, size_t room) {
    // The precision stops each read at the field's end, because a field filled to its last byte
    // has no terminator.
    snprintf(out, room, "%.*s%.*s%.*s", int(strnlen(m.sVendorID, sizeof m.sVendorID)), m.sVendorID,
             int(strnlen(m.sProductID, sizeof m.sProductID)), m.sProductID,
             int(strnlen(m.sProductRevision, sizeof m.sProductRevision)), m.sProductRevision);
}

// The first model whose identity equals the device's inquiry text from its 17th character; false when
// none does (also for a text too short to name a model).
template <class Model>
bool match_model(const Model *models, int count, const VirtualDev *vdev, Model *out) {
    const char *inq = vdev->inquiryString;
    // strnlen looks at no more than the first 16 characters, so the pointer taken next is at worst
    // on the terminator. A text of exactly 16 characters passes and is compared as an empty model
    // name.
    if (!inq || strnlen(inq, TLE_INQUIRY_MODEL_OFFSET) < size_t(TLE_INQUIRY_MODEL_OFFSET)) return false;
    const char *model = inq + TLE_INQUIRY_MODEL_OFFSET;
    for (int i = 0; i < count; ++i) {
        char id[sizeof models[i].sVendorID + sizeof models[i].sProductID + sizeof models[i].sProductRevision];
        model_identity(models[i], id, sizeof id);
        RESGATE_TRACE(3, "Compare [%s] <-> [%s]", id, model);
        // The whole remaining text must be equal: case and padding blanks count, and an inquiry
        // text with anything after the model's revision does not match.
        if (strcmp(id, model) == 0) {
            *out = models[i];
            return true;
        }
    }
    return false;
}

// The emulation's models and the device's among them: 0 with *out set, 1 when none matches, else the
// list's failure status.
template <class Model>
int find_model(Model *(*fetch)(int *, int *, int), const VirtualDev *vdev, int fd, Model *out) {
    int count = 0, status = 0;
    Model *models = fetch(&count, &status, fd);
    // A null list with status 0 is an empty list, not a failure: it runs through the matching with
    // no entries and ends as 1.
    if (!models && status != 0) return status;
    // The match is copied by value into *out, which is why the list can be freed before returning.
    bool found = match_model(models, count, vdev, out);
    free(models);
    return found ? 0 : 1;
}

// Gives 0 as the repository number when the configuration has no repository, so that callers need
// not test for it.
int repository_vid(const Tessel *tessel) {
    return tessel && tessel->tleRepository ? tessel->tleRepository->id : 0;
}

// Both sector numbers are inclusive, hence the + 1: sectors 0 to 2047 with 512-byte blocks give
// 2048 * 512 = 1048576 bytes. A device with both sectors 0 still counts as one block. The operands
// are widened first so that the product is formed in 64 bits.
uint64_t device_bytes(const VirtualDev *vdev) {
    return uint64_t(int64_t(vdev->lastSector) - int64_t(vdev->firstSector) + 1) * uint64_t(uint32_t(vdev->blockSize));
}

// Guards the table pointer and its count, which change together. Pointers into the table remain
// valid after the lock is released, until tleResetMediaTypeList frees it.
std::mutex g_media_mut;
MED_TYPE_STRINGS *g_media = nullptr;
int g_media_count = 0;

// Library also covers a tape created in a standalone drive; only tapes sent to the repository's
// vault use Vault.
enum class TapePath { Vault, Library };

// The tape property block, the same on every path but for the vault's allocated size and write
// protection.
void fill_tape_property(VirtualDev *vdev, TapePath path, int fd, TAPE_PROPERTY *tp) {
    // The caller must have checked that the tape properties exist, as __tleAddTape does; they are
    // dereferenced here without a test.
    const TapeProperties *p = vdev->tapeProperties;
    copy_bounded(tp->sBarCode, sizeof tp->sBarCode, p->barcode);
    // A media name that the emulation does not list, or a table that cannot be fetched, is sent as
    // code 0.
    tp->ucMediaType = uint8_t(tleMapMediaTypeCode(p->mediaType, fd));
    tp->bTapeOnDemand = p->tapeOnDemand;
    tp->ullMaxCapacityB = p->maxCapacityMB * TLE_MB;
    // A tape that does not grow on demand has its full size from the start, so the initial and the
    // allocated size are both the device's size.
    if (!p->tapeOnDemand) {
        tp->ullInitAllocB = tp->ullAllocatedSizeB = device_bytes(vdev);
    } else {
        // Megabytes become bytes in 64 bits: 8192 MB gives 8589934592, which 32 bits could not
        // hold.
        tp->ullInitAllocB = uint64_t(uint32_t(p->initialAllocMB)) * TLE_MB;
        // Sectors 0 and 0 mean that nothing is allocated yet. They are tested here because
        // device_bytes would report one block for them; 0 is sent instead.
        tp->ullAllocatedSizeB =
            path == TapePath::Vault && (vdev->firstSector != 0 || vdev->lastSector != 0) ? device_bytes(vdev) : 0;
    }
    tp->ulIncrementsMB = uint32_t(p->incrementMB);
    // The configuration keeps its caching flag and key: a later write of it must not lose them.
    if (vdev->tapeCaching) tp->bTapeCachingPolicy = 1;
    if (vdev->tapeKey) {
        // Copies the full size of the record's key field, so tapeKey must point to at least that
        // many bytes.
        memcpy(tp->ucKeyBuf, vdev->tapeKey, sizeof tp->ucKeyBuf);
        copy_bounded(reinterpret_cast<char *>(tp->ucKeyName), TLE_KEY_NAME_MAX + 1, vdev->tapeKeyName);
        tp->bKeySet = 1;
        RESGATE_TRACE(0, "Keyname: %s", vdev->tapeKeyName ? "set" : "null");
    }
    tp->bMatchPhysicalTapeBarCode = XMLIsLocalAutoArchiveTape(vdev) ? 1 : 0;
    RESGATE_TRACE(3, "vid=%d initial alloc [%llu], alloc size [%llu]", vdev->id,
                  (unsigned long long)tp->ullInitAllocB, (unsigned long long)tp->ullAllocatedSizeB);
}

// Accepts null, so a parent's parent can be tested without checking first that there is one.
bool is_type(const VirtualDev *v, int type) {
    return v && v->type == type;
}

}  // namespace

// --- Load and unload -------------------------------------------------------------------------------

int tleLoadVDev(Tessel *tessel, VirtualDev *vdev, int createNew, int fd) {
    if (!tessel || !vdev) return -1;
    switch (vdev->type) {
    case TLE_VDEV_REPOSITORY:
        return tleAddRepository(tessel, vdev, createNew, fd);
    case TLE_VDEV_TAPE:
        return tleAddTape(tessel, vdev, fd);
    case TLE_VDEV_TAPE_SAN:
        _addSANClientByVID(tessel, vdev->id, fd);
        return 0;
    case TLE_VDEV_LIBRARY:
        return tleAddLibrary(tessel, vdev, fd);
    case TLE_VDEV_DRIVE:
        return tleAddDrive(tessel, vdev, fd);
    default:
        return 0;
    }
}

// Unlike loading, this accepts a null tessel: only the tape deletion looks at it, and it answers
// with its own failure word.
int tleUnloadVDev(Tessel *tessel, VirtualDev *vdev, int fd) {
    if (!vdev) return -1;
    switch (vdev->type) {
    case TLE_VDEV_REPOSITORY:
        return tleDelRepository(vdev, fd);
    case TLE_VDEV_TAPE:
    case TLE_VDEV_TAPE_SAN:
        return tleDelTape(tessel, vdev, fd);
    case TLE_VDEV_LIBRARY:
        return tleDelLibrary(tessel, vdev, fd);
    case TLE_VDEV_DRIVE:
        return tleDelDrive(tessel, vdev, fd);
    default:
        return 0;
    }
}

// --- Libraries and drives ----------------------------------------------------------------------------

int tleAddLibrary(Tessel *tessel, VirtualDev *vdev, int fd) {
    if (!tessel || !vdev) return -1;
    // One descriptor serves the model list, the SAN clients, the media types and both commands.
    ConfFd dev(fd);
    if (!dev.ok()) return -1;
    PRECONFIG_LIB_INFO model{};
    // 1 means that the list was read but holds no such model, and is turned into the fixed word;
    // any other non-zero value is the list request's own failure and goes to the caller unchanged.
    if (int ret = find_model(tleNewPreconfiguredLibInfo, vdev, dev.get(), &model); ret != 0) {
        if (ret == 1) {
            RESGATE_TRACE(0, "Preconfigured library info not found for %s",
                          vdev->inquiryString ? vdev->inquiryString : "");
            return word(TLE_ERR_NO_LIBRARY_MODEL);
        }
        return ret;
    }
    // Tested before the SAN clients are added, so a library without a repository leaves none
    // behind.
    if (!tessel->tleRepository) return word(TLE_ERR_NO_REPOSITORY);
    _addSANClientByVID(tessel, vdev->id, dev.get());

    S_ADD_VIRTUAL_LIB add{};
    add.RepID = uint32_t(tessel->tleRepository->id);
    add.VLibVID = uint32_t(vdev->id);
    add.LibInfo = model;
    const LibraryProperties *lp = vdev->libraryProperties;
    if (lp) {
        // The configured slot count replaces the model's; without library properties the model's
        // own count is sent.
        add.LibInfo.iNoSlots = lp->slotCount;
        copy_bounded(add.BarcodeRange.sStartBarCode, sizeof add.BarcodeRange.sStartBarCode, lp->firstBarcode);
        copy_bounded(add.BarcodeRange.sEndBarCode, sizeof add.BarcodeRange.sEndBarCode, lp->lastBarcode);
        add.bExportToPhysReqd = lp->exportRequired;
    }
    // Without tape properties on the library device, the media type and the sizes stay zero in the
    // request.
    if (const TapeProperties *tp = vdev->tapeProperties) {
        add.ucMediaType = uint8_t(tleMapMediaTypeCode(tp->mediaType, dev.get()));
        add.bTapeOnDemand = tp->tapeOnDemand;
        add.ullMaxCapacityB = tp->maxCapacityMB * TLE_MB;
        add.ullInitAllocB = uint64_t(uint32_t(tp->initialAllocMB)) * TLE_MB;
        add.ulIncrementsMB = uint32_t(tp->incrementMB);
    }
    RESGATE_TRACE(0, "inputs: repository vid=%ld virtual lib vid=%ld slots=%d", long(add.RepID),
                  long(add.VLibVID), add.LibInfo.iNoSlots);
    // The result is kept here because the policy command that follows must not replace it.
    int ret = tleioctl(TLE_ADD_VIRTUAL_LIB, &add, dev.get());

    // The archive policy goes whatever the library's creation answered; its own failure is not ours.
    S_SET_LIB_ARCH_POLICY pol{};
    pol.VLibVID = uint32_t(vdev->id);
    pol.uiAutoArchPolicy = XMLGetTapeLibraryLocalAutoArchivePolicy(vdev);
    if (lp) {
        // The delay is configured in minutes and sent in whole days, the rest dropped: 4320 gives
        // 3, 1500 gives 1.
        pol.uiDeleteDelayInDays = uint32_t(lp->deletionDelay / TLE_MINUTES_PER_DAY);
        // The export key counts as set only when it has a non-empty name; otherwise neither the
        // key nor its flag is sent.
        if (lp->exportKeyName && lp->exportKeyName[0]) {
            memcpy(pol.ucExportKey, lp->exportKey, sizeof pol.ucExportKey);
            pol.bSetExportKey = 1;
        }
    }
    tleioctl(TLE_SET_LIB_ARCH_POLICY, &pol, dev.get());
    return ret;
}

int tleAddDrive(Tessel *tessel, VirtualDev *vdev, int fd) {
    if (!tessel || !vdev) return -1;
    ConfFd dev(fd);
    if (!dev.ok()) return -1;
    PRECONFIG_DRIVE_INFO model{};
    if (int ret = find_model(tleNewPreconfiguredDriveInfo, vdev, dev.get(), &model); ret != 0) {
        if (ret == 1) {
            RESGATE_TRACE(0, "Preconfigured drive info not found for inquiry %s",
                          vdev->inquiryString ? vdev->inquiryString : "");
            return word(TLE_ERR_NO_DRIVE_MODEL);
        }
        return ret;
    }
    _addSANClientByVID(tessel, vdev->id, dev.get());
    // The parent decides the command: a drive with a parent is added to it as its library and
    // needs no repository, while one without a parent is standalone and must name the repository.
    if (vdev->parent) {
        S_ADD_VIRTUAL_DRIVE add{};
        add.VLibVID = uint32_t(vdev->parent->id);
        add.VDriveVID = uint32_t(vdev->id);
        add.DriveInfo = model;
        RESGATE_TRACE(0, "inputs: virtual lib vid=%ld virtual drive vid=%ld", long(add.VLibVID), long(add.VDriveVID));
        return tleioctl(TLE_ADD_VIRTUAL_DRIVE, &add, dev.get());
    }
    if (!tessel->tleRepository) return word(TLE_ERR_NO_REPOSITORY);
    S_ADD_STANDALONE_VIRTUALDRIVE add{};
    add.RepID = uint32_t(tessel->tleRepository->id);
    add.VID = uint32_t(vdev->id);
    add.DriveInfo = model;
    RESGATE_TRACE(0, "inputs: repository vid=%ld virtual drive vid=%ld", long(add.RepID), long(add.VID));
    return tleioctl(TLE_ADD_STANDALONE_VIRTUALDRIVE, &add, dev.get());
}

// --- Tapes ---------------------------------------------------------------------------------------------

int __tleAddTape(Tessel *tessel, VirtualDev *vdev, int fd) {
    if (!tessel || !vdev) return -1;
    // Must come before every path that builds a record, since fill_tape_property reads the
    // properties without a test.
    if (!vdev->tapeProperties) {
        RESGATE_TRACE(0, "Tape properties is missing");
        return word(TLE_ERR_NO_TAPE_PROPERTIES);
    }
    _addSANClientByVID(tessel, vdev->id, fd);
    VirtualDev *parent = vdev->parent;
    // phantomParent is recognised by its address, and it has to be ruled out before the parent's
    // type and number are used below.
    if (parent == &phantomParent) return 0;

    // A tape with no parent or with a repository as parent goes to the vault. The number sent is
    // that of the configuration's repository, not of the parent, so a missing tleRepository fails
    // even when the parent is of repository type.
    if (!parent || parent == tessel->tleRepository || is_type(parent, TLE_VDEV_REPOSITORY)) {
        if (!tessel->tleRepository) {
            RESGATE_TRACE(0, "Parent/repository is missing");
            return word(TLE_ERR_NO_PARENT_NOR_REPOSITORY);
        }
        S_ADD_TAPETO_VAULT rec{};
        rec.RepID = uint32_t(tessel->tleRepository->id);
        rec.TapeVID = uint32_t(vdev->id);
        fill_tape_property(vdev, TapePath::Vault, fd, &rec.TapeProp);
        rec.TapeProp.bWriteProtected = vdev->tapeProperties->writeProtected;
        RESGATE_TRACE(3, "vd->tapeProperties->writeProtected = %d,  parm.TapeProp.bWriteProtected = %d",
                      vdev->tapeProperties->writeProtected, rec.TapeProp.bWriteProtected);
        RESGATE_TRACE(0, "Add tape vid=%d to vault", vdev->id);
        return tleioctl(TLE_ADD_TAPETO_VAULT, &rec, fd);
    }

    // A tape in a drive takes one of two ways: if the drive belongs to a library, the tape is
    // added to that library and then moved; if not, it is created directly in the drive.
    const bool in_drive = is_type(parent, TLE_VDEV_DRIVE);
    if (in_drive && !is_type(parent->parent, TLE_VDEV_LIBRARY)) {
        S_CREAT_VTAPE_IN_SA_DRIVE rec{};
        rec.VID = uint32_t(parent->id);
        rec.TapeVID = uint32_t(vdev->id);
        fill_tape_property(vdev, TapePath::Library, fd, &rec.Tape);
        return tleioctl(TLE_CREAT_VTAPE_IN_SA_DRIVE, &rec, fd);
    }

    // A tape in drive 42 of library 43 is added with library number 43, and 42 is used only for
    // the move afterwards.
    const VirtualDev *library = in_drive ? parent->parent : parent;
    S_ADD_VIRTUAL_TAPE rec{};
    rec.VLibVID = uint32_t(library->id);
    rec.TapeVID = uint32_t(vdev->id);
    fill_tape_property(vdev, TapePath::Library, fd, &rec.Tape);
    int ret = tleioctl(TLE_ADD_VIRTUAL_TAPE, &rec, fd);
    if (ret != 0) return ret;
    // The add request names no slot, so the slot the tape received is looked up in the library's
    // tape list by the tape's number. If the list cannot be read or lacks the tape, no move is
    // sent and the result is still 0.
    if (in_drive) {
        int count = 0, status = 0;
        VTAPE_INFO *tapes = tleNewVirtualTapeInfoByLib(repository_vid(tessel), library->id, &count, &status, fd);
        for (int i = 0; i < count && tapes; ++i) {
            if (tapes[i].VID != uint32_t(vdev->id)) continue;
            S_MOVE_TAPEFROMSLOTTODRIVE mv{};
            mv.LibVID = uint32_t(library->id);
            mv.DriveVID = uint32_t(parent->id);
            mv.iSlotNo = int32_t(tapes[i].uiSlotNo);
            tleioctl(TLE_MOVE_TAPEFROMSLOTTODRIVE, &mv, fd);  // a failed load leaves the tape in its slot
            break;
        }
        free(tapes);
    }
    return 0;
}

int tleAddTape(Tessel *tessel, VirtualDev *vdev, int fd) {
    return __tleAddTape(tessel, vdev, fd);
}

int mgtLoadTape(Tessel *tessel, VirtualDev *vdev, int fd) {
    if (!tessel || !vdev) return -1;
    ConfFd dev(fd);
    if (!dev.ok()) return -1;
    int status = 0;
    // Only the presence of a record matters, so it is freed unread. The status is not consulted:
    // whenever no record comes back, adding the tape is tried.
    VTAPE_INFO *info = tleNewVTapeInfo(vdev->id, &status, dev.get());
    if (info) {
        free(info);
        return 0;
    }
    // Failure is a negative result, which covers -1 and the fixed words; the caller sees only -1,
    // not the word itself.
    if (tleAddTape(tessel, vdev, dev.get()) < 0) {
        RESGATE_TRACE(0, "cannot load tape to tle. vid=%d", vdev->id);
        return -1;
    }
    return 0;
}

// --- Deletion ------------------------------------------------------------------------------------------

int tleDelRepository(VirtualDev *vdev, int fd) {
    if (!vdev) return -1;
    ConfFd dev(fd);
    if (!dev.ok()) return -1;
    S_DETACH_REPOSITORY rec{};
    rec.RepID = uint32_t(vdev->id);
    return tleioctl(TLE_DETACH_REPOSITORY, &rec, dev.get());
}

int tleDelLibrary(Tessel *, VirtualDev *vdev, int fd) {
    if (!vdev) return -1;
    S_DEL_VIRTUAL_LIB rec{};
    rec.VLibVID = uint32_t(vdev->id);
    return tleioctl(TLE_DEL_VIRTUAL_LIB, &rec, fd);
}

int tleDelDrive(Tessel *, VirtualDev *vdev, int fd) {
    if (!vdev) return -1;
    // Makes the same choice as tleAddDrive, so the device must still have the parent it was added
    // with: a library's drive is named by both numbers, a standalone one by its own alone.
    if (vdev->parent) {
        S_DEL_VIRTUAL_DRIVE rec{};
        rec.VLibVID = uint32_t(vdev->parent->id);
        rec.VDriveVID = uint32_t(vdev->id);
        return tleioctl(TLE_DEL_VIRTUAL_DRIVE, &rec, fd);
    }
    S_DELSTANDALONE_VIRTUALDRIVE rec{};
    rec.VID = uint32_t(vdev->id);
    return tleioctl(TLE_DELSTANDALONE_VIRTUALDRIVE, &rec, fd);
}

int tleDelTape(Tessel *tessel, VirtualDev *vdev, int fd) {
    if (!vdev) return -1;
    // The repository only has to exist; its number is not part of the request.
    if (!tessel || !tessel->tleRepository) {
        RESGATE_TRACE(0, "No TLE repository found");
        return word(TLE_ERR_DEL_NO_REPOSITORY);
    }
    S_DEL_VIRTUAL_TAPE rec{};
    rec.TapeVID = uint32_t(vdev->id);
    return tleioctl(TLE_DEL_VIRTUAL_TAPE, &rec, fd);
}

// --- Media types ---------------------------------------------------------------------------------------

MED_TYPE_STRINGS *tleGetMediaTypeList(int *count, int fd) {
    // Cleared first so that every failure return below leaves 0 in it.
    if (count) *count = 0;
    // Held across both requests, so threads that arrive during the first fill wait for it and then
    // find the finished table.
    std::lock_guard<std::mutex> g(g_media_mut);
    if (g_media) {
        if (count) *count = g_media_count;
        return g_media;
    }
    ConfFd dev(fd);
    if (!dev.ok()) return nullptr;
    S_MAX_MEDIA_TYPES max{};
    // A count of zero or less is a failure; a negative one would turn into a huge size in the
    // allocation below.
    if (tleioctl(TLE_MAX_MEDIA_TYPES, &max, dev.get()) != 0 || max.iMaxMediaTypes <= 0) return nullptr;
    auto *table = static_cast<MED_TYPE_STRINGS *>(calloc(size_t(max.iMaxMediaTypes), sizeof(MED_TYPE_STRINGS)));
    if (!table) return nullptr;
    S_GET_MEDIA_TYPE_STRINGS rec{};
    rec.iAllocated = max.iMaxMediaTypes;
    rec.pMedTypeStrs = table;
    if (tleioctl(TLE_GET_MEDIA_TYPE_STRINGS, &rec, dev.get()) != 0) {
        free(table);
        return nullptr;
    }
    // The returned count is forced into the range of the table: with 20 entries allocated, 25
    // becomes 20 and -1 becomes 0.
    int n = rec.iReturned < 0 ? 0 : rec.iReturned > rec.iAllocated ? rec.iAllocated : rec.iReturned;
    // Ends every name inside its own entry, which the string comparison and the callers of
    // tleGetMediaTypeString rely on.
    for (int i = 0; i < n; ++i) table[i].sMediaTypeStr[sizeof table[i].sMediaTypeStr - 1] = '\0';
    // Stored only after both requests succeeded, so a failure above leaves nothing behind. From
    // here on the table is not freed by this function's callers.
    g_media = table;
    g_media_count = n;
    if (count) *count = n;
    return g_media;
}

// Also ends the life of names handed out by tleGetMediaTypeString, since they point into the
// table.
void tleResetMediaTypeList() {
    std::lock_guard<std::mutex> g(g_media_mut);
    free(g_media);
    g_media = nullptr;
    g_media_count = 0;
}

// 0 also stands for a table that could not be fetched, so a caller cannot tell that from an
// unknown name.
int tleMapMediaTypeCode(const char *name, int fd) {
    if (!name) return 0;
    int n = 0;
    const MED_TYPE_STRINGS *t = tleGetMediaTypeList(&n, fd);
    for (int i = 0; t && i < n; ++i)
        if (strcasecmp(t[i].sMediaTypeStr, name) == 0) return t[i].ucMediaType;
    return 0;
}

const char *tleGetMediaTypeString(int code, int fd) {
    int n = 0;
    const MED_TYPE_STRINGS *t = tleGetMediaTypeList(&n, fd);
    for (int i = 0; t && i < n; ++i)
        if (t[i].ucMediaType == code) return t[i].sMediaTypeStr;
    return nullptr;
}

// --- Properties back from the emulation ---------------------------------------------------------------

namespace {

// Compares after converting to the field's type, so a value that would be stored as what is
// already there does not count as a change.
template <class T, class U>
void update(T &field, U value, int &changed) {
    if (field != T(value)) {
        field = T(value);
        ++changed;
    }
}

// Replaces a heap text by a copy of value when they differ; false when out of memory.
bool update_text(char *&field, const char *value, int &changed) {
    if (field && strcmp(field, value) == 0) return true;
    // The copy is made before the old text is freed, so running out of memory leaves the field as
    // it was. A null field counts as changed even when the new text is empty.
    char *copy = strdup(value);
    if (!copy) return false;
    free(field);
    field = copy;
    ++changed;
    return true;
}

}  // namespace

int upd_info_to_tape_prop(TapeProperties *props, const VTAPE_INFO *info_in, int fd) {
    if (!props || !info_in) return -1;
    ConfFd dev(fd);
    if (!dev.ok()) return -1;
    // Both the source record and the properties stay the caller's; a -1 from a failed text copy
    // further down leaves the fields updated before it in their new state.
    const VTAPE_INFO info = *info_in;  // packed record: read its 64-bit fields from a local
    int changed = 0;
    update(props->mediaTypeCode, info.ucMediaType, changed);
    const char *name = tleGetMediaTypeString(info.ucMediaType, dev.get());
    if (!name) {
        RESGATE_TRACE(0, "Invalid tape media type");
        // An unknown code empties the stored name instead of keeping one that no longer fits the
        // code.
        name = "";
    }
    if (!update_text(props->mediaType, name, changed)) return -1;
    // The zeroed local guarantees a terminated text for the comparison, even if the record's field
    // is filled completely.
    char barcode[TLE_BARCODE_LEN] = {};
    copy_bounded(barcode, sizeof barcode, info.sBarCode);
    if (!update_text(props->barcode, barcode, changed)) return -1;
    update(props->tapeOnDemand, info.bTapeOnDemand, changed);
    // Reverses the multiplication done when the tape was added; a part of a megabyte is dropped.
    update(props->maxCapacityMB, info.ullMaxCapacityB / TLE_MB, changed);
    update(props->incrementMB, int(info.ulIncrementsMB), changed);
    update(props->compression, info.bCompressionEnabled, changed);
    update(props->writeProtected, info.bWriteProtected, changed);
    constexpr uint32_t kHighBit = 0x80000000u;
    // The top bit is a separate flag and is taken off before the policy is read: 0x80000002 gives
    // policy 2, code 2, valid 1 and high bit 1.
    const uint32_t p = info.uiAutoArchPolicy & ~kHighBit;
    // Policy 0 is stored as code 5, which leaves code 0 for values above 2; those are also marked
    // as not valid.
    const int code = p == 1 ? 1 : p == 0 ? 5 : p == 2 ? 2 : 0;
    update(props->autoArchiveCode, code, changed);
    update(props->autoArchiveValid, p <= 2 ? 1 : 0, changed);
    update(props->autoArchiveHighBit, (info.uiAutoArchPolicy & kHighBit) ? 1 : 0, changed);
    // Days become minutes again, the reverse of the division in tleAddLibrary: 3 days give 4320.
    update(props->deletionDelay, int(info.uiDeleteDelayInDays * TLE_MINUTES_PER_DAY), changed);
    return changed;
}
