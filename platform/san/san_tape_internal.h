// Private parts of the simulated tape hardware shared by its sources: the regions of a state file, the
// lock that guards one, the media file's record walk and the command context of the changer and drive.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "san.h"
#include "san_tape.h"

// Sense keys and additional sense codes the tape units answer.
enum : uint8_t {
    TS_KEY_NONE = 0x0,
    TS_KEY_NOT_READY = 0x2,
    TS_KEY_MEDIUM_ERROR = 0x3,
    TS_KEY_ILLEGAL = 0x5,
    TS_KEY_UNIT_ATTENTION = 0x6,
    TS_KEY_BLANK_CHECK = 0x8,
    TS_KEY_VOLUME_OVERFLOW = 0xD,
};
enum : uint8_t {
    TS_STATUS_GOOD = 0x00,
    TS_STATUS_CHECK = 0x02,
    TS_STATUS_BUSY = 0x08,
    TS_STATUS_RESV_CONFLICT = 0x18,
};
// Sense byte 2 flags.
enum : uint8_t { TS_SENSE_FM = 0x80, TS_SENSE_EOM = 0x40, TS_SENSE_ILI = 0x20 };

// What a drive is doing with its cartridge.
enum ts_phase : uint8_t {
    TS_EMPTY = 0,
    TS_LOADING,  // countdown of "becoming ready" answers, then the medium-changed attention
    TS_READY,
    TS_EJECTED,  // UNLOAD took it out of the path; it stays in the element until a move
    TS_CLEANING, // countdown of "cleaning cartridge installed", then "medium not present"
};

struct ts_fault {
    san_fault f;
    int id = 0;
};

struct ts_elem {
    bool full = false;
    bool cleaning = false;
    bool svalid = false;
    bool imported = false;  // put in the import/export element by the operator
    uint16_t source = 0;
    std::string barcode;
};

struct ts_drive {
    ts_phase phase = TS_EMPTY;
    std::string barcode;
    bool cleaning = false;
    uint32_t countdown = 0;
    bool attention = false;  // medium changed, pending for the next command of any process
    uint64_t pos_obj = 0, pos_off = SAN_MEDIA_DATA, pos_fm = 0;
    uint32_t blk_len = 0;  // 0: variable
    bool dce = false, dde = true;
    uint8_t page10[16] = {};
    bool page10_set = false;
};

// One unit's region of a state file.
struct ts_region {
    bool offline = false, log = false, door_open = false, prevent = false;
    std::vector<ts_elem> elems;  // changers: transport, slots, IE, drives in that order
    ts_drive drive;              // drives
    std::vector<ts_fault> faults;
    int next_fault_id = 1;
};

// A held region of a unit: the process mutex and the file lock, the region loaded. commit() writes it
// back as the next copy. When the state cannot be had (bad copies, I/O), ok is false and why says so.
class ts_lock {
  public:
    ts_lock(const san_desc &d, int unit);
    ~ts_lock();
    ts_lock(const ts_lock &) = delete;
    ts_lock &operator=(const ts_lock &) = delete;
    bool ok() const { return ok_; }
    const std::string &why() const { return why_; }
    ts_region r;
    bool commit();

  private:
    struct impl;
    std::unique_ptr<impl> p_;
    bool ok_ = false;
    std::string why_;
};

// Element bookkeeping of a changer.
struct ts_map {
    const san_unit &u;
    // Index into ts_region::elems of an address, -1 outside every range.
    int index(int addr) const;
    san_elem_type type_of(int idx) const;
    int addr_of(int idx) const;
    int drive_elem(int drive) const { return 1 + u.slots + u.ie + drive; }
    int count() const { return 1 + u.slots + u.ie + int(u.drives.size()); }
};

// Media files: opened once per process (by barcode), made sparse when missing.
struct ts_media {
    int fd = -1;
    std::string path;
    bool load(san_media_header *h);           // the newer valid header copy
    bool store(const san_media_header &h);    // the next copy (sequence + 1)
};
bool ts_media_open(const std::string &barcode, uint64_t capacity, uint64_t ew, bool create, ts_media *m,
                   std::string *err);
bool ts_media_reset(const std::string &barcode, uint64_t capacity, uint64_t ew, std::string *err);

// Moves a cartridge between two elements of a locked changer region, with a changer's refusals (the
// sense of a refusal in key/asc/ascq). Unloads a drive source first (syncing its media file), and loads a
// drive destination.
struct ts_sense {
    uint8_t key = 0, asc = 0, ascq = 0;
};
bool ts_move(const san_desc &d, int changer, ts_lock &cl, int src, int dst, ts_sense *s);
// A drive's state after a cartridge came into it (countdown and attention set).
void ts_drive_load(const san_unit &drive, ts_drive &dv, const std::string &barcode, bool cleaning);

// A stand-alone drive's region index and a library drive's: regions of one state file.
int ts_region_index(const san_desc &d, int unit);

// The commands of the changer and the drive (san_exec calls these for units of type 8 and 1).
void san_changer_exec(san_t *san, int unit, int path, const uint8_t *cdb, uint32_t cdblen, const san_io &io,
                      san_status *st);
void san_drive_exec(san_t *san, int unit, int path, const uint8_t *cdb, uint32_t cdblen, const san_io &io,
                    san_status *st);

// A matched shared fault, applied to st; false when none hits. Runs under the unit's held region.
bool ts_apply_fault(ts_lock &l, const uint8_t *cdb, bool write_op, san_status *st, int *delay_ms);
void ts_log_command(const san_desc &d, int unit, const uint8_t *cdb, uint32_t cdblen, const san_io &io,
                    const san_status &st);
// Fixed sense into st (response code 70h), information and flags as given.
void ts_check(san_status *st, uint8_t key, uint8_t asc, uint8_t ascq, uint8_t flags = 0, bool info_valid = false,
              int64_t info = 0, uint8_t response = 0x70);
