// The emulation's query commands as heap objects a management caller keeps, and the device support
// file read for command 2.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "conf_fd.h"
#include "mgr_trace.h"
#include "tleioctl.h"

namespace {

// Turns emulation queries into heap objects: a record gets its keys, goes out through tleioctl,
// and its answer is copied or collected into a fresh allocation. Queries for a single object go
// through new_info; list getters first learn how many entries to expect, or offer a fixed room,
// and mostly end in new_list. A getter that needs several requests opens the device once and hands
// that descriptor to each of them. open_failure reads errno, so it has to be called straight after
// the step that failed. The support file getter sends nothing and works on the disk alone.
int open_failure() {
    return int(TLE_RESULT_FAILED | (uint32_t(errno) & 0xFFFFu));
}

// Zeroed room for n entries; at least one, so that an empty answer is told from no memory.
template <class T>
T *new_array(int n) {
    // Entries the emulation leaves unwritten read as zeros. No constructor runs, so T has to be a
    // plain struct.
    return static_cast<T *>(calloc(size_t(n > 0 ? n : 1), sizeof(T)));
}

// Sends a zeroed record with its keys set by fill and answers a heap copy of its information part.
template <class Rec, class Info, class Fill>
Info *new_info(int sub, Info Rec::*part, Fill fill, int *status, int fd) {
    // Without a status pointer a failure could not be told, so nothing is opened or sent.
    if (!status) return nullptr;
    *status = 0;
    // Opening here, ahead of tleioctl, gives a failed open a negative word, which callers test
    // for; tleioctl itself would answer a small positive errno. Errno 2 becomes 0x80000002.
    ConfFd dev(fd);
    if (!dev.ok()) return *status = open_failure(), nullptr;
    // Allocated before the request, so that a lack of memory is found while nothing has been sent.
    auto *out = static_cast<Info *>(malloc(sizeof(Info)));
    if (!out) return *status = int(TLE_RESULT_NO_MEMORY), nullptr;
    Rec rec;
    // Clearing has to come before fill, which sets just the keys.
    memset(&rec, 0, sizeof rec);
    fill(rec);
    *status = tleioctl(sub, &rec, dev.get());
    if (*status != 0) {
        free(out);
        return nullptr;
    }
    // Only the information part outlives the call; the record itself is on the stack.
    memcpy(out, &(rec.*part), sizeof(Info));
    return out;
}

// A list getter's out-parameters: false (nothing sent) when one is missing.
bool outputs(int *count, int *status) {
    // status is tested first because a missing count is reported through it: EINVAL is 22, which
    // gives 0x80000016.
    if (!status) return false;
    if (!count) return *status = int(TLE_RESULT_FAILED | EINVAL), false;
    return true;
}

// A count of entries the emulation answered, within the room offered.
int within(int returned, int room) {
    // Callers loop over the array by this number. With room for 1000 entries, an answer of 1200
    // becomes 1000 and one of -3 becomes 0.
    return returned < 0 ? 0 : (returned > room ? room : returned);
}

// Sends a list query for room entries into a fresh array; the array and *count on success.
template <class Rec, class Entry>
Entry *new_list(int sub, Rec &rec, Entry *Rec::*list, int32_t Rec::*returned, int room, int *count,
                int *status, int fd) {
    // The caller has already put the keys and the offered room into rec. The array must have that
    // same room, because the emulation fills it through the record's pointer.
    Entry *arr = new_array<Entry>(room);
    if (!arr) return *status = int(TLE_RESULT_NO_MEMORY), nullptr;
    rec.*list = arr;
    *status = tleioctl(sub, &rec, fd);
    // The pointer is dropped before the array is freed or handed over, so rec keeps no stale
    // address.
    rec.*list = nullptr;
    // *count is not written on failure, so callers zero it beforehand.
    if (*status != 0) {
        free(arr);
        return nullptr;
    }
    *count = within(rec.*returned, room);
    // An answer of zero entries still returns the array, with *count 0, and the caller has to free
    // it.
    return arr;
}

}  // namespace

PHYS_DRIVE_INFO *tleNewPhysicalDriveInfo(int pdrive_vid, int *status, int fd) {
    // new_info runs the lambda before it returns, so the lambda may hold the argument by
    // reference.
    return new_info(
        TLE_GET_PHYS_DRIVE_INFO, &S_GET_PHYS_DRIVE_INFO::DriveInfo,
        [&](S_GET_PHYS_DRIVE_INFO &r) { r.PDriveVID = uint32_t(pdrive_vid); }, status, fd);
}

PHYS_LIB_INFO *tleNewPhysicalLibInfo(int plib_vid, int *status, int fd) {
    return new_info(
        TLE_GET_PHYS_LIB_INFO, &S_GET_PHYS_LIB_INFO::LibInfo,
        [&](S_GET_PHYS_LIB_INFO &r) { r.PLibVID = uint32_t(plib_vid); }, status, fd);
}

VIRTUAL_DRIVE_INFO *tleNewVirtualDriveInfo(int vdrive_vid, int *status, int fd) {
    return new_info(
        TLE_GET_VDRIVE_INFO, &S_GET_VDRIVE_INFO::DriveInfo,
        [&](S_GET_VDRIVE_INFO &r) { r.VID = uint32_t(vdrive_vid); }, status, fd);
}

VIRTUAL_LIB_INFO *tleNewVirtualLibInfo(int rep_vid, int vlib_vid, int *status, int fd) {
    return new_info(
        TLE_GET_VIRTUALLIB_INFO, &S_GET_VIRTUALLIB_INFO::LibInfo,
        [&](S_GET_VIRTUALLIB_INFO &r) {
            r.RepID = uint32_t(rep_vid);
            r.iLibNo = uint32_t(vlib_vid);  // matched against the library VIDs
        },
        status, fd);
}

VTAPE_INFO *tleNewVTapeInfo(int tape_vid, int *status, int fd) {
    VTAPE_INFO *t = new_info(
        TLE_GET_VTAPE_INFO, &S_GET_VTAPE_INFO::TapeInfo,
        [&](S_GET_VTAPE_INFO &r) { r.TapeVID = uint32_t(tape_vid); }, status, fd);
    // Traces only failures that carry this command in bits 8 to 15: 0x80001A6A holds 0x1A, the
    // tape query, and 0x6A, its status. A failed open such as 0x80000002 has 0 there and stays
    // silent. status is tested again because new_info also returns null when the caller passed
    // none.
    if (!t && status && *status != int(TLE_RESULT_NO_MEMORY) &&
        (uint32_t(*status) >> 8 & 0xFF) == TLE_GET_VTAPE_INFO)
        RESGATE_TRACE(3, "Get tape info ioctl cannot locate tape %d", tape_vid);
    return t;
}

VAULT_INFO *tleNewVaultInfo(int rep_vid, int *status, int fd) {
    return new_info(
        TLE_GET_VAULT_INFO, &S_GET_VAULT_INFO::VaultInfo,
        [&](S_GET_VAULT_INFO &r) { r.RepID = uint32_t(rep_vid); }, status, fd);
}

PRECONFIG_LIB_INFO *tleNewPreconfiguredLibInfo(int *count, int *status, int fd) {
    if (!outputs(count, status)) return nullptr;
    *status = 0;
    ConfFd dev(fd);
    if (!dev.ok()) return *status = open_failure(), nullptr;
    S_GET_NOPRECONFIGURED_LIBS n{};
    if ((*status = tleioctl(TLE_GET_NOPRECONFIGURED_LIBS, &n, dev.get())) != 0) return nullptr;
    *count = n.iNoLibs;
    // Sized by the count just answered. The second request names a range of models instead of a
    // room, so new_list does not fit here.
    auto *arr = new_array<PRECONFIG_LIB_INFO>(n.iNoLibs);
    if (!arr) return *status = int(TLE_RESULT_NO_MEMORY), nullptr;
    S_GETPRECONFIG_LIB_INFO rec{};
    // Both ends are included: 3 models are asked for as 0 to 2.
    rec.iStartLibNo = 0;
    rec.iEndLibNo = n.iNoLibs - 1;  // no models: 0 to -1, which the emulation refuses
    rec.pLibInfo = arr;
    if ((*status = tleioctl(TLE_GETPRECONFIG_LIB_INFO, &rec, dev.get())) != 0) {
        free(arr);
        return nullptr;
    }
    return arr;
}

PRECONFIG_DRIVE_INFO *tleNewPreconfiguredDriveInfo(int *count, int *status, int fd) {
    if (!outputs(count, status)) return nullptr;
    *status = 0;
    ConfFd dev(fd);
    if (!dev.ok()) return *status = open_failure(), nullptr;
    S_GET_NOPRECONFIGURED_DRIVES n{};
    if ((*status = tleioctl(TLE_GETNOPRECONFIGURED_DRIVES, &n, dev.get())) != 0) return nullptr;
    // The request's model list holds 32 entries.
    int ask = n.iNoDrives < 0 ? 0 : n.iNoDrives;
    // A count of 40 is cut to 32, which keeps the loop below inside iDriveList.
    if (ask > TLE_DRIVE_MODELS_MAX) {
        RESGATE_TRACE(3, "Number of drive models %d, asking for %d", ask, TLE_DRIVE_MODELS_MAX);
        ask = TLE_DRIVE_MODELS_MAX;
    }
    S_GETPRECONFIG_DRIVE_INFO rec{};
    rec.iRequested = ask;
    // The request names models by index, here the first ones from 0 to ask - 1.
    for (int i = 0; i < ask; ++i) rec.iDriveList[i] = i;
    *count = 0;
    return new_list(TLE_GETPRECONFIG_DRIVE_INFO, rec, &S_GETPRECONFIG_DRIVE_INFO::pDriveInfo,
                    &S_GETPRECONFIG_DRIVE_INFO::iReturned, ask, count, status, dev.get());
}

JOB_INFO *tleNewJobInfo(int rep_vid, int *count, int *status, int fd) {
    if (!outputs(count, status)) return nullptr;
    *status = 0;
    *count = 0;
    ConfFd dev(fd);
    if (!dev.ok()) return *status = open_failure(), nullptr;
    // The queue length sizes the array and sets which job numbers are asked for; jobs queued after
    // this answer are not fetched.
    S_GET_NO_JOBSINQ n{};
    n.RepID = uint32_t(rep_vid);
    if ((*status = tleioctl(TLE_GET_NO_JOBSINQ, &n, dev.get())) != 0) return nullptr;
    if (n.iJobsInQueue <= 0) return nullptr;
    auto *arr = new_array<JOB_INFO>(n.iJobsInQueue);
    if (!arr) {
        RESGATE_TRACE(0, "Failed to allocate job info list");
        return *status = int(TLE_RESULT_NO_MEMORY), nullptr;
    }
    for (int i = 0; i < n.iJobsInQueue; ++i) {
        S_GET_JOB_INFO rec{};
        rec.RepID = uint32_t(rep_vid);
        rec.iJobNo = i;
        // A job whose query fails is skipped without touching *status, and later ones move up: if
        // job 1 of 0, 1 and 2 fails, the array holds jobs 0 and 2 and *count is 2.
        if (tleioctl(TLE_GET_JOB_INFO, &rec, dev.get()) == 0) arr[(*count)++] = rec.Job;
    }
    return arr;  // also when no job answered
}

PTAPE_INFO *tleNewTapeListInPool(int plib_vid, int *count, int *status, int fd) {
    if (!outputs(count, status)) return nullptr;
    *status = 0;
    *count = 0;
    ConfFd dev(fd);
    if (!dev.ok()) return *status = open_failure(), nullptr;
    RESGATE_TRACE(3, "Number of tapes %d", TLE_POOL_LIST_ROOM);
    S_GET_PTAPE_LIST rec{};
    rec.PLibVID = uint32_t(plib_vid);
    // No size query comes first; the room is fixed, and the figure given here must equal the one
    // passed to new_list.
    rec.iAllocated = TLE_POOL_LIST_ROOM;
    return new_list(TLE_GET_PTAPE_LIST_IN_SCRATCH_CATEGORY, rec, &S_GET_PTAPE_LIST::pTapeList,
                    &S_GET_PTAPE_LIST::iReturned, TLE_POOL_LIST_ROOM, count, status, dev.get());
}

PTAPE_INFO *tleNewPhysicalTapeInfoByLib(int plib_vid, int *count, int *status, int fd) {
    if (!outputs(count, status)) return nullptr;
    *count = 0;
    ConfFd dev(fd);
    if (!dev.ok()) return *status = open_failure(), nullptr;
    // The library's own tape count decides the room. The inner getter sets *status, so its failure
    // is passed on as it stands.
    PHYS_LIB_INFO *lib = tleNewPhysicalLibInfo(plib_vid, status, dev.get());
    if (!lib) return nullptr;
    // Copied out because the library information is freed before the list request.
    int tapes = lib->iNoTapes;
    free(lib);
    RESGATE_TRACE(3, "Number of tapes %d", tapes);
    if (tapes <= 0) return *status = 0, nullptr;
    S_GET_PTAPE_LIST rec{};
    rec.PLibVID = uint32_t(plib_vid);
    rec.iAllocated = tapes;
    // If the list has grown since the count was taken, new_list still holds *count to the room
    // allocated.
    return new_list(TLE_GET_PTAPE_LIST, rec, &S_GET_PTAPE_LIST::pTapeList, &S_GET_PTAPE_LIST::iReturned,
                    tapes, count, status, dev.get());
}

VTAPE_INFO *tleNewVirtualTapeInfoByLib(int rep_vid, int vlib_vid, int *count, int *status, int fd) {
    if (!outputs(count, status)) return nullptr;
    *count = 0;
    ConfFd dev(fd);
    if (!dev.ok()) return *status = open_failure(), nullptr;
    // The repository VID serves this look-up alone; the tape request below is keyed by the library
    // VID.
    VIRTUAL_LIB_INFO *lib = tleNewVirtualLibInfo(rep_vid, vlib_vid, status, dev.get());
    if (!lib) return nullptr;
    int tapes = lib->iNoTapes;
    free(lib);
    if (tapes <= 0) return *status = 0, nullptr;
    S_GET_TAPEINFO_IN_VLIB rec{};
    rec.VLibVID = uint32_t(vlib_vid);
    rec.iAllocated = tapes;
    return new_list(TLE_GET_TAPEINFO_IN_VLIB, rec, &S_GET_TAPEINFO_IN_VLIB::pTape,
                    &S_GET_TAPEINFO_IN_VLIB::iReturned, tapes, count, status, dev.get());
}

VTAPE_INFO *tleNewVirtualTapeInfoByVault(int rep_vid, int *count, int *status, int fd) {
    if (!outputs(count, status)) return nullptr;
    *count = 0;
    ConfFd dev(fd);
    if (!dev.ok()) return *status = open_failure(), nullptr;
    // Here the repository VID is the key of both requests.
    VAULT_INFO *vault = tleNewVaultInfo(rep_vid, status, dev.get());
    if (!vault) return nullptr;
    int tapes = vault->iNoTapesInVault;
    free(vault);
    // An empty vault ends here with status 0, and no list request is sent.
    if (tapes <= 0) return *status = 0, nullptr;
    S_GET_TAPELIST_IN_VAULT rec{};
    rec.RepID = uint32_t(rep_vid);
    rec.iAllocated = tapes;
    return new_list(TLE_GET_TAPELIST_IN_VAULT, rec, &S_GET_TAPELIST_IN_VAULT::pTapeList,
                    &S_GET_TAPELIST_IN_VAULT::iReturned, tapes, count, status, dev.get());
}

int tleGetUsedBlocks(S_GET_USED_BLOCKS_LIST *rec, int fd) {
    // A null record is passed on to be refused before any open: command 74 is 0x4A, so the word is
    // 0x80004A0C.
    if (!rec) return tleioctl(TLE_GET_USED_BLOCKS_LIST, rec, fd);
    ConfFd dev(fd);
    if (!dev.ok()) return open_failure();
    return tleioctl(TLE_GET_USED_BLOCKS_LIST, rec, dev.get());
}

// stat fixes the size, memory is taken for it, and at most that many bytes are read. Each failure
// after the allocations has to free both.
S_DEVSUPPORT_FILE *tleNewDevSupportFile(int *status) {
    if (!status) return nullptr;
    *status = 0;
    char home[512];
    char path[600];
    if (!XML_BREVAN_HOME_DIR(home, sizeof home))
        return *status = int(TLE_RESULT_FAILED | ENAMETOOLONG), nullptr;
    // home has room for 511 characters; with the 15 of the suffix and the terminator that makes
    // 527, within path.
    snprintf(path, sizeof path, "%s/etc/tledev.txt", home);
    struct stat st;
    if (stat(path, &st) != 0) return *status = open_failure(), nullptr;
    // The command IPC carries at most this much; refuse before reading.
    if (st.st_size > TLE_MGT_MAX_SUPPORT_FILE) return *status = int(TLE_RESULT_FAILED | EFBIG), nullptr;
    int size = int(st.st_size);
    auto *rec = static_cast<S_DEVSUPPORT_FILE *>(calloc(1, sizeof(S_DEVSUPPORT_FILE)));
    // The extra zero byte ends the text; iFileSize does not count it.
    char *buf = static_cast<char *>(calloc(size_t(size) + 1, 1));
    // Either allocation may have failed alone; free accepts null, so both are released without a
    // test.
    if (!rec || !buf) {
        free(rec);
        free(buf);
        return *status = int(TLE_RESULT_NO_MEMORY), nullptr;
    }
    int fdf = open(path, O_RDONLY | O_CLOEXEC);
    // The status is taken before the frees, which could change errno.
    if (fdf < 0) {
        *status = open_failure();
        free(rec);
        free(buf);
        return nullptr;
    }
    int got = 0;
    // read may deliver less than asked, so it is repeated until size bytes are in. An interrupted
    // call is retried; end of file or another error ends the loop.
    while (got < size) {
        ssize_t n = read(fdf, buf + got, size_t(size - got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += int(n);
    }
    close(fdf);
    // An early end of file and a read error both arrive here and share one word.
    if (got != size) {
        *status = int(TLE_RESULT_SHORT_READ);
        free(rec);
        free(buf);
        return nullptr;
    }
    rec->iFileSize = size;
    // The record now holds the only pointer to the buffer, which is why Buff has to be freed
    // before the record.
    rec->Buff = buf;
    return rec;
}
