// The simulated SAN: back-end logical units described by one hardware description file under the system
// root ("/etc/san.xml"), disks backed by sparse files. Every process that touches hardware (the kernel
// stand-in, the pass-through and sg nodes, the tree writer) loads the same description and works on the
// same backing files, so no daemon is needed.
//
// A san_t holds the loaded description and the run-time state of one process: open backing files,
// reservations, the 64 KiB write buffer of each unit, faults and family state. All calls on one san_t
// are thread-safe; commands on different units and reads and writes of one unit run in parallel.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>
#include <sys/uio.h>

struct san_path {
    int host, channel, id, lun;  // lun up to 16383 (flat addressing)
    uint32_t rel_port;   // relative port identifier reported in VPD page 83h
    int line;            // line in the description
    int controller = 0;  // array controller behind the path (0 or 1)
    bool attached = true;  // present in the SCSI layer's trees when they are written
    int queue_depth = 0;   // 0: the <kernel> queue_depth
    std::string portal{};  // an iSCSI unit's path: "HOST:PORT" of its own portal; empty: the unit's
};
// The kernel's packed address word; the LUN is cut to its low 8 bits.
inline uint32_t san_acsl_pack(const san_path &p) {
    return uint32_t(p.host & 0xFF) << 24 | uint32_t(p.channel & 0xFF) << 16 | uint32_t(p.id & 0xFF) << 8 |
           uint32_t(p.lun & 0xFF);
}
// "H:C:T:L", the SCSI layer's name of a path.
std::string san_hctl(const san_path &p);

struct san_designator {
    int type;     // 1 T10 vendor id, 2 EUI-64, 3 NAA
    int codeset;  // 1 binary, 2 ASCII
    std::vector<uint8_t> id;
};

enum san_fault_kind {
    SAN_F_UNIT_ATTENTION = 1,  // 6/asc/ascq (29h/00h)
    SAN_F_NOT_READY,           // 2/04h/01h
    SAN_F_MEDIUM_ERROR,        // 3/11h/00h reading, 3/0Ch/00h writing, on an LBA range
    SAN_F_BUSY,                // status BUSY
    SAN_F_RESV_CONFLICT,       // status RESERVATION CONFLICT
    SAN_F_PATH_DOWN,           // no SCSI result, host status 1
    SAN_F_TIMEOUT,             // no SCSI result, host status 3, at once
    SAN_F_SENSE,               // CHECK CONDITION with the fault's key, asc and ascq (not on INQUIRY)
    SAN_F_HOST_STATUS,         // the command runs and completes with the fault's host status (2, 8...)
    SAN_F_HOLD,                // the command waits, before any other fault, until the fault is cleared
};

struct san_fault {
    san_fault_kind kind;
    int unit;                                       // index of the unit
    int path;                                       // index of the path within the unit, -1 every path
    uint64_t lba_first = 0, lba_last = UINT64_MAX;  // medium errors only
    int count = -1;                                 // commands it still hits; -1 until cleared
    int asc = -1, ascq = -1;                        // -1: the kind's default
    int key = 0;                                    // SAN_F_SENSE only
    bool info_valid = false;                        // SAN_F_SENSE: the information field is given
    uint32_t info = 0;
    int status = 0;                                 // SAN_F_HOST_STATUS only
    int opcode = -1;                                // >= 0: hits only commands of this opcode (any kind;
                                                    // identity commands too when named)
    bool torn = false;                              // SAN_F_MEDIUM_ERROR: a write covering the LBA first
                                                    // writes the blocks before it
    int skip = 0;            // matching commands let through before the fault hits
    bool counting = false;   // disks: hits nothing, only counts the matching commands (san_fault_seen)
    // Tapes and changers only (their faults are shared by every process, san_tape.h):
    int response = 0x70;     // sense response code: 70h current, 71h deferred
    bool ili = false, fm = false, eom = false;  // flags of sense byte 2
    int delay_ms = 0;        // completion delayed (for races, never for timing)
};

// A cartridge of the description: where it starts and what it holds.
enum san_elem_type {
    SAN_ELEM_ALL = 0,
    SAN_ELEM_TRANSPORT = 1,
    SAN_ELEM_SLOT = 2,
    SAN_ELEM_IE = 3,
    SAN_ELEM_DRIVE = 4,
};
struct san_cartridge {
    std::string barcode;             // 1 to 12 of A-Z, 0-9
    uint64_t capacity = 64ULL << 20; // bytes of record headers and data
    uint64_t early_warning = 0;      // offset into the record space; resolved at load
    san_elem_type elem = SAN_ELEM_SLOT;
    int index = 0;                   // slot, IE or drive index from 0 (a stand-alone drive: 0)
    bool cleaning = false;
    int line = 0;
};
// How a changer's data transfer element descriptors carry the drive's identifier (READ ELEMENT STATUS).
enum san_changer_layout {
    SAN_LAYOUT_SMC3 = 0,  // with DVCID: a device identifier after the volume tags
    SAN_LAYOUT_VENDOR52,  // the same identifier, present without DVCID
    SAN_LAYOUT_VENDOR56,  // four zero bytes, then the identifier
    SAN_LAYOUT_NONE,
};

// Where a disk's blocks live.
enum san_backing_kind {
    SAN_BACK_FILE = 0,  // a sparse file under the system root
    SAN_BACK_BLOCK,     // a block device (a disk, a partition, a loop device), opened exclusively
    SAN_BACK_ISCSI,     // a LUN of an iSCSI array: every command goes to the LUN, one session per path
};
// The LUN of an iSCSI disk (<iscsi>). The CHAP secret is never held here: only the file it is read from.
struct san_iscsi_lun {
    std::string portal;     // "HOST:PORT"
    std::string target;     // target IQN
    int lun = 0;
    std::string initiator;  // our IQN
    std::string user;       // CHAP user; empty: no CHAP
    std::string secret_file;  // documented path of the CHAP secret, resolved under the system root
};

struct san_unit {
    std::string name;
    int ptype = 0;        // peripheral device type: 0 disk, 1 tape, 3 processor, 8 medium changer
    std::string backing;  // documented path, resolved under the system root
    san_backing_kind kind = SAN_BACK_FILE;
    san_iscsi_lun iscsi;  // SAN_BACK_ISCSI only
    uint64_t capacity_given = 0;  // the description's capacity in bytes; 0: none (taken from the device)
    bool blocksize_given = false;
    std::string vendor, product, revision, serial;
    std::vector<san_designator> designators;
    std::map<int, std::vector<uint8_t>> inquiry;  // standard INQUIRY bytes by offset (36 and above)
    bool page83 = true;  // disks build VPD page 83h; false: the unit neither lists nor answers it
    std::map<int, std::vector<uint8_t>> vpd;   // extra VPD pages, whole (header included)
    std::map<int, std::vector<uint8_t>> mode;  // extra mode pages by page << 8 | subpage, whole
    uint32_t blksize = 512;
    uint64_t blocks = 0;
    bool has_guid = false;
    uint8_t guid[16] = {};
    std::vector<san_path> paths;
    std::string family = "generic";
    bool system = false;  // holds a mounted file system (etc/mtab)
    std::string mount;
    int heads = 64, sectors = 32;  // disk geometry the block device reports
    std::vector<san_fault> faults;  // initial faults from the description
    int line = 0;
    // Tape drives (ptype 1).
    uint32_t max_block = 0xFFFFFF;  // READ BLOCK LIMITS
    int load_turs = 1;              // TEST UNIT READY answers "becoming ready" after a load
    int clean_turs = 2;             // ... "cleaning cartridge installed" after a cleaning load
    int changer = -1;               // unit index of the changer holding the drive, -1 stand-alone
    int drive_index = -1;           // its data transfer element index in that changer
    // Medium changers (ptype 8): element addresses; one transport.
    int transport_addr = 0;
    int first_slot = 0, slots = 0, first_ie = 0, ie = 0, first_drive = 0;
    std::vector<int> drives;        // unit indices of the tape units, in element order
    san_changer_layout layout = SAN_LAYOUT_SMC3;
    std::vector<san_cartridge> cartridges;  // changers, and a stand-alone drive's loaded cartridge
};

struct san_adapter {
    int host;
    std::string driver;
    std::vector<std::string> lines;  // its /proc/scsi/<driver>/<host> text
};

// A Fibre Channel target port of the I/O core's target driver.
struct san_fcport {
    int host = 0;
    int state = 0;      // 3: link down
    uint8_t wwpn[8] = {};  // wire order
    int mode = 1;       // 1 initiator, 2 target, 55 the driver's third mode
    uint8_t loop = 0;   // loop address byte
    int max_alias = 0;  // alias WWPNs the port can carry
    std::string module; // its driver
    std::vector<std::array<uint8_t, 8>> initiators;  // logged in (<initiator wwpn/>)
    std::vector<std::array<uint8_t, 8>> sns;         // name-server entries (<sns wwpn/>)
};

struct san_desc {
    std::string file;
    std::vector<san_unit> units;
    std::vector<san_adapter> adapters;  // every host a path names, described or not (driver "fakescsi")
    std::vector<san_fcport> fcports;
    std::map<std::string, std::string> kernel;  // module settings (attributes of <kernel>)
};
// The I/O core character driver's major when the description names none (<kernel char_major>).
enum { SAN_CHAR_MAJOR_DEFAULT = 254 };
// A numeric <kernel> setting (checked at load), or the default when the description gives none.
uint32_t san_kernel_setting(const san_desc &d, const std::string &name, uint32_t dflt);
// The queue depth of a path: its own, else the <kernel> queue_depth, else 32.
uint32_t san_queue_depth(const san_desc &d, const san_path &p);

// Reads and checks a description. Unknown elements or attributes, duplicate paths or GUIDs, bad hex,
// a missing backing file or one smaller than its unit are refused: -1 with "file:line: reason" in err.
// With create_backing, a missing backing file is made sparse at the unit's size first (the tree writer).
// No DTD is loaded, no entity expanded. A block device gives its unit its size, block size and (unless
// the description names them) its identity from its sysfs entry; an iSCSI disk's LUN is asked for the
// same (INQUIRY, VPD pages 80h and 83h, READ CAPACITY) by a short session, so every reader of the
// description, the tree writer too, sees the real array's identity.
int san_desc_load(const std::string &path, san_desc *out, std::string *err, bool create_backing = false);
// The description of this system: bv_path("/etc/san.xml").
std::string san_desc_path();
// A cartridge's barcode names its media file: 1 to 12 of A-Z, 0-9.
bool san_barcode_valid(const std::string &s);
// Bytes with an optional K, M, G or T (powers of 1024); false for anything else.
bool san_parse_capacity(const std::string &s, uint64_t *bytes);
// A cartridge's early warning when its description gives none: capacity - min(capacity / 16, 64 MiB).
uint64_t san_early_warning_default(uint64_t capacity);

// Result of one command. With no_result the command never reached the unit and host_status says why
// (1 path down, 3 time-out); otherwise a host status (2 bus busy, 8 reset) comes with a completed command.
struct san_status {
    uint8_t scsi_status = 0;  // 0 GOOD, 2 CHECK CONDITION, 8 BUSY, 18h RESERVATION CONFLICT
    uint8_t host_status = 0;
    bool no_result = false;
    uint8_t sense[32] = {};
    uint32_t sense_len = 0;
    uint32_t xfer = 0;  // data-in bytes delivered
    bool would_block = false;  // a nowait command that was not run
};

// What the Linux SCSI layer tells user space of a command: target status = SCSI status >> 1, the host
// status as the SAN gave it, driver status 8 (sense) when sense came back; result is the Linux result
// word driver << 24 | host << 16 | SCSI status, 0 exactly when the command completed with GOOD status.
// One mapping for every front end (the kernel's request 36, the pass-through node, the sg nodes).
struct san_linux_status {
    uint8_t scsi, target, host, driver;
    int32_t result;
};
san_linux_status san_linux_status_of(const san_status &st);
// Copies at most room sense bytes into dst, zero-filling the rest of it; answers the count copied.
uint32_t san_sense_copy(const san_status &st, uint8_t *dst, uint32_t room);

// Data of one command: iov names the memory (data-out bytes to send, or room for data-in).
enum { SAN_DIR_NONE = 0, SAN_DIR_IN = 1, SAN_DIR_OUT = 2 };
struct san_io {
    int dir = SAN_DIR_NONE;
    const struct iovec *iov = nullptr;
    int iovcnt = 0;
    uint64_t info_base = 0;  // subtracted from an LBA placed in sense (segment-relative I/O)
    // Run only if the command waits on nothing but the page cache: a READ or WRITE (10, 16) of a
    // file-backed disk with no fault or hold armed, a read only when the page cache holds all its
    // blocks (a write may still be slowed by write-back). Otherwise the command is not run (a read's
    // buffer may hold part of the data) and the status says would_block.
    bool nowait = false;
};

struct san_t;

// Opens the backing files of a loaded description. Null with err on failure.
san_t *san_open(const san_desc &desc, std::string *err);
void san_close(san_t *san);
const san_desc &san_description(const san_t *san);

// The SAN of this process: loaded from san_desc_path() at the first call (an absent description is an
// empty SAN) and shared by every front end of the process, the kernel stand-in and the node stand-ins,
// so an injected fault or reservation is seen by all of them. Loaded afresh when the description file
// (or the system root) changes, or after san_process_reset. Null with *err (EINVAL: the description is
// refused, EIO: a backing file cannot be opened) and *why on failure.
std::shared_ptr<san_t> san_process(int *err = nullptr, std::string *why = nullptr);
void san_process_reset();

// Runs one CDB on a path of a unit: faults, then the family's command hook, then the generic responder.
void san_exec(san_t *san, int unit, int path, const uint8_t *cdb, uint32_t cdblen, const san_io &io,
              san_status *st);
// Syncs the unit's backing file on SYNCHRONIZE CACHE (on by default; benchmarks turn it off).
void san_set_honour_sync(san_t *san, bool on);

// Finds a unit and path by address; -1 when none.
int san_find_path(const san_t *san, int host, int channel, int id, int lun, int *path);
int san_desc_find_path(const san_desc &d, int host, int channel, int id, int lun, int *path);

// The command log of this process's SAN: while on, every command san_exec runs is recorded (for tests).
struct san_log_entry {
    int unit, path;
    std::vector<uint8_t> cdb;
    uint32_t dataout_len, datain_len;   // bytes of the command's data-out and data-in room
};
void san_log_enable(san_t *san, bool on);
std::vector<san_log_entry> san_log_take(san_t *san);   // the entries so far, and clears them

// Faults. san_fault_add answers an id for san_fault_clear; clear with id -1 removes every fault of the
// unit (unit -1: of every unit). Faults are per process.
int san_fault_add(san_t *san, const san_fault &f);
void san_fault_clear(san_t *san, int id, int unit = -1);
// Commands the fault still hits (-1 until cleared); 0 once it is spent or cleared. A hold that has
// caught its count of commands answers 0 and keeps them waiting until it is cleared.
int san_fault_left(san_t *san, int id);
// Matching commands the fault has seen on a disk unit: let through by its skip, hit, or counted. It
// keeps its figure after the fault is spent, until it is cleared.
int san_fault_seen(san_t *san, int id);
// Gives the unit another identity, as when the array puts a different logical unit behind the same
// paths: its page-83h designators and its serial number change, the same on every path. -1 for an
// unknown unit.
int san_change_identity(san_t *san, int unit);
// The controller that owns the unit now (0 for units without controllers); -1 for an unknown unit.
int san_unit_owner(const san_t *san, int unit);
// SCSI sense of a fault kind, as the responder builds it (18 bytes fixed format).
uint32_t san_build_sense(uint8_t *sense, uint8_t key, uint8_t asc, uint8_t ascq, bool info_valid = false,
                         uint64_t info = 0);

// Array families. A family is a table of hooks per unit: a command hook that runs before the generic
// responder (answer true when it answered), an identity hook that may rewrite INQUIRY and VPD data
// (page -1 is the standard data, other values the VPD page code, called after the generic builder and
// the description's bytes) and its own per-unit state (state_new at san_open, state_free at san_close).
// Built in, by the name a description gives in family="...": "generic" (no hooks) and the storage-array
// families "lsi", "vantrix", "t300", "hsg80", "msa1000", "mylex", "hitachi", "nec". What a family's
// identification reads is data of the description (vendor and product, <inquiry> bytes, designators,
// <vpd> and <mode> pages); a hook only adds what differs per path: "t300" appends to page 83h, per path,
// a logical-unit relative port descriptor (type 4) and a port descriptor (type 15: failover mode, port
// state). Others register by name before san_open, which refuses a unit whose family is unknown.
//
// Controllers: a unit of "vantrix", "t300", "hsg80" or "msa1000" is served by one of two controllers at a
// time (controller 0 at san_open); each path names its controller. On a path of the other controller
// medium-access commands (and TEST UNIT READY for "t300" and "hsg80") answer the family's
// wrong-controller sense: vantrix 5/04h/00h, t300 2/04h/88h, hsg80 2/04h/02h, msa1000 5/20h/00h; identity,
// mode and capacity commands answer on both. The family's move command makes the path's controller the
// owner: vantrix MODE SELECT(6) of page 22h "22 02 01 <lun>"; t300 D0h 03h; hsg80 START STOP UNIT with
// start; msa1000 27h with byte 6 = 83h at LUN 0 of a target, which moves every msa1000 unit reached
// through that target. The owner shows in vantrix VPD page C0h byte 4 (2 this controller, 1 the other)
// and in the t300 port state (0 serves, 1 stands by).
struct san_family_ops {
    const char *name;
    bool (*command)(san_t *san, int unit, int path, const uint8_t *cdb, uint32_t cdblen, const san_io &io,
                    san_status *st, void *state);
    void (*identity)(const san_unit &u, int path, int page, std::vector<uint8_t> &data, void *state);
    void *(*state_new)(const san_unit &u);
    void (*state_free)(void *state);
};
int san_family_register(const san_family_ops *ops);  // -1 when the name is taken
const san_family_ops *san_family_find(const std::string &name);

// Copies between an iov and flat memory; answer bytes copied.
size_t san_iov_copy_out(const san_io &io, const uint8_t *src, size_t n);
size_t san_iov_copy_in(const san_io &io, uint8_t *dst, size_t n);
size_t san_iov_len(const san_io &io);
