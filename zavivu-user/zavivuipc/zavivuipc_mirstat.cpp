// Program 7: mirror status, served inside the server from the dynamic configuration. One batch of
// requests shares a cache of locked, parsed configurations that is written back once at its end.
#include <cstdio>
#include <cstring>
#include <list>
#include <new>
#include <string>

#include "bvntrace.h"
#include "qlnxml.h"
#include "qxutil.h"
#include "zavivuipc_int.h"

namespace {

// Longer paths are refused in dxml_by_vid, so the copy into the entry's buffer of 256 bytes is not
// cut short.
constexpr size_t kPathMax = 255;

// A cached entry holds its lock from before the parse until dxml_deinit, so reading, changing and
// writing back happen under one lock.
struct dxml_entry {
    QXLOCK *lock;
    bool changed;
    DynamicInfo *dbge;
    char path[kPathMax + 1];
    int write_rc;  // result of the write-back, 0 until then
};

typedef std::list<dxml_entry *> dxml_cache;

const char *state_text(int state) {
    return state == 0 ? "<in-sync>" : state == 1 ? "<out-of-sync>" : "<unknown>";
}

dxml_entry *alloc_new_dxml(const char *path) {
    auto *e = new (std::nothrow) dxml_entry{};
    if (e == nullptr) {
        tlog_msg(0, "alloc_new_dxml( '%s' ): memory allocation failure", path);
        return nullptr;
    }
    snprintf(e->path, sizeof e->path, "%s", path);
    return e;
}

// Finds the configuration path of vid and returns the cached entry for that path, or locks and
// parses a new one. Devices that share a path share an entry, so a get that follows a set in the
// same batch sees the new state before it is written.
dxml_entry *dxml_by_vid(dxml_cache *cache, int vid) {
    char dir[512];
    std::string path;
    if (XMLGetConfPathByVID(vid, dir, sizeof dir)) path = std::string(dir) + "/brevan.dat";
    if (path.empty() || path.size() > kPathMax) {
        tlog_msg(0, "dxml_by_vid( vid:%d ): failed to open '%s'", vid, path.c_str());
        return nullptr;
    }
    for (dxml_entry *e : *cache)
        if (path == e->path) return e;
    dxml_entry *e = alloc_new_dxml(path.c_str());
    if (e == nullptr) return nullptr;
    e->lock = qxLockDXML(e->path, 15);
    if (e->lock == nullptr) {
        tlog_msg(0, "dxml_by_vid( vid:%d ): failed to open '%s'", vid, e->path);
        delete e;
        return nullptr;
    }
    e->dbge = readDynamicInfo(e->path);
    if (e->dbge == nullptr) {
        tlog_msg(0, "get_vdev_dxml, cannot parse dynamic configuration %s", e->path);
        // The entry is not in the cache yet, so dxml_deinit would not release this lock.
        qxUnlockSem(e->lock, 0);
        delete e;
        return nullptr;
    }
    cache->push_back(e);
    return e;
}

// Passes a null entry through, so callers need one null check for both a missing configuration and
// a missing device.
DIVirtualDev *dxml_get_vid(dxml_entry *e, int vid) {
    return e ? getDIVirtualDev(e->dbge, vid) : nullptr;
}

void dxml_has_changed(dxml_entry *e) {
    e->changed = true;
}

// Writes every changed configuration back and tells the management side once.
void dxml_writeback(dxml_cache *cache) {
    bool written = false;
    for (dxml_entry *e : *cache) {
        if (!e->changed || e->dbge == nullptr) continue;
        e->write_rc = cacheDynamicInfo(e->path, e->dbge);
        // Cleared even when the write failed, so the second pass from dxml_deinit does not repeat
        // it; the failure stays in write_rc.
        e->changed = false;
        written = written || e->write_rc == 0;
    }
    if (written) zavivuipc__write_to_mgtpipe("dxml updated", 12);
}

// Releases the cache: what is still unwritten is written back, then each entry is freed and unlocked.
void dxml_deinit(dxml_cache *cache) {
    dxml_writeback(cache);
    for (dxml_entry *e : *cache) {
        if (e->dbge == nullptr) tlog_msg(0, "dxml_deinit: '%s' dbge is NULL", e->path);
        freeDynamicInfo(e->dbge);
        qxUnlockSem(e->lock, 0);
        delete e;
    }
    cache->clear();
}

// An answer held back until the batch's configurations are on disk, so "set" succeeds only once
// its change is stored.
struct mirstat_answer {
    uint32_t reqnum;
    int32_t words[4];
    int nwords;
    // Points into the batch's cache and is valid only until dxml_deinit.
    dxml_entry *entry;  // the configuration a set changed, else null
};

// Applies one request to the cached configurations and fills in its answer. False means the
// request was malformed and no reply is posted for it; an unknown device still returns true, with
// status -19.
bool mirstat_one(dxml_cache *cache, const zavivuipc__args *a, mirstat_answer *ans) {
    ans->reqnum = a->reqnum;
    ans->entry = nullptr;
    uint32_t fn = a->function;
    // A get carries one word, the device number; a set carries four. Longer arguments are
    // accepted, shorter ones refused, because the word readers do not check the size themselves.
    uint32_t need = fn == MIRSTAT_GET ? 4 : 16;
    if (fn > MIRSTAT_SET) {
        tlog_msg(0, "Mirror status upcall handler: unknown function %u", fn);
        return false;
    }
    if (zvipc_argsize(a) < need) {
        tlog_msg(0,
                 "Mirror status upcall handler: record size mismatch for function %u; given %u, should be %u",
                 fn, zvipc_argsize(a), need);
        return false;
    }
    if (fn == MIRSTAT_GET) {
        int vid = zvipc_sword(a, 0);
        tlog_msg(3, "Mirror get status vid:%d", vid);
        DIVirtualDev *d = dxml_get_vid(dxml_by_vid(cache, vid), vid);
        ans->nwords = 4;
        if (d == nullptr) {
            tlog_msg(0, "mirror-get-status: no vid %d in dxml", vid);
            // The failure keeps the four-word layout of a successful get, with the device number
            // echoed in the second word.
            ans->words[0] = -19, ans->words[1] = vid, ans->words[2] = 0, ans->words[3] = 0;
            return true;
        }
        tlog_msg(3, "Mirror status for vid:%d is state:%s sync'd:%u", vid, state_text(d->mirrorStatus.state),
                 d->mirrorStatus.sectorsSynced);
        ans->words[0] = 0, ans->words[1] = vid;
        ans->words[2] = d->mirrorStatus.state, ans->words[3] = int32_t(d->mirrorStatus.sectorsSynced);
        return true;
    }
    int vid = zvipc_sword(a, 1);
    // Only the low byte is kept: 0x101 is stored as state 1.
    uint8_t state = uint8_t(zvipc_word(a, 2) & 0xff);
    uint32_t synced = zvipc_word(a, 3);
    tlog_msg(3, "Mirror set status vid:%d state:%s sync'd:%u", vid, state_text(state), synced);
    dxml_entry *e = dxml_by_vid(cache, vid);
    DIVirtualDev *d = dxml_get_vid(e, vid);
    ans->nwords = 1;
    if (d == nullptr) {
        tlog_msg(0, "mirror-set-status: no vid %d in dxml", vid);
        ans->words[0] = -19;
    } else {
        d->mirrorStatus.state = state;
        d->mirrorStatus.sectorsSynced = synced;
        dxml_has_changed(e);
        // Provisional, since the change is only in memory so far; mirstat_listexec replaces it if
        // the write-back fails.
        ans->words[0] = 0;
        ans->entry = e;
    }
    tlog_msg(3, "Mirror-Set-Status, status: %d", ans->words[0]);
    return true;
}

void mirstat_listexec(const std::vector<zavivuipc__args *> &batch) {
    dxml_cache cache;
    std::vector<mirstat_answer> answers;
    for (const zavivuipc__args *a : batch) {
        mirstat_answer ans;
        if (mirstat_one(&cache, a, &ans)) answers.push_back(ans);
    }
    // Written here and not left to dxml_deinit, which frees the entries whose write_rc is read
    // next.
    dxml_writeback(&cache);
    for (mirstat_answer &ans : answers) {
        // Sets that share a configuration share its result: if its write returns -5, each of them
        // answers -5. Gets have a null entry and keep their answer.
        if (ans.entry && ans.entry->write_rc != 0) {
            tlog_msg(0, "mirror-set-status: cannot store dynamic configuration %s (%d)", ans.entry->path,
                     ans.entry->write_rc);
            ans.words[0] = ans.entry->write_rc;
        }
    }
    // Released before the replies go out, so a requester that acts on its answer finds the
    // configurations stored and unlocked by this batch.
    dxml_deinit(&cache);
    for (const mirstat_answer &ans : answers) {
        // Room for the longest answer: a get sends 16 bytes, a set 4.
        unsigned char reply[16];
        for (int i = 0; i < ans.nwords; ++i) store_le32(reply + 4 * i, uint32_t(ans.words[i]));
        zavivuipc__post_reply(ans.reqnum, reply, 4 * ans.nwords);
    }
    // The batch has at least the node that started it, so front and back are valid.
    tlog_msg(2, "mirstat_listexec processed requests %lu..%lu", (unsigned long)batch.front()->reqnum,
             (unsigned long)batch.back()->reqnum);
}

}  // namespace

// Only queues a copy, so the requester's thread does not wait for configuration locks here. Zero
// means the answer will come from the batch, negative that queuing failed.
int pgm_mirstatus(int, zavivuipc__args *args) {
    return zavivuipc__defer_listexec(mirstat_listexec, args);
}
