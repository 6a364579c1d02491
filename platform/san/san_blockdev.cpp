// Disks on block devices: size and identity from the device, and the system's exclusive claim on it.
#include "san_blockdev.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <linux/fs.h>
#include <map>
#include <mutex>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "bv_sysroot.h"

namespace {

enum : uint8_t { kAssocLogicalUnit = 0 };

// Returns false with out untouched when the file cannot be opened; otherwise the old contents are
// replaced, so one buffer can serve several reads.
bool read_all(const std::string &path, std::string *out) {
    std::ifstream f(path, std::ios::binary);
    if (!f) return false;
    out->assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    return true;
}

// A sysfs text attribute as INQUIRY would carry it: printable ASCII, trailing blanks gone, cut to max.
std::string sysfs_text(const std::string &path, size_t max) {
    std::string s, t;
    if (!read_all(path, &s)) return "";
    for (char ch : s)
        if (static_cast<unsigned char>(ch) >= 0x20 && static_cast<unsigned char>(ch) <= 0x7E) t += ch;
    while (!t.empty() && t.back() == ' ') t.pop_back();
    size_t lead = t.find_first_not_of(' ');
    t = lead == std::string::npos ? "" : t.substr(lead);
    // The cut comes after the leading blanks are gone, so they don't use up max: "  ABCDE" with
    // max 4 gives "ABCD".
    return t.substr(0, max);
}

// Reads errno, so call it straight after the failing call, before anything else can change it.
std::string errtext(const std::string &what, const std::string &path) {
    return what + " " + path + ": " + strerror(errno);
}

}  // namespace

std::vector<san_designator> san_vpd83_designators(const uint8_t *page, size_t len) {
    std::vector<san_designator> out;
    if (len < 4 || page[1] != 0x83) return out;
    // The length in bytes 2 and 3 leaves out the 4-byte header. Bytes 01 20 give 288, so the page
    // ends at 292, or at len if the buffer is shorter.
    size_t end = std::min(len, size_t(4) + (size_t(page[2]) << 8 | page[3]));
    for (size_t off = 4; off + 4 <= end;) {
        size_t n = page[off + 3];
        // A designator that runs past the end is dropped; those already gathered are kept.
        if (off + 4 + n > end) break;
        // Association is in bits 4 and 5, the type in the low four: 0x03 is a logical-unit
        // designator of type 3, while 0x13 has association 1 and is skipped.
        int assoc = (page[off + 1] >> 4) & 0x03;
        if (assoc == kAssocLogicalUnit && n > 0) {
            san_designator d;
            d.codeset = page[off] & 0x0F;
            d.type = page[off + 1] & 0x0F;
            d.id.assign(page + off + 4, page + off + 4 + n);
            out.push_back(d);
        }
        // Skipped designators are stepped over too, and the header alone moves off by 4, so a zero
        // length cannot stall the loop.
        off += 4 + n;
    }
    return out;
}

int san_blockdev_probe(const std::string &path, san_blockdev_info *out, std::string *err) {
    *out = san_blockdev_info{};
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return *err = errtext("cannot open block device", path), -1;
    struct stat st;
    uint64_t bytes = 0;
    int ss = 0;
    // The tests run in this order so that the block ioctls are issued only on a block device.
    bool ok = fstat(fd, &st) == 0 && S_ISBLK(st.st_mode) && ioctl(fd, BLKGETSIZE64, &bytes) == 0 &&
              ioctl(fd, BLKSSZGET, &ss) == 0;
    // close may overwrite errno, which errtext needs below.
    int saved = errno;
    close(fd);
    if (!ok) {
        errno = saved;
        return *err = errtext("cannot read the size of block device", path), -1;
    }
    // A power of two shares no bit with its predecessor: 4096 & 4095 is 0, but 520 & 519 is 512
    // and is refused. The first test also catches zero and negative sizes.
    if (ss < 512 || (ss & (ss - 1))) return *err = "block device " + path + " reports block size " + std::to_string(ss), -1;
    out->rdev = st.st_rdev;
    out->bytes = bytes;
    out->blksize = uint32_t(ss);

    std::string sys = bv_path("/sys/dev/block/" + std::to_string(major(st.st_rdev)) + ":" +
                              std::to_string(minor(st.st_rdev)));
    struct stat ps;
    bool partition = stat((sys + "/partition").c_str(), &ps) == 0;
    // The sys/dev/block entry is a symbolic link, so ".." is taken from its target: for a
    // partition that is the directory of the whole disk.
    std::string disk = partition ? sys + "/.." : sys;
    out->vendor = sysfs_text(disk + "/device/vendor", 8);
    out->product = sysfs_text(disk + "/device/model", 16);
    out->revision = sysfs_text(disk + "/device/rev", 4);
    // A partition is a slice of its disk: the disk's serial and designators would name the whole disk,
    // and two partitions would then read as two paths to one unit.
    if (partition) return 0;
    std::string pg;
    if (read_all(disk + "/device/vpd_pg80", &pg) && pg.size() > 4 && uint8_t(pg[1]) == 0x80) {
        // The page's own length is capped by the bytes really read, which keeps the loop below
        // inside pg.
        size_t n = std::min(pg.size() - 4, size_t(uint8_t(pg[2])) << 8 | uint8_t(pg[3]));
        std::string s;
        for (size_t i = 4; i < 4 + n; ++i)
            if (uint8_t(pg[i]) >= 0x20 && uint8_t(pg[i]) <= 0x7E) s += pg[i];
        while (!s.empty() && s.back() == ' ') s.pop_back();
        size_t lead = s.find_first_not_of(' ');
        out->serial = lead == std::string::npos ? "" : s.substr(lead, 64);
    }
    // The fallbacks run only while the serial is still empty; a missing attribute reads as "" and
    // leads on to the next.
    if (out->serial.empty()) out->serial = sysfs_text(disk + "/serial", 64);
    if (out->serial.empty()) out->serial = sysfs_text(disk + "/device/serial", 64);
    if (read_all(disk + "/device/vpd_pg83", &pg))
        out->designators = san_vpd83_designators(reinterpret_cast<const uint8_t *>(pg.data()), pg.size());
    return 0;
}

// --- the claim --------------------------------------------------------------------------------------

struct san_blockdev_claim {
    dev_t rdev = 0;
    int fd = -1;        // the device
    int dfd = -1;       // the device with O_DIRECT
    int claim_fd = -1;  // var/san/claims/MAJ-MIN, share-locked while open
    // The claim lock goes last: were it dropped while fd still held O_EXCL, another process of the
    // system could meet EBUSY, find the claim unlocked and report the device as in use elsewhere.
    ~san_blockdev_claim() {
        if (dfd >= 0) close(dfd);
        if (fd >= 0) close(fd);
        if (claim_fd >= 0) close(claim_fd);  // drops the lock
    }
};

int san_blockdev_fd(const san_blockdev_claim &c) {
    return c.fd;
}

int san_blockdev_direct_fd(const san_blockdev_claim &c) {
    return c.dfd;
}

namespace {
std::mutex g_claims_mu;
// Weak pointers, so the table does not keep a device open; the last holder's release closes it.
std::map<std::string, std::weak_ptr<san_blockdev_claim>> g_claims;  // by system root and device
}  // namespace

std::shared_ptr<san_blockdev_claim> san_blockdev_open(const std::string &path, std::string *err) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0 || !S_ISBLK(st.st_mode))
        return *err = errtext("not a block device:", path), nullptr;
    std::string id = std::to_string(major(st.st_rdev)) + "-" + std::to_string(minor(st.st_rdev));
    // The root is part of the key because each system root has its own claim file, even for the
    // same device.
    std::string key = bv_root() + " " + id;
    std::lock_guard<std::mutex> g(g_claims_mu);
    // A new or expired entry locks to null and falls through to a fresh open.
    if (auto have = g_claims[key].lock()) return have;

    auto c = std::make_shared<san_blockdev_claim>();
    c->rdev = st.st_rdev;
    std::string claim = bv_path("/var/san/claims/" + id);
    if (bv_mkparents(claim) != 0) return *err = errtext("cannot make the folder of", claim), nullptr;
    // Close-on-exec matters for the lock as well: a flock belongs to the open file description, so
    // an inherited descriptor would keep it held.
    c->claim_fd = open(claim.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (c->claim_fd < 0) return *err = errtext("cannot open the claim", claim), nullptr;
    // A process of this system that holds the claim without having the device open exclusively is
    // between its own attempts: a few rounds settle who holds O_EXCL.
    for (int round = 0; round < 8; ++round) {
        c->fd = open(path.c_str(), O_RDWR | O_EXCL | O_CLOEXEC);
        if (c->fd >= 0) {
            // This one may wait, since another process can hold the exclusive lock for a moment
            // while testing the claim below.
            if (flock(c->claim_fd, LOCK_SH) != 0) return *err = errtext("cannot lock the claim", claim), nullptr;
            c->dfd = open(path.c_str(), O_RDWR | O_DIRECT | O_CLOEXEC);
            g_claims[key] = c;
            return c;
        }
        if (errno != EBUSY) return *err = errtext("cannot open block device", path), nullptr;
        // The exclusive lock is granted only if no other descriptor holds the claim, so success
        // here means that the EBUSY did not come from a holder of this claim.
        if (flock(c->claim_fd, LOCK_EX | LOCK_NB) == 0) {
            // Nobody of this system holds it: a mounted file system or another system does.
            flock(c->claim_fd, LOCK_UN);
            return *err = "block device " + path + " is in use (mounted, or claimed by another system)", nullptr;
        }
        // Fails when another opener is making that same test just now, hence another round.
        if (flock(c->claim_fd, LOCK_SH | LOCK_NB) != 0) continue;
        c->fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
        if (c->fd < 0) return *err = errtext("cannot open block device", path), nullptr;
        c->dfd = open(path.c_str(), O_RDWR | O_DIRECT | O_CLOEXEC);
        g_claims[key] = c;
        return c;
    }
    return *err = "block device " + path + " could not be claimed", nullptr;
}
