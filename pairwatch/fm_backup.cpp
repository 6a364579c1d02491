/*
 * Fetches the primary's configuration package, dynamic file and machine records over RPC and keeps
 * copies on this host. A copy takes one path: a client lives for a single call, the reply lands in
 * a result struct, write_copy puts the bytes on disk, then fopkg unpacks them or a rename puts the
 * new file in place. FailoverInit, GetLatestSXML and fm_heartbeat_copy build on that path with
 * different rules for retries, events and health flags. They share the folder name held in
 * fm_primary_dir's static buffer. The remaining helpers copy files and look through /proc to
 * decide whether brevanio is run.
 */
#include "fm_backup.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <openssl/crypto.h>

#include "bv_clock.h"
#include "bv_sysroot.h"
#include "fm_child.h"
#include "fm_config.h"
#include "fm_events.h"
#include "fm_trace.h"
#include "fmsecret/fm_secret.h"
#include "qlnxml.h"

using namespace qlnrpc;
using namespace mgmtrpc;

namespace {

// Bounds the read attempts in ReadFile, where a further attempt follows only a negative result,
// not a short count.
constexpr int k_read_tries = 3;
constexpr mode_t k_dir_mode = 0700;
constexpr mode_t k_file_mode = 0600;
constexpr char k_package[] = "fo.gz";

// A line for standard output with -d and for the detail trace.
void note(const char *fmt, const char *a, const char *b = nullptr) __attribute__((format(printf, 1, 0)));
// Both arguments always go to printf, so a format with a single %s simply ignores b; C allows
// surplus arguments.
void note(const char *fmt, const char *a, const char *b) {
    if (debug) {
        printf(fmt, a, b);
        fflush(stdout);
    }
    fm_dtrace(fmt, a, b);
}

// Creates or truncates path 0600, never through a link: 0, -1 when it cannot be opened, -2 after a
// short write.
int write_copy(const std::string &path, const void *data, size_t len) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, k_file_mode);
    if (fd < 0) return -1;
    // The mode given to open counts only for a new file and is cut by the umask. Setting it here,
    // before the first byte is written, also closes a file that already existed with wider rights.
    fchmod(fd, k_file_mode);
    const char *p = static_cast<const char *>(data);
    size_t done = 0;
    while (done < len) {
        ssize_t n = write(fd, p + done, len - done);
        if (n < 0 && errno == EINTR) continue;
        // A zero count or an error other than EINTR ends the loop with done below len, which
        // becomes -2; the partial file stays on disk.
        if (n <= 0) break;
        done += size_t(n);
    }
    close(fd);
    // With len 0 the loop never runs and done equals len, so an empty file counts as a success.
    return done == len ? 0 : -2;
}

std::string package_path(const char *dir) {
    return std::string(dir) + "/" + k_package;
}

// Procedure 302 on a client of its own: the status (-1000 without a client) and the bytes.
int fetch_static(const unsigned char *secret, int budget, FileRes *res, int *call_err) {
    // The outcome has two parts, and callers must test both: the returned status and *call_err.
    // The caller owns *res and has to pass it to free_file on failure as well.
    int sock = -1;
    *call_err = 0;
    res->status = FM_NO_CLIENT;
    CLIENT *c = FmRPCInit(secret, &sock, budget);
    if (c == nullptr) return FM_NO_CLIENT;
    BrevanGetXMLArgs a;
    fm_set_host(a.host);
    // Set before the call, so a call that ends without filling res leaves this value and not the
    // one for a missing client.
    res->status = FM_SET_STATUS_PRESET;
    clnt_stat cs = brevangetxml_1(&a, res, c);
    if (cs != RPC_SUCCESS) {
        if (debug) printf("brevangetxml_1() RPC fail (%d)\n", int(cs));
        fm_dtrace("brevangetxml_1() RPC fail (%d)\n", int(cs));
        *call_err = int(cs);
    }
    Destroy_Clnt(&c, &sock);
    return res->status;
}

// The callers value-initialise their FileRes, which is why this can also run after an attempt that
// never got a client.
void free_file(FileRes *r) {
    qln_xdr_free(xdr_proc<xdr_FileRes>, r);
}

// The kind-2 records as their 108-byte images, field by field at the image's offsets.
std::string machine_images(const BrevanGetSecretRes &r) {
    // Starting from zero bytes keeps any gap between the copied fields at zero, so no stray memory
    // reaches the file.
    std::string out(size_t(r.machines_len) * FM_MACHINE_IMAGE_BYTES, '\0');
    for (uint32_t i = 0; i < r.machines_len; i++) {
        const SANAuthMachineManager &m = r.machines_val[i];
        // Images lie back to back: record 0 starts at byte 0, record 1 at 108, record 2 at 216.
        char *p = out.data() + size_t(i) * FM_MACHINE_IMAGE_BYTES;
        memcpy(p + offsetof(SANAuthMachineManager, machine_id), &m.machine_id, sizeof m.machine_id);
        memcpy(p + offsetof(SANAuthMachineManager, handle), m.handle, sizeof m.handle);
        memcpy(p + offsetof(SANAuthMachineManager, secret), m.secret, sizeof m.secret);
        memcpy(p + offsetof(SANAuthMachineManager, machine_name), m.machine_name, sizeof m.machine_name);
        memcpy(p + offsetof(SANAuthMachineManager, extra), &m.extra, sizeof m.extra);
    }
    return out;
}

// Gives -1 when the program's path cannot be built; otherwise the result is that of
// fm_run_program, handed on unchanged to the wrappers below.
int run_fopkg(const char *dir, const char *op) {
    char bin[512];
    if (XML_BREVAN_SUBDIR_FILE("bin", "fopkg", bin, sizeof bin) == nullptr) return -1;
    const char *argv[] = {"fopkg", dir, op, nullptr};
    return fm_run_program(bin, argv);
}

}  // namespace

// The result points into one static buffer that the next call rewrites, so it must be neither
// freed nor shared between threads. Without make the name is only built: a non-null result does
// not mean that the folder exists.
const char *fm_primary_dir(bool make) {
    static char dir[1024];
    char etc[512];
    if (XML_BREVAN_SUBDIR("etc", etc, sizeof etc) == nullptr) return nullptr;
    // snprintf returns the length it needed, so a name of 1024 characters returns 1024 and is
    // refused, because its terminator would not fit.
    if (snprintf(dir, sizeof dir, "%s/%s", etc, szPrimary) >= int(sizeof dir)) return nullptr;
    if (!make) return dir;
    myprinttrace("create primary's conf. directory (%s)\n", dir);
    if (mkdir(dir, k_dir_mode) != 0 && errno != EEXIST) return nullptr;
    struct stat st;
    // EEXIST says only that something has this name. lstat does not follow links, so a link to a
    // folder is refused just as a plain file is.
    if (lstat(dir, &st) != 0 || !S_ISDIR(st.st_mode)) return nullptr;
    // Any right for group or others triggers the change: 0755 & 077 is 055, so the folder becomes
    // 0700, while 0700 & 077 is 0 and nothing is touched.
    if ((st.st_mode & 077) != 0) {
        if (chmod(dir, k_dir_mode) != 0) return nullptr;
        myprinttrace("primary's conf. directory (%s) was mode %o, now 700", dir,
                     unsigned(st.st_mode & 07777));
    }
    return dir;
}

// Fetches one kind, writes it, then finishes by kind: the package is unpacked in the primary's
// folder, the other two are renamed over their old files. Every outcome except an unknown kind or
// a folder name that cannot be built records an event.
int RpcCreatePrimaryBackup(int kind, const unsigned char *secret) {
    static const char *const k_call[] = {"brevangetxml_1()", "brevangetdynxml_1()", "brevangetsecret_1()"};
    // Indexed by kind like k_call, so both arrays must keep the order static, dynamic, secrets.
    static const FmEventId k_fail_ev[] = {FM_EV_BACKUP_STATIC_FAILED, FM_EV_BACKUP_DYNAMIC_FAILED,
                                          FM_EV_BACKUP_AUTH_FAILED};
    // This has to come before any use of kind as an array index.
    if (kind < FM_BACKUP_STATIC || kind > FM_BACKUP_SECRETS) return -2;
    int32_t status = FM_NO_CLIENT;
    int call_err = 0;
    // Both results start zeroed because release frees both, whichever kind was fetched.
    FileRes fr{};
    BrevanGetSecretRes sr{};
    if (kind == FM_BACKUP_STATIC) {
        status = fetch_static(secret, 0, &fr, &call_err);
    } else {
        int sock = -1;
        CLIENT *c = FmRPCInit(secret, &sock, 0);
        if (c) {
            clnt_stat cs;
            if (kind == FM_BACKUP_DYNAMIC) {
                BrevanGetDynXMLArgs a;
                fm_set_host(a.host);
                fr.status = FM_NO_CLIENT;
                cs = brevangetdynxml_1(&a, &fr, c);
                status = fr.status;
            } else {
                BrevanGetSecretArgs a;
                fm_set_host(a.host);
                sr.status = FM_NO_CLIENT;
                cs = brevangetsecret_1(&a, &sr, c);
                status = sr.status;
            }
            if (cs != RPC_SUCCESS) {
                if (debug) printf("%s RPC fail (%d)\n", k_call[kind], int(cs));
                call_err = int(cs);
            }
            Destroy_Clnt(&c, &sock);
        }
    }
    // Shared by the failure and success paths. The machine records carry secrets, so their memory
    // is wiped before it is freed; after the free it could no longer be reached.
    auto release = [&] {
        free_file(&fr);
        if (sr.machines_val) OPENSSL_cleanse(sr.machines_val, sr.machines_len * sizeof sr.machines_val[0]);
        qln_xdr_free(xdr_proc<xdr_BrevanGetSecretRes>, &sr);
    };
    // Either part alone means failure: a completed call can carry a refusal in its status, and a
    // failed call may leave any status behind.
    if (status != 0 || call_err != 0) {
        if (debug) printf("%s fail\n", k_call[kind]);
        myprinttrace("%s fail\n", k_call[kind]);
        fm_event(k_fail_ev[kind], {std::to_string(status).c_str()});
        release();
        // The call error goes into the upper half. With no call error the status comes back as it
        // is, so a refusal with 9 returns 9.
        return status | (call_err << 16);
    }
    std::string path, final_path;
    std::string bytes;
    if (kind == FM_BACKUP_STATIC) {
        // A folder that cannot be made shows as the package that cannot be opened.
        fm_primary_dir(true);
        const char *dir = fm_primary_dir(false);
        if (dir == nullptr) {
            release();
            return -1;
        }
        path = package_path(dir);
        bytes.assign(fr.data_val ? fr.data_val : "", fr.data_len);
    } else {
        char base[512];
        XML_BREVAN_SUBDIR_FILE("etc", kind == FM_BACKUP_DYNAMIC ? "brevan.dat" : "brevan.ssv", base,
                               sizeof base);
        // With szPrimary "primary" the dynamic copy becomes brevan.datprimary, written first as
        // brevan.datprimary_tmp in the same folder.
        final_path = std::string(base) + szPrimary;
        path = final_path + "_tmp";
        if (kind == FM_BACKUP_DYNAMIC)
            bytes.assign(fr.data_val ? fr.data_val : "", fr.data_len);
        else
            bytes = machine_images(sr);
    }
    // From here bytes is the copy in use, so the reply can go before the slower file work starts.
    release();
    int w = write_copy(path, bytes.data(), bytes.size());
    // Wiped before the result is examined, so that no error return below can skip it; for kind 2
    // these bytes hold machine secrets.
    OPENSSL_cleanse(bytes.data(), bytes.size());
    if (w == -1) {
        fm_event(FM_EV_OPEN_FAILED, {path.c_str()});
        return -1;
    }
    if (w == -2) {
        note("backup %s write error\n", path.c_str());
        fm_event(FM_EV_WRITE_FAILED, {path.c_str()});
        return -1;
    }
    if (kind != FM_BACKUP_STATIC) {
        // The result is not checked: a missing old file is normal, and a name that cannot be
        // cleared makes the rename fail and be reported.
        unlink(final_path.c_str());
        // Reached only after a complete write, so a short write never takes the final name. Both
        // names are in one folder, which keeps the rename within one file system.
        if (rename(path.c_str(), final_path.c_str()) != 0) {
            note("rename %s to %s fail\n", path.c_str(), final_path.c_str());
            fm_event(FM_EV_RENAME_FAILED, {final_path.c_str()});
            return -1;
        }
        fm_event(kind == FM_BACKUP_DYNAMIC ? FM_EV_BACKUP_DYNAMIC : FM_EV_BACKUP_AUTH);
        return 0;
    }
    const char *dir = fm_primary_dir(false);
    if (UnpackFoPackage(dir, 0) == 0) {
        fm_event(FM_EV_BACKUP_STATIC);
        return 0;
    }
    note("unpack %s error\n", path.c_str());
    fm_event(FM_EV_WRITE_FAILED, {(path + " unpack failed").c_str()});
    return -1;
}

// Reads the primary's health record, then makes the first static copy if there is none. Returns 0
// without copying when the backup file is already there.
int FailoverInit() {
    unsigned char secret[FMS_SECRET_BYTES];
    if (getSharedSecret(szPrimary, secret) != 0) {
        if (debug) printf("can not obtain primary server share-secret (1)\n");
        myprinttrace("can not obtain primary server share-secret (1)\n");
        fm_event(FM_EV_AUTH_FAILED);
        return -1;
    }
    BREVAN_HEALTH_STATUS rec;
    // rec has meaning only when got is 0, so got is tested first below. A failed read does not
    // stop the copy; it only means no flags are sent back.
    int got = RpcGetPrimaryHealthStatus(&rec, secret, 0);
    int ret = 0;
    if (!IsBackupFileExisted(0)) {
        ret = -1;
        // Tries follow one another without a pause and stop at the first success: four refusals
        // and then a good copy leave i at 5 and ret at 0.
        for (int i = 1; i <= FM_BACKUP_TRIES; i++) {
            if (RpcCreatePrimaryBackup(FM_BACKUP_STATIC, secret) != 0) continue;
            if (got == 0 && rec.xml_modified) {
                // Only the three flags change; the other fields return to the primary as they were
                // read.
                rec.xml_modified = rec.dynxml_modified = rec.secret_modified = 0;
                RpcSetPrimaryHealthStatus(&rec, secret, 0);
            }
            myprinttrace("%s||%d", "failover init bakeup success", i);
            ret = 0;
            break;
        }
        if (ret != 0) fm_dtrace("failover init failed--bakeup failed");
    }
    OPENSSL_cleanse(secret, sizeof secret);
    return ret;
}

// Unlike the other static copies it sets a time budget, does not create the folder and reports
// through the trace alone.
int GetLatestSXML(const unsigned char *secret) {
    fm_dtrace("Begin GetLastestSXML");
    FileRes fr{};
    int call_err = 0;
    int status = fetch_static(secret, FM_RPC_TIMEOUT_MIN, &fr, &call_err);
    // Folds a failed call into the status, so one test covers both kinds of failure.
    if (call_err) status = -1;
    int ret = 0;
    if (status != 0) {
        myprinttrace("%s||%d", "fail to backup primary static configuration (err %1)", status);
        ret = -1;
    } else {
        const char *dir = fm_primary_dir(false);
        std::string path = dir ? package_path(dir) : std::string();
        // A folder name that could not be built is treated as a failed open, which also keeps the
        // null dir away from the unpack step.
        int w = dir ? write_copy(path, fr.data_val, fr.data_len) : -1;
        if (w == -1) {
            if (current_dbg_level > 2) myprinttrace("%s||%s", "Can't Open", path.c_str());
            ret = -1;
        } else if (w == -2) {
            myprinttrace("backup xml file write error");
            ret = -1;
        }
        if (ret == 0 && UnpackFoPackage(dir, 1) == 0) {
            myprinttrace("backup primary server Brevan static configuration");
        } else if (ret == 0) {
            myprinttrace("%s||%s unpack failed", "fail to write file (%1)", path.c_str());
            ret = -1;
        }
    }
    free_file(&fr);
    myprinttrace("End of GetLatestSXML\n");
    return ret;
}

// Makes a single attempt and reports through the two flags, since it returns nothing.
void fm_heartbeat_copy(BREVAN_HEALTH_STATUS *record, const unsigned char *secret, int *sendBack) {
    FileRes fr{};
    int call_err = 0;
    int status = fetch_static(secret, 0, &fr, &call_err);
    if (status != 0 || call_err != 0) {
        if (debug) printf("brevangetxml_1() fail\n");
        myprinttrace("brevangetxml_1() fail\n");
        fm_event(FM_EV_BACKUP_STATIC_FAILED, {std::to_string(status).c_str()});
        free_file(&fr);
        return;
    }
    bool good = true;
    fm_primary_dir(true);
    const char *dir = fm_primary_dir(false);
    std::string path = dir ? package_path(dir) : std::string();
    // An empty package writes nothing and leaves both flags alone, but the unpack step below still
    // runs on whatever the folder holds.
    if (dir && fr.data_len > 0) {
        int w = write_copy(path, fr.data_val, fr.data_len);
        if (w == -1) {
            fm_event(FM_EV_OPEN_FAILED, {path.c_str()});
            good = false;
        } else if (w == 0) {
            // Provisional: if the unpack fails, the block at the end sets the flag again and
            // clears *sendBack.
            record->xml_modified = 0;
            *sendBack = 1;
        } else {
            fm_event(FM_EV_WRITE_FAILED, {path.c_str()});
        }
    }
    free_file(&fr);
    // Keeps a null dir from reaching UnpackFoPackage.
    if (dir == nullptr) good = false;
    if (good) {
        if (UnpackFoPackage(dir, 0) != 0) {
            note("unpack %s error\n", path.c_str());
            fm_event(FM_EV_WRITE_FAILED, {(path + " unpack failed").c_str()});
            good = false;
        } else {
            myprinttrace("backup primary server Brevan static configuration");
        }
    }
    if (!good) {
        *sendBack = 0;
        record->xml_modified = 1;
    }
}

int AllFilesExisted() {
    return IsBackupFileExisted(0) && IsBackupFileExisted(1) && IsBackupFileExisted(2);
}

int CheckFoPackage(const char *dir) {
    return run_fopkg(dir, "check");
}
int PackFoPackage(const char *dir) {
    return run_fopkg(dir, "pack");
}
int PackFoPackageFo(const char *dir) {
    return run_fopkg(dir, "packfo");
}
int UnpackFoPackage(const char *dir, int latest) {
    return run_fopkg(dir, latest ? "unpacklatest" : "unpack");
}
// The signal setting belongs to the whole process, so other threads also ignore SIGPIPE until the
// child has ended and the old setting is restored.
int FMCheckFoPackage(const char *dir) {
    // An ignored disposition survives the exec, so the child runs with SIGPIPE ignored.
    struct sigaction ign {
    }, old{};
    ign.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ign, &old);
    int r = run_fopkg(dir, "check");
    sigaction(SIGPIPE, &old, nullptr);
    // Exit codes, a death by signal and a failure to start all become 1; callers who need the
    // difference use CheckFoPackage.
    return r == 0 ? 0 : 1;
}

// *size is 0 whenever null is returned. The buffer has no terminating zero, so it must be used
// together with *size.
char *ReadFile(const char *path, int *size) {
    *size = 0;
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        note("RF: fail to open %s\n", path);
        return nullptr;
    }
    off_t len = lseek(fd, 0, SEEK_END);
    char *buf = nullptr;
    // Covers a failed seek and an empty file alike, so an empty file gives null.
    if (len <= 0) {
        note("RF: fail to lseek %s\n", path);
    } else if (uint64_t(len) > qln_xdr_alloc_limit()) {
        note("RF: file too large %s\n", path);
    } else if (lseek(fd, 0, SEEK_SET) != 0) {
        note("RF: fail to lseek back %s\n", path);
    } else if ((buf = static_cast<char *>(malloc(size_t(len)))) == nullptr) {
        std::string n = std::to_string(len);
        note("RF: out of memory %s\n", n.c_str());
    } else {
        ssize_t n = -1;
        for (int i = 0; i < k_read_tries && n < 0; i++) n = read(fd, buf, size_t(len));
        // One read must deliver the whole file; a short count is not continued but frees the
        // buffer and gives null.
        if (n == len) {
            *size = int(len);
        } else {
            free(buf);
            buf = nullptr;
        }
    }
    close(fd);
    return buf;
}

// The source is opened and measured before the destination is touched, so an unusable source
// leaves an existing destination as it was.
int CopyFile(const char *src, const char *dst) {
    int in = open(src, O_RDONLY | O_CLOEXEC);
    if (in < 0) {
        note("CF: fail to open %s\n", src);
        return -1;
    }
    // The length is fixed here: bytes appended during the copy are left out, and a source that
    // shrinks ends in a short read and result 1.
    off_t len = lseek(in, 0, SEEK_END);
    int ret = -1;
    if (len <= 0) {
        note("CF: fail to lseek %s\n", src);
    } else if (lseek(in, 0, SEEK_SET) != 0) {
        note("CF: fail to lseek back %s\n", src);
    } else {
        int out = open(dst, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, k_file_mode);
        if (out < 0) {
            note("CF: fail to create %s\n", dst);
        } else {
            fchmod(out, k_file_mode);
            ret = 0;
            char piece[FM_COPY_PIECE];
            for (off_t left = len; left > 0 && ret == 0;) {
                // A 12305-byte file goes as three pieces of 4096 and one of 17.
                size_t want = left < FM_COPY_PIECE ? size_t(left) : size_t(FM_COPY_PIECE);
                ssize_t n = read(in, piece, want);
                if (n != ssize_t(want)) {
                    // Saved at once, because printf and the trace may change errno before it is
                    // used again.
                    int e = errno;
                    if (debug) printf("CF: %s %s read fail %d\n", src, dst, e);
                    fm_dtrace("CF: %s %s read fail %d\n", src, dst, e);
                    ret = 1;
                } else if (write(out, piece, want) != ssize_t(want)) {
                    int e = errno;
                    if (debug) printf("CF: %s %s write fail %d\n", src, dst, e);
                    fm_dtrace("CF: %s %s write fail %d\n", src, dst, e);
                    ret = 1;
                }
                left -= off_t(want);
            }
            close(out);
        }
    }
    close(in);
    return ret;
}

namespace {

// brevanio restart WHAT -force, once a second until a run exits with 0.
int reload(const char *what) {
    char bin[512];
    if (XML_BREVAN_SUBDIR_FILE("bin", "brevanio", bin, sizeof bin) == nullptr) return -1;
    const char *argv[] = {"brevanio", "restart", what, "-force", nullptr};
    for (;;) {
        myprinttrace("> %s %s %s %s\n", argv[0], argv[1], argv[2], argv[3]);
        int r = fm_run_program(bin, argv);
        myprinttrace("brevanio restart %s -force (result %d) (status %d)\n", what, r == 0 ? 0 : -1, r);
        if (r == 0) return 0;
        fm_sleep_sec(1);
    }
}

}  // namespace

int ReloadAuth() {
    // Both 0 and -1 from pid_of mean no restart, and the result is then 0.
    return fmproc::pid_of("pellwick") > 0 ? reload("auth") : 0;
}

int ReloadXML() {
    // Compared with 1 because module_of returns -1 without the modules file, which would count as
    // true.
    return fmproc::module_of("krudp") == 1 && fmproc::module_of("dudizid") == 1 ? reload("server") : 0;
}

namespace fmproc {

// Takes the first match in directory order, which need not be the lowest pid.
int pid_of(const char *pattern) {
    std::string proc = bv_path("/proc");
    DIR *d = opendir(proc.c_str());
    if (d == nullptr) {
        fprintf(stderr, "ERROR: Cannot open %s\n", proc.c_str());
        return -1;
    }
    int found = 0;
    while (dirent *e = readdir(d)) {
        char *end;
        long pid = strtol(e->d_name, &end, 10);
        // The whole name must be a number: "12" is taken, while "self" stops strtol at its first
        // letter and is skipped.
        if (*end != '\0' || pid < 1) continue;
        int fd = open((proc + "/" + e->d_name + "/cmdline").c_str(), O_RDONLY | O_CLOEXEC);
        // A process may end between the listing and this open; it is passed over.
        if (fd < 0) continue;
        char line[512];
        // Reads at most 511 bytes, leaving room for the terminator, so a pattern further along a
        // long command line is not found.
        ssize_t n = read(fd, line, sizeof line - 1);
        close(fd);
        if (n <= 0) continue;
        for (ssize_t i = 0; i < n; i++) {
            // Arguments are separated by zero bytes in /proc; with blanks instead, a pattern can
            // span them, as in "pellwick -d".
            if (line[i] == '\0') line[i] = ' ';
        }
        line[n] = '\0';
        if (strstr(line, pattern)) {
            found = int(pid);
            break;
        }
    }
    closedir(d);
    return found;
}

// Requiring a blank after the name keeps "krudp" from matching a line for "krudpx". When the
// prefix matches, line has at least len characters, so line[len] stays inside the string.
int module_of(const char *name) {
    FILE *f = fopen(bv_path("/proc/modules").c_str(), "re");
    if (f == nullptr) return -1;
    char line[512];
    size_t len = strlen(name);
    int found = 0;
    while (!found && fgets(line, sizeof line, f)) found = strncmp(line, name, len) == 0 && line[len] == ' ';
    fclose(f);
    return found;
}

}  // namespace fmproc
