// Shared state of the simulated tape hardware: state files of regions in two copies, their locks, the
// media files, shared faults and the command log, and the operator's calls of tools/san-tape.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <map>
#include <pthread.h>
#include <mutex>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "bv_byteorder.h"
#include "bv_crc32.h"
#include "bv_hex.h"
#include "bv_sysroot.h"
#include "san_tape_internal.h"

namespace {

// Keeps the simulated tape hardware's state on disk and lets processes and threads share it. An
// operation builds a ts_lock, which finds or creates the state file, takes the region's mutex and
// then its file lock, and decodes the newer copy into r. The caller edits r and calls commit(),
// which encodes it over the older copy; edits without a commit are lost. Media files follow the
// same two-copy scheme for their headers. g_files and g_media cache descriptors by path for the
// whole process, under g_files_mu. Changer moves hold the changer's lock and take drive locks
// inside it.
constexpr char kRegionMagic[8] = {'B', 'V', 'T', 'S', 'T', 'A', 'T', '1'};
enum : uint32_t {
    kRegionHdr = 24,        // magic 8, sequence 8, payload length 4, CRC-32 4
    kStateFirstRegion = 4096,  // the first page holds the lock bytes
    kDriveSlot = 4096,
    kMaxFaults = 32,
    // Must equal what put_fault writes: 12 bytes up to the opcode, 12 for count, skip and info, 4
    // for flags, response and padding, 12 for the delay and two spare words. slot_size reserves
    // room from this figure, so a wider fault entry needs it raised.
    kFaultBytes = 40,
    // Bytes encode_region writes per element: flags 1, spare 1, source 2, spare 4, barcode 16.
    // slot_size multiplies it by the element count.
    kElemBytes = 24,
};

// Running CRC without the final inversion, so a caller can chain pieces by passing the last result
// back in. Callers XOR the end value with 0xFFFFFFFF before storing or comparing it.
uint32_t zlib_crc(const uint8_t *p, size_t n, uint32_t crc = 0xFFFFFFFFu) {
    return bv_crc32_update(crc, p, n);
}

// --- region encoding (little-endian, field by field) -------------------------------------------------

struct Out {
    std::vector<uint8_t> b;
    void u8(uint32_t v) { b.push_back(uint8_t(v)); }
    void u16(uint32_t v) {
        uint8_t t[2];
        store_le16(t, uint16_t(v));
        b.insert(b.end(), t, t + 2);
    }
    void u32(uint32_t v) {
        uint8_t t[4];
        store_le32(t, v);
        b.insert(b.end(), t, t + 4);
    }
    void u64(uint64_t v) {
        uint8_t t[8];
        store_le64(t, v);
        b.insert(b.end(), t, t + 8);
    }
    // Fixed 16-byte field: shorter strings are padded with zeros by the resize, longer ones are
    // cut at 16. A string of exactly 16 has no terminator, which is why In::str16 measures with
    // strnlen.
    void str16(const std::string &s) {
        size_t at = b.size();
        b.resize(at + 16, 0);
        memcpy(&b[at], s.data(), std::min<size_t>(s.size(), 16));
    }
};

// Reader matching Out field by field. Running past the end sets bad, which stays set, and further
// reads give zeros, so decode_region can read straight through and test bad once at the end.
struct In {
    const uint8_t *p;
    size_t n, at = 0;
    bool bad = false;
    // The returned pointer is good for k bytes only while k is at most 16, the size of the zero
    // block handed out after the end; the widest reads here, str16 and page10, are exactly 16. As
    // at never passes n, n - at cannot wrap.
    const uint8_t *take(size_t k) {
        if (bad || n - at < k) {
            bad = true;
            static const uint8_t zero[16] = {};
            return zero;
        }
        const uint8_t *r = p + at;
        at += k;
        return r;
    }
    uint32_t u8() { return *take(1); }
    uint32_t u16() { return load_le16(take(2)); }
    uint32_t u32() { return load_le32(take(4)); }
    uint64_t u64() { return load_le64(take(8)); }
    std::string str16() {
        const uint8_t *s = take(16);
        return std::string(reinterpret_cast<const char *>(s), strnlen(reinterpret_cast<const char *>(s), 16));
    }
};

// Bits of the first word of an encoded region. They are stored on disk, so renumbering one changes
// the meaning of existing state files.
enum : uint32_t {
    kFlagOffline = 1,
    kFlagLog = 2,
    kFlagDoor = 4,
    kFlagPrevent = 8,
};

// The order and widths here are the file format and must match get_fault. Negative asc, ascq and
// opcode values are kept as 16-bit two's complement: -1 goes out as 0xFFFF and comes back as -1
// through int16_t. The fault's unit and path are not stored.
void put_fault(Out &o, const ts_fault &e) {
    const san_fault &f = e.f;
    o.u32(uint32_t(e.id));
    o.u8(f.kind);
    o.u8(uint32_t(f.key));
    o.u16(uint32_t(f.asc) & 0xFFFF);
    o.u16(uint32_t(f.ascq) & 0xFFFF);
    o.u16(uint32_t(f.opcode) & 0xFFFF);
    o.u32(uint32_t(f.count));
    o.u32(uint32_t(f.skip));
    o.u32(f.info);
    o.u8(uint32_t(f.info_valid) | uint32_t(f.ili) << 1 | uint32_t(f.fm) << 2 | uint32_t(f.eom) << 3);
    o.u8(uint32_t(f.response));
    o.u16(0);
    o.u32(uint32_t(f.delay_ms));
    o.u32(0);
    o.u32(0);
}

ts_fault get_fault(In &in) {
    ts_fault e;
    san_fault &f = e.f;
    e.id = int(in.u32());
    f.kind = san_fault_kind(in.u8());
    f.key = int(in.u8());
    f.asc = int16_t(in.u16());
    f.ascq = int16_t(in.u16());
    f.opcode = int16_t(in.u16());
    f.count = int32_t(in.u32());
    f.skip = int32_t(in.u32());
    f.info = in.u32();
    uint32_t fl = in.u8();
    f.info_valid = fl & 1;
    f.ili = fl & 2;
    f.fm = fl & 4;
    f.eom = fl & 8;
    f.response = int(in.u8());
    in.u16();
    f.delay_ms = int(in.u32());
    in.u32();
    in.u32();
    // The region already belongs to one unit, so neither field was saved; san_tape_fault_list
    // fills in the unit for its callers.
    f.unit = -1;
    f.path = -1;
    return e;
}

// Every region has the same shape, whether changer or drive: a drive writes zero elements and a
// changer writes a default drive. Apart from elements and faults it takes 84 bytes (12 + 68 + 4),
// which must stay within the 256 that slot_size sets aside. Any change of order or width must be
// made in decode_region too.
std::vector<uint8_t> encode_region(const ts_region &r) {
    Out o;
    o.u32(uint32_t(r.offline) * kFlagOffline | uint32_t(r.log) * kFlagLog | uint32_t(r.door_open) * kFlagDoor |
          uint32_t(r.prevent) * kFlagPrevent);
    o.u32(uint32_t(r.next_fault_id));
    o.u32(uint32_t(r.elems.size()));
    for (auto &e : r.elems) {
        o.u8(uint32_t(e.full) | uint32_t(e.cleaning) << 1 | uint32_t(e.svalid) << 2 | uint32_t(e.imported) << 3);
        o.u8(0);
        o.u16(e.source);
        o.u32(0);
        o.str16(e.barcode);
    }
    const ts_drive &d = r.drive;
    o.u8(d.phase);
    o.u8(uint32_t(d.cleaning) | uint32_t(d.attention) << 1 | uint32_t(d.dce) << 2 | uint32_t(d.dde) << 3 |
         uint32_t(d.page10_set) << 4);
    o.u16(0);
    o.u32(d.countdown);
    o.str16(d.barcode);
    o.u64(d.pos_obj);
    o.u64(d.pos_off);
    o.u64(d.pos_fm);
    o.u32(d.blk_len);
    o.b.insert(o.b.end(), d.page10, d.page10 + sizeof d.page10);
    o.u32(uint32_t(r.faults.size()));
    for (auto &f : r.faults) put_fault(o, f);
    return o.b;
}

// Mirror of encode_region. On false *r may be half filled, so read_region decodes into a scratch
// region and moves it out only on success.
bool decode_region(const uint8_t *p, size_t n, ts_region *r) {
    In in{p, n};
    uint32_t fl = in.u32();
    r->offline = fl & kFlagOffline;
    r->log = fl & kFlagLog;
    r->door_open = fl & kFlagDoor;
    r->prevent = fl & kFlagPrevent;
    r->next_fault_id = int(in.u32());
    uint32_t ne = in.u32();
    // Bounds the element count before the vector is sized from it; 0x10001 is one more than the
    // number of 16-bit element addresses.
    if (ne > 0x10000 + 1) return false;
    r->elems.assign(ne, ts_elem{});
    for (auto &e : r->elems) {
        uint32_t f = in.u8();
        e.full = f & 1;
        e.cleaning = f & 2;
        e.svalid = f & 4;
        e.imported = f & 8;
        in.u8();
        e.source = uint16_t(in.u16());
        in.u32();
        e.barcode = in.str16();
    }
    ts_drive &d = r->drive;
    d.phase = ts_phase(in.u8());
    uint32_t df = in.u8();
    d.cleaning = df & 1;
    d.attention = df & 2;
    d.dce = df & 4;
    d.dde = df & 8;
    d.page10_set = df & 16;
    in.u16();
    d.countdown = in.u32();
    d.barcode = in.str16();
    d.pos_obj = in.u64();
    d.pos_off = in.u64();
    d.pos_fm = in.u64();
    d.blk_len = in.u32();
    memcpy(d.page10, in.take(sizeof d.page10), sizeof d.page10);
    uint32_t nf = in.u32();
    if (nf > kMaxFaults) return false;
    r->faults.clear();
    for (uint32_t i = 0; i < nf; ++i) r->faults.push_back(get_fault(in));
    // A short payload shows up here through the sticky bad flag. The phase bound matters later as
    // well, because phase_name uses the phase as an array index.
    return !in.bad && d.phase <= TS_CLEANING;
}

// --- layout of a state file ---------------------------------------------------------------------------

// The unit whose file holds the unit's region: a library drive's changer, else the unit itself.
int file_owner(const san_desc &d, int unit) {
    // A negative changer marks a stand-alone drive, which owns its file just as a changer does.
    // The unit index is used unchecked, so callers validate it first, as tape_unit does for the
    // operator's calls.
    const san_unit &u = d.units[size_t(unit)];
    return u.ptype == 1 && u.changer >= 0 ? u.changer : unit;
}

// Size of one copy of a region, not of the pair. It depends only on the description, so changing
// the number of slots, import/export elements or drives can move the later regions of an existing
// file.
uint32_t slot_size(const san_desc &d, int owner, int region) {
    const san_unit &u = d.units[size_t(owner)];
    if (u.ptype != 8 || region > 0) return kDriveSlot;
    size_t elems = 1 + size_t(u.slots) + size_t(u.ie) + u.drives.size();
    // Sized for the full fault table, so adding faults cannot outgrow the slot. With 200 slots, 4
    // import/export elements and 2 drives there are 207 elements: 24 + 256 + 4968 + 1280 = 6528,
    // rounded up to 8192.
    size_t need = kRegionHdr + 256 + elems * kElemBytes + kMaxFaults * kFaultBytes;
    return uint32_t((need + 4095) / 4096 * 4096);
}

int region_count(const san_desc &d, int owner) {
    const san_unit &u = d.units[size_t(owner)];
    return u.ptype == 8 ? 1 + int(u.drives.size()) : 1;
}

// Each earlier region takes two slots. For a changer with a 4096-byte slot and two drives, the
// regions start at 4096, 12288 and 20480; passing the region count, 3, gives the end of the file,
// 28672.
uint64_t region_offset(const san_desc &d, int owner, int region) {
    uint64_t off = kStateFirstRegion;
    for (int i = 0; i < region; ++i) off += 2ULL * slot_size(d, owner, i);
    return off;
}

// Looks through the cartridges of all units, since a cartridge may by now be far from where the
// description put it. Null means an operator brought it in. The pointer aims into d and lives only
// as long as d does.
const san_cartridge *described(const san_desc &d, const std::string &barcode) {
    for (auto &u : d.units)
        for (auto &k : u.cartridges)
            if (k.barcode == barcode) return &k;
    return nullptr;
}

// The regions of a unit's file as the description starts them.
std::vector<ts_region> initial_regions(const san_desc &d, int owner) {
    const san_unit &u = d.units[size_t(owner)];
    std::vector<ts_region> rs(size_t(region_count(d, owner)));
    // Copies a unit's described faults in order and numbers them from 1, dropping those beyond
    // kMaxFaults, because decode_region refuses a region that holds more.
    auto faults_of = [&](const san_unit &x, ts_region &r) {
        for (auto &f : x.faults) {
            if (r.faults.size() >= kMaxFaults) break;
            r.faults.push_back(ts_fault{f, r.next_fault_id++});
        }
    };
    faults_of(u, rs[0]);
    if (u.ptype == 8) {
        ts_map m{u};
        rs[0].elems.assign(size_t(m.count()), ts_elem{});
        for (size_t i = 0; i < u.drives.size(); ++i) faults_of(d.units[size_t(u.drives[i])], rs[1 + i]);
        for (auto &k : u.cartridges) {
            // Turns the cartridge's place within its kind into an index of elems, where the
            // transport is 0. With 40 slots, slot 5 is index 6, import/export 0 is 41, and with 4
            // import/export elements drive 0 is 45.
            int idx = k.elem == SAN_ELEM_SLOT ? 1 + k.index
                      : k.elem == SAN_ELEM_IE ? 1 + u.slots + k.index
                                               : m.drive_elem(k.index);
            ts_elem &e = rs[0].elems[size_t(idx)];
            e.full = true;
            e.barcode = k.barcode;
            e.cleaning = k.cleaning;
            // A cartridge in a library drive is recorded twice: in the changer's element and in
            // the drive's own region. It starts ready at the beginning of the tape, with no
            // loading countdown and no medium-changed attention, unlike one that arrives through
            // ts_drive_load.
            if (k.elem == SAN_ELEM_DRIVE) {
                ts_drive &dv = rs[1 + size_t(k.index)].drive;
                dv.barcode = k.barcode;
                dv.cleaning = k.cleaning;
                dv.phase = k.cleaning ? TS_CLEANING : TS_READY;
                dv.countdown = k.cleaning ? uint32_t(d.units[size_t(u.drives[size_t(k.index)])].clean_turs) : 0;
            }
        }
    } else {
        for (auto &k : u.cartridges) {
            ts_drive &dv = rs[0].drive;
            dv.barcode = k.barcode;
            dv.cleaning = k.cleaning;
            dv.phase = k.cleaning ? TS_CLEANING : TS_READY;
            dv.countdown = k.cleaning ? uint32_t(u.clean_turs) : 0;
        }
    }
    return rs;
}

// Writes one copy with its header; the parity of seq picks which of the two slots is overwritten.
// The caller must hold the region's lock, or be filling a file that no other process can see yet.
bool write_slot(int fd, uint64_t off, uint32_t size, const std::vector<uint8_t> &payload, uint64_t seq) {
    // An oversized payload is refused rather than allowed to run into the next copy or region.
    if (payload.size() + kRegionHdr > size) return false;
    std::vector<uint8_t> b(kRegionHdr + payload.size());
    memcpy(&b[0], kRegionMagic, 8);
    store_le64(&b[8], seq);
    store_le32(&b[16], uint32_t(payload.size()));
    memcpy(&b[kRegionHdr], payload.data(), payload.size());
    // The checksum covers the first 20 header bytes and then the payload, stepping over its own
    // field at 20 to 23. Sequence and length are thus protected along with the data, and
    // read_region must add them up in the same order.
    uint32_t crc = zlib_crc(&b[0], 20);
    crc = zlib_crc(&b[kRegionHdr], payload.size(), crc) ^ 0xFFFFFFFFu;
    store_le32(&b[20], crc);
    return pwrite(fd, b.data(), b.size(), off_t(off + (seq % 2) * size)) == ssize_t(b.size());
}

// The newer valid copy of a region; false when neither is valid.
bool read_region(int fd, uint64_t off, uint32_t size, ts_region *r, uint64_t *seq) {
    std::vector<uint8_t> b(2ULL * size);
    ssize_t got = pread(fd, b.data(), b.size(), off_t(off));
    if (got < 0) return false;
    b.resize(size_t(got) < b.size() ? size_t(got) : b.size());
    bool found = false;
    for (int copy = 0; copy < 2; ++copy) {
        // A short file still yields whatever copies it holds whole; one whose header or payload is
        // cut off is passed over.
        if (b.size() < size_t(copy) * size + kRegionHdr) continue;
        const uint8_t *p = &b[size_t(copy) * size];
        if (memcmp(p, kRegionMagic, 8) != 0) continue;
        uint64_t s = load_le64(p + 8);
        uint32_t len = load_le32(p + 16);
        if (len > size - kRegionHdr || b.size() < size_t(copy) * size + kRegionHdr + len) continue;
        uint32_t crc = zlib_crc(p, 20);
        crc = zlib_crc(p + kRegionHdr, len, crc) ^ 0xFFFFFFFFu;
        // The sequence must also have the parity of the slot it sits in, since write_slot would
        // not have put it there otherwise.
        if (crc != load_le32(p + 20) || s % 2 != uint64_t(copy)) continue;
        // Keeps the higher sequence. With 7 in copy 1 and 8 in copy 0, copy 0 is taken first and
        // copy 1 skipped here; if copy 0 fails a check, 7 is used instead.
        if (found && s <= *seq) continue;
        ts_region t;
        if (!decode_region(p + kRegionHdr, len, &t)) continue;
        *r = std::move(t);
        *seq = s;
        found = true;
    }
    return found;
}

// A file made whole under a temporary name and linked into place, so no reader sees it half made; a
// file made meanwhile by another process wins.
bool make_whole(const std::string &path, const std::function<bool(int)> &fill, std::string *err) {
    // The fill callback gets a descriptor of the temporary file and must write everything through
    // it. Process id and thread id in the name keep concurrent makers apart, and O_EXCL refuses a
    // name already taken.
    if (bv_mkparents(path) != 0) {
        if (err) *err = "cannot make the folder of " + path;
        return false;
    }
    std::string tmp = path + ".tmp." + std::to_string(getpid()) + "." +
                      std::to_string(std::hash<std::thread::id>{}(std::this_thread::get_id()));
    int fd = open(tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        if (err) *err = "cannot make " + tmp + ": " + strerror(errno);
        return false;
    }
    bool ok = fill(fd);
    close(fd);
    // link, unlike rename, does not replace an existing file. EEXIST therefore counts as success:
    // another maker finished first, this copy is thrown away, and the caller must open the path to
    // get the file that won.
    if (ok && link(tmp.c_str(), path.c_str()) != 0 && errno != EEXIST) ok = false;
    unlink(tmp.c_str());
    if (!ok && err) *err = "cannot make " + path + ": " + strerror(errno);
    return ok;
}

// Used both for a new temporary file and by san_tape_reset on the live file, where the caller
// holds every region. Sequence 1 is the newer copy, so the first commit afterwards writes 2 into
// copy 0.
bool fill_state(const san_desc &d, int owner, int fd) {
    auto rs = initial_regions(d, owner);
    for (int i = 0; i < int(rs.size()); ++i) {
        uint32_t sz = slot_size(d, owner, i);
        uint64_t off = region_offset(d, owner, i);
        auto pl = encode_region(rs[size_t(i)]);
        // Both copies valid from the start: sequence 0 in copy 0, 1 in copy 1.
        if (!write_slot(fd, off, sz, pl, 0) || !write_slot(fd, off, sz, pl, 1)) return false;
    }
    // Sets the exact length: the unwritten tail of the last slot becomes zeros, and anything
    // beyond the last region is cut off.
    return ftruncate(fd, off_t(region_offset(d, owner, int(rs.size())))) == 0;
}

// --- per-process cache of open state files -----------------------------------------------------------

struct StateFile {
    int fd = -1;
    // Held by pointer because a mutex cannot be moved when the vector grows. The index is the
    // region number, the same one used for the lock byte.
    std::vector<std::unique_ptr<std::mutex>> mu;  // one per region
};

// Guards both maps, not the regions themselves. It is taken before any region mutex and released
// again before state_file returns, so waiting for a busy region does not block the cache.
std::mutex g_files_mu;
std::map<std::string, std::unique_ptr<StateFile>> g_files;
// Keyed by the full media path. The descriptors belong to this map: code that gets one through
// ts_media must not close it.
std::map<std::string, int> g_media;

bool media_made(const std::string &barcode, uint64_t capacity, uint64_t ew, std::string *err);

void watch_forks();

// Returns the cached entry of the owner's state file, opening or creating it on first use. owner
// must come from file_owner. Entries stay until the process ends or forks a child that empties its
// own cache, so the pointer may be kept. Null means failure, with the reason in *err.
StateFile *state_file(const san_desc &d, int owner, std::string *err) {
    watch_forks();
    std::string path = san_tape_state_path(d, owner);
    std::lock_guard<std::mutex> g(g_files_mu);
    auto it = g_files.find(path);
    if (it != g_files.end()) return it->second.get();
    int fd = open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) {
        const san_unit &u = d.units[size_t(owner)];
        std::vector<const san_cartridge *> ks;
        for (auto &k : u.cartridges) ks.push_back(&k);
        // Media files come before the state file, so a new state does not name a cartridge whose
        // file is still to be made. g_files_mu is held here, so this must go through media_made;
        // ts_media_open would lock the same mutex again in media_fd.
        for (const san_cartridge *k : ks)
            if (!media_made(k->barcode, k->capacity, k->early_warning, err)) return nullptr;
        if (!make_whole(path, [&](int f) { return fill_state(d, owner, f); }, err)) return nullptr;
        // Opened by name again because make_whole may have lost the race, in which case the file
        // at this path is another process's.
        fd = open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    }
    if (fd < 0) {
        if (err) *err = "cannot open " + path + ": " + strerror(errno);
        return nullptr;
    }
    auto sf = std::make_unique<StateFile>();
    sf->fd = fd;
    for (int i = 0; i < region_count(d, owner); ++i) sf->mu.push_back(std::make_unique<std::mutex>());
    StateFile *p = sf.get();
    g_files[path] = std::move(sf);
    return p;
}

// A forked child works on descriptors of its own: the parent's open file descriptions carry the
// parent's locks, which the child would otherwise share.
void lock_cache() {
    // Runs in the forking thread before the fork. Holding the mutex across it means no other
    // thread is halfway through changing the maps when the child gets its copy.
    g_files_mu.lock();
}
void unlock_cache() {
    g_files_mu.unlock();
}
void child_cache() {
    // Closing here does not drop the parent's locks: an open-file-description lock lasts until it
    // is unlocked or the last descriptor of that description is closed, and the parent still has
    // its own. With the maps emptied, the child's next use opens fresh descriptions.
    for (auto &f : g_files) {
        close(f.second->fd);
        f.second.release();  // its mutexes may be held by threads the child does not have
    }
    g_files.clear();
    for (auto &m : g_media) close(m.second);
    g_media.clear();
    // Releases the mutex taken by lock_cache before the fork; without this the child's first
    // state_file call would block for good.
    g_files_mu.unlock();
}
std::once_flag g_atfork_once;
void watch_forks() {
    // Registered once per process, before the first file is cached. Handlers and flag are both
    // inherited over fork, so a child's own children are covered without registering again.
    std::call_once(g_atfork_once, [] { pthread_atfork(lock_cache, unlock_cache, child_cache); });
}

// Locks or unlocks the byte whose offset is the region number, waiting as long as another holder
// has it. Threads of one process share the description and would all be granted the lock, so the
// region's mutex must be held first.
bool ofd_lock(int fd, int region, bool on) {
    // Zeroing the structure is required: the kernel rejects open-file-description lock calls whose
    // l_pid is not 0.
    struct flock fl {};
    fl.l_type = short(on ? F_WRLCK : F_UNLCK);
    fl.l_whence = SEEK_SET;
    fl.l_start = region;
    fl.l_len = 1;
    for (;;) {
        if (fcntl(fd, F_OFD_SETLKW, &fl) == 0) return true;
        if (errno != EINTR) return false;
    }
}

// --- media headers ------------------------------------------------------------------------------------

int media_fd(const std::string &path) {
    std::lock_guard<std::mutex> g(g_files_mu);
    auto it = g_media.find(path);
    if (it != g_media.end()) return it->second;
    int fd = open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) g_media[path] = fd;
    return fd;
}

// Writes an empty cartridge: both header copies, with the end of data at 4096 and all counts zero,
// then a sparse record space. A capacity of 64 MiB gives a file of 4096 + 67108864 = 67112960
// bytes.
bool fill_media(int fd, const std::string &barcode, uint64_t capacity, uint64_t ew) {
    san_media_header h;
    h.barcode = barcode;
    h.capacity = capacity;
    h.early_warning = ew;
    uint8_t b[SAN_MEDIA_DATA] = {};
    h.seq = 0;
    san_media_header_encode(h, b);
    h.seq = 1;
    san_media_header_encode(h, b + SAN_MEDIA_HDR_COPY);
    if (pwrite(fd, b, sizeof b, 0) != ssize_t(sizeof b)) return false;
    return ftruncate(fd, off_t(SAN_MEDIA_DATA + capacity)) == 0;
}

bool media_made(const std::string &barcode, uint64_t capacity, uint64_t ew, std::string *err) {
    std::string path = san_tape_media_path(barcode);
    struct stat st;
    // Any existing file is kept as it is, with its data and its own capacity; the capacity and
    // early warning passed in matter only when the file is new.
    if (lstat(path.c_str(), &st) == 0) return true;
    return make_whole(path, [&](int fd) { return fill_media(fd, barcode, capacity, ew); }, err);
}

}  // namespace

// --- public calls ---------------------------------------------------------------------------------------

void san_media_header_encode(const san_media_header &h, uint8_t *c) {
    memset(c, 0, SAN_MEDIA_HDR_COPY);
    memcpy(c, SAN_MEDIA_MAGIC, SAN_MEDIA_MAGIC_LEN);
    store_le32(c + SAN_MEDIA_OFF_VERSION, SAN_MEDIA_VERSION);
    memcpy(c + SAN_MEDIA_OFF_BARCODE, h.barcode.data(), std::min<size_t>(h.barcode.size(), SAN_MEDIA_BARCODE_LEN));
    store_le64(c + SAN_MEDIA_OFF_CAPACITY, h.capacity);
    store_le64(c + SAN_MEDIA_OFF_EW, h.early_warning);
    store_le64(c + SAN_MEDIA_OFF_EOD, h.eod);
    store_le64(c + SAN_MEDIA_OFF_OBJECTS, h.objects);
    store_le64(c + SAN_MEDIA_OFF_FILEMARKS, h.filemarks);
    store_le64(c + SAN_MEDIA_OFF_BLOCKS, h.blocks);
    store_le64(c + SAN_MEDIA_OFF_SEQ, h.seq);
    store_le32(c + SAN_MEDIA_OFF_CRC, zlib_crc(c, SAN_MEDIA_OFF_CRC) ^ 0xFFFFFFFFu);
}

// Fills *h before the final range test, so its contents count only when the result is true.
bool san_media_header_decode(const uint8_t *c, san_media_header *h) {
    if (memcmp(c, SAN_MEDIA_MAGIC, SAN_MEDIA_MAGIC_LEN) != 0) return false;
    if (load_le32(c + SAN_MEDIA_OFF_VERSION) != SAN_MEDIA_VERSION) return false;
    if ((zlib_crc(c, SAN_MEDIA_OFF_CRC) ^ 0xFFFFFFFFu) != load_le32(c + SAN_MEDIA_OFF_CRC)) return false;
    const char *bc = reinterpret_cast<const char *>(c + SAN_MEDIA_OFF_BARCODE);
    h->barcode.assign(bc, strnlen(bc, SAN_MEDIA_BARCODE_LEN));
    h->capacity = load_le64(c + SAN_MEDIA_OFF_CAPACITY);
    h->early_warning = load_le64(c + SAN_MEDIA_OFF_EW);
    h->eod = load_le64(c + SAN_MEDIA_OFF_EOD);
    h->objects = load_le64(c + SAN_MEDIA_OFF_OBJECTS);
    h->filemarks = load_le64(c + SAN_MEDIA_OFF_FILEMARKS);
    h->blocks = load_le64(c + SAN_MEDIA_OFF_BLOCKS);
    h->seq = load_le64(c + SAN_MEDIA_OFF_SEQ);
    // The first test keeps the subtraction from wrapping. With a capacity of 8192, an end of data
    // from 4096 up to 12288 is accepted.
    return h->eod >= SAN_MEDIA_DATA && h->eod - SAN_MEDIA_DATA <= h->capacity;
}

std::string san_tape_state_path(const san_desc &d, int unit) {
    return bv_path("/var/san/tape/" + d.units[size_t(file_owner(d, unit))].name + ".state");
}

std::string san_tape_media_path(const std::string &barcode) {
    return bv_path("/var/san/tape/media/" + barcode + ".media");
}

// Uses the unit's own name, so a library drive has its own log although it shares its changer's
// state file.
std::string san_tape_log_path(const san_desc &d, int unit) {
    return bv_path("/var/san/tape/" + d.units[size_t(unit)].name + ".log");
}

// The changer or a stand-alone drive is region 0 and library drive n is 1 + n. The number serves
// as index into StateFile::mu, as lock byte and as argument of region_offset.
int ts_region_index(const san_desc &d, int unit) {
    const san_unit &u = d.units[size_t(unit)];
    return u.ptype == 1 && u.changer >= 0 ? 1 + u.drive_index : 0;
}

struct ts_lock::impl {
    impl(const san_desc &dd, int o, int r) : d(dd), owner(o), region(r) {}
    // A reference, not a copy: the description must outlive the lock, since commit() computes
    // offsets and sizes from it again.
    const san_desc &d;
    int owner, region;
    StateFile *sf = nullptr;
    std::unique_lock<std::mutex> g;
    bool file_locked = false;
    uint64_t seq = 0;
};

// Mutex first, then file lock, then the read, so r is what the last holder in any process
// committed. If a step fails, ok() stays false and the destructor releases what was taken. A
// thread must not build a second ts_lock on a unit it already holds, because the mutex is not
// recursive.
ts_lock::ts_lock(const san_desc &d, int unit) : p_(new impl{d, file_owner(d, unit), ts_region_index(d, unit)}) {
    p_->sf = state_file(d, p_->owner, &why_);
    if (!p_->sf) return;
    p_->g = std::unique_lock<std::mutex>(*p_->sf->mu[size_t(p_->region)]);
    if (!ofd_lock(p_->sf->fd, p_->region, true)) {
        why_ = std::string("cannot lock ") + san_tape_state_path(d, unit) + ": " + strerror(errno);
        return;
    }
    p_->file_locked = true;
    if (!read_region(p_->sf->fd, region_offset(d, p_->owner, p_->region), slot_size(d, p_->owner, p_->region), &r,
                     &p_->seq)) {
        why_ = san_tape_state_path(d, unit) + ": no valid copy of the state of " + d.units[size_t(unit)].name;
        return;
    }
    ok_ = true;
}

ts_lock::~ts_lock() {
    // The file lock goes first, while the mutex in p_ is still held. The other way round, another
    // thread could get the mutex and the already granted file lock, and this call would then
    // unlock the byte under it.
    if (p_->file_locked) ofd_lock(p_->sf->fd, p_->region, false);
}

// May be called more than once under one lock. If sequence 7 was loaded from copy 1, this writes 8
// to copy 0. The sequence advances only after a full write, so a retry after a failure aims at the
// same older copy and leaves the valid one alone.
bool ts_lock::commit() {
    if (!ok_) return false;
    uint64_t next = p_->seq + 1;
    if (!write_slot(p_->sf->fd, region_offset(p_->d, p_->owner, p_->region), slot_size(p_->d, p_->owner, p_->region),
                    encode_region(r), next))
        return false;
    p_->seq = next;
    return true;
}

// Each range is half open. With first_slot 1000 and 40 slots, address 1005 gives index 6 and 1040
// is outside the slots. Callers must test for -1 before indexing elems.
int ts_map::index(int addr) const {
    if (addr == u.transport_addr) return 0;
    if (addr >= u.first_slot && addr < u.first_slot + u.slots) return 1 + addr - u.first_slot;
    if (addr >= u.first_ie && addr < u.first_ie + u.ie) return 1 + u.slots + addr - u.first_ie;
    if (addr >= u.first_drive && addr < u.first_drive + int(u.drives.size())) return drive_elem(addr - u.first_drive);
    return -1;
}

// Does no range check: idx must lie between 0 and count() - 1, as any larger value would pass for
// a drive.
san_elem_type ts_map::type_of(int idx) const {
    if (idx == 0) return SAN_ELEM_TRANSPORT;
    if (idx <= u.slots) return SAN_ELEM_SLOT;
    if (idx <= u.slots + u.ie) return SAN_ELEM_IE;
    return SAN_ELEM_DRIVE;
}

// Inverse of index(). With 40 slots and 4 import/export elements, index 46 is first_drive + 46 - 1
// - 40 - 4, the second drive.
int ts_map::addr_of(int idx) const {
    switch (type_of(idx)) {
        case SAN_ELEM_TRANSPORT:
            return u.transport_addr;
        case SAN_ELEM_SLOT:
            return u.first_slot + idx - 1;
        case SAN_ELEM_IE:
            return u.first_ie + idx - 1 - u.slots;
        default:
            return u.first_drive + idx - 1 - u.slots - u.ie;
    }
}

bool ts_media::load(san_media_header *h) {
    // 2140 bytes: the whole first copy and just the 92 used bytes of the second. The decoder looks
    // at no more than those 92, so the rest of the second copy need not be read.
    uint8_t b[SAN_MEDIA_HDR_COPY + SAN_MEDIA_OFF_CRC + 4];
    if (pread(fd, b, sizeof b, 0) != ssize_t(sizeof b)) return false;
    san_media_header a, c;
    uint8_t copy[SAN_MEDIA_HDR_COPY] = {};
    memcpy(copy, b + SAN_MEDIA_HDR_COPY, SAN_MEDIA_OFF_CRC + 4);
    // Besides passing the decoder, a copy must carry the sequence parity of its place. If both
    // hold, the higher sequence wins; if one does, it is used alone.
    bool va = san_media_header_decode(b, &a) && a.seq % 2 == 0;
    bool vc = san_media_header_decode(copy, &c) && c.seq % 2 == 1;
    if (!va && !vc) return false;
    *h = va && (!vc || a.seq > c.seq) ? a : c;
    return true;
}

// h must carry the sequence that load() returned, so that the next one lands on the other copy. h
// itself is not changed: a second store from the same h reuses the same sequence and overwrites
// the copy just written, so raise seq or load again in between.
bool ts_media::store(const san_media_header &h) {
    san_media_header n = h;
    n.seq = h.seq + 1;
    uint8_t c[SAN_MEDIA_HDR_COPY];
    san_media_header_encode(n, c);
    // Only the used bytes: the rest of the copy is zeros from the start.
    return pwrite(fd, c, SAN_MEDIA_OFF_CRC + 4, off_t((n.seq % 2) * SAN_MEDIA_HDR_COPY)) ==
           ssize_t(SAN_MEDIA_OFF_CRC + 4);
}

// With create false a missing file is an error, and capacity and ew are not used. The descriptor
// in m is the process's shared one and stays open after m is gone.
bool ts_media_open(const std::string &barcode, uint64_t capacity, uint64_t ew, bool create, ts_media *m,
                   std::string *err) {
    m->path = san_tape_media_path(barcode);
    if (create && !media_made(barcode, capacity, ew, err)) return false;
    m->fd = media_fd(m->path);
    if (m->fd < 0) {
        if (err) *err = "cannot open " + m->path + ": " + strerror(errno);
        return false;
    }
    return true;
}

bool ts_media_reset(const std::string &barcode, uint64_t capacity, uint64_t ew, std::string *err) {
    ts_media m;
    if (!ts_media_open(barcode, capacity, ew, true, &m, err)) return false;
    // Cutting the file back to its header area first drops every record, so the space fill_media
    // adds again reads as zeros. The file is rewritten in place, so processes that already have it
    // open see the emptied cartridge.
    if (ftruncate(m.fd, SAN_MEDIA_DATA) != 0 || !fill_media(m.fd, barcode, capacity, ew)) {
        if (err) *err = "cannot rewrite " + m.path + ": " + strerror(errno);
        return false;
    }
    return true;
}

void ts_drive_load(const san_unit &drive, ts_drive &dv, const std::string &barcode, bool cleaning) {
    // Starts from a fresh drive, which puts the position back to the first record, and carries
    // over only the drive's own settings: block length, compression flags and page10. These belong
    // to the drive and not to the cartridge.
    ts_drive fresh;
    fresh.blk_len = dv.blk_len;
    fresh.dce = dv.dce;
    fresh.dde = dv.dde;
    memcpy(fresh.page10, dv.page10, sizeof dv.page10);
    fresh.page10_set = dv.page10_set;
    fresh.barcode = barcode;
    fresh.cleaning = cleaning;
    if (cleaning) {
        fresh.phase = TS_CLEANING;
        fresh.countdown = uint32_t(drive.clean_turs);
    } else {
        // With load_turs 3 the drive is loading, with a countdown of 3 and no attention yet. With
        // 0 there is no loading phase, so the medium-changed attention is raised at once.
        fresh.phase = drive.load_turs > 0 ? TS_LOADING : TS_READY;
        fresh.countdown = uint32_t(drive.load_turs);
        fresh.attention = drive.load_turs == 0;
    }
    dv = fresh;
}

// Unloading syncs the media file: the drive's buffer reaches the medium.
static void sync_media(const std::string &barcode) {
    if (barcode.empty()) return;
    ts_media m;
    // fdatasync works on the file, not on one descriptor, so data written by other processes is
    // flushed too. A cartridge that has no media file is passed over.
    if (ts_media_open(barcode, 0, 0, false, &m, nullptr)) fdatasync(m.fd);
}

// The caller holds the changer's region in cl, and drive regions are locked inside, one at a time.
// On success both the changer's and the drive's changes have been committed here, so the caller
// need not commit. src and dst are element addresses, not indexes.
bool ts_move(const san_desc &d, int changer, ts_lock &cl, int src, int dst, ts_sense *s) {
    const san_unit &u = d.units[size_t(changer)];
    ts_map m{u};
    int si = m.index(src), di = m.index(dst);
    auto refuse = [&](uint8_t key, uint8_t asc, uint8_t ascq) {
        *s = ts_sense{key, asc, ascq};
        return false;
    };
    // The order of the checks decides which sense is reported: bad address, open door, empty
    // source, full destination. Moving a cartridge onto its own element is refused as destination
    // full.
    if (si < 0 || di < 0) return refuse(TS_KEY_ILLEGAL, 0x21, 0x01);
    if (cl.r.door_open && (m.type_of(si) == SAN_ELEM_IE || m.type_of(di) == SAN_ELEM_IE))
        return refuse(TS_KEY_NOT_READY, 0x53, 0x81);
    ts_elem &se = cl.r.elems[size_t(si)];
    if (!se.full) return refuse(TS_KEY_ILLEGAL, 0x3B, 0x0E);
    if (cl.r.elems[size_t(di)].full) return refuse(TS_KEY_ILLEGAL, 0x3B, 0x0D);
    if (m.type_of(si) == SAN_ELEM_DRIVE) {
        // Index minus the first drive's index gives the drive's place in the library, and u.drives
        // turns that into a unit number. With drive_elem(0) at 45, element index 46 is
        // u.drives[1].
        int unit = u.drives[size_t(si - m.drive_elem(0))];
        ts_lock dl(d, unit);
        if (!dl.ok()) return refuse(TS_KEY_NOT_READY, 0x04, 0x03);
        if (dl.r.prevent) return refuse(TS_KEY_ILLEGAL, 0x53, 0x02);
        // Out of a drive that was not unloaded: it is unloaded first.
        sync_media(dl.r.drive.barcode);
        ts_drive keep = dl.r.drive;
        // Empties the drive but keeps its settings, the same ones ts_drive_load carries over. The
        // lock dl ends with this block, before a destination drive is locked.
        dl.r.drive = ts_drive{};
        dl.r.drive.blk_len = keep.blk_len;
        dl.r.drive.dce = keep.dce;
        dl.r.drive.dde = keep.dde;
        memcpy(dl.r.drive.page10, keep.page10, sizeof keep.page10);
        dl.r.drive.page10_set = keep.page10_set;
        if (!dl.commit()) return refuse(TS_KEY_MEDIUM_ERROR, 0x0C, 0x00);
    }
    // Copied before the source is cleared, because se refers into the same vector. The recorded
    // source is the address the cartridge just left, and the imported mark goes as soon as the
    // changer handles it.
    ts_elem moved = se;
    moved.svalid = true;
    moved.source = uint16_t(src);
    moved.imported = false;
    if (m.type_of(di) == SAN_ELEM_DRIVE) {
        int unit = u.drives[size_t(di - m.drive_elem(0))];
        ts_lock dl(d, unit);
        if (!dl.ok()) return refuse(TS_KEY_NOT_READY, 0x04, 0x03);
        const san_cartridge *k = described(d, moved.barcode);
        std::string err;
        ts_media med;
        // Cleaning cartridges hold no data and need no media file. A cartridge unknown to the
        // description falls back to 64 MiB, but only if its file is missing; otherwise the file's
        // own header holds.
        if (!moved.cleaning &&
            !ts_media_open(moved.barcode, k ? k->capacity : 64ULL << 20,
                           k ? k->early_warning : san_early_warning_default(64ULL << 20), true, &med, &err))
            return refuse(TS_KEY_MEDIUM_ERROR, 0x30, 0x00);
        cl.r.elems[size_t(di)] = moved;
        se = ts_elem{};
        if (!cl.commit()) return refuse(TS_KEY_MEDIUM_ERROR, 0x0C, 0x00);
        ts_drive_load(d.units[size_t(unit)], dl.r.drive, moved.barcode, moved.cleaning);
        dl.commit();
        return true;
    }
    cl.r.elems[size_t(di)] = moved;
    se = ts_elem{};
    if (!cl.commit()) return refuse(TS_KEY_MEDIUM_ERROR, 0x0C, 0x00);
    return true;
}

void ts_check(san_status *st, uint8_t key, uint8_t asc, uint8_t ascq, uint8_t flags, bool info_valid, int64_t info,
              uint8_t response) {
    st->scsi_status = TS_STATUS_CHECK;
    st->sense_len = san_build_sense(st->sense, key, asc, ascq, info_valid, uint64_t(info));
    // Byte 0 is rebuilt so that the caller's response code is used: 0x70 becomes 0xF0 when the
    // information field is valid. The flags are then ORed into byte 2, whose low four bits keep
    // the sense key.
    st->sense[0] = uint8_t((info_valid ? 0x80 : 0) | response);
    st->sense[2] |= flags;
}

// Goes through the faults in order and applies the first one that is due. Counts and skips change
// only in l.r, so the caller must commit, also after a false result, since a skip may have been
// used up.
bool ts_apply_fault(ts_lock &l, const uint8_t *cdb, bool write_op, san_status *st, int *delay_ms) {
    uint8_t op = cdb[0];
    // INQUIRY, REPORT LUNS and REQUEST SENSE are hit only by a fault that names their opcode, so a
    // general fault does not get spent on a host's discovery commands.
    bool identity = op == 0x12 || op == 0xA0 || op == 0x03;
    for (auto it = l.r.faults.begin(); it != l.r.faults.end(); ++it) {
        san_fault &f = it->f;
        // A negative count never runs out, and a negative opcode matches any command except the
        // three above.
        if (f.count == 0 || (f.opcode >= 0 && f.opcode != op)) continue;
        if (identity && f.opcode < 0) continue;
        // With skip 2 and count 1, the first two matching commands pass and the third is hit. A
        // skipped entry does not end the search, so a later entry can still hit the same command.
        if (f.skip > 0) {
            --f.skip;
            continue;
        }
        uint8_t fl = uint8_t((f.ili ? TS_SENSE_ILI : 0) | (f.fm ? TS_SENSE_FM : 0) | (f.eom ? TS_SENSE_EOM : 0));
        uint8_t resp = uint8_t(f.response ? f.response : 0x70);
        // A negative asc or ascq in the fault means the usual code of its kind, for example
        // 29h/00h for a unit attention.
        auto code = [](int v, int dflt) { return uint8_t(v >= 0 ? v : dflt); };
        switch (f.kind) {
            case SAN_F_BUSY:
                st->scsi_status = TS_STATUS_BUSY;
                break;
            case SAN_F_RESV_CONFLICT:
                st->scsi_status = TS_STATUS_RESV_CONFLICT;
                break;
            case SAN_F_UNIT_ATTENTION:
                ts_check(st, TS_KEY_UNIT_ATTENTION, code(f.asc, 0x29), code(f.ascq, 0), fl, f.info_valid, f.info,
                         resp);
                break;
            case SAN_F_NOT_READY:
                ts_check(st, TS_KEY_NOT_READY, code(f.asc, 0x04), code(f.ascq, 0x01), fl, f.info_valid, f.info, resp);
                break;
            case SAN_F_MEDIUM_ERROR:
                ts_check(st, TS_KEY_MEDIUM_ERROR, code(f.asc, write_op ? 0x0C : 0x11), code(f.ascq, 0), fl,
                         f.info_valid, f.info, resp);
                break;
            case SAN_F_PATH_DOWN:
            case SAN_F_TIMEOUT:
                // No SCSI status exists in these two cases; the result is carried by host_status
                // instead, 1 for a path that is down and 3 for a timeout.
                st->no_result = true;
                st->host_status = f.kind == SAN_F_PATH_DOWN ? 1 : 3;
                break;
            case SAN_F_SENSE:
                ts_check(st, uint8_t(f.key), code(f.asc, 0), code(f.ascq, 0), fl, f.info_valid, f.info, resp);
                break;
            default:
                continue;
        }
        *delay_ms = f.delay_ms;
        // Erasing invalidates both it and f, so the delay has to be read before this and the loop
        // left right after it. Negative counts are not lowered.
        if (f.count > 0 && --f.count == 0) l.r.faults.erase(it);
        return true;
    }
    return false;
}

// Builds the whole line first and appends it with one write, so lines from several processes do
// not mix. The log is opened for each command, so one removed by san_tape_reset is made anew. A
// failure is ignored and does not affect the command.
void ts_log_command(const san_desc &d, int unit, const uint8_t *cdb, uint32_t cdblen, const san_io &io,
                    const san_status &st) {
    std::string line = "pid " + std::to_string(getpid()) + " cdb " + bv_hex_encode(cdb, std::min<uint32_t>(cdblen, 16));
    size_t len = san_iov_len(io);
    line += " out " + std::to_string(io.dir == SAN_DIR_OUT ? len : 0) + " in " +
            std::to_string(io.dir == SAN_DIR_IN ? len : 0) + " xfer " + std::to_string(st.xfer);
    char sb[8];
    // A command without a result is logged as status ff, to tell it from a status the unit
    // answered.
    snprintf(sb, sizeof sb, "%02x", st.no_result ? 0xFF : st.scsi_status);
    line += std::string(" status ") + sb + " sense " + (st.sense_len ? bv_hex_encode(st.sense, st.sense_len) : "-") + "\n";
    std::string path = san_tape_log_path(d, unit);
    int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return;
    ssize_t w = write(fd, line.data(), line.size());
    (void)w;
    close(fd);
}

// --- the operator's calls -------------------------------------------------------------------------------

namespace {

// Must pass before a ts_lock is built or d.units is indexed with unit, as neither checks the
// range.
bool tape_unit(const san_desc &d, int unit, std::string *err) {
    if (unit < 0 || size_t(unit) >= d.units.size() || (d.units[size_t(unit)].ptype != 1 && d.units[size_t(unit)].ptype != 8)) {
        if (err) *err = "no tape or changer unit";
        return false;
    }
    return true;
}

bool locked(ts_lock &l, std::string *err) {
    if (!l.ok() && err) *err = l.why();
    return l.ok();
}

int failed(std::string *err, const std::string &why) {
    if (err) *err = why;
    return -1;
}

std::string sense_text(const ts_sense &s) {
    char b[48];
    snprintf(b, sizeof b, "refused with sense %X/%02Xh/%02Xh", s.key, s.asc, s.ascq);
    return b;
}

const char *phase_name(ts_phase p) {
    // In the order of ts_phase; a new phase needs a name here and a wider bound in decode_region.
    static const char *names[] = {"empty", "loading", "ready", "ejected", "cleaning"};
    return names[p];
}

}  // namespace

int san_tape_status(const san_desc &d, int unit, san_tape_status_info *out, std::string *err) {
    if (!tape_unit(d, unit, err)) return -1;
    *out = san_tape_status_info{};
    const san_unit &u = d.units[size_t(unit)];
    ts_lock l(d, unit);
    if (!l.ok()) {
        // Set for any failure to get the region, so the reason in *err tells bad copies from an
        // error in opening or locking.
        out->bad_file = san_tape_state_path(d, unit);
        return failed(err, l.why());
    }
    out->offline = l.r.offline;
    out->door_open = l.r.door_open;
    out->log = l.r.log;
    out->prevent = l.r.prevent;
    if (u.ptype == 8) {
        ts_map m{u};
        for (int i = 0; i < m.count(); ++i) {
            const ts_elem &e = l.r.elems[size_t(i)];
            out->elements.push_back(
                san_tape_element{m.type_of(i), m.addr_of(i), e.full, e.barcode, e.cleaning, e.svalid, e.source});
        }
    } else {
        const ts_drive &dv = l.r.drive;
        out->phase = phase_name(dv.phase);
        out->position = dv.pos_obj;
        // An ejected cartridge still counts as full, because it stays in the drive until it is
        // moved or removed.
        out->elements.push_back(san_tape_element{SAN_ELEM_DRIVE, 0, dv.phase != TS_EMPTY, dv.barcode, dv.cleaning,
                                                 false, 0});
        if (!dv.barcode.empty() && !dv.cleaning) {
            ts_media m;
            san_media_header h;
            // Names the media file only if it opens but neither header copy is valid; the call
            // still answers 0, as the unit's state itself could be read.
            if (ts_media_open(dv.barcode, 0, 0, false, &m, nullptr) && !m.load(&h)) out->bad_file = m.path;
        }
    }
    return 0;
}

int san_tape_insert(const san_desc &d, int unit, int element, const std::string &barcode, uint64_t capacity,
                    std::string *err) {
    if (!tape_unit(d, unit, err)) return -1;
    // Checked before anything else uses the barcode, because it becomes part of a file name.
    if (!san_barcode_valid(barcode)) return failed(err, "a barcode is 1 to 12 of A-Z, 0-9");
    if (capacity < SAN_MEDIA_DATA) return failed(err, "capacity below 4096 bytes");
    const san_unit &u = d.units[size_t(unit)];
    if (u.ptype == 1 && u.changer >= 0) return failed(err, "a library drive takes cartridges from its changer");
    // Is the cartridge anywhere already?
    for (size_t i = 0; i < d.units.size(); ++i) {
        // Library drives are left out of the search: their cartridge also stands in the changer's
        // drive element. Each lock is released before the next is taken, so no two units are held
        // together.
        if (d.units[i].ptype != 8 && !(d.units[i].ptype == 1 && d.units[i].changer < 0)) continue;
        ts_lock l(d, int(i));
        if (!l.ok()) continue;
        for (auto &e : l.r.elems)
            if (e.full && e.barcode == barcode) return failed(err, "cartridge " + barcode + " is in " + d.units[i].name);
        if (d.units[i].ptype == 1 && l.r.drive.phase != TS_EMPTY && l.r.drive.barcode == barcode)
            return failed(err, "cartridge " + barcode + " is in " + d.units[i].name);
    }
    const san_cartridge *k = described(d, barcode);
    bool cleaning = k && k->cleaning;
    // For a described cartridge the description's size wins over the caller's. Either applies only
    // if the media file has to be made.
    uint64_t cap = k ? k->capacity : capacity;
    uint64_t ew = k ? k->early_warning : san_early_warning_default(capacity);
    if (!cleaning) {
        ts_media m;
        if (!ts_media_open(barcode, cap, ew, true, &m, err)) return -1;
    }
    ts_lock l(d, unit);
    if (!locked(l, err)) return -1;
    if (u.ptype == 1) {
        if (l.r.drive.phase != TS_EMPTY) return failed(err, u.name + " holds a cartridge");
        ts_drive_load(u, l.r.drive, barcode, cleaning);
    } else {
        ts_map m{u};
        int i = m.index(element);
        if (i < 0 || m.type_of(i) != SAN_ELEM_IE) return failed(err, "element " + std::to_string(element) + " is no import/export element");
        if (l.r.elems[size_t(i)].full) return failed(err, "element " + std::to_string(element) + " is full");
        ts_elem e;
        e.full = true;
        e.barcode = barcode;
        e.cleaning = cleaning;
        // Marks a cartridge the operator brought in; ts_move clears it. svalid stays false, since
        // it came from no element of this changer.
        e.imported = true;
        l.r.elems[size_t(i)] = e;
    }
    return l.commit() ? 0 : failed(err, "cannot write the state");
}

int san_tape_remove(const san_desc &d, int unit, int element, std::string *err) {
    if (!tape_unit(d, unit, err)) return -1;
    const san_unit &u = d.units[size_t(unit)];
    if (u.ptype == 1 && u.changer >= 0) return failed(err, "a library drive's cartridge leaves through its changer");
    ts_lock l(d, unit);
    if (!locked(l, err)) return -1;
    if (u.ptype == 1) {
        if (l.r.drive.phase == TS_EMPTY) return failed(err, u.name + " holds no cartridge");
        if (l.r.prevent) return failed(err, "medium removal prevented");
        // Flushes the data before the drive forgets the barcode, which is the only link from the
        // drive to its media file.
        sync_media(l.r.drive.barcode);
        ts_drive keep = l.r.drive;
        l.r.drive = ts_drive{};
        l.r.drive.blk_len = keep.blk_len;
    } else {
        ts_map m{u};
        int i = m.index(element);
        if (i < 0 || m.type_of(i) != SAN_ELEM_IE) return failed(err, "element " + std::to_string(element) + " is no import/export element");
        if (!l.r.elems[size_t(i)].full) return failed(err, "element " + std::to_string(element) + " is empty");
        l.r.elems[size_t(i)] = ts_elem{};
    }
    return l.commit() ? 0 : failed(err, "cannot write the state");
}

int san_tape_move(const san_desc &d, int unit, int src, int dst, std::string *err) {
    if (!tape_unit(d, unit, err)) return -1;
    if (d.units[size_t(unit)].ptype != 8) return failed(err, "moves are a changer's");
    ts_lock l(d, unit);
    if (!locked(l, err)) return -1;
    ts_sense s;
    // ts_move commits the regions itself, so there is no commit here; a refusal comes back as
    // sense and is turned into text.
    if (!ts_move(d, unit, l, src, dst, &s)) return failed(err, sense_text(s));
    return 0;
}

// The flag is a pointer to member, so one body serves door, offline and log. It changes only the
// named unit's region: putting a changer offline leaves the flags of its drives alone.
static int set_flag(const san_desc &d, int unit, bool ts_region::*flag, bool on, std::string *err) {
    if (!tape_unit(d, unit, err)) return -1;
    ts_lock l(d, unit);
    if (!locked(l, err)) return -1;
    l.r.*flag = on;
    return l.commit() ? 0 : failed(err, "cannot write the state");
}

int san_tape_door(const san_desc &d, int unit, bool open, std::string *err) {
    // Tests the range itself because it reads the unit's type before set_flag has validated
    // anything. An index out of range falls through and gets its error from tape_unit.
    if (unit >= 0 && size_t(unit) < d.units.size() && d.units[size_t(unit)].ptype != 8)
        return failed(err, "only a changer has an import/export door");
    return set_flag(d, unit, &ts_region::door_open, open, err);
}

int san_tape_offline(const san_desc &d, int unit, bool on, std::string *err) {
    return set_flag(d, unit, &ts_region::offline, on, err);
}

int san_tape_log(const san_desc &d, int unit, bool on, std::string *err) {
    return set_flag(d, unit, &ts_region::log, on, err);
}

int san_tape_reset(const san_desc &d, std::string *err) {
    for (size_t i = 0; i < d.units.size(); ++i) {
        const san_unit &u = d.units[i];
        // Library drives are skipped because their regions are rewritten as part of their
        // changer's file.
        if (u.ptype != 8 && !(u.ptype == 1 && u.changer < 0)) continue;
        for (auto &k : u.cartridges)
            if (!ts_media_reset(k.barcode, k.capacity, k.early_warning, err)) return -1;
        StateFile *sf = state_file(d, int(i), err);
        if (!sf) return -1;
        // Every region held (in order), then the whole file rewritten in place.
        std::vector<std::unique_lock<std::mutex>> held;
        int n = region_count(d, int(i));
        // Region 0 comes first and the drives follow in rising order, which keeps to the
        // changer-then-drive order of ts_move and so cannot deadlock with a move.
        for (int r = 0; r < n; ++r) {
            held.emplace_back(*sf->mu[size_t(r)]);
            ofd_lock(sf->fd, r, true);
        }
        // Sequences start again at 0 and 1. That is harmless to other processes, because a
        // sequence is only remembered while its region is locked and is read afresh with each new
        // ts_lock.
        bool ok = fill_state(d, int(i), sf->fd);
        // The file locks are dropped while held still owns the mutexes, for the same reason as in
        // the destructor of ts_lock.
        for (int r = n - 1; r >= 0; --r) ofd_lock(sf->fd, r, false);
        if (!ok) return failed(err, "cannot rewrite " + san_tape_state_path(d, int(i)));
        unlink(san_tape_log_path(d, int(i)).c_str());
    }
    return 0;
}

int san_tape_fault_add(const san_desc &d, int unit, const san_fault &f, std::string *err) {
    if (!tape_unit(d, unit, err)) return -1;
    ts_lock l(d, unit);
    if (!locked(l, err)) return -1;
    if (l.r.faults.size() >= kMaxFaults) return failed(err, "too many faults (32)");
    // Ids start at 1, so a valid answer cannot be taken for the -1 of a failure. Clearing the
    // faults does not set the counter back, so an id is not used again until a reset.
    ts_fault e{f, l.r.next_fault_id++};
    l.r.faults.push_back(e);
    return l.commit() ? e.id : failed(err, "cannot write the state");
}

int san_tape_fault_list(const san_desc &d, int unit, std::vector<san_fault> *out, std::string *err) {
    if (!tape_unit(d, unit, err)) return -1;
    ts_lock l(d, unit);
    if (!locked(l, err)) return -1;
    // Shows the live script: counts are what remains, and a fault that has been used up is gone
    // because ts_apply_fault erased it.
    out->clear();
    for (auto &e : l.r.faults) {
        out->push_back(e.f);
        out->back().unit = unit;
    }
    return 0;
}

int san_tape_fault_clear(const san_desc &d, int unit, std::string *err) {
    if (!tape_unit(d, unit, err)) return -1;
    ts_lock l(d, unit);
    if (!locked(l, err)) return -1;
    l.r.faults.clear();
    return l.commit() ? 0 : failed(err, "cannot write the state");
}
