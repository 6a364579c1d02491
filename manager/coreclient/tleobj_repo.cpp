// The repository's attach and start-up, and the tapes it is missing (tleobj.h).
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "bv_clock.h"
#include "conf_fd.h"
#include "fc_wwpn.h"
#include "mgr_trace.h"
#include "mgtnotice.h"
#include "primary_loader.h"
#include "qlnlog.h"
#include "qlnxml_lookup.h"
#include "resgate.h"
#include "resgate_client_util.h"
#include "resgate_sanclient.h"
#include "resgate_util.h"
#include "tally.h"
#include "tlectl.h"
#include "tleioctl.h"
#include "tleloc.h"
#include "tleobj.h"

namespace {

// Repository states the emulation reports to command 120.
enum : int { REP_READY = 0, REP_STARTING = 1, REP_FAILED = 2, REP_FAILED2 = 3, REP_BUSY = 5 };
// The top bit is set, so the int that tleAddRepository returns is negative, and being non-zero it
// also leads to the failure event.
constexpr uint32_t kNoRepositoryClient = 0x80000313u;
constexpr int kAttachFailedEvent = 10496;
constexpr int kEventCategoryInit = 2;
// One second. The wait comes before each check, so a start-up that is polled takes at least this
// long.
constexpr uint64_t kPollUs = 1000000;
// Tapes whose configured media type maps to this code are compared with the vault's own answer
// after they are added.
constexpr int kMediaCodeSuspect = 1;

// Null until a source is set; the attach then carries an all-zero MAC address.
std::atomic<TleMacTextFn> g_mac_text{nullptr};

// Six bytes from "%x:%x:%x:%x:%x:%x"; zero unless all six are there and within a byte.
void parse_mac(const char *text, uint8_t mac[6]) {
    memset(mac, 0, 6);
    unsigned v[6];
    if (!text || sscanf(text, "%x:%x:%x:%x:%x:%x", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5]) != 6) return;
    // All six values are checked before the first is stored, so "0:1:2:3:4:100" leaves six zero
    // bytes and not five good ones and a gap.
    for (unsigned x : v)
        if (x > 0xFF) return;
    for (int i = 0; i < 6; ++i) mac[i] = uint8_t(v[i]);
}

// The repository's client; one found only by its "<server>-TLE" name is attached to the repository's
// device first (its result only traced).
SANClient *repository_client(Tessel *tessel, int rep) {
    // A client found through the configuration is returned as it is; only the search by name below
    // sends the attach command.
    if (SANClient *c = XMLGetTLERepositoryClient(tessel)) return c;
    char name[300];
    snprintf(name, sizeof name, "%s-TLE", tessel->name ? tessel->name : "");
    for (int i = 0; i < tessel->sanClientCount; ++i) {
        SANClient *c = tessel->sanClients[i];
        if (!c || !c->name || strcasecmp(c->name, name) != 0) continue;
        // A failure here does not drop the client: it is still returned, and the caller goes on to
        // the repository attach.
        if (sanclient_list_cmd(SANCLIENT_CODE_ADD, rep, c->id, FC_ATTR_EXCLUSIVE) < 0)
            RESGATE_TRACE(0, "ioctl add-clients errno = %d", errno);
        return c;
    }
    return nullptr;
}

// The log lock is held from the init to the release, so another writer taking the same lock cannot
// get in between the steps.
void record_attach_failure() {
    QLNLogLock();
    QLNInitEventLog("DIVOZA_ZAZE", kEventCategoryInit);
    QLNRecordEventText(nullptr, 'E', 0, kAttachFailedEvent, "Failed to attach tle repository", 0);
    QLNReleaseEventLog();
    QLNLogUnlock();
}

// The keys of the media-check tree are the configured tapes; compared by VID.
int compare_vdev(const void *a, const void *b) {
    // The lookup in tleAddMissingTapes passes the address of a plain int VID while the tree holds
    // VirtualDev pointers, so the comparison has to read both kinds of key alike.
    return compareTapeID(a, b);
}

}  // namespace

// Takes effect at the next attach; null switches the source off again.
void tleSetMacTextSource(TleMacTextFn fn) {
    g_mac_text.store(fn);
}

// Attaches the repository through its client and, outside recovery mode, continues its start-up,
// polls until it settles and adds the missing tapes. Returns 0 on success; otherwise the attach or
// check command's result, the missing-client code, or -1 for bad arguments, an unusable descriptor
// or a failed state.
int tleAddRepository(Tessel *tessel, VirtualDev *repository, int createNew, int fd) {
    if (!tessel || !repository) return -1;
    ConfFd dev(fd);
    if (!dev.ok()) return -1;
    const int rep = repository->id;
    const int recover = doRecoverTLE();
    int ret = 0;
    SANClient *client = repository_client(tessel, rep);
    if (!client) {
        RESGATE_TRACE(0, "MGT_ERROR: missing client information for TLE repository");
        ret = int(kNoRepositoryClient);
    } else {
        // The client is added before the attach command, whose record names it by id.
        addSANClient(tessel, client, dev.get());
        S_ATTACH_REPOSITORY att{};
        // The flag is one byte wide: a plain cast would turn a createNew of 256 into 0, so any
        // non-zero value is made 1 first.
        att.bCreateNew = uint8_t(createNew ? 1 : 0);
        att.bRecoveryMode = uint8_t(recover ? 1 : 0);
        att.RepID = uint32_t(rep);
        att.iClientID = client->id;
        char mac[256] = {};
        // The pointer is loaded once, so the null test and the call use the same function even if
        // another thread replaces it. Without a source, or when it fails, the address stays zero.
        if (TleMacTextFn f = g_mac_text.load(); f && f(mac, sizeof mac) == 0) parse_mac(mac, att.ucMACAddress);
        RESGATE_TRACE(3, "========= Attach object repository vid %d recover mode = %d", rep, recover);
        ret = tleioctl(TLE_ATTACH_REPOSITORY, &att, dev.get());
        if (ret != 0) {
            RESGATE_TRACE(0, "Attach repository vid %d failed return %d", rep, ret);
        } else {
            remove_repository_list(tessel->name);
            set_callback_init_obj_repository(init_obj_repository);
            // In recovery mode the work ends with the attach: no start-up, no polling and no
            // tapes, and ret stays 0.
            if (!recover) {
                int h = v_open_vdev_info(tessel->name);
                if (h >= 0) {
                    v_reopen_vdev_info(tessel->name, h);
                    v_close(h);
                }
                // Either the continue command is sent here or the configuration's file name is
                // handed to notifyAddPrimary; the polling below follows in both cases.
                if (!inAddPrimary) {
                    RESGATE_TRACE(0, "Continue repository vid %d startup", rep);
                    S_CONTINUE_REPOSITORY_INIT cont{};
                    cont.RepID = uint32_t(rep);
                    // This result is only traced. Whether the start-up worked is decided by the
                    // polling.
                    int c = tleioctl(TLE_CONTINUE_REPOSITORY_INIT, &cont, dev.get());
                    RESGATE_TRACE(0, "Continue repository vid %d startup return %d", rep, c);
                } else {
                    char conf[512] = {};
                    XMLGetConfFilenameByTessel(tessel, conf, sizeof conf);
                    notifyAddPrimary(conf, 0);
                }
                int status;
                // Ends when the check command fails, when a failed state is reported, or at a
                // state other than starting and busy.
                for (;;) {
                    bv_sleep_us(kPollUs);
                    S_CHECK_REPOSITORY chk{};
                    chk.repvid = uint32_t(rep);
                    // Preset to starting, so a successful reply that leaves the field untouched
                    // means another round, not ready, which is 0.
                    chk.status = REP_STARTING;
                    ret = tleioctl(TLE_CHECK_REPOSITORY, &chk, dev.get());
                    status = chk.status;
                    RESGATE_TRACE(0, "repository vid %d status checked %d ret %d", rep, status, ret);
                    if (ret != 0) {
                        RESGATE_TRACE(0, "Check repository vid %d returns failed status %d", rep, status);
                        break;
                    }
                    if (status == REP_FAILED || status == REP_FAILED2) {
                        RESGATE_TRACE(0, "Check repository vid %d returns failed status %d ret %d", rep, status, ret);
                        // The command itself returned 0, so the failed state has to be turned into
                        // an error for the event below to be recorded.
                        ret = -1;
                        break;
                    }
                    if (status != REP_STARTING && status != REP_BUSY) break;
                }
                // Recovery mode is asked again instead of using the value read at the start, so a
                // switch during the polling still keeps the tapes from being added. A settled
                // state other than ready, such as 4, also skips them but leaves ret at 0.
                if (ret == 0 && status == REP_READY && !doRecoverTLE()) {
                    if (createNew) {
                        RESGATE_TRACE(0, "Copy vdev info file data to object repository");
                        int c = v_copy_vdev_info_from_file(tessel->name);
                        RESGATE_TRACE(0, "Copy vdev info from file returns %d", c);
                        // A failed copy skips only the tape init; the tapes are still added below.
                        if (c == 0) {
                            RESGATE_TRACE(0, "tape lite init after copy file");
                            tape_lite_init(tessel->name);
                        }
                    }
                    tleAddMissingTapes(tessel, createNew, dev.get());
                }
            }
        }
    }
    RESGATE_TRACE(3, "========= End attach object repository vid %d recover mode = %d ret = %d", rep, recover, ret);
    if (ret == 0) {
        int minutes = 0;
        if (get_time_zone(&minutes) == 0 && tle_set_time_zone(minutes, dev.get()) != 0)
            RESGATE_TRACE(0, "MGT_WARNING: Failed to set tle timezone");
    } else {
        // Reached for a missing client, a failed attach and a failed start-up, but not for the
        // early -1 returns at the top.
        record_attach_failure();
    }
    return ret;
}

// Adds the configured tapes whose VIDs the repository does not hold, then corrects the media type
// of suspect ones from the vault's list. Returns -1 only when it cannot start; tapes that fail to
// be added do not change the 0.
int tleAddMissingTapes(Tessel *tessel, int newRepository, int fd) {
    if (!tessel) return -1;
    ConfFd dev(fd);
    if (!dev.ok()) return -1;
    RESGATE_TRACE(3, "trying to add missing virtual tapes back to the repository");
    if (newRepository)
        RESGATE_TRACE(3, "add all vtapes to the repository directly. skip detecting whether those vtapes already "
                         "exist in the repository or not because this is a new repository");
    rbtree *held = tleNewTapeVIDTree();
    if (!held) {
        RESGATE_TRACE(0, "Gather tape vid list failed to allocate tree for host %s.", tessel->name ? tessel->name : "");
        return -1;
    }
    // May be null: the tapes are then still added and only the media-type correction is left out.
    rbtree *suspects = rbinit(compare_vdev);
    int errors = tleGatherTapeVIDList(tessel, held, dev.get());
    RESGATE_TRACE(0, "Gather tape vid list error count %d for host %s.", errors, tessel->name ? tessel->name : "");

    TallyLwVDevIterator *tapes = Tally_newLwVDevIterator(tessel, XML_MASK_TAPES17, 2);
    for (int i = 0; i < Tally_LwVDevIteratorCount(tapes); ++i) {
        VirtualDev *t = Tally_LwVDevIteratorGet(tapes, i);
        if (!newRepository) {
            RESGATE_TRACE(3, "detecting whether tape %d exists in the repository or not", t->id);
            if (tleIsTapeVIDInList(held, t->id)) {
                RESGATE_TRACE(3, "vtape vid=%d is already in the repository", t->id);
                continue;
            }
        }
        RESGATE_TRACE(3, "Add missing tape vid=%d back to the vault", t->id);
        // The result is not looked at, so one tape that fails does not keep the rest from being
        // tried.
        tleAddTape(tessel, t, dev.get());
        // Only tapes that reach this point can become suspects; those already held were skipped
        // above.
        if (suspects && t->tapeProperties &&
            tleMapMediaTypeCode(t->tapeProperties->mediaType, dev.get()) == kMediaCodeSuspect) {
            RESGATE_TRACE(5, "Insert import suspect vid %d media type %s", t->id, t->tapeProperties->mediaType);
            rbsearch(t, suspects);
        }
    }
    rbdestroy(held);
    if (suspects) {
        int fixed = 0, count = 0, status = 0;
        // Read after the loop, so that the list can include the tapes just added.
        VTAPE_INFO *vault =
            tleNewVirtualTapeInfoByVault(tessel->tleRepository ? tessel->tleRepository->id : 0, &count, &status,
                                         dev.get());
        for (int i = 0; vault && i < count; ++i) {
            RESGATE_TRACE(5, "Tape Info vid %d media type %d", int(vault[i].VID), vault[i].ucMediaType);
            int key = int(vault[i].VID);
            auto *t = static_cast<VirtualDev *>(const_cast<void *>(rbfind(&key, suspects)));
            if (!t) continue;
            const char *name = tleGetMediaTypeString(vault[i].ucMediaType, dev.get());
            TapeProperties *p = t->tapeProperties;
            // The comparison minds case, so a configured "dltiv" is rewritten when the table says
            // "DLTIV", although both map to the same code.
            if (!name || !p || (p->mediaType && strcmp(p->mediaType, name) == 0)) continue;
            char *copy = strdup(name);
            // The copy is made before the old text is freed, so running out of memory leaves the
            // tape with its former type.
            if (!copy) continue;
            RESGATE_TRACE(5, "Fix vid %d media type to %s", t->id, name);
            free(p->mediaType);
            p->mediaType = copy;
            ul_submit_mod_tape_ex(tessel, t);
            ++fixed;
        }
        free(vault);
        rbdestroy(suspects);
        // The configuration is written once after all corrections, and not at all when nothing
        // changed.
        if (fixed > 0) xml_write_tessel(tessel);
    }
    Tally_deleteLwVDevIterator(tapes);
    return 0;
}
