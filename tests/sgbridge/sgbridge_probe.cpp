// Runs the calls a host tool makes on an sg node, one argument each, and prints one line per call, so
// that tests can run it with and without the SG_IO bridge and compare. Built without sanitizers: it
// runs with the bridge preloaded.
//
//   open:PATH open64:PATH openat:PATH   open (O_RDWR) and push the descriptor
//   sg:CDBHEX:DIR:LEN[:mx=N][:iov=A/B/C][:to=MS][:id=C][:mmap][:pack=N]
//                                       SG_IO; DIR none, to, from or tofrom; data out is (i*7)&255,
//                                       the data-in buffer starts as EEh and is printed whole
//   ioctl:version|settimeout=N|gettimeout|idlun|emulated|other
//   read write readv writev pread pwrite  on the top descriptor
//   dup fdup close (the top one) closefirst (the oldest one) fstat fstatat-empty statx-empty
//   stat:PATH lstat:PATH statx:PATH
//   fork:OP   a child runs OP, closes every descriptor and exits; the parent waits
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <scsi/scsi.h>
#include <scsi/sg.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "bv_hex.h"
#include "sgb_conf.h"

namespace {

// Carries out one operation per command-line argument, in order: main hands each to run, which
// splits it at the colons and passes it to sg, io or ioctl_op or handles it in place. This vector
// is the state they share. A successful open or dup pushes, close takes from the back, closefirst
// takes from the front, and operations on a descriptor use the back one through top. Failed calls
// are printed and the run goes on, so a script can check what a dead or missing descriptor
// returns.
std::vector<int> g_fds;

// Two digits make one byte, so "120000002400" gives a 6-byte CDB. Text the decoder refuses ends
// the probe with status 2, so a mistyped test fails instead of printing a result.
std::vector<uint8_t> unhex(const std::string &h) {
    std::vector<uint8_t> b(h.size() / 2);
    if (!bv_hex_decode(h, b.data(), b.size())) {
        fprintf(stderr, "sgbridge_probe: not hex: %s\n", h.c_str());
        exit(2);
    }
    return b;
}

// A negative rc makes this read errno, so nothing that may change errno can run between the failed
// call and this one.
void result(const char *op, long rc) {
    if (rc < 0)
        printf("%s rc=-1 errno=%s\n", op, strerrorname_np(errno));
    else
        printf("%s rc=%ld\n", op, rc);
}

// With nothing open this is -1, so the system call itself fails with EBADF and that is what gets
// printed.
int top() {
    return g_fds.empty() ? -1 : g_fds.back();
}

// The pieces are a[0] "sg", a[1] the CDB, a[2] the direction and a[3] the length, all required;
// options start at a[4]. The vectors the header points into are locals of this function, so they
// outlive the ioctl.
void sg(const std::vector<std::string> &a) {
    std::vector<uint8_t> cdb = unhex(a[1]);
    uint32_t len = uint32_t(strtoul(a[3].c_str(), nullptr, 0));
    sg_io_hdr_t h{};
    h.interface_id = 'S';
    h.cmd_len = uint8_t(cdb.size());
    h.cmdp = cdb.data();
    // A word that is none of the three becomes SG_DXFER_NONE.
    h.dxfer_direction = a[2] == "to"       ? SG_DXFER_TO_DEV
                        : a[2] == "from"   ? SG_DXFER_FROM_DEV
                        : a[2] == "tofrom" ? SG_DXFER_TO_FROM_DEV
                                           : SG_DXFER_NONE;
    h.dxfer_len = len;
    h.mx_sb_len = 32;
    h.timeout = 5000;
    uint8_t sense[255];
    // The fill makes a stray write visible: the byte just past sb_len_wr must still be EEh after
    // the call.
    memset(sense, 0xEE, sizeof sense);
    h.sbp = sense;
    int marker = 0;
    // The address of a local serves as a value the caller can recognise; it must come back
    // unchanged.
    h.usr_ptr = &marker;
    std::vector<uint32_t> iov_sizes;
    for (size_t i = 4; i < a.size(); ++i) {
        const std::string &o = a[i];
        // For an option without '=', find returns npos and adding 1 wraps to 0, so v is the whole
        // word and substr does not throw.
        std::string v = o.substr(o.find('=') + 1);
        // mx_sb_len is one byte wide, so no value given here can exceed the 255 bytes of the sense
        // array.
        if (o.rfind("mx=", 0) == 0) h.mx_sb_len = uint8_t(atoi(v.c_str()));
        if (o.rfind("to=", 0) == 0) h.timeout = unsigned(atoi(v.c_str()));
        if (o.rfind("id=", 0) == 0) h.interface_id = v[0];
        if (o.rfind("pack=", 0) == 0) h.pack_id = atoi(v.c_str());
        if (o == "mmap") h.flags |= 4;
        if (o.rfind("iov=", 0) == 0)
            for (const std::string &s : sgb_split(v, '/')) iov_sizes.push_back(uint32_t(atoi(s.c_str())));
    }
    std::vector<uint8_t> buf(len, 0xEE);
    if (h.dxfer_direction == SG_DXFER_TO_DEV)
        for (uint32_t i = 0; i < len; ++i) buf[i] = uint8_t(i * 7);
    std::vector<sg_iovec_t> iov;
    if (!iov_sizes.empty()) {
        uint32_t at = 0;
        // The segments are cut from buf one after the other: 10/20/10 start at offsets 0, 10 and
        // 30. Their sum must not exceed LEN, or the later pointers leave the buffer.
        for (uint32_t s : iov_sizes) {
            iov.push_back({buf.data() + at, s});
            at += s;
        }
        // A count above zero makes dxferp point to the segment list instead of the data; dxfer_len
        // stays the total.
        h.iovec_count = uint16_t(iov.size());
        h.dxferp = iov.data();
    } else {
        h.dxferp = buf.data();
    }
    int pack = h.pack_id;
    if (ioctl(top(), SG_IO, &h) != 0) {
        result("sg", -1);
        return;
    }
    printf(
        "sg rc=0 status=%02x masked=%02x sb=%u driver=%02x host=%02x resid=%d info=%u pack=%s usr=%s "
        "sense=%s",
        h.status, h.masked_status, h.sb_len_wr, h.driver_status, h.host_status, h.resid, h.info,
        h.pack_id == pack ? "same" : "changed", h.usr_ptr == &marker ? "same" : "changed",
        bv_hex_encode(sense, h.sb_len_wr).c_str());
    // A byte past sb_len_wr that changed would show here.
    if (h.sb_len_wr < sizeof sense && sense[h.sb_len_wr] != 0xEE) printf(" sense-overrun");
    // The length limit keeps a huge transfer from flooding the output. Untouched bytes show as ee.
    if (h.dxfer_direction != SG_DXFER_TO_DEV && len <= 4096)
        printf(" data=%s", bv_hex_encode(buf.data(), len).c_str());
    printf("\n");
}

// run passes in just the six names it lists, so the last branch is pwrite. Reads and writes ask
// for 16 bytes; the p variants work at offset 0 and leave the file position alone.
void io(const std::string &op) {
    char b[16] = {};
    iovec v{b, sizeof b};
    long rc = op == "read"     ? read(top(), b, sizeof b)
              : op == "write"  ? write(top(), b, sizeof b)
              : op == "readv"  ? readv(top(), &v, 1)
              : op == "writev" ? writev(top(), &v, 1)
              : op == "pread"  ? pread(top(), b, sizeof b, 0)
                               : pwrite(top(), b, sizeof b, 0);
    result(op.c_str(), rc);
}

// st is a reference because callers fill it in the same argument list; a by-value parameter could
// be copied before the stat call had run.
void print_stat(const char *op, int rc, const struct stat &st) {
    if (rc != 0) {
        result(op, -1);
        return;
    }
    printf("%s rc=0 mode=%o rdev=%u:%u size=%lld\n", op, st.st_mode, major(st.st_rdev), minor(st.st_rdev),
           (long long)st.st_size);
}

void print_statx(const char *op, int rc, const struct statx &sx) {
    if (rc != 0) {
        result(op, -1);
        return;
    }
    printf("%s rc=0 mode=%o rdev=%u:%u size=%llu\n", op, sx.stx_mode, sx.stx_rdev_major, sx.stx_rdev_minor,
           (unsigned long long)sx.stx_size);
}

void run(const std::string &arg);

void ioctl_op(const std::string &what) {
    int v = 0;
    if (what == "version") {
        int rc = ioctl(top(), SG_GET_VERSION_NUM, &v);
        // Both arms of the conditional must have the same type, hence the cast of printf's int to
        // void.
        rc ? result("ioctl", -1) : (void)printf("ioctl rc=0 version=%d\n", v);
    } else if (what.rfind("settimeout=", 0) == 0) {
        // 11 is the length of "settimeout=".
        v = atoi(what.c_str() + 11);
        result("ioctl", ioctl(top(), SG_SET_TIMEOUT, &v));
    } else if (what == "gettimeout") {
        // This request gives its value as the return value of ioctl, so it is printed as rc.
        result("ioctl", ioctl(top(), SG_GET_TIMEOUT, 0));
    } else if (what == "idlun") {
        // Preset to -1 so that a word the call leaves unwritten can be told from an answer of 0.
        int idlun[2] = {-1, -1};
        int rc = ioctl(top(), SCSI_IOCTL_GET_IDLUN, idlun);
        rc ? result("ioctl", -1) : (void)printf("ioctl rc=0 idlun=%08x unique=%d\n", idlun[0], idlun[1]);
    } else if (what == "emulated") {
        v = -1;
        int rc = ioctl(top(), SG_EMULATED_HOST, &v);
        rc ? result("ioctl", -1) : (void)printf("ioctl rc=0 emulated=%d\n", v);
    } else {
        result("ioctl", ioctl(top(), FIONREAD, &v));
    }
}

void run(const std::string &arg) {
    std::vector<std::string> a = sgb_split(arg, ':');
    const std::string &op = a[0];
    struct stat st {};
    struct statx sx {};
    if (op == "open" || op == "open64" || op == "openat") {
        // The flags differ on purpose of coverage: open64 asks for read only, the other two for
        // read and write.
        int fd = op == "open"     ? open(a[1].c_str(), O_RDWR | O_NONBLOCK)
                 : op == "open64" ? open64(a[1].c_str(), O_RDONLY | O_NONBLOCK)
                                  : openat(AT_FDCWD, a[1].c_str(), O_RDWR);
        if (fd >= 0) g_fds.push_back(fd);
        // Success prints 0 and not the descriptor number, so the output does not depend on which
        // numbers were free.
        result(op.c_str(), fd < 0 ? -1 : 0);
    } else if (op == "sg") {
        sg(a);
    } else if (op == "ioctl") {
        ioctl_op(a[1]);
    } else if (op == "read" || op == "write" || op == "readv" || op == "writev" || op == "pread" ||
               op == "pwrite") {
        io(op);
    } else if (op == "dup" || op == "fdup") {
        int fd = op == "dup" ? dup(top()) : fcntl(top(), F_DUPFD_CLOEXEC, 10);
        if (fd >= 0) g_fds.push_back(fd);
        result(op.c_str(), fd < 0 ? -1 : 0);
    } else if (op == "close") {
        int fd = top();
        // The entry goes even if close then fails, so a later operation cannot use the number
        // again.
        if (!g_fds.empty()) g_fds.pop_back();
        result("close", close(fd));
    } else if (op == "closefirst") {
        int fd = g_fds.empty() ? -1 : g_fds.front();
        if (!g_fds.empty()) g_fds.erase(g_fds.begin());
        result("close", close(fd));
    } else if (op == "fstat") {
        print_stat("fstat", fstat(top(), &st), st);
    } else if (op == "fstatat-empty") {
        print_stat("fstatat", fstatat(top(), "", &st, AT_EMPTY_PATH), st);
    } else if (op == "statx-empty") {
        print_statx("statx", statx(top(), "", AT_EMPTY_PATH, STATX_BASIC_STATS, &sx), sx);
    } else if (op == "stat") {
        print_stat("stat", stat(a[1].c_str(), &st), st);
    } else if (op == "lstat") {
        print_stat("lstat", lstat(a[1].c_str(), &st), st);
    } else if (op == "statx") {
        print_statx("statx", statx(AT_FDCWD, a[1].c_str(), 0, STATX_BASIC_STATS, &sx), sx);
    } else if (op == "fork") {
        // Text still buffered at the fork would be printed by both processes.
        fflush(stdout);
        pid_t p = fork();
        if (p == 0) {
            // Dropping the 5 characters of "fork:" leaves a full operation: "fork:sg:00..." runs
            // "sg:00..." in the child on the inherited descriptors.
            run(arg.substr(5));
            while (!g_fds.empty()) run("close");
            // _exit does not flush stdio, so without this the child's last lines could be lost.
            fflush(stdout);
            _exit(0);
        }
        int status = 0;
        waitpid(p, &status, 0);
        printf("fork exit=%d\n", WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    } else {
        printf("%s unknown\n", op.c_str());
    }
    fflush(stdout);
}

}  // namespace

int main(int argc, char **argv) {
    setvbuf(stdout, nullptr, _IOLBF, 0);
    for (int i = 1; i < argc; ++i) run(argv[i]);
    return 0;
}
