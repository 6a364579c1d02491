// The failback: the staged package on the quorum disk, the configuration sent back to the primary, the
// addresses and devices released, and the primary told to serve again.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "bv_byteorder.h"
#include "bv_sysroot.h"
#include "corelink.h"
#include "fm_backup.h"
#include "fm_child.h"
#include "fm_config.h"
#include "fm_daemon.h"
#include "fm_events.h"
#include "fm_failover.h"
#include "fm_globals.h"
#include "fm_health.h"
#include "fm_ipres.h"
#include "fm_ops.h"
#include "fm_partner.h"
#include "fm_trace.h"
#include "qlnxml.h"

namespace {

// The package on the quorum disk starts with a 32-bit little-endian length that counts these four
// bytes as well.
constexpr int kLengthWordBytes = 4;

std::string primary_dir() { return bv_home() + "/etc/" + szPrimary; }

// The "check" results with which CancelFailover goes on to pack; any other value ends the sending
// part.
bool valid_check_result(int r) { return r == 0 || r == 1 || r == 2; }

// The staged package with its length word, or -1 (traced); the size is known before anything is read.
int store_package(const std::string &path) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        myprinttrace("can't open %s for read!", path.c_str());
        return -1;
    }
    struct stat st;
    int result = -1;
    // The size is taken from the open descriptor, so it belongs to the same file that is read
    // below even if the path is replaced meanwhile. Only a regular file has a size that can be
    // relied on for the buffer.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        myprinttrace("can't open %s for read!", path.c_str());
    } else if (st.st_size + kLengthWordBytes > FM_PACKAGE_MAX) {
        myprinttrace("Configuration file() >2M,fail to save to storage");
    } else {
        // A file of 1000 bytes gives a length of 1004: the word holds 1004 and the file's bytes
        // start at offset 4. The limit above is applied to this sum, not to the file alone.
        size_t length = size_t(st.st_size) + kLengthWordBytes;
        // The nothrow form gives null when memory runs out, so the failure is traced and the
        // descriptor is still closed below.
        std::unique_ptr<char[]> buf(new (std::nothrow) char[length]);
        if (!buf) {
            myprinttrace("can't allocate enough buffer for reading !");
        } else {
            store_le32(buf.get(), uint32_t(length));
            size_t got = 0;
            // One read may return less than asked, so reading goes on until the size is reached.
            // An error or an early end leaves got short, and the comparison below then refuses to
            // store a partial package.
            while (got < size_t(st.st_size)) {
                ssize_t n = read(fd, buf.get() + kLengthWordBytes + got, size_t(st.st_size) - got);
                if (n <= 0) break;
                got += size_t(n);
            }
            if (got != size_t(st.st_size)) {
                myprinttrace("can't open %s for read!", path.c_str());
            } else if (fmops.store_quorum_package(szPrimary, buf.get(), uint32_t(length), 0, FM_QUORUM_SIDE) !=
                       0) {
                myprinttrace("SetFailOverConfigToStorageEx Failed!");
            } else {
                result = 0;
            }
        }
    }
    close(fd);
    return result;
}

}  // namespace

// A null name or an unreadable file gives 0, the same answer as an option that is switched off.
int IsISCSIOptionEnable(const char *file) {
    Tessel *t = file ? readTessel(file) : nullptr;
    if (t == nullptr) return 0;
    int on = t->iscsiEnabled != 0;
    freeTessel(t);
    return on;
}

// Passes the status on only when the configuration has iSCSI enabled. With the option off nothing
// is done and the result is 0; an unreadable file gives -1.
int SetIscsiFailover(int status, const char *file) {
    Tessel *t = file ? readTessel(file) : nullptr;
    if (t == nullptr) {
        fm_dtrace("readTessel() Exit\n");
        return -1;
    }
    int result = 0;
    if (t->iscsiEnabled) {
        myprinttrace("set Iscsi Status :%d", status);
        if (fmops.iscsi_status(status) != 0) {
            myprinttrace("Iscsi Ioctle failed");
            result = -1;
        }
    }
    freeTessel(t);
    return result;
}

// Reads the whole package into memory and sends it in one call. Success needs both the status and
// the separate call error to be 0; every failure, including an unreadable file, records one event
// and gives -1.
int sendFOpkgBack(const char *path, const unsigned char *secret, int budget) {
    // The starting status is already a failure, so when the file cannot be read the event shows
    // status -1001 with rpc result 0.
    int status = -1001, callErr = 0;
    int size = 0;
    char *buf = ReadFile(path, &size);
    if (buf == nullptr) {
        if (debug) printf("fail to read %s to buffer\n", path);
        myprinttrace("fail to read %s to buffer\n", path);
    } else {
        status = fmops.send_package(buf, size, secret, budget, &callErr);
        free(buf);
    }
    if (status == 0 && callErr == 0) return 0;
    if (debug) printf("brevanupdateconfig_1() fail %d\n", status);
    myprinttrace("brevanupdateconfig_1() fail %d\n", status);
    char arg[96];
    snprintf(arg, sizeof arg, "connection status(%d) rpc result(%d)", status, callErr);
    fm_event(FM_EV_UPDATE_CONFIG_FAILED, {arg});
    return -1;
}

// Merges the configuration into the .stg file, packs the folder, writes the package to the quorum
// disk and, unless storeOnly is 1, sends it to the primary. A failed merge gives 1, other failures
// -1. A failed store does not prevent the sending, but it is still what the caller gets after a
// successful send.
int StoreFoPkToStorage(int storeOnly, const unsigned char *secret) {
    fm_dtrace("in store fo pakage to storage");
    const std::string dir = primary_dir();
    const std::string stg = dir + "/brevan.conf.stg", org = dir + "/brevan.conf.org", conf = dir + "/brevan.conf";
    if (fmops.merge_failover(stg.c_str(), org.c_str(), conf.c_str(), 0) != 0) {
        myprinttrace("create %s error\n", stg.c_str());
        return 1;
    }
    if (fmops.fopkg(dir.c_str(), "packfo") != 0) {
        myprinttrace("Can't Create Config Package to write to sendback and write to storage");
        return -1;
    }
    const std::string pkg = dir + "/fostg.gz";
    int result = store_package(pkg);
    // The secret is first needed after this point, so a caller that only stores may pass null.
    if (storeOnly == 1) return result;
    myprinttrace("prepare to send fo pkg back to primary,since some file modified");
    // Declared outside the block that fills it because secret may point here until the send is
    // over.
    unsigned char own[FMS_SECRET_BYTES];
    if (secret == nullptr) {
        if (fmops.read_secret(szPrimary, own) != 0) {
            fm_event(FM_EV_AUTH_FAILED);
            fm_event(FM_EV_FAILBACK_FAILED);
            return -1;
        }
        secret = own;
    }
    if (sendFOpkgBack(pkg.c_str(), secret, FM_SEND_BACK_BUDGET) != 0) {
        myprinttrace("send the fopkg is failed");
        return -1;
    }
    myprinttrace("send new configuration package to primary by hb successfully");
    return result;
}

// Removes the primary's devices while an updater child runs and the status FIFO is open. The
// result is 0 whatever the removal gave; a failed removal is answered by asking for a reboot
// instead. A failed start of the updater is only traced.
int quickRemovePrimaryEx(const char *file, int removalFlag) {
    FmForkState st;
    fork_parent_prepare(&st);
    pid_t updater = fmops.spawn_updater(FM_UPDATER_REMOVE);
    if (updater < 0) myprinttrace("fork set_down for quickRemovePrimaryEx failed");
    char fifo[64];
    snprintf(fifo, sizeof fifo, FM_STATUS_FIFO_FMT, long(getpid()));
    // The FIFO is shared through pipe_ref_cnt: the first user creates it and the last removes it.
    // If the count is already 1, it goes to 2 and back to 1 here, and the FIFO is left to its
    // other user. The name carries the process id, so process 4321 uses /tmp/.bv/.bvfm4321.
    if (pipe_ref_cnt++ == 0) init_mgtstatus(fifo);
    int r = fmops.quick_remove(file, removalFlag);
    if (--pipe_ref_cnt == 0) cleanup_mgtstatus(fifo);
    if (r != 0) {
        fmops.logger("WARNING:Due to quickremove failed  fm reboot machine now");
        fmops.reboot();
    }
    fm_stop_updater(updater);
    fork_parent_cleanup(&st);
    return 0;
}

// Gives the service back to the primary: package to the quorum disk, merged configurations,
// configuration sent back, addresses and devices released, and then the normal state announced.
// Null for record or secret means that it is fetched here. Failures up to the .mrg merge end the
// failback before anything is released; most later ones are only recorded.
int CancelFailover(BREVAN_HEALTH_STATUS *record, const unsigned char *secret, int removalFlag) {
    fm_dtrace("CancelFailover() - Enter");
    bool ok = false;
    unsigned char own[FMS_SECRET_BYTES];
    BREVAN_HEALTH_STATUS fetched{};
    int usable = 0;
    // Declared before the first goto, since C++ forbids a jump past an initialisation into the
    // scope of that variable.
    std::string dir, conf, org, mrg, rcv, secondary;
    if (!bGetFailoverInfo) {
        // The names are blanked before the read, so names from an earlier configuration cannot
        // survive a failed one.
        szPrimary[0] = szSecondary[0] = '\0';
        if (fmops.read_config() != 0) goto outcome;
    }
    if (secret == nullptr) {
        if (fmops.read_secret(szPrimary, own) != 0) {
            if (debug) printf("can not obtain primary server share-secret\n");
            myprinttrace("can not obtain primary server share-secret\n");
            fm_event(FM_EV_AUTH_FAILED);
            fm_event(FM_EV_FAILBACK_FAILED);
            // This exit has recorded its own failure event, so it returns directly; going through
            // outcome would record it twice.
            return -1;
        }
        secret = own;
    }
    // Without a usable health record the failback still goes on; only the state message to the
    // primary near the end is left out.
    if (record != nullptr) {
        usable = 1;
    } else {
        record = &fetched;
        usable = fmops.get_health(record, secret, 0) == 0;
    }
    // Only stores, so no secret is needed. The result is ignored: a package that cannot be stored
    // does not hold up the failback.
    StoreFoPkToStorage(1, nullptr);

    dir = primary_dir();
    conf = dir + "/brevan.conf";
    org = dir + "/brevan.conf.org";
    mrg = dir + "/brevan.conf.mrg";
    rcv = dir + "/brevan.conf.rcv";
    secondary = fm_own_conf_path();
    // The merged file tells the later steps which schedules and devices to remove. Without it the
    // failback stops here, with the addresses and devices still held, and the write failure is
    // recorded as 'C' instead of the table's 'E'.
    if (fmops.merge_failback(mrg.c_str(), secondary.c_str(), conf.c_str()) != 0) {
        if (debug) printf("create %s error\n", mrg.c_str());
        fm_event(FM_EV_WRITE_FAILED, {mrg.c_str()}, 'C');
        fm_dtrace("mergeFailbackTemplate(char* newFile, char* secondaryFile, char* primaryFile)\n");
        fm_dtrace("SencondaryConf(secondary)=%s", secondary.c_str());
        fm_dtrace("PrimaryConf(primary)=%s", conf.c_str());
        goto outcome;
    }

    // The configuration back to the primary; a failure here skips only the sending.
    do {
        // The merge goes to a separate .rcv file that is then renamed over brevan.conf, so a
        // failed merge leaves the current configuration as it was.
        if (fmops.merge_failover(rcv.c_str(), org.c_str(), conf.c_str(), 0) != 0) {
            myprinttrace("create %s error\n", rcv.c_str());
            fm_event(FM_EV_WRITE_FAILED, {rcv.c_str()});
            break;
        }
        if (rename(rcv.c_str(), conf.c_str()) != 0) {
            myprinttrace("rename rev to conf failed");
            break;
        }
        // A failed copy is only traced, and checking and packing continue.
        if (CopyFile(conf.c_str(), org.c_str()) == 0)
            fm_dtrace("save the conf file to org file successed in cancel failover");
        else
            fm_dtrace("save the conf file to org file failed in cancel failover");
        int check = fmops.fopkg(dir.c_str(), "check");
        if (!valid_check_result(check)) {
            myprinttrace("./fopkg %s check (err %d)\n", dir.c_str(), check);
            char arg[1200];
            snprintf(arg, sizeof arg, "./fopkg %s check (%d)", dir.c_str(), check);
            fm_event(FM_EV_RUN_ERROR, {arg});
            break;
        }
        if (fmops.fopkg(dir.c_str(), "pack") != 0) {
            if (debug) printf("PackFoPackage() fail to create %s\n", dir.c_str());
            myprinttrace("PackFoPackage() fail to create %s\n", dir.c_str());
            std::string arg = "fail create " + dir;
            fm_event(FM_EV_UPDATE_CONFIG_FAILED, {arg.c_str()});
            break;
        }
        // The result is not needed, because sendFOpkgBack records its own failure event and the
        // release below goes ahead either way.
        sendFOpkgBack((dir + "/fo.gz").c_str(), secret, 0);
    } while (false);

    // This script runs while the addresses and devices are still held; postReturnBack runs after
    // both have been dealt with and the states are set.
    fmops.script("preReturnBack");
    if (fmops.manage_ip(0, ipCount, 1, 5) != 0) fm_event(FM_EV_IP_RELEASE_FAILED, {"--"});
    fm_event(FM_EV_IP_RELEASED);

    {
        fm_dtrace("Before QuickRemovePrimary, PrimaryMrg=%s", mrg.c_str());
        // The answer is kept so that status 1 before the removal is matched by status 0 after it.
        int iscsi = IsISCSIOptionEnable(mrg.c_str());
        if (iscsi) SetIscsiFailover(1, mrg.c_str());
        fmops.remove_schedules(mrg.c_str());
        myprinttrace("removePrimarySchedules(%s)before quickremovePrimary(3) \n", mrg.c_str());
        // Both states are written before the removal because quickRemovePrimaryEx asks for a
        // reboot when it fails; written afterwards, they might never be stored.
        fmops.set_secondary_state(FM_FO_STATE_NORMAL);
        fmops.set_primary_state(FM_FO_STATE_NORMAL);
        myprinttrace("set dynamic xml NORMAL");
        quickRemovePrimaryEx(mrg.c_str(), removalFlag);
        if (iscsi) SetIscsiFailover(0, mrg.c_str());
        fm_event(FM_EV_VDEV_RELEASED);
    }

    // A record passed in by the caller is changed here: two detail flags are set and xml_modified
    // is cleared before it is sent with the normal state.
    if (usable) {
        fmh_detail(*record, FMH_BROADCAST_ARP) = 1;
        fmh_detail(*record, FMH_IP_REACQUIRE) = 1;
        record->xml_modified = 0;
        fmops.set_state_hb(record, secret, FM_FO_NORMAL);
    }
    fmops.set_quorum_state(szPrimary, FM_FO_NORMAL, FM_QUORUM_SIDE);
    // Reached only when the failback has run to its end; the early exits leave stateFailover as it
    // was.
    stateFailover = FM_STATE_MONITORING;
    fm_event(FM_EV_QUORUM_RETURNED);
    fm_event(FM_EV_SYNC_CONFIG, {"stand-alone"});
    fmops.script("postReturnBack");
    ok = true;

// The shared exit for success and for the failures that jump here, so each of them records exactly
// one closing event.
outcome:
    fm_event(ok ? FM_EV_PRIMARY_RESTORED : FM_EV_FAILBACK_FAILED);
    return ok ? 0 : -1;
}
