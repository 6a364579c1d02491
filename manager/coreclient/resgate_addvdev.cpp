// Adding one virtual device to the running core, with everything stacked on it.
#include "resgate_addvdev.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "brevan_mgt_records.h"
#include "bv_byteorder.h"
#include "conf_fd.h"
#include "corelink.h"
#include "iostillpoint.h"
#include "kbv_abi.h"
#include "kbvconf_abi.h"
#include "mgr_trace.h"
#include "qxutil.h"
#include "resgate_chardev.h"
#include "resgate_client_util.h"
#include "resgate_inquiry.h"
#include "resgate_mirror.h"
#include "resgate_remove.h"
#include "resgate_resdev.h"
#include "resgate_sanclient.h"
#include "resgate_util.h"
#include "tleobj.h"
#include "xml_util.h"

namespace {

// Builds the code-2 record of one virtual device, sends it to the core, then attaches what belongs
// to the device: inquiry pages, change map, mirror, replica, stacked resource devices, character
// device, tape client and emulation objects. The public entries settle the node descriptor and
// pack their arguments into an AddCall, which add_vdev carries through the steps in a fixed order.
// Code 2 divides the failure handling: before it succeeds a step leaves through AddCall::refuse,
// after it through AddCall::fail. A Stillglass comes back in through __addVDev to load its source,
// and the write-cache setting uses the same road to load a tape.
constexpr int kTypeNas = 2, kTypeSystem = 7, kTypeNasView = 11, kTypeNever1 = 30, kTypeNever2 = 31;
constexpr int kCoreTypeStacked = 7;
constexpr int kNasRunning = 2;
constexpr int kDxmlLockMode = 15;
constexpr uint32_t kAccessMask = 1;
// The stored bit means "not accessible", so 0 is the good state and 1 the bad one.
constexpr int kAccessible = 0, kNotAccessible = 1;
constexpr int kTapeInDrive = 2;
constexpr int kWriteExclusive = 0x402;
constexpr size_t kGuidLen = 16;
constexpr size_t kStillglassReqLen = 24;
constexpr size_t kWriteCacheLen = 8;
constexpr char kNasConf[] = "nas.conf";

constexpr int kReplicaTypes[] = {5, 6, 24, 25};
// For these types two words, the source VID and the time stamp, follow the header in place of
// segment entries.
constexpr int kStillglassTypes[] = {10, 11, 23};
// Sent with a fixed length of 92 + 32 = 124 bytes, the entry left zero even when the configuration
// holds sections.
constexpr int kOneEntryTypes[] = {7, 20, 21};
// Devices that never get a character device of their own.
constexpr int kNoCharDevTypes[] = {7, 20, 21, 15, 16, 10, 11, 23, 12, 13};

template <size_t N>
bool among(const int (&set)[N], int type) {
    return std::find(std::begin(set), std::end(set), type) != std::end(set);
}

bool has_text(const char *s) { return s && *s; }

// A negative result leaves the cause in errno, which AddCall::fail traces straight after the call.
int send_vid(int code, int vid) {
    ioctl_one_word rec{vid};
    return exec_mgtcmd(code, &rec, int(sizeof rec));
}

// The dynamic entry of a new device; *existed tells whether one was already there. With a caller's
// configuration only that is changed.
void add_dynamic_entry(const char *path, DynamicInfo *dinfo, const VirtualDev *vdev, bool *existed) {
    // Answers true only when an entry was really added, so the file is written back only for a
    // change. An entry already there is left exactly as it is.
    auto update = [&](DynamicInfo *d) {
        *existed = DIXMLGetVirtualDevByVID(d, vdev->id) != nullptr;
        if (*existed) return false;
        DIVirtualDev *e = nullptr;
        if (dadd_vdev_ex(&d->sanResource, vdev, &e) != 0 || !e) return false;
        if (vdev->type == kTypeNas) e->nasStatus.state = kNasRunning;
        if ((vdev->type == TLE_VDEV_TAPE || vdev->type == TLE_VDEV_TAPE_SAN) && vdev->tapeLocation) {
            e->tleStatus.locationVID = vdev->tapeLocation->vid;
            e->tleStatus.parentLibVID = vdev->tapeLocation->vid;
        }
        return true;
    };
    // The caller owns this configuration and writes it back itself, so neither the lock nor the
    // file is touched.
    if (dinfo) {
        update(dinfo);
        return;
    }
    // The lock spans the read, the change and the write, so that another holder of it cannot slip
    // a change in between and have it overwritten.
    QXLOCK *lock = qxLockDXML(path, kDxmlLockMode);
    DynamicInfo *d = readDynamicInfo(path);
    // When the file does not read, update never runs and *existed keeps the caller's initial true,
    // so a later refusal deletes nothing.
    if (d && update(d)) cacheDynamicInfo(path, d);
    freeDynamicInfo(d);
    if (lock) qxUnlockSem(lock, 0);
}

void del_dynamic_entry(const char *path, DynamicInfo *dinfo, int vid) {
    const int rec = vid;  // ddel_vdev reads the VID from the record's first word
    if (dinfo) {
        ddel_vdev(&dinfo->sanResource, &rec);
        return;
    }
    QXLOCK *lock = qxLockDXML(path, kDxmlLockMode);
    DynamicInfo *d = readDynamicInfo(path);
    // Written back only when ddel_vdev reports success.
    if (d && ddel_vdev(&d->sanResource, &rec) == 0) cacheDynamicInfo(path, d);
    freeDynamicInfo(d);
    if (lock) qxUnlockSem(lock, 0);
}

// Changes just the bit in kAccessMask, in the caller's configuration when there is one, else in
// the dynamic file.
void set_accessible(const char *path, DynamicInfo *dinfo, int vid, int value) {
    if (dinfo)
        _DIXMLSetVDevAccessible(dinfo, vid, kAccessMask, value);
    else
        DIXMLSetVDevAccessible(path, vid, kAccessMask, value);
}

// The path of the NAS file beside the dynamic file.
std::string nas_conf_path(const char *dynPath) {
    std::string p(dynPath);
    size_t slash = p.rfind('/');
    // "/a/b/dyn.xml" gives "/a/b/nas.conf"; a path without a slash gives plain "nas.conf".
    return (slash == std::string::npos ? std::string() : p.substr(0, slash + 1)) + kNasConf;
}

// The bookkeeping of one call: the failure sequence runs from here.
struct AddCall {
    // __addVDevEx fills the first members by position, so their order must match its initializer.
    Tessel *tessel;
    VirtualDev *vdev;
    int isNew, fd;
    DynamicInfo *dinfo;
    int updateDXML;
    char dynPath[512] = {};
    bool entryExisted = true;  // true until this call adds the entry itself

    // Refused before the core has the device: only the dynamic entry made here goes.
    int refuse(int status) {
        // All three conditions matter: on a configuration load, with updateDXML 0, or with an
        // entry older than this call, the dynamic configuration must keep what it had.
        if (isNew && updateDXML && !entryExisted) del_dynamic_entry(dynPath, dinfo, vdev->id);
        return status;
    }
    // The core has the device: out again, marked not accessible, the dynamic entry made here gone.
    int fail(int status) {
        // A failing removal is only traced; the caller still gets the status of the step that went
        // wrong first.
        if (send_vid(BREVAN_REMOVE_RESOURCE, vdev->id) < 0)
            RESGATE_TRACE(0, "ioctl remove-resource errno = %d", errno);
        // Matters for an entry older than this call: it stays and now shows the device as not
        // accessible. An entry made here is deleted by refuse right after.
        if (updateDXML) set_accessible(dynPath, dinfo, vdev->id, kNotAccessible);
        return refuse(status);
    }
};

// Request 54 {source VID, time stamp, GUID}.
int create_stillglass(int fd, const Stillglass &sg, const char *guid) {
    uint8_t rec[kStillglassReqLen] = {};
    // The layout is 4 bytes of VID, 4 of time stamp and 16 of GUID, together 24, with the integers
    // little-endian.
    store_le32(rec, uint32_t(sg.vdev));
    store_le32(rec + 4, uint32_t(sg.stillpoint));
    memcpyHex(rec + 8, guid, int(kGuidLen));
    if (bv_ioctl(fd, kbvconf_word(KBV_DIR_WRITE, ADDVDEV_REQ_CREATE_STILLGLASS, sizeof rec), rec) < 0) {
        // Saved first, because the logging calls below may change errno.
        int err = errno;
        logSPIoctlError(ADDVDEV_REQ_CREATE_STILLGLASS, sg.vdev, err);
        mgr_trace(resgateIdent, "resgate", "createStillglass", __LINE__, "ioctl create-stillglass vid %d errno = %d",
                  sg.vdev, err);
        return ADDVDEV_STILLGLASS_FAILED;
    }
    return 0;
}

// Step 9 for a Stillglass: the source loaded and its Stillpoint present, the view created when new.
// 0 or the status that refuses the device.
int stillglass_source(AddCall &c, uint8_t *rec) {
    VirtualDev *vdev = c.vdev;
    RESGATE_TRACE(2, "********STILLGLASS*****\n");
    Stillglass sg{};
    if (!vdev->stillglass) {
        RESGATE_TRACE(2, "WEIRD\n");
    } else {
        sg = *vdev->stillglass;
        RESGATE_TRACE(2, "CREATE vid=%d parent=%d\n", vdev->id, sg.vdev);
        VirtualDev *src = getVirtualDev(c.tessel, sg.vdev);
        // A source already in the core is used as it stands, and its Stillpoint is not looked up;
        // the check below belongs to a source loaded here.
        if (!isVDevLoaded(sg.vdev, c.fd) && src) {
            RESGATE_TRACE(2, "add stillpoint now vdev %d\n", sg.vdev);
            int r;
            if (XMLIsVDevComplete(c.tessel, src) && !XMLIsVDevForeign(c.tessel, src)) {
                // The nested call gets the open descriptor and the same dynamic configuration, so
                // the source's entry lands in the same place as the view's.
                r = __addVDev(c.tessel, src, c.isNew, 0, c.fd, c.dinfo);
            } else {
                RESGATE_TRACE(2, "stillpoint vdev %d is not loadable\n", sg.vdev);
                r = ADDVDEV_BAD_INPUT;
            }
            // The failure codes count as negative: 0x800D0202 has its top bit set, and the
            // Stillglass failure is -54.
            if (r < 0) {
                RESGATE_TRACE(0, "get out cannot add parent\n");
                return r;
            }
            if (!spioStillpointExisted(sg.vdev, sg.stillpoint, c.fd)) {
                RESGATE_TRACE(0, "stillglass stillpoint not existed\n");
                return ADDVDEV_BAD_INPUT;
            }
        }
    }
    RESGATE_TRACE(3, "CREATE\n");
    // The view is created before its code-2 record goes out. A configuration load skips this and
    // only fills in the words.
    if (c.isNew) {
        int r = create_stillglass(c.fd, sg, vdev->guid);
        RESGATE_TRACE(2, "create Stillglass %d %ld guid %s ret %d\n", sg.vdev, long(sg.stillpoint), vdev->guid, r);
        if (r) return r;
    }
    // The words start at offset 92. Source 8 with time stamp 1234 (0x4D2) gives the bytes 08000000
    // d2040000.
    store_le32(rec + ADDVDEV_HEAD_LEN, uint32_t(sg.vdev));
    store_le32(rec + ADDVDEV_HEAD_LEN + 4, uint32_t(sg.stillpoint));
    return 0;
}

// Step 9 for a device of segments: the entries in sequence order, each on its physical device.
int fill_segments(AddCall &c, LocalDataSet *ds, uint8_t *rec) {
    if (!ds) return ADDVDEV_NO_DATASET;
    // Sorting a copy of the pointers leaves the order in the configuration untouched.
    std::vector<PDevSection *> secs(ds->sections, ds->sections + ds->sectionCount);
    // Sections stored with sequence numbers 3, 1, 2 go out as 1, 2, 3.
    qsort(secs.data(), secs.size(), sizeof(PDevSection *), XMLComparePDevSectionSeq);
    bool missing = false;
    for (size_t i = 0; i < secs.size(); ++i) {
        if (!secs[i]) continue;
        PhysicalDev *pdev = XMLGetDefaultPhysicalDevByGuid(c.tessel, secs[i]->guid);
        if (!pdev) {
            RESGATE_TRACE(0, "MGT_ERROR: Physical device guid %s is missing. VID %d will not be loaded",
                          secs[i]->guid ? secs[i]->guid : "", c.vdev->id);
            // The loop goes on so that each section with a missing disk is traced; the device is
            // refused once at the end.
            missing = true;
            continue;
        }
        int acsl[4];
        getOnlineACSL(pdev, acsl);  // finds a path that answers; the address itself is not sent
        // Entry i starts at 92 + 32 * i, so the third one is at 156. It holds the GUID in 16
        // bytes, then the first and last sector in 8 bytes each.
        uint8_t *e = rec + ADDVDEV_HEAD_LEN + ADDVDEV_ENTRY_LEN * i;
        memcpyHex(e, pdev->guid, int(kGuidLen));
        // Going through uint32_t keeps the upper four bytes zero; a number held as a negative int
        // would otherwise be sign-extended.
        store_le64(e + kGuidLen, uint64_t(uint32_t(secs[i]->firstSector)));
        store_le64(e + kGuidLen + 8, uint64_t(uint32_t(secs[i]->lastSector)));
    }
    return missing ? ADDVDEV_UMAP_FAILED : 0;
}

// Code 22 {vid, replica id, host name of at most 65 characters, zero-filled}.
int add_replica(const VirtualDev *vdev) {
    // The caller must have checked vdev->replica. The zeroed record supplies the bytes after the
    // name, since the copy brings no terminator; a name of 70 characters is cut to 65.
    ioctl_add_replica rec{};
    rec.vdev_id = vdev->id;
    rec.replica_id = vdev->replica->replicaId;
    if (vdev->replica->hostName)
        memcpy(rec.szHostName, vdev->replica->hostName, strnlen(vdev->replica->hostName, MGT_HOSTNAME_LEN));
    return exec_mgtcmd(BREVAN_ADD_REPLICA, &rec, int(sizeof rec));
}

// The resource devices of the device the configuration holds, taken out after a failed emulation step.
void remove_stacked(Tessel *tessel, const VirtualDev *vdev, int fd) {
    // A VID of 0 stands for a service that is off or has no resource, and the loop passes over it.
    const int vids[] = {vdev->snapshotEnabled && vdev->snapshotResource ? vdev->snapshotResource->vid : 0,
                        vdev->cacheEnabled && vdev->cacheResource ? vdev->cacheResource->vid : 0,
                        vdev->emberfieldEnabled && vdev->emberfieldResource ? vdev->emberfieldResource->vid : 0};
    for (int vid : vids) {
        if (!vid) continue;
        if (VirtualDev *r = getVirtualDev(tessel, vid)) removeVirtualDev(tessel, r, fd);
    }
}

// The order of the steps carries meaning: the dynamic entry precedes code 2, the services need the
// device in the core, and the emulation comes last. Devices skipped by rule return 0, so success
// does not prove that the core has the device.
int add_vdev(AddCall &c, int forceTape) {
    Tessel *tessel = c.tessel;
    VirtualDev *vdev = c.vdev;
    if (!tessel || !vdev || !has_text(vdev->guid)) return ADDVDEV_BAD_INPUT;
    const int type = vdev->type;
    if (type == kTypeNever1 || type == kTypeNever2) return 0;
    // Tested before forceTape, so a tape marked skipLoad stays out of a configuration load even
    // when forced.
    if (!c.isNew && type == TLE_VDEV_TAPE && vdev->skipLoad) return 0;
    if (!c.isNew && !forceTape && type == TLE_VDEV_TAPE) {
        RESGATE_TRACE(3, "skip vtape vid %d\n", vdev->id);
        return 0;
    }

    // The record: header, one entry per section, the Stillglass words or the one empty entry.
    const int iType = getZAVivuVirtualDevType(tessel, vdev);
    LocalDataSet *primary = getPrimaryDataSet(vdev);
    const int n = primary ? primary->sectionCount : 0;
    const bool stillglass = among(kStillglassTypes, type), oneEntry = among(kOneEntryTypes, type);
    // Three sections give 92 + 3 * 32 = 188 bytes.
    size_t len = ADDVDEV_HEAD_LEN + size_t(ADDVDEV_ENTRY_LEN) * size_t(n);
    if (iType == kCoreTypeStacked) len += ADDVDEV_STILLGLASS_LEN;
    // A view without sections still needs room for its two words: 92 + 8 = 100 bytes.
    if (stillglass) len = std::max(len, size_t(ADDVDEV_HEAD_LEN + ADDVDEV_STILLGLASS_LEN));
    // Replaces whatever was added up above, whereas the header keeps the configured section count.
    if (oneEntry) len = ADDVDEV_ONE_ENTRY_LEN;
    // Zeroed memory matters, because parts of the record that no step fills are sent as they are.
    uint8_t *rec = static_cast<uint8_t *>(calloc(1, len));
    if (!rec) {
        RESGATE_TRACE(0, "CANNOT alloc parm struct size=%u\n", unsigned(len));
        RESGATE_TRACE(0, "ioctl add-resource errno = %d", ENOMEM);
        return ADDVDEV_NO_MEMORY;
    }
    // Frees the record on each of the many returns below.
    struct Free {
        uint8_t *p;
        ~Free() { free(p); }
    } owner{rec};

    // The server's inquiry text stands for a device without its own.
    if (!oneEntry && has_text(tessel->inquiryString) && !XMLIsVDevDirect(tessel, vdev) &&
        !has_text(vdev->inquiryString)) {
        if (char *copy = strdup(tessel->inquiryString)) {
            // The text is stored in the configuration's own device, so it outlives this call.
            free(vdev->inquiryString);
            vdev->inquiryString = copy;
        }
    }
    ioctl_add_vdev head{};
    // At most 45 bytes and no terminator; a shorter text is followed by the zeros of head.
    if (vdev->inquiryString) memcpy(head.szInqStr, vdev->inquiryString, strnlen(vdev->inquiryString, ADDVDEV_INQ_LEN));
    head.vdev_id = vdev->id;
    head.iType = iType;
    memcpyHex(head.guid, vdev->guid, int(kGuidLen));
    // Both ends count: sectors 0 to 299 make 300.
    head.size = uint64_t(int64_t(vdev->lastSector) - int64_t(vdev->firstSector) + 1);
    head.blkSize = vdev->blockSize;
    head.inqOffset = -1;
    head.rdevCount = n;
    // Must be filled before the dynamic entry is made, since refuse and fail use this path as
    // well.
    XMLGetDynamicFilenameByTessel(tessel, c.dynPath, sizeof c.dynPath);

    if (c.dinfo && (type == kTypeNas || type == kTypeNasView)) {
        std::string nas = nas_conf_path(c.dynPath);
        if (checkMaxFscking(vdev, c.dinfo, nas.c_str())) {
            RESGATE_TRACE(0, "add NAS vid %d failed - max out the number of fsck process allowed", vdev->id);
            // A plain return is enough, because no dynamic entry has been made yet.
            return ADDVDEV_FSCK_LIMIT;
        }
    }
    if (c.isNew && c.updateDXML) {
        RESGATE_TRACE(3, "DXML update");
        add_dynamic_entry(c.dynPath, c.dinfo, vdev, &c.entryExisted);
    }
    bool deferred = false;
    if (c.isNew) {
        // These tapes get only their dynamic entry, so this return has to come after the entry is
        // added.
        if (type == TLE_VDEV_TAPE_SAN || (type == TLE_VDEV_TAPE && vdev->skipLoad)) return 0;
        if (type == TLE_VDEV_TAPE && !XMLHasPDevSegments(vdev)) {
            RESGATE_TRACE(2, "Resource does not have segments");
            // A tape without segments sends no code 2, but it goes through the later steps so that
            // the emulation learns of it.
            deferred = true;
        }
    }

    if (stillglass) {
        // The core does not have the device yet, so both fillers leave through refuse.
        if (int r = stillglass_source(c, rec)) return c.refuse(r);
    } else if (!oneEntry && !deferred) {
        if (int r = fill_segments(c, primary, rec)) return c.refuse(r);
    }
    // The fillers write from offset 92 on, so the header can go in last without covering their
    // data.
    memcpy(rec, &head, sizeof head);

    RESGATE_TRACE(2, "add resource\n");
    // The turning point: once this succeeds the core holds the device, and later failures must use
    // fail to take it out again.
    if (!deferred && exec_mgtcmd(BREVAN_ADD_RESOURCE, rec, int(len)) < 0) {
        RESGATE_TRACE(0, "ioctl add-resource errno = %d", errno);
        return c.refuse(ADDVDEV_CORE_FAILED);
    }
    RESGATE_TRACE(2, "defer resouce creation = %d", int(deferred));
    if (c.updateDXML) set_accessible(c.dynPath, c.dinfo, vdev->id, kAccessible);

    if (has_text(vdev->sedSource)) {
        if (c.isNew) {
            int count = 0;
            // A null list is not a failure here; the copy below decides. The list is freed here
            // after being saved to both change maps.
            if (UmapInqPage *list = ioNewUmapInqPageList(vdev->sedSource, vdev->id, &count, c.fd)) {
                LocalDataSet *mirror = getMirrorDataSet(vdev);
                if (primary && primary->umapSegment) ioSaveUmapInqPageList(primary->umapSegment, list, count);
                if (mirror && mirror->umapSegment) ioSaveUmapInqPageList(mirror->umapSegment, list, count);
                free(list);
            }
        }
        // Sends the pages kept in the change map, which is why a new device has to save them
        // first.
        int r = ioCopyUmapInquiryPages(vdev, c.fd);
        RESGATE_TRACE(3, "copy SED umap inquiry pages returns %d", r);
        if (r < 0) {
            // Second chance: the pages are read live from the disk, and only when this fails too
            // is the device taken out.
            r = ioCopyInquiryPages(vdev->sedSource, vdev->id, c.fd);
            RESGATE_TRACE(0, "Fallback: copy SED pdev inquiry pages returns %d", r);
        }
        if (r < 0) return c.fail(ADDVDEV_INQUIRY_FAILED);
    }
    if (primary && primary->umapSegment) {
        PhysicalDev *pdev = XMLGetDefaultPhysicalDevByGuid(tessel, primary->umapSegment->guid);
        if (!pdev) {
            RESGATE_TRACE(0, "MGT_ERROR: Physical device guid %s is missing. VID %d will not be loaded",
                          primary->umapSegment->guid ? primary->umapSegment->guid : "", vdev->id);
            return c.fail(ADDVDEV_UMAP_FAILED);
        }
        if (addVDevUmap(pdev, primary->umapSegment, vdev->id) < 0) return c.fail(ADDVDEV_UMAP_FAILED);
    }
    addVDevMirror(tessel, vdev, c.fd);
    if (among(kReplicaTypes, type)) {
        // The record tells the core whether the device is new or comes from a configuration load.
        ioctl_resource_to_replica r2r{vdev->id, c.isNew};
        if (exec_mgtcmd(BREVAN_RESOURCE_TO_REPLICA, &r2r, int(sizeof r2r)) < 0) {
            RESGATE_TRACE(0, "ioctl resource-to-replica errno = %d", errno);
            return c.fail(ADDVDEV_TO_REPLICA_FAILED);
        }
    }
    // A deferred tape is left out, as the core was never given the device.
    if (!deferred && vdev->replicationEnabled && vdev->replica) {
        if (add_replica(vdev) < 0) {
            RESGATE_TRACE(0, "ioctl add-replica errno = %d", errno);
            return c.fail(ADDVDEV_REPLICA_FAILED);
        }
        // Sent only after the core has accepted the replica.
        _setReplicationPolicy(vdev, c.fd);
    }

    ResdevCall rc{tessel, vdev, c.isNew, forceTape, c.fd, c.dinfo, c.updateDXML, c.dynPath};
    int status = 0;
    // The return value decides, not status: a failed Stillpoint binding can take the device out
    // and still leave status 0, so the caller then sees 0 for a device that is not loaded.
    if (resdevStackForward(rc, &status)) return c.fail(status);

    if (!among(kNoCharDevTypes, type) && !XMLIsVDevDirect(tessel, vdev) && vdev->charDevEnabled) {
        // A missing character device is only traced; the add goes on.
        if (addCharDev(vdev, c.fd) != 0) RESGATE_TRACE(0, "create raw device failed errno = %d", errno);
    }
    // Ties a resource device to the device it serves. A new Stillpoint resource without a source
    // fails here with ADDVDEV_LINK_FAILED, while a configuration load accepts it.
    if (resdevLinkSources(rc, &status)) return c.fail(status);

    if (type == TLE_VDEV_TAPE && !deferred) {
        if (SANClient *client = XMLGetTLERepositoryClient(tessel)) {
            // Gives the tape to the repository's client; a failure is traced and does not undo the
            // add.
            if (sanclient_list_cmd(SANCLIENT_CODE_ADD, vdev->id, client->id, kWriteExclusive) < 0)
                RESGATE_TRACE(0, "ioctl add-clients errno = %d", errno);
        }
    }
    // Such a tape skips the emulation step below. A deferred one does not count as on demand,
    // because that step is the one it is waiting for.
    const bool onDemand = type == TLE_VDEV_TAPE && c.isNew && !deferred && vdev->tapeProperties &&
                          vdev->tapeProperties->tapeOnDemand;
    // Repositories go through this on a configuration load too; other types only when new.
    if ((c.isNew || type == TLE_VDEV_REPOSITORY) && !onDemand) {
        int t = tleLoadVDev(tessel, vdev, c.isNew, c.fd);
        if (t != 0) {
            RESGATE_TRACE(0, "Virtual device id %d setup as TLE resource failed\n", vdev->id);
            // The stacked resource devices go first, then fail takes out the device itself.
            remove_stacked(tessel, vdev, c.fd);
            return c.fail(t);
        }
    }
    return status;
}

}  // namespace

int __addVDevEx(Tessel *tessel, VirtualDev *vdev, int isNew, int forceTape, int fd, DynamicInfo *dinfo,
                int updateDXML) {
    ConfFd conf(fd);
    // A node that does not open is reported with the same code as bad arguments.
    if (!conf.ok()) return ADDVDEV_BAD_INPUT;
    RESGATE_TRACE(3, "******************* add vdev %d\n", vdev ? vdev->id : -1);
    // Takes the descriptor from conf, not the fd argument, which may be -1; the steps below then
    // share one open node.
    AddCall c{tessel, vdev, isNew, conf.get(), dinfo, updateDXML};
    return add_vdev(c, forceTape);
}

int __addVDev(Tessel *tessel, VirtualDev *vdev, int isNew, int forceTape, int fd, DynamicInfo *dinfo) {
    return __addVDevEx(tessel, vdev, isNew, forceTape, fd, dinfo, 1);
}

int _addVirtualDev(Tessel *tessel, VirtualDev *vdev, int isNew, int fd) {
    return __addVDev(tessel, vdev, isNew, 0, fd, nullptr);
}

int set_vtape_write_cache(Tessel *tessel, int vid, int enable, int fd) {
    ConfFd conf(fd);
    if (!conf.ok()) return -1;
    if (!tessel) {
        RESGATE_TRACE(0, "bad input");
        return WRITE_CACHE_FAILED;
    }
    VirtualDev *vdev = getVirtualDev(tessel, vid);
    if (!vdev) {
        RESGATE_TRACE(0, "cannot find virtual tape %d", vid);
        return WRITE_CACHE_FAILED;
    }
    // Without forceTape 1 the add would skip a tape, since isNew is 0.
    if (!isVDevLoaded(vid, conf.get()) && __addVDev(tessel, vdev, 0, 1, conf.get(), nullptr) < 0) {
        RESGATE_TRACE(0, "cannot load virtual tape %d", vid);
        return WRITE_CACHE_FAILED;
    }
    int result = WRITE_CACHE_FAILED;
    uint8_t rec[kWriteCacheLen] = {};
    store_le32(rec, uint32_t(vid));
    // Any nonzero enable is sent as 1.
    store_le32(rec + 4, enable ? 1u : 0u);
    if (bv_ioctl(conf.get(), kbvconf_word(KBV_DIR_WRITE, ADDVDEV_REQ_WRITE_CACHE, sizeof rec), rec) < 0)
        RESGATE_TRACE(0, "ioctl write-cache errno = %d", errno);
    else
        result = 0;
    // The tape stays only if the request succeeded and it sits in a drive. This holds as well for
    // a tape that was in the core before the call.
    if (vdev->type == TLE_VDEV_TAPE && (result != 0 || XMLGetVTapeLoc(tessel, vid, nullptr, nullptr) != kTapeInDrive))
        removeVirtualDev(tessel, vdev, conf.get());
    return result;
}
