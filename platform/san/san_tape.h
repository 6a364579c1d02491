// Simulated tape hardware of the SAN: SMC medium changers (units of type 8) holding cartridges in
// slots, import/export elements and drives, and SSC tape drives (type 1) that read and write a
// cartridge's media file. san_exec runs their commands; every front end reaches the same code.
//
// One simulator for every process: the state of a changer with its drives lives in
// var/san/tape/<changer>.state, that of a stand-alone drive in var/san/tape/<drive>.state, each
// cartridge's data in var/san/tape/media/<barcode>.media, all under the system root and created at first
// use from the description. A state file holds one region per unit (the changer's first, then one per
// drive in element order), each kept in two copies with a sequence number and a CRC-32 and written
// alternately, so a process killed at any instruction leaves the newer valid copy whole. A region is
// guarded by an open-file-description lock on its byte of the file's first page (the kernel drops it
// when the process dies) and by a mutex of this process. Lock order: the changer's region, then a
// drive's. Data commands (READ, WRITE, WRITE FILEMARKS, SPACE, LOCATE, READ POSITION, ERASE) take only
// their drive's lock, so the drives of one library stream in parallel.
//
// Media file (little-endian; every field at its offset):
//   0     header copy A (2048 bytes), 2048 header copy B; the valid copy with the higher sequence holds,
//         copies are written alternately (sequence n goes to copy n % 2):
//           0 magic "BVTAPEMEDIA1" (12)   12 version u32 = 1   16 barcode (16, NUL-padded)
//           32 capacity u64   40 early-warning offset u64   48 EOD offset u64   56 objects u64
//           64 filemarks u64   72 data blocks u64   80 sequence u64   88 CRC-32 (zlib's) of bytes 0-87
//           u32, then zeros
//   4096  records: a 16-byte header {u32 kind (0x4B4C4244 data, 0x4B4D4946 filemark), u32 data length
//         (0 for a filemark), u64 object number}, then the data. Object numbers count blocks and
//         filemarks from 0. The EOD offset is the file offset after the last record; bytes beyond it
//         are never read. Capacity and early warning are offsets into the record space (from 4096):
//         they count record headers and data.
//   A write before EOD truncates: the new record ends the data. The record is written first and the
//   header after it, so a process killed in between leaves the cartridge as it was before the command.
//
// A process keeps its state and media files open once it has used them, so the files are rewritten in
// place (san_tape_reset), never removed while a process may use them. Forked children open their own.
//
// The calls below (for tools and tests) are thread-safe and work across processes through the state
// files. They answer 0, or -1 with a reason in *err.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "san.h"

// Media file layout.
inline constexpr char SAN_MEDIA_MAGIC[] = "BVTAPEMEDIA1";
enum : uint32_t {
    SAN_MEDIA_MAGIC_LEN = 12,
    SAN_MEDIA_VERSION = 1,
    SAN_MEDIA_HDR_COPY = 2048,  // bytes of one header copy
    SAN_MEDIA_DATA = 4096,      // offset of the first record
    SAN_MEDIA_REC_HDR = 16,
    SAN_MEDIA_KIND_DATA = 0x4B4C4244,
    SAN_MEDIA_KIND_FILEMARK = 0x4B4D4946,
    SAN_MEDIA_OFF_VERSION = 12,
    SAN_MEDIA_OFF_BARCODE = 16,
    SAN_MEDIA_BARCODE_LEN = 16,
    SAN_MEDIA_OFF_CAPACITY = 32,
    SAN_MEDIA_OFF_EW = 40,
    SAN_MEDIA_OFF_EOD = 48,
    SAN_MEDIA_OFF_OBJECTS = 56,
    SAN_MEDIA_OFF_FILEMARKS = 64,
    SAN_MEDIA_OFF_BLOCKS = 72,
    SAN_MEDIA_OFF_SEQ = 80,
    SAN_MEDIA_OFF_CRC = 88,  // CRC-32 of bytes 0-87
};

struct san_media_header {
    std::string barcode;
    uint64_t capacity = 0, early_warning = 0;
    uint64_t eod = SAN_MEDIA_DATA;  // file offset after the last record
    uint64_t objects = 0, filemarks = 0, blocks = 0;
    uint64_t seq = 0;
};
// Encodes one header copy (SAN_MEDIA_HDR_COPY bytes) and decodes one; false for a bad magic, version
// or CRC.
void san_media_header_encode(const san_media_header &h, uint8_t *copy);
bool san_media_header_decode(const uint8_t *copy, san_media_header *h);

// Paths of the shared files of a unit (a drive of a changer shares its changer's state file).
std::string san_tape_state_path(const san_desc &d, int unit);
std::string san_tape_media_path(const std::string &barcode);
std::string san_tape_log_path(const san_desc &d, int unit);

// One element as the changer reports it; a stand-alone drive reports its one drive element (address 0).
struct san_tape_element {
    san_elem_type type;
    int addr;
    bool full = false;
    std::string barcode;
    bool cleaning = false;
    bool svalid = false;
    int source = 0;
};
struct san_tape_status_info {
    std::string bad_file;   // a state or media file whose copies are all bad (nothing works until reset)
    bool offline = false, door_open = false, log = false, prevent = false;
    std::vector<san_tape_element> elements;
    // Drives: the loaded cartridge, its position and phase ("empty", "loading", "ready", "ejected",
    // "cleaning").
    std::string phase;
    uint64_t position = 0;
};
int san_tape_status(const san_desc &d, int unit, san_tape_status_info *out, std::string *err);

// An operator at the import/export station (or at a stand-alone drive, element 0): puts a cartridge in
// (its media file is made at capacity when new; a known barcode brings its data back) or takes one out
// (its media file stays). Inserting into a stand-alone drive loads it as a move does.
int san_tape_insert(const san_desc &d, int unit, int element, const std::string &barcode, uint64_t capacity,
                    std::string *err);
int san_tape_remove(const san_desc &d, int unit, int element, std::string *err);
// MOVE MEDIUM by another host, with the checks a changer makes.
int san_tape_move(const san_desc &d, int unit, int src, int dst, std::string *err);
int san_tape_door(const san_desc &d, int unit, bool open, std::string *err);
// While offline every command but INQUIRY answers 2/04h/8Dh.
int san_tape_offline(const san_desc &d, int unit, bool on, std::string *err);
// While on, every process appends each command on the unit to san_tape_log_path.
int san_tape_log(const san_desc &d, int unit, bool on, std::string *err);
// Every tape and changer back to its description: state files rewritten, the described cartridges'
// media files emptied.
int san_tape_reset(const san_desc &d, std::string *err);

// Faults shared by every process (the description's <fault> elements of a tape unit are the initial
// script). An entry is matched and its count lowered under the unit's lock, so a one-shot fault hits
// exactly one command of whichever process comes first. Kinds: unit-attention, not-ready, busy,
// reservation-conflict, sense, medium-error (3/11h/00h reading, 3/0Ch/00h writing). Add answers the id.
int san_tape_fault_add(const san_desc &d, int unit, const san_fault &f, std::string *err);
int san_tape_fault_list(const san_desc &d, int unit, std::vector<san_fault> *out, std::string *err);
int san_tape_fault_clear(const san_desc &d, int unit, std::string *err);
