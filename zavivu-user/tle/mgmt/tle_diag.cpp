// The parser of the emulation's control lines, the tuning commands and the management lock rule of
// the diagnostics.
#include "tle_diag.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "bv_clock.h"
#include "tle_blocklist.h"
#include "tle_cmdq.h"
#include "tle_coalesce.h"
#include "tle_coalesce_switch.h"
#include "tle_dev_cmds.h"
#include "tle_drive_data.h"
#include "tle_fmindex.h"
#include "tle_locate.h"
#include "tle_mgmt.h"
#include "tle_phys.h"
#include "tle_repimage.h"
#include "tle_repository.h"
#include "tle_setup.h"
#include "tle_upcalls.h"
#include "tle_vault.h"
#include "tle_writebehind.h"

// Turns one text line into one diagnostic or tuning action: the line is copied, matched by prefix
// against a keyword table, and the rest of it goes to the matching handler. Display handlers store
// a target and a mode in shared atomics, then call the routine that prints them; tuning handlers
// just set global switches. Handlers that work on repository, drive or tape structures themselves
// first take TLEDiagLock and give up when it is not held. How that lock waits depends on the
// calling thread, so the control FIFO thread must be marked with TLEMarkControlFifoThread before
// it runs commands.
std::atomic<int32_t> iProcMode{1};
// Targets of the display commands, unset until a command names one. They keep their last value
// afterwards, and ProcLibVID is shared by "dl=" and "ds=", ProcTapeVID by "dt=" and "bstub=".
std::atomic<uint32_t> ProcTapeVID{TLE_NO_VID};
std::atomic<uint32_t> ProcLibVID{TLE_NO_VID};
std::atomic<uint32_t> ProcDriveVID{TLE_NO_VID};
std::atomic<uint32_t> uiProcSlot{TLE_NO_VID};

namespace {

constexpr int kLineMax = 511;
// In microseconds, so 1 second; with the 10 ms poll below, a thread other than the control FIFO
// tries the management lock roughly 100 times before it gives up.
constexpr uint64_t kOtherThreadWaitUs = 1000000;
constexpr uint64_t kLockPollMs = 10;

// The barcode is an array and cannot be a plain atomic like the other targets, so writers and
// readers copy it whole under this mutex and never see half of a new value.
std::mutex g_barcode_mu;
char g_proc_barcode[TLE_BARCODE_LEN];  // sProcBarCode, under g_barcode_mu

std::atomic<tle_state_dump_fn> g_state_dump{nullptr};
// Per thread and false by default: a thread that never calls TLEMarkControlFifoThread gets the
// bounded wait in TLEDiagLock and no library locks.
thread_local bool t_control_fifo = false;

// Numbers are read as the 32-bit fields they set: the low 32 bits of what strtoll reads, 0 without
// digits; nothing after the number is looked at. C-form takes 0x (hexadecimal) and 0 (octal).
uint32_t number(const char *p, int base, const char **end = nullptr) {
    char *e = nullptr;
    // Parsed as 64 bits and then cut, so "4294967297" gives 1 and "-1" gives 0xFFFFFFFF, which
    // decimal() turns back into -1. With no digits, strtoll leaves e at p, so a caller that goes
    // on from *end resumes at the same character.
    long long v = strtoll(p, &e, base);
    if (end) *end = e;
    return uint32_t(uint64_t(v));
}
// Base 10 only: "0x10" reads as 0 here, because parsing stops at the x, while cform() reads it as
// 16. "010" is 10 here and 8 in cform().
int32_t decimal(const char *p) {
    return int32_t(number(p, 10));
}
uint32_t cform(const char *p, const char **end = nullptr) {
    return number(p, 0, end);
}
// Past one separator character, never past the line's end.
const char *skip_one(const char *p) {
    return *p ? p + 1 : p;
}

void set_proc_barcode(const char *p) {
    std::lock_guard<std::mutex> g(g_barcode_mu);
    // Clearing first and copying at most TLE_BARCODE_LEN - 1 characters keeps the last byte zero,
    // so a longer barcode is cut and still terminated.
    memset(g_proc_barcode, 0, sizeof g_proc_barcode);
    strncpy(g_proc_barcode, p, TLE_BARCODE_LEN - 1);
}

// ---- Commands ---------------------------------------------------------------------------------------

void cmd_tledebug(const char *a) {
    // Only the low 8 bits are kept, and the message follows the stored value: 256 becomes 0 and
    // reports disabling.
    uint8_t v = uint8_t(decimal(a));
    gbEnableDebug = v;
    if (v)
        TLEDiagTrace("Enabling tlecore debuging gbEnableDebug = %d\n", int(v));
    else
        TLEDiagTrace("Disabling tlecore debuging gbEnableDebug = %d\n", int(v));
}

void cmd_dsum(const char *) {
    // Loaded once into a local, so the pointer tested is the pointer called even if another thread
    // changes the hook in between.
    tle_state_dump_fn fn = g_state_dump.load();
    if (fn)
        fn();
    else
        TLEDiagTrace("TLE_ERROR: no whole-state dump is installed");
}

void cmd_tledsum(const char *) {
    ProcDumpSummaryToLog();
}

void cmd_dt(const char *a) {
    // The target is stored before the mode and both before the display call, which takes no
    // arguments and has to find them in the shared variables. The other display commands with a
    // target keep the same order.
    ProcTapeVID = uint32_t(decimal(a));
    iProcMode = 4;
    TLEDiagTrace("Displaying Tape Info VID %d\n", int(ProcTapeVID.load()));
    ProcDisplayTape();
}

void cmd_dl(const char *a) {
    ProcLibVID = uint32_t(decimal(a));
    iProcMode = 2;
    TLEDiagTrace("Displaying Lib Info VID %d\n", int(ProcLibVID.load()));
    ProcDisplayLib();
}

void cmd_dd(const char *a) {
    ProcDriveVID = uint32_t(decimal(a));
    iProcMode = 3;
    TLEDiagTrace("Displaying Drive Info VID %d\n", int(ProcDriveVID.load()));
    ProcDisplayDrive();
}

void cmd_dv(const char *) {
    iProcMode = 6;
    TLEDiagTrace("Displaying Vault Info\n");
    ProcDisplayVault();
}

void cmd_dj(const char *) {
    iProcMode = 7;
    TLEDiagTrace("Displaying Job Info\n");
    ProcDisplayJobs();
}

void cmd_dp(const char *) {
    iProcMode = 9;
    TLEDiagTrace("Displaying PhysDev Info\n");
    ProcDisplayPhysDevs();
}

void cmd_asyncwrite(const char *a) {
    if (decimal(a)) {
        gbEarlyCB = 1;
        TLEDiagTrace("TLE_INFO: Async Writes Enabled");
    } else {
        gbEarlyCB = 0;
        TLEDiagTrace("TLE_INFO: Async Writes Disabled");
    }
}

void cmd_coalescewrites(const char *a) {
    if (decimal(a)) {
        gbCoalesceWrites = 1;
        TLEDiagTrace("TLE_INFO: Enabling Write Coalescing..");
    } else {
        gbCoalesceWrites = 0;
        TLEDiagTrace("TLE_INFO: Disabling Write Coalescing..");
    }
}

void cmd_maxcoalescebuff(const char *a) {
    int32_t kb = decimal(a);
    gulMaxCoalesceBuffB = uint32_t(kb) * 1024u;
    TLEDiagTrace("TLE_INFO: Max Coalesce Buff Size set to %d KB", kb);
}

// Drives take the value on their own threads (TLETakeMaxConcurrentWrites): a drive with writes in
// flight is never given a new permit count under them. A count the permits cannot hold is refused
// like 0.
void cmd_maxwrite(const char *a) {
    int32_t n = decimal(a);
    TLEDiagTrace("TLE_INFO: Max concurrent WRITE cmnds %d (Not to be done when backup is in progress)", n);
    // The sign is tested first, so the unsigned comparison only sees positive counts. A refused
    // value leaves the previous limit in force.
    if (n <= 0 || uint32_t(n) > uint32_t(SEM_VALUE_MAX)) {
        TLEDiagTrace("Invalid MaxConcurrentWrites %d", n);
        return;
    }
    guiMaxConcurrentWrites = uint32_t(n);
}

void cmd_cleanvault(const char *) {
    TLEDiagTrace("TLE_INFO: CLEAN VAULT..., Size of VCB %d", int(TLE_IMG_VCB));
    // Held to the end of the function, so every return below also releases the management lock.
    TLEDiagLock lock;
    if (!lock.held()) return;
    REP_CONTROL_BLOCK *rep = gpRepository;
    if (!rep) return;
    // Allocated before anything is torn down: if this fails, the old vault is still in place and
    // untouched.
    VAULT_CONTROL_BLOCK *v = AllocVCB();
    if (!v) {
        TLEDiagTrace("TLE_ERROR: Cannot allocate memory for new Vault");
        return;
    }
    v->ulVCBBlocks = 1;
    v->ulVaultBitMapBlocks = 16;
    // A host's move to an import/export slot adds to the vault from its library's thread, under the
    // library's lock: none may land between the clean-up and the new vault.
    std::vector<PVIRTUAL_LIBRARY> held;
    // Library locks are taken only where inner_locks() allows, which is on the control FIFO
    // thread; elsewhere the list stays empty. Each locked library is remembered so that exactly
    // those are released later.
    for (VIRTUAL_LIBRARY *l = rep->pVLibs; l && lock.inner_locks(); l = ListNext(l)) {
        TLELockCmdActive(l);
        held.push_back(l);
    }
    CleanupVault(rep);
    LockVault();
    // The pointer is swapped under the vault lock, so code that takes that lock sees either the
    // state before the swap or the complete new block, whose two sizes are already set.
    rep->pVault = v;
    UnlockVault();
    // The old entries stay on disk until this write succeeds: the next attach would bring them back.
    uint32_t st = WriteDummyVaultInfo(rep->hAttach, rep);
    // Released in reverse order of taking, and only after the disk write, so no library thread can
    // add an entry between the swap and the write. A failed write is reported below, but the empty
    // vault stays in memory.
    for (auto it = held.rbegin(); it != held.rend(); ++it) TLEUnlockCmdActive(*it);
    if (st) {
        TLEDiagTrace("TLE_ERROR: CLEAN VAULT: writing the empty vault of repository %d failed %d",
                     int(rep->RepVID), int(st));
        return;
    }
    TLEDiagTrace("TLE_INFO: Vault clean up completed..");
}

void cmd_dtb(const char *a) {
    set_proc_barcode(a);
    // Mode 8 with a barcode here, mode 4 with a VID in cmd_dt; both end in the same
    // ProcDisplayTape.
    iProcMode = 8;
    char bc[TLE_BARCODE_LEN];
    TLEGetProcBarCode(bc);
    TLEDiagTrace("Displaying Tape Info BC %s\n", bc);
    ProcDisplayTape();
}

void cmd_ds(const char *a) {
    const char *e = a;
    // For "ds=3,12" the slot is 3, e stops at the comma, skip_one passes it and the library is 12.
    // With "ds=3" skip_one stays at the terminator and the library reads as 0.
    uint32_t slot = cform(a, &e);
    uint32_t lib = cform(skip_one(e));
    uiProcSlot = slot;
    ProcLibVID = lib;
    iProcMode = 5;
    TLEDiagTrace("Displaying Slot Info slot=%d lib=%d\n", int(slot), int(lib));
    ProcDisplaySlot();
}

void cmd_changeserialnum(const char *a) {
    const char *e = a;
    S_MODIFY_SERIAL_NUMBER sn{};
    // The keyword has no "=", so the argument still starts with its separator: "=7,ABC" skips "=",
    // reads VID 7, then skips the comma and takes "ABC" as the serial number. The record starts
    // zeroed and the copy is bounded, so a longer serial number is cut.
    sn.VID = cform(skip_one(a), &e);
    strncpy(sn.sSerialNumber, skip_one(e), TLE_SERIAL_LEN - 1);
    TLEDiagTrace("Modifying serial num of VID=%d Serialnum=%s\n", int(sn.VID), sn.sSerialNumber);
    TLEDiagLock lock;
    if (!lock.held()) return;
    if (uint32_t st = _M_ModifySerialNumber(&sn))
        TLEDiagTrace("TLE_ERROR: Modifying serial num of VID=%d failed %d", int(sn.VID), int(st));
}

void cmd_disableshrinktape(const char *) {
    gbDisableShrinkTape = 1;
}

void cmd_dstructsize(const char *) {
    TLEDiagTrace("TLE_INFO: VLIB %d, VDRIVE %d, VTAPE %d, VAULT_ENTRY %d", int(TLE_IMG_LIB),
                 int(TLE_IMG_DRIVE), int(TLE_IMG_TAPE), int(TLE_IMG_VE));
}

void cmd_tapecach(const char *a) {
    uint32_t n = cform(a);
    if (n == 1) {
        gbEnableTapeCaching = 1;
        TLEDiagTrace("TLE_INFO: Enabling Tape Caching..");
    } else if (n == 0) {
        gbEnableTapeCaching = 0;
        TLEDiagTrace("TLE_INFO: Disabling Tape Caching..");
    } else {
        // Any value other than 0 or 1, such as "tapecach=2", changes nothing and shows the current
        // policy.
        DisplayTapeCachingPolicy();
    }
}

void cmd_bstub(const char *a) {
    ProcTapeVID = cform(a);
    TLEDiagTrace("TLE_INFO: mark stub tape - %d", int(ProcTapeVID.load()));
    TLEDiagLock lock;
    if (lock.held()) MarkTapeAsStubTape(ProcTapeVID.load());
}

// "compression=" (on) and "compressionoff=".
void set_compression(const char *a, bool on) {
    uint32_t vid = cform(a);
    if (on)
        TLEDiagTrace("TLE_INFO: Enabling compression for VID: %d", int(vid));
    else
        TLEDiagTrace("TLE_INFO: Disabling compression for Drive: %d", int(vid));
    TLEDiagLock lock;
    if (!lock.held()) return;
    if (PVIRTUAL_TAPE_DRIVE d = V_LocateDrive(vid)) {
        d->bCompressionEnabled = on ? 1 : 0;
        d->bDisableCompression = on ? 0 : 1;
        TapeDriveCompressionUpCall(vid, on);
        if (on)
            TLEDiagTrace("TLE_INFO: Compression enabled for drive: %d", int(vid));
        else
            TLEDiagTrace("TLE_INFO: Compression disabled for drive: %d", int(vid));
        return;
    }
    // A library tape: its library's thread may move it meanwhile, so the control FIFO changes it
    // under that library's lock.
    PVIRTUAL_TAPE t = nullptr;
    PVIRTUAL_LIBRARY l = nullptr;
    if (lock.inner_locks())
        l = TLELockLibOfTape(vid, &t);
    else
        t = V_LocateTape(nullptr, vid);
    // Adopts the lock TLELockLibOfTape already took instead of locking again. On the path without
    // inner locks l is null, and the tape was found by a plain lookup.
    TLECmdActiveLock g(l, std::adopt_lock);
    if (t) {
        t->bCompressionEnabled = on ? 1 : 0;
        // Released before tracing, so the library's lock covers only the flag change.
        g.unlock();
        if (on)
            TLEDiagTrace("TLE_INFO: Found a tape for VID:%d. Enabling compression for tape: %d", int(vid),
                         int(vid));
        else
            TLEDiagTrace("TLE_INFO: Found a tape for VID:%d. Disabling compression for tape: %d", int(vid),
                         int(vid));
        return;
    }
    if (on)
        TLEDiagTrace("TLE_INFO: Can not enable compression for VID: %d. Invalid drive or tape VID.",
                     int(vid));
    else
        TLEDiagTrace("TLE_INFO: Cannot disable compression for VID: %d. Invalid drive or tape VID.",
                     int(vid));
}

void cmd_compression(const char *a) {
    set_compression(a, true);
}
void cmd_compressionoff(const char *a) {
    set_compression(a, false);
}

void cmd_setcoalescedefault(const char *) {
    TLEDiagTrace("SetCoalesce Default...");
    TLEDiagLock lock;
    // The repository pointer is tested only once the lock is held.
    if (!lock.held() || !gpRepository) return;
    TLEDiagTrace("TLE_INFO: SetCoalesce Default: with Repository %p...", static_cast<void *>(gpRepository));
    SetDefaultCoalesceMode(gpRepository);
}

void cmd_incexp(const char *a) {
    int32_t n = decimal(a);
    // Other values leave the setting alone, and the trace prints what is stored, so "incexp=2"
    // works as a query.
    if (n == 0 || n == 1) gbIncrementalExport = uint32_t(n);
    TLEDiagTrace("gbIncrementalExport = %d\n", int(gbIncrementalExport.load()));
}

void cmd_comp(const char *) {
    iProcMode = 10;
    TLEDiagTrace("Displaying Compression Info\n");
    ProcDisplayHWCompression();
}

void cmd_fmdata(const char *a) {
    giDisplayFMData = int(cform(a));
    TLEDiagTrace("TLE_INFO: Displaying FM data after every %d FMs", giDisplayFMData.load());
}

void cmd_syncfm(const char *a) {
    guiSyncFMThres = cform(a);
    TLEDiagTrace("TLE_INFO: Write FMs asynchronously after %d FMs", int(guiSyncFMThres.load()));
}

void cmd_cmdq(const char *a) {
    uint32_t vid = cform(a);
    TLEDiagLock lock;
    if (!lock.held()) return;
    // Drives of every repository are searched before the libraries, and the first match ends the
    // command. The management lock is held throughout the walk and the dump.
    for (REP_CONTROL_BLOCK *r = gpRepository; r; r = ListNext(r)) {
        for (VIRTUAL_TAPE_DRIVE *d = r->pVDrives; d; d = ListNext(d)) {
            if (d->VID != vid) continue;
            DisplayCmdQ(d->pCmdQ);
            return;
        }
    }
    if (PVIRTUAL_LIBRARY l = V_LocateLib(vid)) {
        DisplayCmdQ(l->pCmdQ);
        return;
    }
    TLEDiagTrace("TLE_ERROR: Cant find vid %d", int(vid));
}

// A keyword and its handler. The handler receives the text right after the keyword, so words
// listed without "=" leave any separator for the handler to skip.
struct keyword {
    const char *word;
    void (*run)(const char *arg);
};

// Compared as prefixes in this order, first match wins: the order is part of the syntax ("dt=" before
// "dtb=", "compression=" before "compressionoff=" before "comp").
const keyword kKeywords[] = {
    {"tledebug=", cmd_tledebug},
    {"dsum", cmd_dsum},
    {"tledsum", cmd_tledsum},
    {"dt=", cmd_dt},
    {"dl=", cmd_dl},
    {"dd=", cmd_dd},
    {"dv", cmd_dv},
    {"dj", cmd_dj},
    {"dp", cmd_dp},
    {"asyncwrite=", cmd_asyncwrite},
    {"coalescewrites=", cmd_coalescewrites},
    {"maxcoalescebuff=", cmd_maxcoalescebuff},
    {"maxwrite=", cmd_maxwrite},
    {"cleanvault", cmd_cleanvault},
    {"dtb=", cmd_dtb},
    {"ds=", cmd_ds},
    {"changeserialnum", cmd_changeserialnum},
    {"disableshrinktape", cmd_disableshrinktape},
    {"dstructsize", cmd_dstructsize},
    {"tapecach=", cmd_tapecach},
    {"bstub=", cmd_bstub},
    {"compression=", cmd_compression},
    {"compressionoff=", cmd_compressionoff},
    {"setcoalescedefault", cmd_setcoalescedefault},
    {"incexp=", cmd_incexp},
    {"comp", cmd_comp},
    {"fmdata=", cmd_fmdata},
    {"syncfm=", cmd_syncfm},
    {"cmdq=", cmd_cmdq},
};

}  // namespace

// The caller's buffer must hold TLE_BARCODE_LEN bytes, because the whole array is copied, not just
// the text.
void TLEGetProcBarCode(char *out) {
    std::lock_guard<std::mutex> g(g_barcode_mu);
    memcpy(out, g_proc_barcode, TLE_BARCODE_LEN);
}

// Marks the calling thread only, and nothing here clears the mark again.
void TLEMarkControlFifoThread() {
    t_control_fifo = true;
}

void TLESetWholeStateDumpHook(tle_state_dump_fn fn) {
    g_state_dump.store(fn);
}

TLEDiagLock::TLEDiagLock() {
    // A command's own wait (an unload whose writes do not drain) dumps under the command's hold, and
    // takes no library lock: the command may hold one.
    if (TLEMgmtLockHeldByMe()) {
        held_ = true;
        owner_ = false;
        return;
    }
    if (t_control_fifo) {
        // The control FIFO waits without a limit, so its commands are not skipped because a
        // management command is running. This is the one path that sets inner_, which permits
        // library locks.
        TLEMgmtLock().lock();
        held_ = inner_ = true;
        return;
    }
    uint64_t deadline = bv_mono_us() + kOtherThreadWaitUs;
    for (;;) {
        // Tried before the deadline is checked, so there is at least one attempt. When time runs
        // out, held_ stays false and the caller must do nothing that needs the lock.
        if (TLEMgmtLock().try_lock()) {
            held_ = true;
            return;
        }
        if (bv_mono_us() >= deadline) break;
        bv_sleep_ms(kLockPollMs);
    }
    TLEDiagTrace("TLE_INFO: dump skipped, management command %d active", int(guiActiveMgmtCmd.load()));
}

TLEDiagLock::~TLEDiagLock() {
    if (held_ && owner_) TLEMgmtLock().unlock();
}

int TLEProcMemWrite(const char *line, int len) {
    if (!line) return -1;
    char buf[kLineMax + 1];
    // A negative len counts as 0 and gives an empty line, which matches no keyword and answers -1.
    // Longer input is cut to 511 characters, leaving room for the terminator, and an earlier zero
    // byte ends the line.
    size_t n = strnlen(line, len < 0 ? 0 : std::min(len, kLineMax));
    memcpy(buf, line, n);
    buf[n] = '\0';
    for (const keyword &k : kKeywords) {
        size_t kl = strlen(k.word);
        if (strncmp(buf, k.word, kl) != 0) continue;
        // For "cmdq=12" the keyword length is 5 and the handler gets "12". Handlers return
        // nothing, so 0 means a keyword matched, not that its command succeeded; failures appear
        // only in the trace.
        k.run(buf + kl);
        return 0;
    }
    return -1;
}
