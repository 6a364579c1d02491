// The disk import's entry points and its main pass: the configured devices checked against the
// disks, the segment walk and relations, obsolete sections, sizes, then the loading into the core.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "coreclient.h"
#include "iostillpoint.h"
#include "kbv_abi.h"
#include "mgr_trace.h"
#include "mtwrap.h"
#include "qxutil.h"
#include "resgate.h"
#include "resgate_addvdev.h"
#include "resgate_alias.h"
#include "resgate_import_int.h"
#include "resgate_lookup.h"
#include "resgate_mirror.h"
#include "resgate_remove.h"
#include "resgate_sanclient.h"
#include "resgate_util.h"
#include "tleioctl.h"
#include "tleobj.h"

namespace {

constexpr char kInquiryPrefix[] = "000002121F000032";
constexpr char kDefaultInquiry[] = "QUELAN  BREVAN DISK     v1.0";
constexpr int kMaskAllPdevs = 0x3f;
constexpr int kMaskAllVdevs = 0x7ffff;
// This mask and kMaskLoadRest share no bit and together give kMaskAllVdevs (0x44 | 0x7ffbb =
// 0x7ffff), so the two loading passes split the devices between them. A bit moved out of one must
// go into the other, or its devices are loaded twice or not at all.
constexpr int kMaskLoadFirst = 0x44;
constexpr int kMaskLoadRest = 0x7ffbb;
constexpr int kMaskTapes16 = 0x1000;
constexpr int kRepositoryType = 15;
constexpr int kRepositoryAccess = 4;
constexpr int kPdevStep = 16;
constexpr int kNasStep = 64;
constexpr int kStripeStep = 10;
constexpr int kStillpointPolicyFlag2 = 0;

// A plain pointer array the caller frees with free (not a configuration list), grown by step.
template <class T>
bool appendPlain(T ***array, int *count, int *room, T *item, int step) {
    // Starting from a null array with count and room 0, the first call allocates step slots,
    // because realloc of null allocates. On failure the old array and its count stay valid and
    // still belong to the caller.
    if (*count == *room) {
        auto *grown = static_cast<T **>(realloc(*array, sizeof(T *) * size_t(*room + step)));
        if (grown == nullptr) {
            RESGATE_TRACE(0, "cannot allocate memory");
            return false;
        }
        *array = grown;
        *room += step;
    }
    (*array)[(*count)++] = item;
    return true;
}

bool isNasType(int type) {
    return type == 2 || type == 11;
}
bool isTapeType(int type) {
    return type == 16 || type == 17;
}
bool isBmrType(int type) {
    return type == 22 || type == 23;
}
// These types are passed over when checkConfiguredDevices fills empty inquiry texts with the
// server's.
bool keepsOwnInquiry(int type) {
    return type == 7 || type == 20 || type == 21;
}

// The copy is made before the old text is freed, so a failed allocation leaves the old text in
// place.
void replaceText(char **dst, const char *src) {
    char *copy = strdup(src);
    if (copy == nullptr) {
        RESGATE_TRACE(0, "cannot allocate memory");
        return;
    }
    free(*dst);
    *dst = copy;
}

// Step 1: a local configuration's inquiry identity.
void setServerInquiry(Tessel *tessel) {
    if (!isLocalTessel(tessel)) return;
    char value[256];
    // The fallback guarantees a terminated text in value even when the lookup answers null.
    if (XMLGetEnv("BVINQUIRY", value, kDefaultInquiry, sizeof value) == nullptr)
        snprintf(value, sizeof value, "%s", kDefaultInquiry);
    // Both sizes count a terminator, so the joined text fits: 16 prefix characters, up to 255 of
    // value and one terminator need 272 of the 273 bytes.
    char identity[sizeof kInquiryPrefix + sizeof value];
    snprintf(identity, sizeof identity, "%s%s", kInquiryPrefix, value);
    // An equal identity is left alone, so a repeated import does not reallocate the string.
    if (tessel->inquiryString == nullptr || strcmp(tessel->inquiryString, identity) != 0)
        replaceText(&tessel->inquiryString, identity);
}

// The stripe sets of category-6 disks that no stripe-set element names yet.
void addNewStripeSets(Tessel *tessel, XMLPDevIterator *pdevs) {
    for (int i = 0; pdevs && i < pdevs->count; ++i) {
        PhysicalDev *pdev = pdevs->entries[i];
        // Sets without members are passed over too, since there would be nothing to copy.
        if (pdev->category != 6 || pdev->stripeSet == nullptr || pdev->stripeSet->memberCount < 1) continue;
        if (hasStripeElement(tessel, pdev->guid)) continue;
        // Both numbers start at -1 so that an address search that finds none can be told apart;
        // the disk is then left without a set in this pass.
        int major = -1, minor = -1;
        getNextBlockDevAddress(tessel, &major, &minor);
        if (major == -1 || minor == -1) continue;
        const StripeSet *from = pdev->stripeSet;
        // Zeroed memory gives a null member array with count 0, the state from which
        // importAppendTo grows it and in which a half-built set can be released.
        auto *set = static_cast<StripeSet *>(calloc(1, sizeof(StripeSet)));
        bool ok = set != nullptr;
        if (ok) {
            set->id1 = from->id1;
            set->id2 = from->id2;
            set->major = major;
            set->minor = minor;
        }
        // The ok flag in the condition ends the copying at the first failed allocation.
        for (int m = 0; ok && m < from->memberCount; ++m) {
            const StripeMember *src = from->members ? from->members[m] : nullptr;
            if (src == nullptr) continue;
            auto *member = static_cast<StripeMember *>(calloc(1, sizeof(StripeMember)));
            ok = member != nullptr && importDup(&member->name, src->name);
            if (ok) {
                member->value = src->value;
                member->flag = src->flag;
                ok = importAppendTo(&set->members, &set->memberCount, member, kPdevStep);
            }
            // A member that failed here has not been joined to the set, so freeing the set below
            // would miss it. Its name may still be null, which free accepts.
            if (!ok && member) {
                free(member->name);
                free(member);
            }
        }
        // Once appended, the set belongs to the configuration; until then it is freed here on
        // failure.
        if (ok) ok = importAppendTo(&tessel->stripeSets, &tessel->stripeSetCount, set, kStripeStep);
        if (!ok) {
            RESGATE_TRACE(0, "cannot allocate memory");
            freeStripeSet(set);
        }
    }
}

// The newer on-disk copy of a data set the configuration holds under the guessed number.
bool copyMovedOn(Tessel *tessel, const UmapInfo *info, int dataSet, int index, const LocalDataSet *held) {
    // The guess must be a real data set number with a valid entry behind it, because index is used
    // on the entries below.
    if (!importIsZeroOrOne(dataSet) || index < 0 || held == nullptr) return false;
    // Timestamps are compared only when the held data set carries the guessed number; otherwise
    // they would describe different copies.
    if (XMLGetSegmentDataset(tessel, held) != dataSet) return false;
    int newest = getPartitionTimestamp(held);
    // Inequality is enough: a held 100 against an entry of 200 answers true, equal values answer
    // false, and a held value of 0 or less gives no basis for comparison.
    return newest > 0 && newest != info->entries[index].timestamp;
}

// Both headers must have been read before either copy is judged. The primary is tried first, and
// the mirror only if the primary shows no difference.
bool diskMovedOn(Tessel *tessel, const UmapInfo *info, const VirtualDev *vdev) {
    if (info->entryCount < 2 || !info->entries[0].headerRead || !info->entries[1].headerRead) return false;
    int index = -1;
    int p = guessPrimaryDataset(info, &index);
    if (copyMovedOn(tessel, info, p, index, getPrimaryDataSet(vdev))) return true;
    int m = guessMirrorDataset(info, &index);
    return copyMovedOn(tessel, info, m, index, getMirrorDataSet(vdev));
}

// Owns its array and frees it on destruction, so it must be passed by pointer or reference: a
// plain copy would free the same array twice.
struct VidList {
    int *vids = nullptr;
    int count = 0;
    int room = 0;
    ~VidList() { free(vids); }
    void add(int vid) {
        if (count == room) {
            int grown = room + kNasStep;
            // The result goes into a second pointer so that a failed realloc does not lose the
            // numbers already gathered.
            auto *more = static_cast<int *>(realloc(vids, sizeof(int) * size_t(grown)));
            if (more == nullptr) {
                RESGATE_TRACE(0, "cannot allocate memory");
                return;
            }
            vids = more;
            room = grown;
        }
        vids[count++] = vid;
    }
};

// Step 5: the configured devices against the disks; the loaded list of those left in the core.
int checkConfiguredDevices(Tessel *tessel, TallyLwUmapInfoList *umap, int fd, VidList *loaded) {
    // Becomes 1 when a device was resolved or taken out for reloading. Filling an inquiry text
    // does not count as a change here.
    int changed = 0;
    bool local = isLocalTessel(tessel);
    TallyLwVDevIterator *it = Tally_newLwVDevIterator(tessel, kMaskAllVdevs, 2);
    for (int i = 0; it && i < Tally_LwVDevIteratorCount(it); ++i) {
        VirtualDev *vdev = Tally_LwVDevIteratorGet(it, i);
        if (vdev == nullptr) continue;
        // Only an empty text is filled; a device that already has an inquiry keeps it.
        if (local && tessel->inquiryString && !keepsOwnInquiry(vdev->type) && !XMLIsVDevDirect(tessel, vdev) &&
            !importHasText(vdev->inquiryString))
            replaceText(&vdev->inquiryString, tessel->inquiryString);
        // The lookup receives this record to work with, so info may point into it and must not be
        // kept beyond this turn of the loop.
        UmapInfo scratch{};
        const UmapInfo *info = vdev->guid ? Tally_findLwUmapInfo(umap, vdev->guid, &scratch) : nullptr;
        bool conflict = info && umapInfoConflict(tessel, info, vdev);
        bool hasClient = XMLVDevHasClient(tessel, vdev->id) != 0;
        if (!isVDevLoaded(vdev->id, fd)) {
            // A device that is not in the core is resolved here only if it conflicts, has a client
            // and offlineImport is 0. It stays off the loaded list either way, so the loading
            // passes consider it.
            if (conflict && offlineImport == 0 && hasClient) {
                RESGATE_TRACE(2, "******** resolve 2\n");
                resolveUmapInfoConflict(tessel, info, vdev);
                changed = 1;
            }
            continue;
        }
        // The timestamps are consulted only without a conflict, since a conflict alone already
        // decides the next step.
        bool moved = info && !conflict && diskMovedOn(tessel, info, vdev);
        // A device with a client is never pulled from under it: it falls through to the loaded
        // list even when the disk differs.
        if ((conflict || moved) && !hasClient) {
            // The device leaves the core while its record still describes what was loaded; only
            // then is the record resolved. With no open descriptor nothing is sent, but the change
            // still counts.
            if (fd != -1) removeVirtualDev(tessel, vdev, fd);
            if (conflict) {
                RESGATE_TRACE(2, "******** resolve 1\n");
                resolveUmapInfoConflict(tessel, info, vdev);
            }
            changed = 1;
            continue;
        }
        // Devices on this list are skipped by the loading passes, whereas one removed above is
        // missing from it and can be added again.
        loaded->add(vdev->id);
    }
    Tally_deleteLwVDevIterator(it);
    return changed;
}

// Step 8.
void removeObsoleteSections(Tessel *tessel) {
    TallyLwVDevIterator *it = Tally_newLwVDevIterator(tessel, kMaskAllVdevs, 2);
    if (it == nullptr) {
        RESGATE_TRACE(0, "MGT_ERROR: cannot get virtual device iterator");
        return;
    }
    for (int i = 0; i < Tally_LwVDevIteratorCount(it); ++i) {
        VirtualDev *vdev = Tally_LwVDevIteratorGet(it, i);
        if (vdev == nullptr || vdev->type == kRepositoryType) continue;
        // A device without a mirror (or primary) has nothing there to remove.
        struct {
            LocalDataSet *set;
            const char *error;
        } sets[] = {{getPrimaryDataSet(vdev), "MGT_ERROR: failed to remove obsolete pdev sections for primary local data set"},
                    {getMirrorDataSet(vdev), "MGT_ERROR: failed to remove obsolete pdev sections for mirror local data set"}};
        for (auto &s : sets) {
            if (s.set == nullptr) continue;
            // A negative answer is only traced and the other data set is still handled; a positive
            // one marks the device as changed; 0 leaves it as it was.
            int r = __remove_obsolete_pdev_sections_lds(tessel, s.set, vdev->guid);
            if (r < 0) RESGATE_TRACE(0, "%s", s.error);
            if (r > 0) importMarkChanged(vdev);
        }
    }
    Tally_deleteLwVDevIterator(it);
}

// Step 9.
void addRepositoryClient(Tessel *tessel) {
    // An existing client ends the step, so repeated imports do not add a second one.
    if (XMLGetTLERepositoryClient(tessel) != nullptr) return;
    char name[512];
    // A configuration named "srv" gets the client "srv-TLE"; a null name gives "-TLE".
    snprintf(name, sizeof name, "%s-TLE", tessel->name ? tessel->name : "");
    SANClient *client = XMLAddSANClient(tessel, name);
    if (client != nullptr) XMLAddVirtualDevToClient(tessel, client, tessel->tleRepository, kRepositoryAccess);
}

// Step 10: a device's size is that of its primary data set's sections.
void recomputeSizes(Tessel *tessel) {
    TallyLwVDevIterator *it = Tally_newLwVDevIterator(tessel, kMaskAllVdevs, 1);
    for (int i = 0; it && i < Tally_LwVDevIteratorCount(it); ++i) {
        VirtualDev *vdev = Tally_LwVDevIteratorGet(it, i);
        if (vdev == nullptr) continue;
        const LocalDataSet *primary = getPrimaryDataSet(vdev);
        long long sum = 0;
        for (int s = 0; primary && primary->sections && s < primary->sectionCount; ++s) {
            const PDevSection *sec = primary->sections[s];
            // Both ends belong to the section, hence the 1: sectors 13000 to 13099 count 100. The
            // cast makes the arithmetic long long before the subtraction.
            if (sec) sum += (long long)sec->lastSector - sec->firstSector + 1;
        }
        // The stored value is the last sector counted from 0, not the number of sectors: one
        // section of 100 gives 99, and sections of 100 and 50 give 149. Without sections the sum
        // stays 0 instead of becoming -1.
        if (sum != 0) --sum;
        int size = int(sum);
        // Only a real difference marks the device, which keeps unchanged devices from being
        // reported as modified.
        if (size != vdev->lastSector) {
            vdev->lastSector = size;
            importMarkChanged(vdev);
        }
    }
    Tally_deleteLwVDevIterator(it);
}

// Step 11: the repository lives only in tleRepository.
void dropRepositoriesFromList(Tessel *tessel) {
    bool dropped = false;
    for (int i = 0; tessel->virtualDevs && i < tessel->virtualDevCount; ++i) {
        VirtualDev *vdev = tessel->virtualDevs[i];
        if (vdev == nullptr || vdev->type != kRepositoryType) continue;
        // The cached lookup result is cleared first, as it would otherwise point at a record that
        // is freed or no longer listed.
        if (tessel->lastVDevLookup == vdev) tessel->lastVDevLookup = nullptr;
        // The configured repository is the same record: it must not be left dangling.
        if (tessel->tleRepository == vdev) continue;
        // The contents go before the record that holds them. The slot is then nulled so that the
        // compaction can close the gap.
        emptyVirtualDev(vdev);
        free(vdev);
        tessel->virtualDevs[i] = nullptr;
        dropped = true;
    }
    // The configured repository is matched by pointer and only unlisted, never freed, because
    // tleRepository still owns it.
    for (int i = 0; tessel->virtualDevs && i < tessel->virtualDevCount; ++i)
        if (tessel->virtualDevs[i] && tessel->virtualDevs[i] == tessel->tleRepository) {
            tessel->virtualDevs[i] = nullptr;
            dropped = true;
        }
    if (dropped) {
        int count = 0;
        // The compacted array and its new count are stored together; an old count would run past
        // the remaining entries.
        tessel->virtualDevs = reinterpret_cast<VirtualDev **>(
            compactPtrArray(reinterpret_cast<void **>(tessel->virtualDevs), tessel->virtualDevCount, &count));
        tessel->virtualDevCount = count;
    }
}

// The gate for sending a device to the core: incomplete devices and foreign ones stay in the
// configuration only.
bool loadable(Tessel *tessel, const VirtualDev *vdev) {
    return XMLIsVDevComplete(tessel, vdev) && !XMLIsVDevForeign(tessel, vdev);
}

// The pass's state over steps 13 to 16.
struct Loader {
    // An fd of -1 is the signal for no core: each step that needs the core tests it, while the
    // configuration work goes on.
    Tessel *tessel;
    int fd;
    // Held by reference, so the list must outlive the loader.
    const VidList &loaded;
    bool written = false;
    // Set once a NAS or BMR connection was made; addMirrors then adds the local client a single
    // time for all of them.
    bool localClient = false;
    VirtualDev **nas = nullptr;
    int nasCount = 0;
    int nasRoom = 0;

    // The configuration written once before a repository or a new tape reaches the emulation.
    void writeOnce() {
        if (written) return;
        // Set before the attempt, so a failure is traced once and not retried for each later tape.
        // _importDisks also reads it to avoid submitting the changes a second time.
        written = true;
        char path[512];
        if (!XMLGetConfFilenameByTessel(tessel, path, sizeof path)) {
            RESGATE_TRACE(0, "MGT_ERROR: no configuration file for %s", tessel->name ? tessel->name : "");
            return;
        }
        submitImportChange(tessel);
        if (writeTessel(path, tessel) != 0) RESGATE_TRACE(0, "MGT_ERROR: cannot write %s", path);
    }

    void loadFirst() {
        TallyLwVDevIterator *it = Tally_newLwVDevIterator(tessel, kMaskLoadFirst, 2);
        for (int i = 0; it && i < Tally_LwVDevIteratorCount(it); ++i) {
            VirtualDev *vdev = Tally_LwVDevIteratorGet(it, i);
            // What checkConfiguredDevices left in the core is not added again.
            if (vdev == nullptr || WasVDevLoaded(loaded.vids, loaded.count, vdev)) continue;
            XMLValidateLocalDataSetTimestamp(vdev);
            if (fd != -1 && loadable(tessel, vdev)) __addVDev(tessel, vdev, 0, 0, fd, nullptr);
            VirtualDev *source = XMLFindStillpointSourceVirtualDev(tessel, vdev);
            // This is for a source that stayed in the core: the loading passes skip it, so its
            // snapshot resource and policy are set up here, after the device just handled. A
            // source not yet loaded is passed over.
            if (fd == -1 || source == nullptr || source->snapshotResource == nullptr ||
                !WasVDevLoaded(loaded.vids, loaded.count, source))
                continue;
            const SnapshotResource *res = source->snapshotResource;
            spioSetupResourceDelayDXML(source->id, res->vid, 0, fd, nullptr);
            spioSetPolicy(source->id, res->policyFlag, kStillpointPolicyFlag2, res->policyOption, res->policyValue, fd);
        }
        Tally_deleteLwVDevIterator(it);
    }

    void loadTape(VirtualDev *vdev) {
        const VirtualDev *repo = tessel->tleRepository;
        if (repo && isVDevLoaded(repo->id, fd)) {
            int status = 0;
            // The query serves as a test of whether the emulation already knows the tape. An
            // answer is just freed; null leads to the write and then the add.
            VTAPE_INFO *info = tleNewVTapeInfo(vdev->id, &status, fd);
            if (info != nullptr) {
                free(info);
            } else {
                writeOnce();
                tleAddTape(tessel, vdev, fd);
            }
        }
        update_tape_property(vdev, fd);
    }

    void loadRest() {
        TallyLwVDevIterator *it = Tally_newLwVDevIterator(tessel, kMaskLoadRest, 2);
        for (int i = 0; it && i < Tally_LwVDevIteratorCount(it); ++i) {
            VirtualDev *vdev = Tally_LwVDevIteratorGet(it, i);
            if (vdev == nullptr || WasVDevLoaded(loaded.vids, loaded.count, vdev)) continue;
            XMLValidateLocalDataSetTimestamp(vdev);
            // Connections are made ahead of the descriptor test, so they also enter the
            // configuration in a pass that loads nothing.
            if ((isNasType(vdev->type) || isBmrType(vdev->type)) && loadable(tessel, vdev)) {
                int r = isNasType(vdev->type) ? XMLAddVDevConnection(tessel, vdev->id, vdev->name)
                                               : XMLAddBMRConnection(tessel, vdev->id, vdev->name);
                if (r == 0) localClient = true;
            }
            if (fd == -1) continue;
            // With NAS off, types 2, 11 and 6 stay out of the core and therefore out of the
            // caller's list.
            if (!tessel->nasEnabled && (isNasType(vdev->type) || vdev->type == 6)) continue;
            if (!loadable(tessel, vdev)) continue;
            // The write must precede the add in the next step, because the repository has to find
            // the configuration already on disk.
            if (vdev->type == kRepositoryType) writeOnce();
            __addVDev(tessel, vdev, 0, 0, fd, nullptr);
            // The tape is announced to the emulation only after the core was given the device.
            if (isTapeType(vdev->type)) loadTape(vdev);
            // NAS devices are collected for the caller instead of being given to SAN clients; the
            // other devices are assigned to theirs at once.
            if (isNasType(vdev->type))
                appendPlain(&nas, &nasCount, &nasRoom, vdev, kNasStep);
            else
                _addSANClientByVID(tessel, vdev->id, fd);
        }
        Tally_deleteLwVDevIterator(it);
    }

    void addMirrors(const ImportMirrorList &mirrors) {
        if (fd == -1) return;
        for (int i = 0; i < mirrors.count; ++i) {
            VirtualDev *vdev = mirrors.vdevs[i];
            if (vdev == nullptr) continue;
            if (!tessel->nasEnabled && isNasType(vdev->type)) continue;
            if (XMLIsVDevForeign(tessel, vdev)) continue;
            addVDevMirror(tessel, vdev, fd);
        }
        // Comes last, when the devices and their mirrors have been sent.
        if (localClient) addLocalClient(tessel, fd);
    }
};

}  // namespace

int submitImportChange(Tessel *tessel) {
    if (tessel == nullptr) return -1;
    // A changeState of 1 is sent as an add and 2 as a modification; other values send nothing.
    auto submit = [tessel](VirtualDev *vdev) {
        if (vdev == nullptr) return;
        if (vdev->changeState == 1) ul_submit_add_tape_ex(tessel, vdev);
        if (vdev->changeState == 2) ul_submit_mod_tape_ex(tessel, vdev);
    };
    XMLVDevIterator *it = XMLGetVDevIterator(tessel, kMaskTapes16);
    for (int i = 0; it && i < it->count; ++i) submit(it->entries[i]);
    // The tape list holds the tapes the iterator gave as well: each tape is submitted once.
    for (int i = 0; tessel->tapeDevs && i < tessel->tapeDevCount; ++i) {
        VirtualDev *tape = tessel->tapeDevs[i];
        if (tape == nullptr || !isTapeType(tape->type)) continue;
        bool seen = false;
        // Records are compared by address, so a tape is skipped only if the iterator gave the very
        // same record.
        for (int k = 0; it && k < it->count && !seen; ++k) seen = it->entries[k] == tape;
        if (!seen) submit(tape);
    }
    // Only the iterator is released; the devices it lists belong to the configuration.
    free(it);
    return 0;
}

int update_tape_property(VirtualDev *vdev, int fd) {
    // Only properties whose media type code is still -1 are filled, so values already known are
    // not overwritten.
    if (vdev == nullptr || vdev->tapeProperties == nullptr || vdev->tapeProperties->mediaTypeCode != -1) return -1;
    int status = 0;
    VTAPE_INFO *info = tleNewVTapeInfo(vdev->id, &status, fd);
    if (info == nullptr) return -1;
    // The texts are replaced by the copy itself.
    upd_info_to_tape_prop(vdev->tapeProperties, info, fd);
    free(info);
    return -1;
}

// Answers -1 for a null configuration, otherwise the first nonzero result of the check and the two
// segment steps, or 0. A positive result means the configuration changed and still has to be
// stored by the caller unless the loader wrote it.
int _importDisks(Tessel *tessel, int load, VirtualDev ***nasList, int *nasCount) {
    if (tessel == nullptr) return -1;
    RESGATE_TRACE(0, "begin import");
    setServerInquiry(tessel);

    XMLPDevIterator *pdevs = XMLGetPhysicalDevIterator(tessel, kMaskAllPdevs);
    setResBusy(1);
    int fd = openRetry(KBVCONF_DEVICE, O_RDWR);
    if (fd < 0) {
        // A device that cannot be opened does not stop the import: the configuration is still
        // rebuilt, with -1 standing for no core. The failure is traced only when loading was asked
        // for.
        char err[STRERROR_MT_LEN];
        if (load) RESGATE_TRACE(0, "_importDisks() cannot open %s: %s\n", KBVCONF_DEVICE, strerror_mt(errno, err));
        fd = -1;
    }
    addAllSCSIAliasing(tessel, fd);

    // Shared by the configured-device check and both segment steps, so it is freed only after
    // them.
    TallyLwUmapInfoList *umap = Tally_newLwUmapInfoList();
    gatherUmapInfo(tessel, umap);
    addNewStripeSets(tessel, pdevs);
    free(pdevs);

    VidList loaded;
    // Must run before the segment steps and the loader, as all of them rely on the finished list
    // of loaded devices.
    int result = checkConfiguredDevices(tessel, umap, fd, &loaded);

    // Closing the descriptor and setting it to -1 is what turns the rest into a configuration-only
    // pass; the later steps need no load test of their own.
    if (!load) {
        if (fd != -1) close(fd);
        fd = -1;
        setResBusy(0);
    } else {
        setResLoading(1);
    }

    ImportMirrorList mirrors;
    TallyLwPDevSegmentList *segments = Tally_newLwPDevSegmentList(tessel, 1, 2);
    if (segments != nullptr) {
        int r = importPDevSegmentList(tessel, segments, loaded.vids, loaded.count, &mirrors, umap);
        // The first nonzero result stands, so a change found by the check is not replaced by a
        // later 0.
        if (result == 0) result = r;
        r = assignResourcesFromSegmentList(tessel, segments, loaded.vids, loaded.count, &mirrors, umap, fd);
        if (result == 0) result = r;
        Tally_deleteLwPDevSegmentList(segments);
    }

    // Obsolete sections go before the sizes are computed, since recomputeSizes adds up whatever
    // sections remain.
    removeObsoleteSections(tessel);
    addRepositoryClient(tessel);
    recomputeSizes(tessel);
    validateTessel(tessel);
    dropRepositoriesFromList(tessel);
    Tally_deleteLwUmapInfoList(umap);

    Loader loader{tessel, fd, loaded};
    // The order matters: the first group goes ahead of the rest, and mirrors are added once their
    // devices have been through loading.
    loader.loadFirst();
    loader.loadRest();
    loader.addMirrors(mirrors);

    free(mirrors.vdevs);
    if (nasList) {
        *nasList = loader.nas;
        // The array now belongs to the caller, who releases it with free. Clearing the pointer
        // keeps the free below from taking it back; without a caller's list that free releases it.
        loader.nas = nullptr;
    }
    if (nasCount) *nasCount = nasList ? loader.nasCount : 0;
    free(loader.nas);
    if (load) setResLoading(0);
    if (fd != -1) close(fd);
    if (result > 0 && !loader.written) submitImportChange(tessel);
    // Rises by one per changing pass, however many devices changed.
    if (result > 0) tessel->updateCount++;
    return result;
}

// The pass finds its disks through the configuration, so null and 0 will do for the disk array and
// its count.
int importDisks(Tessel *tessel, PhysicalDev **, int, VirtualDev ***nasList, int *nasCount) {
    return _importDisks(tessel, 1, nasList, nasCount);
}

// Nothing is loaded in this form, so the NAS list comes back empty and is only released here.
int importDisksToXML(Tessel *tessel, PhysicalDev **, int) {
    VirtualDev **nas = nullptr;
    int count = 0;
    int r = _importDisks(tessel, 0, &nas, &count);
    free(nas);
    return r;
}

int rebuildVdevFromPartition(Tessel *tessel, int load, VirtualDev ***nasList, int *nasCount) {
    // Cleared before the early returns below, so a caller can free the list whatever path was
    // taken.
    if (nasList) *nasList = nullptr;
    if (nasCount) *nasCount = 0;
    const char *env = getenv("VTLNEWIMPORT");
    // Text that is no number converts to 0: unset, "0" and "x" choose the main pass, "1" the other
    // method.
    long method = env ? strtol(env, nullptr, 10) : 0;
    RESGATE_TRACE(0, "using %s import method", method ? "new" : "old");
    if (method != 0) return rebuildVirtualDevices(tessel, load);

    XMLPDevIterator *it = XMLGetPhysicalDevIterator(tessel, kMaskAllPdevs);
    if (it == nullptr) return 0;
    PhysicalDev **virtualized = nullptr;
    int count = 0, room = 0;
    for (int i = 0; i < it->count; ++i)
        if (it->entries[i] && it->entries[i]->category == 1)
            appendPlain(&virtualized, &count, &room, it->entries[i], kPdevStep);
    int r = 0;
    // Without a disk of category 1 the pass does not run, the answer is 0 and updateCount stays as
    // it was.
    if (count > 0)
        r = load ? importDisks(tessel, virtualized, count, nasList, nasCount)
                 : importDisksToXML(tessel, virtualized, count);
    free(virtualized);
    free(it);
    return r;
}

// Loads into the core as well as writing the result to the second path. The file is written even
// if the import failed, and a failed write replaces the import's answer.
int rebuildVdevToFile(const char *inPath, const char *outPath) {
    Tessel *tessel = readTessel(inPath);
    if (tessel == nullptr) {
        RESGATE_TRACE(0, "Can't read Tessel from file: %s\n", inPath ? inPath : "");
        return -1;
    }
    VirtualDev **nas = nullptr;
    int count = 0;
    int r = rebuildVdevFromPartition(tessel, 1, &nas, &count);
    free(nas);
    int w = writeTessel(outPath, tessel);
    if (w != 0) {
        RESGATE_TRACE(0, "Fail to write Tessel to file: %s\n", outPath ? outPath : "");
        r = w;
    }
    freeTessel(tessel);
    return r;
}

// Reads and rewrites the same file; load decides whether the core is involved. A write error takes
// precedence over the import's result.
int _rebuildVdev(const char *path, int load) {
    Tessel *tessel = readTessel(path);
    if (tessel == nullptr) return -1;
    VirtualDev **nas = nullptr;
    int count = 0;
    int r = rebuildVdevFromPartition(tessel, load, &nas, &count);
    free(nas);
    int w = writeTessel(path, tessel);
    freeTessel(tessel);
    return w != 0 ? w : r;
}

int rebuildVdev(const char *path) {
    return _rebuildVdev(path, 1);
}
