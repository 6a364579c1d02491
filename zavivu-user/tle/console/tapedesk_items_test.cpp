// Every menu item over a recording transport: the answers typed, each command the item sends (code,
// length, subcommand, every named field at its offset in the shared header, every byte not named
// zero, the bytes of the buffers its pointers name), the scripted results and filled records, and
// the exact text printed. Then the frame: dispatch, end of input, the FIFO, signals, result words.
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstring>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <string>
#include <sys/stat.h>
#include <type_traits>
#include <unistd.h>
#include <vector>

#include "bv_sysroot.h"
#include "bvntrace.h"
#include "corelink_table.h"
#include "tapedesk_items.h"
#include "tapedesk_test_console.h"
#include "tle_ioctl_req.h"

namespace {

using Bytes = std::vector<uint8_t>;

// One expected value in a record, held as raw bytes at a byte offset. check_record compares
// exactly value.size() bytes there and marks them as named, so the width of the value decides both
// what is compared and what is exempt from the sweep for stray bytes.
struct Field {
    const char *name;
    size_t off;
    // Holds the value in the member's own width and the host's byte order, because it is compared
    // with memcmp against the record as it lies in memory.
    Bytes value;
};

// How far a pointer in a record can be checked. Its value changes from run to run, so kPtrSelf
// compares it with an address inside the same record, kPtrBuffer compares what it points at, and
// kPtrAny asks only that it is not null.
enum PtrKind { kPtrSelf, kPtrBuffer, kPtrAny };
// One expected pointer in a record. Only the member that belongs to the kind is used: target for
// kPtrSelf, bytes for kPtrBuffer, neither for kPtrAny. The pointer's own bytes count as named for
// each kind.
struct Ptr {
    const char *name;
    size_t off;
    PtrKind kind;
    size_t target;  // kPtrSelf: the field of the record it must point at
    Bytes bytes;    // kPtrBuffer: what the buffer must hold
};

// Turns a value into the bytes a member of type M would hold. M comes first so that a caller can
// name it and leave V to be deduced, which is how the F macro uses it.
template <class M, class V>
Bytes bytes_of(const V &v) {
    // The explicit cast allows narrowing and changes of sign, so a row can pass a plain int or a
    // size_t for a member of another width. Whole structures such as lib_model(0) go the same way,
    // as a copy.
    M m = M(v);
    Bytes b(sizeof m);
    memcpy(b.data(), &m, sizeof m);
    return b;
}

// The terminator is part of the expected bytes, so a text that runs on past its expected end is a
// difference. The device support row uses this too: the file has 6 bytes and iFileSize is 6, but 7
// bytes of the buffer are compared, the last one a zero.
Bytes text(const std::string &s) {
    Bytes b(s.begin(), s.end());
    b.push_back(0);
    return b;
}

// Gives n equal bytes. The default is zero for buffers an item must hand over cleared; the object
// write row passes 'W' to describe a buffer filled from its input file.
Bytes zeros(size_t n, uint8_t fill = 0) {
    return Bytes(n, fill);
}

// The declared type of member f, found without evaluating the null pointer since decltype only
// looks at the expression. The reference has to be stripped because an indexed member such as
// CDB[0] or iDriveList[0] yields an lvalue reference, and bytes_of needs a plain object type.
#define MEMBER(T, f) std::remove_cvref_t<decltype(static_cast<T *>(nullptr)->f)>
// A field of record T that must hold v (converted to the field's type).
#define F(T, f, v) Field{#f, offsetof(T, f), bytes_of<MEMBER(T, f)>(v)}
// A text field: the text and its terminator; the rest of the field is checked as zero.
#define S(T, f, s) Field{#f, offsetof(T, f), text(s)}
// Raw bytes at a field.
#define B(T, f, b) Field{#f, offsetof(T, f), b}
// Expects a pointer member to lead back into the record that holds it. Both offsets are taken from
// the same T, so the check is an address comparison against the start of the record the transport
// received.
#define P_SELF(T, f, target) Ptr{#f, offsetof(T, f), kPtrSelf, offsetof(T, target), {}}
// Expects a pointer member to lead to a buffer that begins with the bytes b. Only b.size() bytes
// are compared, so the item's buffer must be at least that long, and anything after them goes
// unchecked.
#define P_BUF(T, f, b) Ptr{#f, offsetof(T, f), kPtrBuffer, 0, b}
// Expects a pointer member that is not null and says nothing of the contents. It suits output
// areas such as pLibInfo, where the reply is written and the bytes before it do not matter to the
// row.
#define P_ANY(T, f) Ptr{#f, offsetof(T, f), kPtrAny, 0, {}}

using Fill = std::function<void(void *record)>;

// One step of the script: what the item must send next and what the transport answers. The first
// five members are the expectation that rec_exec and check_record test; result and fill are the
// answer. With the defaults the command succeeds and the record comes back unchanged.
struct Cmd {
    int code;
    int sub;      // emulation command behind code 100, or -1
    size_t size;  // sizeof the record (of the inner record for code 100)
    std::vector<Field> fields;
    std::vector<Ptr> ptrs;
    // Returned to the console as it stands. A negative value also sets errno to its magnitude, as
    // a failed call would; a positive one, such as 22 or 138, is a refusal by the emulation and
    // leaves errno alone.
    int result = 0;
    // Writes the reply into the record the item sent. It runs even when result is a failure, which
    // the refused SCSI row needs: the sense bytes must be in place although the call answers -EIO.
    Fill fill = nullptr;
};

// Builds a step for a command that travels inside the envelope. T is never deduced; the caller
// names it, and only its size is kept, which rec_exec compares with the size the server's table
// gives for command s.
template <class T>
Cmd sub(int s, std::vector<Field> f, std::vector<Ptr> p = {}, int result = 0, Fill fill = nullptr) {
    // The vectors and the reply function are taken by value and moved on, so the temporaries
    // written in the rows are not copied again here.
    return Cmd{TLE_IOCTL_MGMT_CMD, s, sizeof(T), std::move(f), std::move(p), result, std::move(fill)};
}
// Builds a step for a code sent directly, without an envelope. The -1 marks that there is no inner
// command, and the size of T must then equal the length given to the transport.
template <class T>
Cmd code(int c, std::vector<Field> f, std::vector<Ptr> p = {}, int result = 0, Fill fill = nullptr) {
    return Cmd{c, -1, sizeof(T), std::move(f), std::move(p), result, std::move(fill)};
}

// Wraps a reply written for a typed record as one that takes a void pointer, so that steps for
// different records fit in one vector. T has to be named because it cannot be deduced from a
// lambda. It must also be the type given to sub or code, since the cast below checks nothing.
template <class T>
Fill fill(std::function<void(T *)> f) {
    // Captures f by value: the wrapper is stored in the static table and is called long after the
    // argument has gone.
    return [f](void *r) { f(static_cast<T *>(r)); };
}

// One case: what is typed, what must be sent, and what must be printed, left in files and traced.
// Rows are aggregates filled by position, so a new member belongs at the end with a default, or
// the existing rows would shift.
struct Row {
    const char *name;
    int selection;                // menu number, or 0 with run set
    void (*run)(TAPEDESK *td);    // a routine no number reaches
    // The whole of what is typed after the selection. Answers are parted by spaces or line ends,
    // so one line can serve several prompts; input that stops early stands for end of input inside
    // the item.
    std::string input;
    // The steps in the order they must be sent. An empty list is an expectation too: the first
    // command sent would then be a fault, which is how the rows for bad values show that nothing
    // leaves the console.
    std::vector<Cmd> cmds;
    std::string out;
    std::map<std::string, std::string> files{};        // created in the working folder first
    std::map<std::string, std::string> files_after{};  // what they hold afterwards
    std::vector<std::string> traces{};                 // texts the trace file must hold
    bool dump_bodies = true;                           // false: hex dump lines are not compared
};

// ---- The recording transport -------------------------------------------------------------------

struct Recorder {
    // Borrowed, not owned. The vector must outlive the console's run, which is why the tests that
    // write their own script keep it in a named local.
    const std::vector<Cmd> *cmds = nullptr;
    // Index of the step expected next, and at the end the number of commands sent. It also moves
    // on for a command beyond the script, so comparing it with the size of the script reveals both
    // missing and surplus commands.
    size_t next = 0;
    // Differences are collected here rather than reported from inside the callback, so the item
    // runs to its end and the test lists them all afterwards under the name of its row.
    std::vector<std::string> faults;
    // init_result is what the start-up callback answers. Any value but 0 also keeps it from
    // creating the file, so the console sees a status FIFO that could not be made.
    int inits = 0, cleanups = 0, init_result = 0;
    std::string fifo;  // a stand-in file for the status FIFO, made by init
    // Called once a command has been checked and answered but before the call returns. The signal
    // test raises its signal here, which places it in the middle of a command from the console's
    // point of view.
    std::function<void()> during_exec;

    // Puts the index of the current step in front, counted from 0. The index moves on only after
    // the checks, so "command 0" means the first command of the row.
    void fault(const std::string &s) { faults.push_back("command " + std::to_string(next) + ": " + s); }
};

// Compares a received record with its step in three passes: the named fields, then the pointers,
// then all bytes that neither of them named. The last pass is what proves that an item builds its
// record from zeros and sets nothing else.
void check_record(Recorder *r, const Cmd &c, const uint8_t *rec) {
    // One flag for each byte of the record, set once some field or pointer has accounted for it.
    std::vector<bool> covered(c.size, false);
    for (const Field &f : c.fields) {
        // A field that would end beyond the record is reported and skipped, because comparing it
        // or setting its flags would run past both the record and the vector.
        if (f.off + f.value.size() > c.size) {
            r->fault(std::string(f.name) + " lies outside the record");
            continue;
        }
        // A difference is recorded without leaving the loop, so one run shows each field that is
        // wrong.
        if (memcmp(rec + f.off, f.value.data(), f.value.size()) != 0) r->fault(std::string(f.name) + " differs");
        // The bytes are marked even when they differ. Otherwise a wrong value would be reported a
        // second time by the sweep as a byte that nobody named.
        for (size_t i = 0; i < f.value.size(); ++i) covered[f.off + i] = true;
    }
    for (const Ptr &p : c.ptrs) {
        void *v;
        // Copies the pointer out by bytes, since the record is only known here as a byte array and
        // an offset.
        memcpy(&v, rec + p.off, sizeof v);
        for (size_t i = 0; i < sizeof v; ++i) covered[p.off + i] = true;
        // rec is the address the item itself passed, so a pointer that leads to the right member
        // of some other copy of the record, for example one on the item's stack before it was
        // copied, is a fault.
        if (p.kind == kPtrSelf && v != rec + p.target) r->fault(std::string(p.name) + " does not point into the record");
        if (p.kind != kPtrSelf && v == nullptr) r->fault(std::string(p.name) + " is null");
        // The null test comes first because a null buffer has already been reported above and must
        // not be read. The comparison sees the buffer before the reply is written, so zeros(255)
        // means that the item cleared it before sending.
        if (p.kind == kPtrBuffer && v && memcmp(v, p.bytes.data(), p.bytes.size()) != 0)
            r->fault(std::string(p.name) + "'s buffer differs");
    }
    // Any byte left over must be zero, padding between members included. An expected zero can
    // therefore be left out of a row: a slot number of 0 in the move rows, for instance, is
    // checked here rather than by name.
    for (size_t i = 0; i < c.size; ++i)
        if (!covered[i] && rec[i] != 0) {
            // Gives the offset of the first stray byte and stops, since one wrongly set member
            // would otherwise produce a fault for each of its bytes.
            r->fault("byte " + std::to_string(i) + " is set but not named");
            break;
        }
}

// The transport's send callback. It checks the command against the next step, lets the step write
// its reply, moves on and returns the scripted result. A mismatch never stops it: it notes a fault
// and still answers, so the item's later behaviour can be seen as well.
int rec_exec(void *ctx, int code, void *record, int length) {
    auto *r = static_cast<Recorder *>(ctx);
    // The script is used up. The item is told that the call failed, and the step counter still
    // moves on, so the count at the end differs from the script as well.
    if (r->next >= r->cmds->size()) {
        // For an envelope the outer code is the same for all management commands, so the inner
        // command number is added to make the message useful.
        r->fault("unexpected code " + std::to_string(code) +
                 (code == TLE_IOCTL_MGMT_CMD ? " command " + std::to_string(static_cast<TLE_IOCTL_REQ *>(record)->iCmd)
                                             : ""));
        ++r->next;
        // errno and the return value agree here, as they do for a scripted negative result, so the
        // item meets an ordinary I/O error.
        errno = EIO;
        return -EIO;
    }
    // A reference into the script, valid while the callback runs because nothing changes the
    // vector.
    const Cmd &c = (*r->cmds)[r->next];
    if (code != c.code) r->fault("code " + std::to_string(code) + ", expected " + std::to_string(c.code));
    // For a direct code the record sent is the record to check. For an envelope this is replaced
    // below by the record the envelope points to.
    void *inner = record;
    if (code == TLE_IOCTL_MGMT_CMD) {
        // The envelope's length has to match both the shared header and the server's table. A
        // table without an entry for it is a fault too, not a reason to skip the check.
        const corelink_rec *env = corelink_find_code(TLE_IOCTL_MGMT_CMD);
        if (size_t(length) != sizeof(TLE_IOCTL_REQ) || !env || env->size != size_t(length))
            r->fault("envelope length " + std::to_string(length));
        auto *req = static_cast<TLE_IOCTL_REQ *>(record);
        // A wrong inner command is noted, and the record is still checked against the expected
        // one, so its fields may then be reported as well.
        if (req->iCmd != c.sub) r->fault("subcommand " + std::to_string(req->iCmd) + ", expected " + std::to_string(c.sub));
        if (req->iReserved != 0) r->fault("envelope's reserved word set");
        // Looks up the expected command, not the one received. This tests the row itself against
        // the server's table: a command the table does not know, or a record of another size, is a
        // fault even when the item and the row agree.
        const corelink_rec *e = corelink_find_cmd(c.sub);
        // Command 84 reads no record: its placeholder word does not travel.
        if (!e || (e->size != c.size && !(e->size == 0 && c.sub == TLE_REINIT_PHYSICAL_DEVICES)))
            r->fault("record size " + std::to_string(c.size) + " is not the server's");
        // From here on the inner record is the one that is checked and filled; the envelope has
        // been dealt with.
        inner = req->pCmd;
    } else {
        // For a direct code the length argument is all that tells the receiver how large the
        // record is, so it must be exactly the size the row names.
        if (size_t(length) != c.size) r->fault("length " + std::to_string(length) + ", expected " + std::to_string(c.size));
        // Unlike an envelope command, a direct code may be missing from the table. The size is
        // then checked against the row alone.
        const corelink_rec *e = corelink_find_code(code);
        if (e && e->size != size_t(length)) r->fault("length is not the server's " + std::to_string(e->size));
        // A step of size 0 stands for a code without a record, as in item 6, and then the pointer
        // must be null too.
        if (c.size == 0 && record) r->fault("a record was sent with length 0");
    }
    // Skipped when no record came or the step gives size 0. The test of the result words relies on
    // the latter to script answers without describing a record.
    if (inner && c.size) check_record(r, c, static_cast<const uint8_t *>(inner));
    // The reply must come after the check: it writes into the same memory, and the expectations
    // describe the record as it was sent.
    if (c.fill) c.fill(inner);
    // Advances before the hook runs, so a command counts as sent even if the hook makes the
    // console end.
    ++r->next;
    if (r->during_exec) r->during_exec();
    // errno takes the positive number, so -EINVAL as the result gives EINVAL. Zero and positive
    // results leave the old errno in place, as a call that did not fail would.
    if (c.result < 0) errno = -c.result;
    return c.result;
}

// The start-up callback. It counts the call and, when told to succeed, puts an ordinary file where
// the status FIFO would be, so a test can later look whether the console removed it.
int rec_init(void *ctx, const char *path) {
    auto *r = static_cast<Recorder *>(ctx);
    ++r->inits;
    if (r->init_result == 0) {
        // The path is mapped through bv_path before use, and the mapped name is kept: the signal
        // test needs the real place of the file, while the console prints and traces the unmapped
        // one.
        r->fifo = bv_path(path);
        bv_mkparents(r->fifo);
        // Writes a single line end, so the file exists and is not empty when the console opens it.
        std::ofstream(r->fifo).put('\n');
    }
    return r->init_result;
}

// Only counts the call and leaves the file alone. A file that has disappeared after a run was
// therefore removed by the console and not by the transport.
int rec_cleanup(void *ctx, const char *) {
    ++static_cast<Recorder *>(ctx)->cleanups;
    return 0;
}

// Binds the three callbacks to one Recorder through the context pointer. The Recorder must live as
// long as the console that is given this transport; the tests declare it first, so it is destroyed
// last.
TAPEDESK_TRANSPORT recording(Recorder *r) {
    return TAPEDESK_TRANSPORT{rec_exec, rec_init, rec_cleanup, r};
}

// ---- Records the transport hands back ----------------------------------------------------------

PRECONFIG_LIB_INFO lib_model(int n) {
    // Starts from zeros so that unused text and list entries have known values; the record is sent
    // on by item 2 and compared as a whole.
    PRECONFIG_LIB_INFO l{};
    l.iLibType = n;
    // The texts are derived from the number, so a mix-up between models shows in the output: model
    // 0 reads LV0, LIB-0, R0.
    snprintf(l.sVendorID, sizeof l.sVendorID, "LV%d", n);
    snprintf(l.sProductID, sizeof l.sProductID, "LIB-%d", n);
    snprintf(l.sProductRevision, sizeof l.sProductRevision, "R%d", n);
    l.iNoSlots = 10;
    // Both drive counts are 2, the number item 2 prints as "Drives 2". The answer 2 typed for the
    // number of drives then leads to two add commands, with VIDs 101 and 102.
    l.iDrivesInLib = 2;
    l.iNoDrivesSupported = 2;
    // The types the library accepts. Item 2 is expected to ask for each in turn; its row has type
    // 9 refused, so only type 7 appears in the printed list.
    l.DriveCompList[0] = 7;
    l.DriveCompList[1] = 9;
    return l;
}

PRECONFIG_DRIVE_INFO drive_model(int t) {
    // As with the library model, the rest is zero and the texts carry the type: 7 gives DV7,
    // DRIVE-7 and D7, which is the line item 2 prints.
    PRECONFIG_DRIVE_INFO d{};
    d.iDriveType = t;
    snprintf(d.sVendorID, sizeof d.sVendorID, "DV%d", t);
    snprintf(d.sProductID, sizeof d.sProductID, "DRIVE-%d", t);
    snprintf(d.sProductRevision, sizeof d.sProductRevision, "D%d", t);
    // The member is narrower than the argument, hence the cast. Its value follows the type, so
    // "MedType 7" is printed for type 7.
    d.ucMediaType = uint8_t(t);
    // Compressed and uncompressed sizes differ on purpose of the check: if they were swapped, the
    // printed "800MB(Comp) 400MB(Uncom)" would change.
    d.ulCompressedTapeSizeMB = 800;
    d.ulUncompressedTapeSizeMB = 400;
    return d;
}

// A look-up of one library model: the first and last number are equal, so the range holds just n.
// A non-zero result goes without a reply, and the item has to manage with nothing written to its
// buffer.
Cmd lib_fetch(int n, int result = 0) {
    return sub<S_GETPRECONFIG_LIB_INFO>(
        TLE_GETPRECONFIG_LIB_INFO, {F(S_GETPRECONFIG_LIB_INFO, iStartLibNo, n), F(S_GETPRECONFIG_LIB_INFO, iEndLibNo, n)},
        {P_ANY(S_GETPRECONFIG_LIB_INFO, pLibInfo)}, result,
        result ? Fill() : fill<S_GETPRECONFIG_LIB_INFO>([n](S_GETPRECONFIG_LIB_INFO *r) { *r->pLibInfo = lib_model(n); }));
}

// A look-up of one drive model through a request list with a single entry. As with lib_fetch, a
// refusal writes nothing back. Other list entries are not named, so they must be zero.
Cmd drive_fetch(int t, int result = 0) {
    return sub<S_GETPRECONFIG_DRIVE_INFO>(
        TLE_GETPRECONFIG_DRIVE_INFO,
        {F(S_GETPRECONFIG_DRIVE_INFO, iRequested, 1), F(S_GETPRECONFIG_DRIVE_INFO, iDriveList[0], t)},
        {P_ANY(S_GETPRECONFIG_DRIVE_INFO, pDriveInfo)}, result,
        result ? Fill() : fill<S_GETPRECONFIG_DRIVE_INFO>([t](S_GETPRECONFIG_DRIVE_INFO *r) {
            // Reports one model as returned and then writes it through the pointer the item
            // supplied, which is the item's own buffer.
            r->iReturned = 1;
            *r->pDriveInfo = drive_model(t);
        }));
}

VTAPE_INFO tape(uint32_t vid, const char *bc, uint32_t where, uint32_t slot, uint32_t drive = 0) {
    // A tape as the list commands return it. In the rows, location 1 is a slot, 2 a drive and 3
    // the vault; drive matters only for location 2 and otherwise stays 0.
    VTAPE_INFO t{};
    t.VID = vid;
    snprintf(t.sBarCode, sizeof t.sBarCode, "%s", bc);
    // 10 times 1048576, printed in bytes by the vault list as "MaxCap 10485760".
    t.ullMaxCapacityB = 10485760;
    t.ulBlockSizeB = 512;
    t.ullEndOfData = 77;
    t.ucMediaType = 7;
    t.uiTapeLocation = where;
    t.uiSlotNo = slot;
    t.TapeDriveVID = drive;
    return t;
}

// One performance test sent to drive 101. The last two arguments are the reply: the bytes moved
// and the time taken. They are dropped when result is a failure, so a failed send leaves the
// result fields at the zeros the item sent.
Cmd perf(int mb, int kb, int gb, int count, int result, uint64_t bytes = 0, uint32_t us = 0) {
    return code<IOCTL_PERF>(TLE_IOCTL_PERF,
                            {F(IOCTL_PERF, VID, 101), F(IOCTL_PERF, iDisp_Direct, 1), F(IOCTL_PERF, iMBToTest, mb),
                             F(IOCTL_PERF, iKBToTest, kb), F(IOCTL_PERF, iGBToTest, gb), F(IOCTL_PERF, iCount, count),
                             // every send starts with the results cleared
                             F(IOCTL_PERF, ullTotalBytes, 0), F(IOCTL_PERF, ulTimeSec, 0)},
                            {}, result, result ? Fill() : fill<IOCTL_PERF>([bytes, us](IOCTL_PERF *p) {
                                // The printed megabytes come from this figure and not from the
                                // size asked for: 64ull << 20 is 67108864 bytes and prints as 64
                                // MB.
                                p->ullTotalBytes = bytes;
                                // The value is in microseconds, whatever the member's name
                                // suggests: 2000000 is printed as 2 Sec OR 2000 MilliSec.
                                p->ulTimeSec = us;
                            }));
}

// Item 7's request: every field the routine names, the CDB inside the request.
Cmd scsi(const Bytes &cdb, uint32_t dataLen, int out, const Bytes &data, int result = 0, Fill f = nullptr) {
    // Pads the command block to 16 bytes, so that the bytes after a 6 or 10 byte command are
    // compared as zeros. The length field still takes cdb.size(), the length before padding.
    Bytes full = cdb;
    full.resize(16, 0);
    // The same record serves for each of item 7's choices. The two P_SELF pointers show that the
    // command block and the sense area are those inside the request, while the data lies in a
    // buffer of its own, compared as it was before the reply.
    return code<IOCTL_SCSI_REQ>(TLE_IOCTL_SCSI_CMD,
                                {F(IOCTL_SCSI_REQ, Req.VID, 101), F(IOCTL_SCSI_REQ, Req.CDBLen, cdb.size()),
                                 F(IOCTL_SCSI_REQ, Req.uiDataLen, dataLen), F(IOCTL_SCSI_REQ, Req.isDataOut, out),
                                 F(IOCTL_SCSI_REQ, Req.uiSenseDataLen, 32), B(IOCTL_SCSI_REQ, CDB, full)},
                                {P_SELF(IOCTL_SCSI_REQ, Req.CDB, CDB), P_SELF(IOCTL_SCSI_REQ, Req.pSenseData, SenseData),
                                 P_BUF(IOCTL_SCSI_REQ, Req.DataPtr, data)},
                                result, std::move(f));
}

// Item 7 prints this once, before it reads the VID and the choice, so the rows only add the
// prompts of the chosen command after it.
const std::string kScsiPrompt =
    "VID : 1) INQUIRY 2) MODESESE 3) SPACE BLOCK 4) Rewind 5) Space FM 6) Set BlkSize 7) Erase 8) LOGSENSE : ";
// Auto Test prints this before each choice. The row that rewinds and then quits therefore expects
// it twice, with the outcome of the rewind between.
const std::string kAutoMenu =
    "1)Rewind 2)WriteBlocks 3)WriteDiffBlocks 4)WriteFM, 5)Locate & Read 6)Read Fixed Blocks, 7)Space Block, 0 - "
    "quit\n";

// The hex dump lines of a stretch of zero bytes, sixteen to a line. Both bounds should be
// multiples of 16: 16 to 128 gives the seven lines from 0010 to 0070, which follow the one line of
// the inquiry row that holds data.
std::string zero_dump_lines(int from, int to) {
    std::string s;
    for (int off = from; off < to; off += 16) {
        char line[16];
        // The offset is written in four hex digits, so the text takes 8 characters and a
        // terminator and fits the array for the small offsets used here.
        snprintf(line, sizeof line, " %04x:  ", off);
        s += line;
        s += "00 00 00 00 00 00 00 00  00 00 00 00 00 00 00 00   ................\n";
    }
    return s;
}

// The report of one successful test. The numbers are given by the row and not worked out here, so
// the console's arithmetic is checked against fixed values: 67108864 bytes in 2000000 microseconds
// is 33.5 bytes each, printed as 33. With a time of 0 the throughput expected is 0, not a division
// by it.
std::string perf_lines(int mb, int sec, int ms, int tput) {
    return "Performance Test completed successfull\nTransfered     : " + std::to_string(mb) +
           " MB\nTime           : " + std::to_string(sec) + " Sec OR " + std::to_string(ms) +
           " MilliSec\nThroughput     : " + std::to_string(tput) + " MB/Sec\n";
}

// A list of 32-bit numbers as it lies in memory, for buffers that hold VIDs. The order of the list
// matters, since the buffer is compared byte for byte.
Bytes words(std::initializer_list<uint32_t> v) {
    Bytes b(v.size() * 4);
    memcpy(b.data(), std::data(v), b.size());
    return b;
}

// An array of physical tape entries, each built from zeros with a slot and a barcode. In the
// export rows an entry named by barcode has slot -1 and one named by slot has an empty barcode;
// the import rows use slot 0 beside a barcode instead.
Bytes ptapes(std::initializer_list<std::pair<int, const char *>> v) {
    Bytes b;
    for (auto &[slot, bc] : v) {
        PHYS_TAPE_INFO p{};
        p.iSlotNo = slot;
        snprintf(p.sBarCode, sizeof p.sBarCode, "%s", bc);
        // Takes the whole entry by bytes, with the unused end of the barcode, so stray characters
        // in the item's buffer are differences.
        const auto *q = reinterpret_cast<const uint8_t *>(&p);
        b.insert(b.end(), q, q + sizeof p);
    }
    return b;
}

// A text, its terminator, and then fill bytes up to total. For "hello" and 1024 that is 5
// characters, one zero and 1018 times 'P', the contents item 100 must send for a file of 1 KB.
Bytes concat(const std::string &a, size_t total, uint8_t fill) {
    Bytes b(a.begin(), a.end());
    b.push_back(0);
    b.resize(total, fill);
    return b;
}

// The table of cases. It is built on the first call and lives to the end of the process, so the
// pointer each Recorder keeps to its row's commands stays valid.
const std::vector<Row> &rows() {
    using L = S_GET_TAPEINFO_IN_VLIB;
    static const std::vector<Row> r = {
        {"1 attach, y", 1, nullptr, "yes 5 1\n",
         {code<IOCTL_ATTACH_REP>(TLE_IOCTL_ATTACH_REP,
                                 {F(IOCTL_ATTACH_REP, iRepID, 5), F(IOCTL_ATTACH_REP, iClientID, 1),
                                  F(IOCTL_ATTACH_REP, iCreateNew, 1)})},
         "Create New Rep?  y/n: RepID : Client ID: IOCTL Add repository sent successfully\n"},
        {"1 attach, n, refused", 1, nullptr, "n 5 1\n",
         {code<IOCTL_ATTACH_REP>(TLE_IOCTL_ATTACH_REP, {F(IOCTL_ATTACH_REP, iRepID, 5), F(IOCTL_ATTACH_REP, iClientID, 1)},
                                 {}, -EINVAL)},
         "Create New Rep?  y/n: RepID : Client ID: IOCTL Add repository failed\n"},
        {"2 add lib", 2, nullptr, "5 100 0 7 2 101\n",
         {lib_fetch(0), lib_fetch(1, 22), lib_fetch(0), drive_fetch(7), drive_fetch(9, 22), drive_fetch(7),
          sub<S_ADD_VIRTUAL_LIB>(TLE_ADD_VIRTUAL_LIB,
                                 {F(S_ADD_VIRTUAL_LIB, RepID, 5), F(S_ADD_VIRTUAL_LIB, VLibVID, 100),
                                  F(S_ADD_VIRTUAL_LIB, LibInfo, lib_model(0))}),
          sub<S_ADD_VIRTUAL_DRIVE>(TLE_ADD_VIRTUAL_DRIVE,
                                   {F(S_ADD_VIRTUAL_DRIVE, VLibVID, 100), F(S_ADD_VIRTUAL_DRIVE, VDriveVID, 101),
                                    F(S_ADD_VIRTUAL_DRIVE, DriveInfo, drive_model(7))}),
          sub<S_ADD_VIRTUAL_DRIVE>(TLE_ADD_VIRTUAL_DRIVE,
                                   {F(S_ADD_VIRTUAL_DRIVE, VLibVID, 100), F(S_ADD_VIRTUAL_DRIVE, VDriveVID, 102),
                                    F(S_ADD_VIRTUAL_DRIVE, DriveInfo, drive_model(7))},
                                   {}, 22)},
         "RepID : LibVID : 0. LV0 LIB-0 R0\nLib No : Selected Lib :LV0 LIB-0 Drives 2, Slots 10\n\n"
         "7. DV7 DRIVE-7 D7, MedType 7 800MB(Comp) 400MB(Uncom)\n"
         "Drive Type: Selected Drive: DV7 DRIVE-7\nNo of Drives :VID of First Drive: Add Lib Success..\n"
         "Add Drive Success..\nAdd Drive failed..\n"},
        {"2 add lib, unknown model", 2, nullptr, "5 100 4\n", {lib_fetch(0, 22), lib_fetch(4, 22)},
         "RepID : LibVID : Lib No : GetLibInfo failed\n"},
        {"3 stand-alone drive", 3, nullptr, "5 150 7\n",
         {drive_fetch(7), sub<S_ADD_STANDALONE_VIRTUALDRIVE>(TLE_ADD_STANDALONE_VIRTUALDRIVE,
                                                             {F(S_ADD_STANDALONE_VIRTUALDRIVE, RepID, 5),
                                                              F(S_ADD_STANDALONE_VIRTUALDRIVE, VID, 150),
                                                              F(S_ADD_STANDALONE_VIRTUALDRIVE, DriveInfo, drive_model(7))})},
         "RepID: VDrive VID: Drive Type: [DV7][DRIVE-7]\nAdd Drive success\n"},
        {"3 unknown drive type", 3, nullptr, "5 150 99\n", {drive_fetch(99, 22)},
         "RepID: VDrive VID: Drive Type: CliGetPreConfigDriveInfo failed\n"},
        {"4 del repository, refused", 4, nullptr, "5\n",
         {code<IOCTL_DETACH_REP>(TLE_IOCTL_DETACH_REP, {F(IOCTL_DETACH_REP, iRepID, 5)}, {}, -EIO)},
         "Enter RepID : IOCTL Del repository failed"},
        {"5 add tapes", 5, nullptr, "100 200 201 10\n",
         {code<S_ADD_VIRTUAL_TAPE>(TLE_IOCTL_ADD_TAPE,
                                   {F(S_ADD_VIRTUAL_TAPE, VLibVID, 100), F(S_ADD_VIRTUAL_TAPE, TapeVID, 200),
                                    F(S_ADD_VIRTUAL_TAPE, Tape.ullMaxCapacityB, 10485760)}),
          code<S_ADD_VIRTUAL_TAPE>(TLE_IOCTL_ADD_TAPE,
                                   {F(S_ADD_VIRTUAL_TAPE, VLibVID, 100), F(S_ADD_VIRTUAL_TAPE, TapeVID, 201),
                                    F(S_ADD_VIRTUAL_TAPE, Tape.ullMaxCapacityB, 10485760)},
                                   {}, -EEXIST)},
         "Lib VID: Start Tape VID: End Tape VID: Max Capacity MB : Max Capacity 10485760\n"
         "Tape 200 added successfully\nTape 201 add failed\n"},
        {"5 start above end sends nothing", 5, nullptr, "100 5 3 10\n", {},
         "Lib VID: Start Tape VID: End Tape VID: Max Capacity MB : Max Capacity 10485760\n"},
        {"5 capacity in 64 bits", 5, nullptr, "100 7 7 8192\n",
         {code<S_ADD_VIRTUAL_TAPE>(TLE_IOCTL_ADD_TAPE,
                                   {F(S_ADD_VIRTUAL_TAPE, VLibVID, 100), F(S_ADD_VIRTUAL_TAPE, TapeVID, 7),
                                    F(S_ADD_VIRTUAL_TAPE, Tape.ullMaxCapacityB, 8589934592ull)})},
         "Lib VID: Start Tape VID: End Tape VID: Max Capacity MB : Max Capacity 8589934592\nTape 7 added successfully\n"},
        {"6 dec usage count", 6, nullptr, "", {Cmd{TLE_IOCTL_NOP, -1, 0, {}, {}}}, "IOCTL Dec usage count success\n"},
        {"7 inquiry", 7, nullptr, "101 1\n",
         {scsi({0x12, 0, 0, 0, 255, 0}, 255, 0, zeros(255), 0,
               fill<IOCTL_SCSI_REQ>([](IOCTL_SCSI_REQ *q) { memcpy(q->Req.DataPtr, "ABC", 3); }))},
         kScsiPrompt + "IOCTL SCSI command sent successfully\n[DATA] (--------hexdump------- Buff - X, Len - 128)\n"
                       " 0000:  41 42 43 00 00 00 00 00  00 00 00 00 00 00 00 00   ABC.............\n" +
             zero_dump_lines(16, 128)},
        {"7 mode sense", 7, nullptr, "101 2 1\n", {scsi({0x1A, 32, 0, 0, 12, 0}, 255, 0, zeros(255))},
         kScsiPrompt + "Lun: IOCTL SCSI command sent successfully\n[DATA] (--------hexdump------- Buff - X, Len - 128)\n",
         {}, {}, {}, false},
        {"7 space blocks backwards", 7, nullptr, "101 3 -2\n", {scsi({0x11, 0, 0xFF, 0xFF, 0xFE, 0}, 255, 1, zeros(255))},
         kScsiPrompt + "Blocks : IOCTL SCSI command sent successfully\n[DATA] (--------hexdump------- Buff - X, Len - 128)\n",
         {}, {}, {}, false},
        {"7 space file marks", 7, nullptr, "101 5 3\n", {scsi({0x11, 1, 0, 0, 3, 0}, 255, 1, zeros(255))},
         kScsiPrompt +
             "File Marks : IOCTL SCSI command sent successfully\n[DATA] (--------hexdump------- Buff - X, Len - 128)\n",
         {}, {}, {}, false},
        {"7 set block size", 7, nullptr, "101 6 512\n",
         {scsi({0x15, 0, 0, 0, 12, 0}, 255, 1, [] {
              // Builds the parameter list of a MODE SELECT for block size 512: a header of 4 bytes
              // and a block descriptor of 8, together the 12 bytes that the command block
              // announces. The buffer is longer and its remainder stays zero.
              Bytes d = zeros(255);
              // Byte 3 of the header is the length of the block descriptor that follows.
              d[3] = 8;
              // The block length takes three bytes, 9 to 11, with the high byte first. 512 is
              // 0x000200, so only the middle byte is set.
              d[10] = 2;
              return d;
          }())},
         kScsiPrompt + "BlockSize: 0 for variable length : IOCTL SCSI command sent successfully\n"
                       "[DATA] (--------hexdump------- Buff - X, Len - 128)\n",
         {}, {}, {}, false},
        {"7 rewind and erase", 7, nullptr, "101 4\n", {scsi({0x01, 0, 0, 0, 0, 0}, 255, 1, zeros(255))},
         kScsiPrompt + "IOCTL SCSI command sent successfully\n[DATA] (--------hexdump------- Buff - X, Len - 128)\n",
         {}, {}, {}, false},
        {"7 erase", 7, nullptr, "101 7\n", {scsi({0x19, 0, 0, 0, 0, 0}, 255, 1, zeros(255))},
         kScsiPrompt + "IOCTL SCSI command sent successfully\n[DATA] (--------hexdump------- Buff - X, Len - 128)\n",
         {}, {}, {}, false},
        {"7 log sense", 7, nullptr, "101 8 0 13\n", {scsi({0x4D, 0, 13, 0, 0, 0, 0, 1, 0x90, 0}, 400, 0, zeros(400))},
         kScsiPrompt + "Lun: Page Code (in decimal): IOCTL SCSI command sent successfully\n"
                       "[DATA] (--------hexdump------- Buff - X, Len - 400)\n",
         {}, {}, {}, false},
        {"7 choice 9 is test unit ready; refused with sense", 7, nullptr, "101 9\n",
         {scsi({0, 0, 0, 0, 0, 0}, 255, 1, zeros(255), -EIO, fill<IOCTL_SCSI_REQ>([](IOCTL_SCSI_REQ *q) {
                   // Sense data in the fixed format: key 2 is "not ready" and 0x3A in byte 12 is
                   // "medium not present". There are 18 bytes here while the item dumps 20, so the
                   // last two printed are zeros left from the cleared sense area.
                   const uint8_t s[] = {0x70, 0, 2, 0, 0, 0, 0, 10, 0, 0, 0, 0, 0x3A, 0, 0, 0, 0, 0};
                   // Writes through the request's own pointer. It leads to the sense area inside
                   // the record, as the P_SELF check has just confirmed.
                   memcpy(q->Req.pSenseData, s, sizeof s);
               }))},
         kScsiPrompt + "IOCTL SCSI command failed[SENSE DATA] (--------hexdump------- Buff - X, Len - 20)\n"
                       " 0000:  70 00 02 00 00 00 00 0a  00 00 00 00 3a 00 00 00   p...........:...\n"
                       " 0010:  00 00 00 00                                        ....            \n"},
        {"8 vault list", 8, nullptr, "5\n",
         {sub<S_GET_VAULT_INFO>(TLE_GET_VAULT_INFO, {F(S_GET_VAULT_INFO, RepID, 5)}, {}, 0,
                                fill<S_GET_VAULT_INFO>([](S_GET_VAULT_INFO *v) { v->VaultInfo.iNoTapesInVault = 2; })),
          sub<S_GET_TAPELIST_IN_VAULT>(
              TLE_GET_TAPELIST_IN_VAULT, {F(S_GET_TAPELIST_IN_VAULT, RepID, 5), F(S_GET_TAPELIST_IN_VAULT, iAllocated, 2)},
              {P_BUF(S_GET_TAPELIST_IN_VAULT, pTapeList, zeros(2 * sizeof(VTAPE_INFO)))}, 0,
              fill<S_GET_TAPELIST_IN_VAULT>([](S_GET_TAPELIST_IN_VAULT *l) {
                  // Two entries, the same number the first command reported and the item
                  // allocated. The item's buffer has room for no more, so a larger reply here
                  // would write past it.
                  l->iReturned = 2;
                  l->pTapeList[0] = tape(200, "V00001", 3, 0);
                  // A VID below 100 shows the padding: 31 is printed as "VID 031". Location 3
                  // marks both tapes as lying in the vault.
                  l->pTapeList[1] = tape(31, "V00002", 3, 0);
              }))},
         "RepID: Vault Info Success: Tapes In Vault: 2\nGet Vault Tape List Success: Tapes returned : 2\n"
         "VID 200 [V00001      ] MedType 7 MaxCap 10485760 BlkSz 512 EOD 77\n"
         "VID 031 [V00002      ] MedType 7 MaxCap 10485760 BlkSz 512 EOD 77\n"},
        {"8 empty vault", 8, nullptr, "5\n", {sub<S_GET_VAULT_INFO>(TLE_GET_VAULT_INFO, {F(S_GET_VAULT_INFO, RepID, 5)})},
         "RepID: Vault Info Success: Tapes In Vault: 0\n"},
        {"9 import to library", 9, nullptr, "100 200 3\n",
         {sub<S_VIMPORT_TAPETO_LIB>(TLE_VIMPORT_TAPETO_LIB,
                                    {F(S_VIMPORT_TAPETO_LIB, VLibVID, 100), F(S_VIMPORT_TAPETO_LIB, TapeVID, 200),
                                     F(S_VIMPORT_TAPETO_LIB, iSlotNo, 3)})},
         "LibVID : TapeVID : Slot No: Import successful..Reinventory tapes from backup app..\n"},
        {"10 physical library and drives, one refused", 10, nullptr, "5 300 2 301\n",
         {sub<S_ASSIGN_PHYSICAL_LIB>(TLE_ASSIGN_PHYSICAL_LIB,
                                     {F(S_ASSIGN_PHYSICAL_LIB, RepID, 5), F(S_ASSIGN_PHYSICAL_LIB, PLibVID, 300)}),
          sub<S_ASSIGN_PHYSICAL_DRIVE>(TLE_ASSIGN_PHYSICAL_DRIVE,
                                       {F(S_ASSIGN_PHYSICAL_DRIVE, RepID, 5), F(S_ASSIGN_PHYSICAL_DRIVE, PLibVID, 300),
                                        F(S_ASSIGN_PHYSICAL_DRIVE, PDriveVID, 301)},
                                       {}, 138),
          sub<S_ASSIGN_PHYSICAL_DRIVE>(TLE_ASSIGN_PHYSICAL_DRIVE,
                                       {F(S_ASSIGN_PHYSICAL_DRIVE, RepID, 5), F(S_ASSIGN_PHYSICAL_DRIVE, PLibVID, 300),
                                        F(S_ASSIGN_PHYSICAL_DRIVE, PDriveVID, 302)})},
         "RepID: PLibVID: Drives in Lib: Start PDrive VID: Add Physical Library successful..\n"
         "Add Physical Drive failed..\nAdd Physical Drive 302 successful..\n"},
        {"10 library refused: no drives", 10, nullptr, "5 300 2 301\n",
         {sub<S_ASSIGN_PHYSICAL_LIB>(TLE_ASSIGN_PHYSICAL_LIB,
                                     {F(S_ASSIGN_PHYSICAL_LIB, RepID, 5), F(S_ASSIGN_PHYSICAL_LIB, PLibVID, 300)}, {},
                                     138)},
         "RepID: PLibVID: Drives in Lib: Start PDrive VID: Add Physical Library failed..\n"},
        {"11 export, move, other barcodes, refused", 11, nullptr, "300 2 7 2 2 200 BC1 201 BC2\n",
         {sub<S_PHYSEXPORT_TO_LIB>(
             TLE_PHYSEXPORT_TO_LIB,
             {F(S_PHYSEXPORT_TO_LIB, PLibVID, 300), F(S_PHYSEXPORT_TO_LIB, iNoTapes, 2),
              F(S_PHYSEXPORT_TO_LIB, iExportMode, 2), S(S_PHYSEXPORT_TO_LIB, sJobDesc, "TestJob"),
              F(S_PHYSEXPORT_TO_LIB, uiDeleteDelayInDays, 7)},
             {P_BUF(S_PHYSEXPORT_TO_LIB, pVTapeList, words({200, 201})),
              P_BUF(S_PHYSEXPORT_TO_LIB, pPTapeList, ptapes({{-1, "BC1"}, {-1, "BC2"}}))},
             138)},
         "PLibVID: Export Mode, 1-Copy, 2-Move : Delete Delay In Days: No tapes to Export: "
         "Phy Tape: 1) Same BC 2) Diff BC 3) No BC : TapeVID 0: Phys Tape BC: TapeVID 1: Phys Tape BC: "
         "Exp Physical Tape failed -2147472758..\n"},
        {"11 export, copy, by slot", 11, nullptr, "300 1 1 3 200 4\n",
         {sub<S_PHYSEXPORT_TO_LIB>(TLE_PHYSEXPORT_TO_LIB,
                                   {F(S_PHYSEXPORT_TO_LIB, PLibVID, 300), F(S_PHYSEXPORT_TO_LIB, iNoTapes, 1),
                                    F(S_PHYSEXPORT_TO_LIB, iExportMode, 1), S(S_PHYSEXPORT_TO_LIB, sJobDesc, "TestJob")},
                                   {P_BUF(S_PHYSEXPORT_TO_LIB, pVTapeList, words({200})),
                                    P_BUF(S_PHYSEXPORT_TO_LIB, pPTapeList, ptapes({{4, ""}}))})},
         "PLibVID: Export Mode, 1-Copy, 2-Move : No tapes to Export: Phy Tape: 1) Same BC 2) Diff BC 3) No BC : "
         "TapeVID 0: Slot No: Exp Physical Tape successful..\n"},
        {"11 more than 20 tapes", 11, nullptr, "300 1 21\n", {},
         "PLibVID: Export Mode, 1-Copy, 2-Move : No tapes to Export: At most 20 tapes\n"},
        {"11 bad tape type", 11, nullptr, "300 1 1 4\n", {},
         "PLibVID: Export Mode, 1-Copy, 2-Move : No tapes to Export: Phy Tape: 1) Same BC 2) Diff BC 3) No BC : "
         "Invalid Physical tape type\n"},
        {"12 import, mode 4 adds 6000000", 12, nullptr, "300 100 4 1 3 5 2 BC9 12\n",
         {sub<S_PIMPORT_TAPE_FROM_LIB>(
             TLE_PIMPORT_TAPE_FROM_LIB,
             {F(S_PIMPORT_TAPE_FROM_LIB, PLibVID, 300), F(S_PIMPORT_TAPE_FROM_LIB, uiNoTapes, 1),
              F(S_PIMPORT_TAPE_FROM_LIB, VLibVID, 100), F(S_PIMPORT_TAPE_FROM_LIB, uiImportMode, 4),
              S(S_PIMPORT_TAPE_FROM_LIB, sJobDesc, "Test Import Job PVID 300, VLibVID 100")},
             {P_BUF(S_PIMPORT_TAPE_FROM_LIB, pPTapeList, ptapes({{5, ""}})),
              P_BUF(S_PIMPORT_TAPE_FROM_LIB, pVTapeList, ptapes({{2, "BC9"}})),
              P_BUF(S_PIMPORT_TAPE_FROM_LIB, pNewTapeVIDList, words({6000012}))})},
         "PLibVID: VLibVID: ImportMode 3-Copy, 4-DA, 5-Recycle: No Tapes : "
         "ImportTapeType: 1) Same BC 2) Diff BC 3) No BC: Phys Tape Slot: Dest (V) Slot : Dest (V) Barcode : "
         "DA VID: 6M will be added to the entered value: Import Physical Tape successful..\n"},
        {"12 import, copy, same barcodes, refused", 12, nullptr, "300 100 3 1 1 PB1 0 250\n",
         {sub<S_PIMPORT_TAPE_FROM_LIB>(
             TLE_PIMPORT_TAPE_FROM_LIB,
             {F(S_PIMPORT_TAPE_FROM_LIB, PLibVID, 300), F(S_PIMPORT_TAPE_FROM_LIB, uiNoTapes, 1),
              F(S_PIMPORT_TAPE_FROM_LIB, VLibVID, 100), F(S_PIMPORT_TAPE_FROM_LIB, uiImportMode, 3),
              S(S_PIMPORT_TAPE_FROM_LIB, sJobDesc, "Test Import Job PVID 300, VLibVID 100")},
             {P_BUF(S_PIMPORT_TAPE_FROM_LIB, pPTapeList, ptapes({{0, "PB1"}})),
              P_BUF(S_PIMPORT_TAPE_FROM_LIB, pVTapeList, ptapes({{0, ""}})),
              P_BUF(S_PIMPORT_TAPE_FROM_LIB, pNewTapeVIDList, words({250}))},
             138)},
         "PLibVID: VLibVID: ImportMode 3-Copy, 4-DA, 5-Recycle: No Tapes : "
         "ImportTapeType: 1) Same BC 2) Diff BC 3) No BC: Phys Barcode 0: Dest (V) Slot : "
         "VID of the NEW virtual tape: Import Physical Tape failed..\n"},
        {"12 bad mode", 12, nullptr, "300 100 6\n", {},
         "PLibVID: VLibVID: ImportMode 3-Copy, 4-DA, 5-Recycle: Invalid ImportMode\n"},
        {"12 no tapes", 12, nullptr, "300 100 3 0\n", {},
         "PLibVID: VLibVID: ImportMode 3-Copy, 4-DA, 5-Recycle: No Tapes : At most 20 tapes\n"},
        {"12 bad tape type", 12, nullptr, "300 100 5 2 0\n", {},
         "PLibVID: VLibVID: ImportMode 3-Copy, 4-DA, 5-Recycle: No Tapes : "
         "ImportTapeType: 1) Same BC 2) Diff BC 3) No BC: Invalid ImportTapeType\n"},
        {"13 to the vault", 13, nullptr, "100 200\n",
         {sub<S_MOVE_TAPETOVIRTUALVAULT>(TLE_MOVE_TAPETOVIRTUALVAULT, {F(S_MOVE_TAPETOVIRTUALVAULT, VID, 100),
                                                                       F(S_MOVE_TAPETOVIRTUALVAULT, VTapeVID, 200)})},
         "Lib/Drive VID : VTapeVID : Exp To Vault successful..\n"},
        {"14 inventory, not available", 14, nullptr, "300\n",
         {sub<S_PHYS_INVENTORY>(TLE_PHYS_INVENTORY, {F(S_PHYS_INVENTORY, PLibVID, 300)}, {}, 138)},
         "PLibVID : Inventory failed..\n"},
        {"15 drive to slot", 15, nullptr, "100 101 3\n",
         {sub<S_MOVE_TAPEFROMDRIVETOSLOT>(TLE_MOVE_TAPEFROMDRIVETOSLOT,
                                          {F(S_MOVE_TAPEFROMDRIVETOSLOT, LibVID, 100),
                                           F(S_MOVE_TAPEFROMDRIVETOSLOT, DriveVID, 101),
                                           F(S_MOVE_TAPEFROMDRIVETOSLOT, iSlotNo, 3)})},
         "LibVID : DriveVID: Slot No: Move successful..\n"},
        {"16 del drive", 16, nullptr, "100 101\n",
         {sub<S_DEL_VIRTUAL_DRIVE>(TLE_DEL_VIRTUAL_DRIVE,
                                   {F(S_DEL_VIRTUAL_DRIVE, VLibVID, 100), F(S_DEL_VIRTUAL_DRIVE, VDriveVID, 101)})},
         "VLibVID: VDriveVID: Del VDrive Success..\n"},
        {"17 del library, refused", 17, nullptr, "100\n",
         {sub<S_DEL_VIRTUAL_LIB>(TLE_DEL_VIRTUAL_LIB, {F(S_DEL_VIRTUAL_LIB, VLibVID, 100)}, {}, 22)},
         "VLibVID: Del VLib failed..\n"},
        {"18 del physical drive", 18, nullptr, "301\n",
         {sub<S_UNASSIGN_PHYSICAL_DRIVE>(TLE_UNASSIGN_PHYSICAL_DRIVE, {F(S_UNASSIGN_PHYSICAL_DRIVE, PDriveVID, 301)}, {},
                                         138)},
         "PDriveVID: Del PDrive failed..\n"},
        {"19 del physical library", 19, nullptr, "300\n",
         {sub<S_UNASSIGN_PHYSICAL_LIB>(TLE_UNASSIGN_PHYSICAL_LIB, {F(S_UNASSIGN_PHYSICAL_LIB, PLibVID, 300)})},
         "PLibVID: Del PLib Success..\n"},
        {"20 slot to drive", 20, nullptr, "100 101 0\n",
         {sub<S_MOVE_TAPEFROMSLOTTODRIVE>(TLE_MOVE_TAPEFROMSLOTTODRIVE, {F(S_MOVE_TAPEFROMSLOTTODRIVE, LibVID, 100),
                                                                         F(S_MOVE_TAPEFROMSLOTTODRIVE, DriveVID, 101)})},
         "LibVID: DriveVID (to): SlotNo (from):Move Success..\n"},
        {"21 drive to slot, refused", 21, nullptr, "100 101 4\n",
         {sub<S_MOVE_TAPEFROMDRIVETOSLOT>(TLE_MOVE_TAPEFROMDRIVETOSLOT,
                                          {F(S_MOVE_TAPEFROMDRIVETOSLOT, LibVID, 100),
                                           F(S_MOVE_TAPEFROMDRIVETOSLOT, DriveVID, 101),
                                           F(S_MOVE_TAPEFROMDRIVETOSLOT, iSlotNo, 4)},
                                          {}, 22)},
         "LibVID: DriveVID (from): SlotNo (to):Move failed..\n"},
        {"22 slot to slot", 22, nullptr, "100 0 5\n",
         {sub<S_MOVE_TAPEFROMSLOTTOSLOT>(TLE_MOVE_TAPEFROMSLOTTOSLOT, {F(S_MOVE_TAPEFROMSLOTTOSLOT, LibVID, 100),
                                                                       F(S_MOVE_TAPEFROMSLOTTOSLOT, iDestSlot, 5)})},
         "LibVID: Slot (from): Slot (to):Move Success..\n"},
        {"23 del stand-alone drive", 23, nullptr, "150\n",
         {sub<S_DELSTANDALONE_VIRTUALDRIVE>(TLE_DELSTANDALONE_VIRTUALDRIVE, {F(S_DELSTANDALONE_VIRTUALDRIVE, VID, 150)})},
         "Stand alone Drive VID: Del stand alone drive success\n"},
        {"24 import to drive", 24, nullptr, "101 200\n",
         {sub<S_VIMPORT_TAPETO_DRIVE>(TLE_VIMPORT_TAPETO_DRIVE,
                                      {F(S_VIMPORT_TAPETO_DRIVE, VDriveVID, 101), F(S_VIMPORT_TAPETO_DRIVE, TapeVID, 200)})},
         "VDriveVID: Tape VID: Move Success..\n"},
        {"25 device support file", 25, nullptr, "",
         {sub<S_DEVSUPPORT_FILE>(TLE_DEVSUPPORT_FILE, {F(S_DEVSUPPORT_FILE, iFileSize, 6)},
                                 {P_BUF(S_DEVSUPPORT_FILE, Buff, text("LIB 0\n"))})},
         "Dev support File Size 6\nSend Dev Support file Success..\n", {{"tledev.txt", "LIB 0\n"}}},
        {"25 no device support file", 25, nullptr, "", {}, "Failed to open dev support file\n"},
        {"26 MB, first send fails, the resend succeeds", 26, nullptr, "101 1 64\n",
         {perf(64, 0, 0, 0, -EBUSY), perf(64, 0, 0, 0, 0, 64ull << 20, 2000000)},
         "VID of loaded drive: Enter to Write in MB/KB 1/0?\nMB to test: Sending Write Performance test to dev 101\n" +
             perf_lines(64, 2, 2000, 33)},
        {"26 KB, both sends fail", 26, nullptr, "101 0 256\n", {perf(0, 256, 0, 0, -EIO), perf(0, 256, 0, 0, -EIO)},
         "VID of loaded drive: Enter to Write in MB/KB 1/0?\nKB to test: Sending Write Performance test to dev 101\n"
         "Performance Test failed\n"},
        {"26 no time taken", 26, nullptr, "101 1 1\n", {perf(1, 0, 0, 0, 0, 1ull << 20, 0)},
         "VID of loaded drive: Enter to Write in MB/KB 1/0?\nMB to test: Sending Write Performance test to dev 101\n" +
             perf_lines(1, 0, 0, 0)},
        {"27 tapes in the library: three in slots end one line", 27, nullptr, "100\n",
         {sub<L>(TLE_GET_TAPEINFO_IN_VLIB, {F(L, VLibVID, 100), F(L, iAllocated, 100)},
                 {P_BUF(L, pTape, zeros(100 * sizeof(VTAPE_INFO)))}, 0, fill<L>([](L *l) {
                     // Four entries are returned although the item asks with room for 100, so the
                     // total printed must come from the reply.
                     l->iReturned = 4;
                     l->pTape[0] = tape(200, "A1", 1, 0);
                     // The one tape in a drive stands between those in slots. The item must sort
                     // by location: this one appears after the slots, with its drive 101 and home
                     // slot 1.
                     l->pTape[1] = tape(201, "A2", 2, 1, 101);
                     l->pTape[2] = tape(202, "A3", 1, 2);
                     // Gives one tape an archive policy and a physical library, so that the line
                     // for slot 2 reads "AA 1, Plib 300" while its neighbours show zeros.
                     l->pTape[2].uiAutoArchPolicy = 1;
                     l->pTape[2].AutoArchPLibVID = 300;
                     // The third tape in a slot, numbered 3 as slots count from 0. With it the
                     // list reaches the length at which the item ends its line, and the expected
                     // text therefore has an extra line end before the drives.
                     l->pTape[3] = tape(203, "A4", 1, 3);
                 }))},
         "VLib VID: Total Tapes in Library : 4\nTapes In Slot..\n\tSlot 00. [A1] AA 0, Plib 0\tSlot 02. [A3] AA 1, "
         "Plib 300\tSlot 03. [A4] AA 0, Plib 0\n\nTapes in drives..\n\tTapeDriveVID 101 HomeSlot 1 [A2]\n"},
        {"27 refused: the encoded result", 27, nullptr, "100\n",
         {sub<L>(TLE_GET_TAPEINFO_IN_VLIB, {F(L, VLibVID, 100), F(L, iAllocated, 100)}, {P_ANY(L, pTape)}, 22)},
         "VLib VID: GetTapeListInLib failed -2147479530..\n"},
        {"28 any answer but 1 takes the tape form", 28, nullptr, "2 200\ny 300 1\n",
         {sub<S_SET_VTAPE_ARCH_POLICY>(TLE_SET_VTAPE_ARCH_POLICY,
                                       {F(S_SET_VTAPE_ARCH_POLICY, TapeVID, 200), F(S_SET_VTAPE_ARCH_POLICY, PLibVID, 300),
                                        F(S_SET_VTAPE_ARCH_POLICY, uiAutoArchPolicy, 1)})},
         "Set Archive Policy for Lib or Tape? Lib - 1, Tape 2: Enter Tape VID : Do you want to specify PLibVID y/n : "
         "PLibVID : AutoArch Policy: Copy - 1, Move - 2 : Set Arch policy success\n"},
        {"28 library form without a physical library, refused", 28, nullptr, "1 100 n 2\n",
         {sub<S_SET_LIB_ARCH_POLICY>(TLE_SET_LIB_ARCH_POLICY,
                                     {F(S_SET_LIB_ARCH_POLICY, VLibVID, 100), F(S_SET_LIB_ARCH_POLICY, uiAutoArchPolicy, 2)},
                                     {}, 22)},
         "Set Archive Policy for Lib or Tape? Lib - 1, Tape 2: Enter Lib VID : Do you want to specify PLibVID y/n : "
         "AutoArch Policy: Copy - 1, Move - 2 : Set Arch policy failed -2147468522\n"},
        {"29 del tape, refused", 29, nullptr, "200\n",
         {sub<S_DEL_VIRTUAL_TAPE>(TLE_DEL_VIRTUAL_TAPE, {F(S_DEL_VIRTUAL_TAPE, TapeVID, 200)}, {}, 22)},
         "Enter Tape VID: Del Virtual Tape failed -2147477994\n"},
        {"30 auto test: rewind, quit", 30, nullptr, "101 1 0\n",
         {code<IOCTL_SCSI_REQ>(TLE_IOCTL_SCSI_CMD,
                               {F(IOCTL_SCSI_REQ, Req.VID, 101), F(IOCTL_SCSI_REQ, Req.CDBLen, 6),
                                F(IOCTL_SCSI_REQ, Req.uiSenseDataLen, 32), F(IOCTL_SCSI_REQ, CDB[0], 1)},
                               {P_SELF(IOCTL_SCSI_REQ, Req.CDB, CDB), P_SELF(IOCTL_SCSI_REQ, Req.pSenseData, SenseData)})},
         "TapeDrive VID: " + kAutoMenu + "Rewind to drive 101 successful\n" + kAutoMenu + "End of test.\n"},
        {"30 auto test: block size out of bounds", 30, nullptr, "101 2 3 16\n",
         {code<IOCTL_SCSI_REQ>(TLE_IOCTL_SCSI_CMD,
                               {F(IOCTL_SCSI_REQ, Req.VID, 101), F(IOCTL_SCSI_REQ, Req.CDBLen, 6),
                                F(IOCTL_SCSI_REQ, Req.uiDataLen, 32), F(IOCTL_SCSI_REQ, Req.uiSenseDataLen, 32),
                                F(IOCTL_SCSI_REQ, CDB[0], 0x34), F(IOCTL_SCSI_REQ, CDB[4], 1)},
                               {P_SELF(IOCTL_SCSI_REQ, Req.CDB, CDB), P_SELF(IOCTL_SCSI_REQ, Req.pSenseData, SenseData),
                                P_BUF(IOCTL_SCSI_REQ, Req.DataPtr, zeros(32))},
                               -EIO)},
         "TapeDrive VID: " + kAutoMenu + "Number of blocks: BlockSize: BlockSize must be 32 to 655360\n"},
        {"31 compression: state read from the switch, kind kept", 31, nullptr, "5 0\n",
         {sub<S_GET_COMPRESSION_MODE>(TLE_GET_COMPRESSION_MODE, {F(S_GET_COMPRESSION_MODE, RepID, 5)}, {}, 0,
                                      fill<S_GET_COMPRESSION_MODE>([](S_GET_COMPRESSION_MODE *m) {
                                          // The state and the kind get different values, 1 and 2,
                                          // so the row can tell which one is printed: "Enabled"
                                          // follows from the state.
                                          m->iCompressionState = 1;
                                          // The kind has to come back in the set command that
                                          // follows. That command names iMode 2 and leaves the
                                          // state out, so the state must be 0, the answer typed.
                                          m->iMode = 2;
                                      })),
          sub<S_SET_COMPRESSION_MODE>(TLE_SET_COMPRESSION_MODE,
                                      {F(S_SET_COMPRESSION_MODE, RepID, 5), F(S_SET_COMPRESSION_MODE, iMode, 2)})},
         "RepID : Compression currently Enabled\nEnter Compression Mode: 1-Enable, 0-Disable: Compression Mode set to 0\n"},
        {"31 compression off, no kind named: software", 31, nullptr, "5 1\n",
         {sub<S_GET_COMPRESSION_MODE>(TLE_GET_COMPRESSION_MODE, {F(S_GET_COMPRESSION_MODE, RepID, 5)}),
          sub<S_SET_COMPRESSION_MODE>(TLE_SET_COMPRESSION_MODE,
                                      {F(S_SET_COMPRESSION_MODE, RepID, 5), F(S_SET_COMPRESSION_MODE, iCompressionState, 1),
                                       F(S_SET_COMPRESSION_MODE, iMode, 1)},
                                      {}, 5)},
         "RepID : Compression currently disabled\nEnter Compression Mode: 1-Enable, 0-Disable: "
         "SetCompression mode failed -2147467771\n"},
        {"32 library property, tape on demand 5", 32, nullptr, "100 AAA000 AAA099 30 5 100 10 5\n",
         {sub<S_SET_VLIBRARY_PROPERTY>(
             TLE_SET_VLIBRARY_PROPERTY,
             {F(S_SET_VLIBRARY_PROPERTY, VLibVID, 100), S(S_SET_VLIBRARY_PROPERTY, BarcodeRange.sStartBarCode, "AAA000"),
              S(S_SET_VLIBRARY_PROPERTY, BarcodeRange.sEndBarCode, "AAA099"), F(S_SET_VLIBRARY_PROPERTY, iNoSlots, 30),
              F(S_SET_VLIBRARY_PROPERTY, bTapeOnDemand, 1), F(S_SET_VLIBRARY_PROPERTY, ullMaxCapacityB, 100 * TD_MB),
              F(S_SET_VLIBRARY_PROPERTY, ullInitAllocB, 10 * TD_MB), F(S_SET_VLIBRARY_PROPERTY, ulIncrementsMB, 5)})},
         "VLibVID : Start Barcode: End Barcode: No Slots :TapeOnDemand enter 0(FALSE:NoDemand) or 1: "
         "MaxCapacity MB : Init Alloc MB: Increments MB: Set VLib property success\n"},
        {"32 tape on demand 0", 32, nullptr, "100 B0 B9 10 0 1 1 1\n",
         {sub<S_SET_VLIBRARY_PROPERTY>(
             TLE_SET_VLIBRARY_PROPERTY,
             {F(S_SET_VLIBRARY_PROPERTY, VLibVID, 100), S(S_SET_VLIBRARY_PROPERTY, BarcodeRange.sStartBarCode, "B0"),
              S(S_SET_VLIBRARY_PROPERTY, BarcodeRange.sEndBarCode, "B9"), F(S_SET_VLIBRARY_PROPERTY, iNoSlots, 10),
              F(S_SET_VLIBRARY_PROPERTY, ullMaxCapacityB, TD_MB), F(S_SET_VLIBRARY_PROPERTY, ullInitAllocB, TD_MB),
              F(S_SET_VLIBRARY_PROPERTY, ulIncrementsMB, 1)},
             {}, 22)},
         "VLibVID : Start Barcode: End Barcode: No Slots :TapeOnDemand enter 0(FALSE:NoDemand) or 1: "
         "MaxCapacity MB : Init Alloc MB: Increments MB: Set VLib property failed -2147467242\n"},
        {"32 a barcode of 13 characters", 32, nullptr, "100 ABCDEFGHIJKLM\n", {},
         "VLibVID : Start Barcode: 'ABCDEFGHIJKLM' is longer than 12 characters\n"},
        {"33 enable physical library", 33, nullptr, "300 2 5\n",
         {sub<S_ENABLE_HARLANK400>(TLE_ENABLE_HARLANK400,
                                   {F(S_ENABLE_HARLANK400, PLibVID, 300), F(S_ENABLE_HARLANK400, iLibType, 2),
                                    F(S_ENABLE_HARLANK400, RepID, 5)},
                                   {}, 0, fill<S_ENABLE_HARLANK400>([](S_ENABLE_HARLANK400 *e) {
                                       // The reply carries the library's description, which the
                                       // item prints; the three values typed are in the fields
                                       // checked before this runs.
                                       snprintf(e->LibConfig.libName, sizeof e->LibConfig.libName, "PL300");
                                       e->LibConfig.status = 1;
                                       // A value with letters in it shows the base: it is printed
                                       // as 1ab, without a prefix.
                                       e->LibConfig.category = 0x1ab;
                                   }))},
         " Enter enbale physical library\nVLibVID : Library Type : RepositoryID : Library name = PL300\n"
         "Library status = 1\nLibrary category = 1ab\nEnable physical library success\n"},
        {"33 not available", 33, nullptr, "300 2 5\n",
         {sub<S_ENABLE_HARLANK400>(TLE_ENABLE_HARLANK400,
                                   {F(S_ENABLE_HARLANK400, PLibVID, 300), F(S_ENABLE_HARLANK400, iLibType, 2),
                                    F(S_ENABLE_HARLANK400, RepID, 5)},
                                   {}, 138)},
         " Enter enbale physical library\nVLibVID : Library Type : RepositoryID : "
         "Enable physical library failed -2147466614\n"},
        {"34 inventory of an enabled library", 34, nullptr, "300\n",
         {sub<S_PHYS_INVENTORY>(TLE_PHYS_INVENTORY, {F(S_PHYS_INVENTORY, PLibVID, 300)})},
         "PLibVID : Inventory successful..\n"},
        {"35 physical drives", 35, nullptr, "5 300 1 310\n",
         {sub<S_ASSIGN_PHYSICAL_DRIVE>(TLE_ASSIGN_PHYSICAL_DRIVE,
                                       {F(S_ASSIGN_PHYSICAL_DRIVE, RepID, 5), F(S_ASSIGN_PHYSICAL_DRIVE, PLibVID, 300),
                                        F(S_ASSIGN_PHYSICAL_DRIVE, PDriveVID, 310)})},
         "RepID: PLibVID: Drives in Lib: Start PDrive VID: Add Physical Drive 310 successful..\n"},
        {"36 enabled library status", 36, nullptr, "300 2\n",
         {sub<S_GET_ENABLED_LIB_STATUS>(TLE_GET_ENABLED_LIB_STATUS,
                                        {F(S_GET_ENABLED_LIB_STATUS, PLibVID, 300), F(S_GET_ENABLED_LIB_STATUS, iLibType, 2)},
                                        {}, 0,
                                        fill<S_GET_ENABLED_LIB_STATUS>([](S_GET_ENABLED_LIB_STATUS *s) { s->status = 4; }))},
         " Enter get enbaled physical library status\nVLibVID : Library Type : Library status = 4\n"
         "Enable physical library success\n"},
        {"37 assign to the local system", 37, nullptr, "101\n",
         {sub<S_ASSIGN_VDEV_TO_LOCAL_SYSTEM>(
             TLE_ASSIGN_VDEV_TO_LOCAL_SYSTEM,
             {F(S_ASSIGN_VDEV_TO_LOCAL_SYSTEM, VID, 101), F(S_ASSIGN_VDEV_TO_LOCAL_SYSTEM, iSCSIID, -1)}, {}, 0,
             fill<S_ASSIGN_VDEV_TO_LOCAL_SYSTEM>([](S_ASSIGN_VDEV_TO_LOCAL_SYSTEM *a) { a->iSCSIID = 3; }))},
         "VID: Assign device to local system successfull, SCSI 3\n"},
        {"37 refused", 37, nullptr, "101\n",
         {sub<S_ASSIGN_VDEV_TO_LOCAL_SYSTEM>(
             TLE_ASSIGN_VDEV_TO_LOCAL_SYSTEM,
             {F(S_ASSIGN_VDEV_TO_LOCAL_SYSTEM, VID, 101), F(S_ASSIGN_VDEV_TO_LOCAL_SYSTEM, iSCSIID, -1)}, {}, 138)},
         "VID: Assign device to local system failed "},
        {"38 unassign from the local system", 38, nullptr, "101\n",
         {sub<S_UNASSIGN_VDEV_FROM_LOCAL_SYSTEM>(TLE_UNASSIGN_VDEV_FROM_LOCAL_SYSTEM,
                                                 {F(S_UNASSIGN_VDEV_FROM_LOCAL_SYSTEM, VID, 101)})},
         "VID: UnAssign device to local system successfull\n"},
        {"39 replication started", 39, nullptr, "200 1\n",
         {sub<S_UPDATE_REPLICATION_STATUS>(TLE_UPDATE_REPLICATION_STATUS, {F(S_UPDATE_REPLICATION_STATUS, TapeVID, 200),
                                                                           F(S_UPDATE_REPLICATION_STATUS, iStatus, 1)})},
         "VID: Replication Status : 1 - Started, 2 - Completed : Update Repository Status successful\n"},
        {"39 replication status 3 sends nothing", 39, nullptr, "200 3\n", {},
         "VID: Replication Status : 1 - Started, 2 - Completed : Invalid Replication Status\n"},
        {"40 load ejected tape", 40, nullptr, "101\n",
         {sub<S_LOAD_EJECTED_TAPE>(TLE_LOAD_EJECTED_TAPE, {F(S_LOAD_EJECTED_TAPE, VDriveVID, 101)}, {}, 22)},
         "Tape Drive VID: Load Ejected tape failed"},
        {"41 runs although hidden", 41, nullptr, "300 5 3 1 2 7 10.0.0.1\n",
         {sub<S_ADD_ACSLS>(TLE_ADD_ACSLS,
                           {F(S_ADD_ACSLS, PLibVID, 300), F(S_ADD_ACSLS, RepID, 5), F(S_ADD_ACSLS, iLibType, 3),
                            F(S_ADD_ACSLS, acsid, 1), F(S_ADD_ACSLS, lsmid, 2), F(S_ADD_ACSLS, poolid, 7),
                            S(S_ADD_ACSLS, ip, "10.0.0.1")},
                           {}, 0, fill<S_ADD_ACSLS>([](S_ADD_ACSLS *a) {
                               // The reply reuses the record that was sent, so what the item
                               // prints afterwards has to be read after the call.
                               snprintf(a->libName, sizeof a->libName, "ACS-1");
                               a->status = 2;
                               // Replaces the pool number typed, 7. The line "Library category =
                               // 1f" thus proves that the item prints the returned value, in hex,
                               // and not its own input.
                               a->poolid = 0x1f;
                           }))},
         " Enter Add ACSLS physical library\nVLibVID : RepositoryID : Library Type : LSMID(0 0) : PoolID : "
         "ACSLS IP Address : Library name = ACS-1\nLibrary status = 2\nLibrary category = 1f\n"
         "Enable physical library success\n"},
        {"41 an address of 33 characters", 41, nullptr, "300 5 3 1 2 7 123456789012345678901234567890123\n", {},
         " Enter Add ACSLS physical library\nVLibVID : RepositoryID : Library Type : LSMID(0 0) : PoolID : "
         "ACSLS IP Address : '123456789012345678901234567890123' is longer than 32 characters\n"},
        {"42 reinit, not available", 42, nullptr, "", {sub<int32_t>(TLE_REINIT_PHYSICAL_DEVICES, {}, {}, 138)},
         "Reinitalization failed..\n"},
        {"43 object manager until y or n", 43, nullptr, "5 yes y\n",
         {sub<S_INIT_OBJ_MGMT>(TLE_INIT_OBJ_MGMT, {F(S_INIT_OBJ_MGMT, RepID, 5), F(S_INIT_OBJ_MGMT, ucCreateNew, 1)})},
         "Repository ID : Create New Object Mgmt? y/n: Create New Object Mgmt? y/n: ", {}, {},
         {"Enter function InitializeObjMgmt inside tapedesk", "user entered: RepID 5, ucCreateNew 1",
          "Initialize object manager success, ret= 0"}},
        {"44 clean up, refused", 44, nullptr, "5\n",
         {sub<S_CLEANUP_OBJ_MGMT>(TLE_CLEANUP_OBJ_MGMT, {F(S_CLEANUP_OBJ_MGMT, RepID, 5)}, {}, -ENOENT)},
         "Repository ID : ", {}, {}, {"user entered: RepID 5", "Cleanup object manager failed, ret = -2"}},
        {"45 create object", 45, nullptr, "OBJ1 8 5\n",
         {sub<S_CREATE_OBJ>(TLE_CREATE_OBJ,
                            {S(S_CREATE_OBJ, name, "OBJ1"), F(S_CREATE_OBJ, sizeBLock, 8), F(S_CREATE_OBJ, RepID, 5)}, {},
                            0, fill<S_CREATE_OBJ>([](S_CREATE_OBJ *c) {
                                // The handle is returned apart from the name and repository that
                                // were sent, and the item traces it as "[5, OBJ1]".
                                c->Handle.RepID = 5;
                                // Five bytes: the four characters of the name and the terminator.
                                memcpy(c->Handle.sobjID, "OBJ1", 5);
                            }))},
         "Object Name(0-15 characters) : No of blocks : Repository ID : ", {}, {},
         {"user  input Object Name :OBJ1, No of blocks :8,Repository ID :5", "Create new object success, ret = 0",
          "New handle is: [5, OBJ1]"}},
        {"45 a name of 16 characters", 45, nullptr, "ABCDEFGHIJKLMNOP 8 5\n", {},
         "Object Name(0-15 characters) : 'ABCDEFGHIJKLMNOP' is longer than 15 characters\n"},
        {"46 delete object", 46, nullptr, "OBJ1 5\n",
         {sub<S_DELETE_OBJ>(TLE_DELETE_OBJ, {S(S_DELETE_OBJ, Handle.sobjID, "OBJ1"), F(S_DELETE_OBJ, Handle.RepID, 5)})},
         "Object Name(0-15 characters) : Repository ID : ", {}, {}, {"Delete object success, ret = 0"}},
        {"48 read object into an existing file", 48, nullptr, "OBJ1 5 3 2 out.bin\n",
         {sub<S_READ_OBJ>(TLE_READ_OBJ,
                          {S(S_READ_OBJ, Handle.sobjID, "OBJ1"), F(S_READ_OBJ, Handle.RepID, 5),
                           F(S_READ_OBJ, uiBlockOffset, 3), F(S_READ_OBJ, uiSizeInBlocks, 2)},
                          {P_BUF(S_READ_OBJ, buf, zeros(1024))}, 0,
                          fill<S_READ_OBJ>([](S_READ_OBJ *r) { memset(r->buf, 'R', 1024); }))},
         "Object Name(0-15 characters) : Repository ID : Object offset block : no of blocks to read :output file : ",
         {{"out.bin", std::string(1500, 'o')}}, {{"out.bin", std::string(1024, 'R') + std::string(476, 'o')}},
         {"user input: object handle [5, OBJ1], offset 3, no of blocks 2", "Read object success, ret = 0",
          "write 1 bytes into file /tmp/debug.txt"}},
        {"48 output file missing: not created", 48, nullptr, "OBJ1 5 0 1 none.bin\n",
         {sub<S_READ_OBJ>(TLE_READ_OBJ,
                          {S(S_READ_OBJ, Handle.sobjID, "OBJ1"), F(S_READ_OBJ, Handle.RepID, 5),
                           F(S_READ_OBJ, uiSizeInBlocks, 1)},
                          {P_BUF(S_READ_OBJ, buf, zeros(512))})},
         "Object Name(0-15 characters) : Repository ID : Object offset block : no of blocks to read :output file : ",
         {}, {}, {"write to file /tmp/debug.txt failed"}},
        {"49 write object from a file", 49, nullptr, "OBJ1 5 1 2 in.bin\n",
         {sub<S_WRITE_OBJ>(TLE_WRITE_OBJ,
                           {S(S_WRITE_OBJ, Handle.sobjID, "OBJ1"), F(S_WRITE_OBJ, Handle.RepID, 5),
                            F(S_WRITE_OBJ, uiBlockOffset, 1), F(S_WRITE_OBJ, uiSizeInBlocks, 2)},
                           {P_BUF(S_WRITE_OBJ, buf, zeros(1024, 'W'))}, -EIO)},
         "Object Name(0-15 characters) : Repository ID : Object offset block : no of blocks to write : input file : ",
         {{"in.bin", std::string(1024, 'W')}}, {{"in.bin", std::string(1024, 'W')}},
         {"user input handler [5, OBJ1], offset 1, no of blocks: 2", "read 1 item of 1024 bytes from file",
          "Write object failed, ret = -5"}},
        {"49 a short file sends nothing", 49, nullptr, "OBJ1 5 0 2 in.bin\n", {},
         "Object Name(0-15 characters) : Repository ID : Object offset block : no of blocks to write : input file : ",
         {{"in.bin", std::string(1000, 'W')}}, {}, {"read file in.bin failed"}},
        {"50 loop: 10 MB, 2 GB, 4 passes alternate", 50, nullptr, "101 10 2 4\n",
         {perf(10, 0, 2, 4, 0, 10ull << 20, 1000000), perf(2000, 0, 2, 3, 0, 2000ull << 20, 4000000),
          perf(10, 0, 2, 2, -EIO), perf(10, 0, 2, 2, 0, 10ull << 20, 1000000),
          perf(2000, 0, 2, 1, 0, 2000ull << 20, 4000000)},
         "VID of loaded drive: MB to test: Gb to test: ENTER 0 if not required No of times to loop: ENTER 0 if not "
         "required Sending Write Performance test to dev 101\n" +
             perf_lines(10, 1, 1000, 10) + perf_lines(2000, 4, 4000, 524) + perf_lines(10, 1, 1000, 10) +
             perf_lines(2000, 4, 4000, 524)},
        {"50 loop: a second failure after the one resend ends it", 50, nullptr, "101 10 0 3\n",
         {perf(10, 0, 0, 3, -EIO), perf(10, 0, 0, 3, 0, 10ull << 20, 1000000), perf(10, 0, 0, 2, -EIO)},
         "VID of loaded drive: MB to test: Gb to test: ENTER 0 if not required No of times to loop: ENTER 0 if not "
         "required Sending Write Performance test to dev 101\n" +
             perf_lines(10, 1, 1000, 10) + "Performance Test failed\n"},
        {"51 loop test goes on after a failure", 51, nullptr, "100 101 0 2\n",
         {sub<S_MOVE_TAPEFROMDRIVETOSLOT>(TLE_MOVE_TAPEFROMDRIVETOSLOT, {F(S_MOVE_TAPEFROMDRIVETOSLOT, LibVID, 100),
                                                                         F(S_MOVE_TAPEFROMDRIVETOSLOT, DriveVID, 101)}),
          sub<S_MOVE_TAPEFROMSLOTTODRIVE>(TLE_MOVE_TAPEFROMSLOTTODRIVE,
                                          {F(S_MOVE_TAPEFROMSLOTTODRIVE, LibVID, 100),
                                           F(S_MOVE_TAPEFROMSLOTTODRIVE, DriveVID, 101)},
                                          {}, 22),
          sub<S_MOVE_TAPEFROMDRIVETOSLOT>(TLE_MOVE_TAPEFROMDRIVETOSLOT, {F(S_MOVE_TAPEFROMDRIVETOSLOT, LibVID, 100),
                                                                         F(S_MOVE_TAPEFROMDRIVETOSLOT, DriveVID, 101)}),
          sub<S_MOVE_TAPEFROMSLOTTODRIVE>(TLE_MOVE_TAPEFROMSLOTTODRIVE, {F(S_MOVE_TAPEFROMSLOTTODRIVE, LibVID, 100),
                                                                         F(S_MOVE_TAPEFROMSLOTTODRIVE, DriveVID, 101)})},
         "LibVID: DriveVID (from): SlotNo (to):Times to iterate:Move Success..\nMove failed..\nMove Success..\n"
         "Move Success..\n"},
        {"100 save: the word, its end, then P", 100, nullptr, "s note.cfg 1 5 hello\n",
         {sub<S_SAVE_FILE>(TLE_SAVE_FILE,
                           {F(S_SAVE_FILE, RepID, 5), S(S_SAVE_FILE, sFileName, "note.cfg"),
                            F(S_SAVE_FILE, uiFileSizeB, 1024)},
                           {P_BUF(S_SAVE_FILE, ucFileData, concat("hello", 1024, 'P'))})},
         "Save/Restore s/r/e : FileName: FileSize KB: RepID : Message: SaveFile succs\n"},
        {"100 restore, prompt once after the menu's line end", 100, nullptr, "\nr note.cfg 1 5\n",
         {sub<S_RESTORE_FILE>(TLE_RESTORE_FILE,
                              {F(S_SAVE_FILE, RepID, 5), S(S_SAVE_FILE, sFileName, "note.cfg"),
                               F(S_SAVE_FILE, uiFileSizeB, 1024)},
                              {P_BUF(S_SAVE_FILE, ucFileData, zeros(1024))}, 0,
                              fill<S_RESTORE_FILE>([](S_RESTORE_FILE *r) { memcpy(r->ucFileData, "hello", 6); }))},
         "Save/Restore s/r/e : FileName: FileSize KB: RepID : [hello]\nRestoreFile success\n"},
        {"100 restore of size 0 reports the size", 100, nullptr, "x r note.cfg 0 5\n",
         {sub<S_RESTORE_FILE>(TLE_RESTORE_FILE, {F(S_SAVE_FILE, RepID, 5), S(S_SAVE_FILE, sFileName, "note.cfg")}, {}, 0,
                              fill<S_RESTORE_FILE>([](S_RESTORE_FILE *r) { r->uiFileSizeB = 77; }))},
         "Save/Restore s/r/e : Save/Restore s/r/e : FileName: FileSize KB: RepID : FileName [note.cfg], FileSize 77\n"
         "RestoreFile success\n"},
        {"100 save of size 0 reads the word, stores nothing", 100, nullptr, "s empty 0 5 word\n",
         {sub<S_SAVE_FILE>(TLE_SAVE_FILE, {F(S_SAVE_FILE, RepID, 5), S(S_SAVE_FILE, sFileName, "empty")}, {}, 22)},
         "Save/Restore s/r/e : FileName: FileSize KB: RepID : Message: SaveFile failed -2147465450\n"},
        {"100 negative size", 100, nullptr, "s f -1\n", {},
         "Save/Restore s/r/e : FileName: FileSize KB: FileSize must be 0 to 20480 KB\n"},
        {"100 size above the saved-file area", 100, nullptr, "r f 20481\n", {},
         "Save/Restore s/r/e : FileName: FileSize KB: FileSize must be 0 to 20480 KB\n"},
        {"100 a name of 32 characters", 100, nullptr, "s 12345678901234567890123456789012\n", {},
         "Save/Restore s/r/e : FileName: '12345678901234567890123456789012' is longer than 31 characters\n"},
        {"100 e ends it", 100, nullptr, "e\n", {}, "Save/Restore s/r/e : "},
        {"close object", 0, CloseObj, "OBJ1 5\n",
         {sub<S_CLOSE_OBJ>(TLE_CLOSE_OBJ, {S(S_CLOSE_OBJ, Handle.sobjID, "OBJ1"), F(S_CLOSE_OBJ, Handle.RepID, 5)}, {}, 22)},
         "Object Name(0-15 characters) : Repository ID : ", {}, {}, {"Close object failed, ret = 22"}},
        {"erase all volumes", 0, EraseAllVolumes, "yes\n",
         {sub<S_ERASE_ALL_VOLUMES>(TLE_ERASE_ALL_VOLUMES, {S(S_ERASE_ALL_VOLUMES, sSignature, "ERASE-ALL-TAPE-VOLUMES")})},
         "This operation will wipe out all data irrecoverably from all virtual tapes in the system\n"
         "Are you sure you want erase ALL volumes? Type 'yes' to continue : All virtual tapes erased successfully\n"},
        {"erase all volumes: no", 0, EraseAllVolumes, "no\n", {},
         "This operation will wipe out all data irrecoverably from all virtual tapes in the system\n"
         "Are you sure you want erase ALL volumes? Type 'yes' to continue : "},
        {"coalescing shown", 0, CliGetCoalesceConfiguration, "",
         {sub<S_GET_COALESCE_CONFIGURATION>(TLE_GET_COALESCE_CONFIGURATION, {}, {}, 0,
                                            fill<S_GET_COALESCE_CONFIGURATION>([](S_GET_COALESCE_CONFIGURATION *c) {
                                                // State 1 is printed as ACTIVE.
                                                c->bCurState = 1;
                                                // Mode 2 is printed as ADAPTIVE. The set routine
                                                // numbers its choices from 1, so choice 3 sends mode
                                                // 2 and choice 2 sends mode 1.
                                                c->uiCoalesceMode = 2;
                                                c->uiCurThrouputMBPerSec = 80;
                                                c->uiCurNoStreams = 3;
                                                // Kept in bytes and printed in kilobytes: 524288
                                                // gives 512 KB. The set routine goes the other way
                                                // and turns a typed 512 into 524288.
                                                c->ulMaxCoalesceBuffB = 524288;
                                                // These four thresholds all differ from one another
                                                // and from the current figures, so a line printed
                                                // from the wrong member cannot pass.
                                                c->uiHighThresholdNoStreams = 4;
                                                c->uiHighThresholdMBPerSec = 100;
                                                c->uiLowThresholdNoStreams = 2;
                                                c->uiLowThresholdMBPerSec = 50;
                                            }))},
         "Current State          - ACTIVE\nCurrent Mode           - ADAPTIVE\nCurrent Throughput     - 80 MB/s\n"
         "Current Streams        - 3\nMax Coalesce Buff      - 512 KB\nHighThresholdStreams   - 4\n"
         "HighThresholdThroughput- 100 MB/s\nLowThresholdStreams    - 2\nLowThresholdThroughput - 50 MB/s\n"},
        {"coalescing adaptive set", 0, CliSetCoalesceConfiguration, "3 4 100 2 50 512\n",
         {sub<S_SET_COALESCE_CONFIGURATION>(
             TLE_SET_COALESCE_CONFIGURATION,
             {F(S_SET_COALESCE_CONFIGURATION, uiCoalesceMode, 2), F(S_SET_COALESCE_CONFIGURATION, uiHighThresholdNoStreams, 4),
              F(S_SET_COALESCE_CONFIGURATION, uiHighThresholdMBPerSec, 100),
              F(S_SET_COALESCE_CONFIGURATION, uiLowThresholdNoStreams, 2),
              F(S_SET_COALESCE_CONFIGURATION, uiLowThresholdMBPerSec, 50),
              F(S_SET_COALESCE_CONFIGURATION, ulMaxCoalesceBuffB, 524288)})},
         "Coalesce Mode - 1) OFF 2) ON 3) Adaptive : HighThresholdStreams : HighThresholdThroughput MB/s : "
         "LowThresholdStreams : LowThresholdThroughput MB/s : MaxCoalesceBuff Size (Kbytes) : "
         "CliSetCoalesceConfiguration successful..\n"},
        {"coalescing on, refused", 0, CliSetCoalesceConfiguration, "2\n",
         {sub<S_SET_COALESCE_CONFIGURATION>(TLE_SET_COALESCE_CONFIGURATION,
                                            {F(S_SET_COALESCE_CONFIGURATION, uiCoalesceMode, 1)}, {}, 22)},
         "Coalesce Mode - 1) OFF 2) ON 3) Adaptive : CliSetCoalesceConfiguration failed\n"},
        {"a value that is not a number sends nothing", 29, nullptr, "abc\n", {},
         "Enter Tape VID: 'abc' is not a number\n"},
        {"a number with a tail is not a number", 29, nullptr, "12abc\n", {}, "Enter Tape VID: '12abc' is not a number\n"},
        {"a number beyond 32 bits is not a number", 16, nullptr, "100 4294967296\n", {},
         "VLibVID: VDriveVID: '4294967296' is not a number\n"},
        {"a capacity takes 64 bits", 5, nullptr, "100 1 0 99999999999\n", {},
         "Lib VID: Start Tape VID: End Tape VID: Max Capacity MB : Max Capacity 104857599998951424\n"},
        {"end of input inside an item sends nothing", 22, nullptr, "100 0\n", {}, "LibVID: Slot (from): Slot (to):"},
    };
    return r;
}

// Reads a whole file in binary, so line ends and zero bytes are kept. A file that does not exist
// gives an empty string; the trace can therefore be measured before anything has been written to
// it.
std::string read_file(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// Removes the lines of a hex dump and keeps the heading above them, for rows that check the
// request and the texts but not the data shown.
std::string drop_dump_bodies(const std::string &s) {
    // A match takes the line end in front of a dump line and the line, but not the line end after
    // it. A heading followed by eight dump lines thus becomes the heading with one line end, which
    // is what the rows write. The alternative ^ covers a dump at the very start.
    static const std::regex body("(^|\n) [0-9a-f]{4}:  [^\n]*");
    return std::regex_replace(s, body, "");
}

// Each case in a folder of its own, which is also its system root (trace file, status FIFO).
class tapedesk_items : public ::testing::Test {
protected:
    // The order matters: the old folder is noted before it is left, and the root variable is set
    // before the trace is reopened, so that the trace file is opened below the new folder.
    void SetUp() override {
        // An array and not a pointer to a literal, because mkdtemp writes the name it chose over
        // the X characters.
        char tmpl[] = "/tmp/tapedesk_items.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        // On success getcwd returns the buffer it was given, so comparing the two pointers is the
        // test for failure.
        ASSERT_EQ(getcwd(old_, sizeof old_), old_);
        ASSERT_EQ(chdir(dir_.c_str()), 0);
        // The last argument lets this replace a value already in the environment, so the tests do
        // not write below a root set by the user.
        setenv("BVROOT", dir_.c_str(), 1);
        tlog_reopen();
    }
    // Undoes SetUp before deleting: the process leaves the folder, the root variable goes, and the
    // trace is reopened elsewhere, so nothing still works inside the folder when it is removed.
    void TearDown() override {
        ASSERT_EQ(chdir(old_), 0);
        unsetenv("BVROOT");
        tlog_reopen();
        // The name is the one mkdtemp made from a fixed pattern, quoted for the shell.
        std::string cmd = "rm -rf '" + dir_ + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }
    // Reads the whole trace file each time. A test that runs several cases in one folder has to
    // note the length beforehand and look only at what follows.
    std::string trace() { return read_file(tlog_path()); }

    // The folder made for this test, and what BVROOT is set to while it runs.
    std::string dir_;
    // The working folder to return to; relative names in the rows, such as tledev.txt, are
    // resolved in dir_ until then.
    char old_[4096];
};

// Runs each row with a new Recorder and console but in one common folder, so the files of a row
// must be removed before the next. The differences found are not fatal: a failing row is reported
// by name and the others still run.
TEST_F(tapedesk_items, every_item_sends_its_records_and_prints_its_lines) {
    for (const Row &row : rows()) {
        SCOPED_TRACE(row.name);
        // Created before the console runs. The stream is a temporary that is closed at the end of
        // the statement, so the contents are on disk when the item opens the file.
        for (auto &[name, content] : row.files) std::ofstream(name, std::ios::binary) << content;
        // Marks the end of the trace so far. Without it a text traced by an earlier row would
        // satisfy this one.
        size_t traced = trace().size();
        Recorder rec;
        rec.cmds = &row.cmds;
        // The input is complete from the start, so an item that asks for more than the row
        // provides meets the end of input instead of waiting.
        TestConsole c(recording(&rec), row.input);
        // Rows with a routine are called directly. The others go through the dispatcher, which
        // also proves that the number reaches the right item, and that it answers true since only
        // 0 ends the console.
        if (row.run)
            row.run(&c.td);
        else
            EXPECT_TRUE(tapedesk_select(&c.td, row.selection));
        // Turns the faults collected by the transport into failures, here where the trace with the
        // row's name is in force.
        for (const std::string &f : rec.faults) ADD_FAILURE() << f;
        // Catches an item that stopped too early. Missing commands leave no fault, as the
        // transport only sees what is sent.
        EXPECT_EQ(rec.next, row.cmds.size()) << "commands sent";
        std::string out = c.text();
        // The heading of a dump is still compared when its body is dropped, so its label and
        // length remain part of the expected text.
        if (row.dump_bodies)
            EXPECT_EQ(out, row.out);
        else
            EXPECT_EQ(drop_dump_bodies(out), row.out);
        // Checked before the files are removed below. For the object read this shows that 1024
        // bytes were overwritten at the start and that the remaining 476 of the 1500 were neither
        // cut off nor changed.
        for (auto &[name, content] : row.files_after) EXPECT_EQ(read_file(name), content) << name;
        std::string t = trace().substr(traced);
        // Asks only that each text occurs somewhere in the new part of the trace. Its order, and
        // other lines around it, are not checked.
        for (const std::string &want : row.traces) EXPECT_NE(t.find(want), std::string::npos) << want << " in\n" << t;
        // Needed by later rows: the one without a device support file would find tledev.txt left
        // by the row before it.
        for (auto &[name, content] : row.files) unlink(name.c_str());
        // Belongs to the row whose output file is missing. Should the item create it after all, it
        // does not remain for later rows; if it is absent, the call does nothing.
        unlink("none.bin");
    }
}

// Runs the whole loop instead of single items and compares the complete output, from the start-up
// line to the last menu. The script is empty, so a selection that sent anything would appear as a
// fault.
TEST_F(tapedesk_items, menu_dispatch_and_end_of_input) {
    struct Case {
        const char *name;
        std::string input;
        std::string between;  // what the selections print between menus
        // How often the menu is drawn: once at the start and again after each selection that does
        // not end the console. Three invalid selections followed by end of input make 4.
        int menus;
    } cases[] = {
        {"47 redraws the menu without a message", "47\n", "", 2},
        {"52, 99 and -1 are invalid", "52\n99\n-1\n", "invalid selection\n", 4},
        {"a selection that is not a number drops its line", "abc 6\n", "invalid selection\n", 2},
        {"item 0 ends", "0\n6\n", "", 1},
        {"end of input at the menu", "", "", 1},
        {"end of input inside an item", "29\n", "Enter Tape VID: ", 1},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        Recorder rec;
        // An empty script in a named variable, since the Recorder keeps only its address.
        std::vector<Cmd> none;
        rec.cmds = &none;
        TestConsole c(recording(&rec), k.input);
        // Without signal handlers, so the test process keeps its own. Both ways of ending, item 0
        // and end of input, give 0.
        EXPECT_EQ(tapedesk_run(&c.td, false), 0);
        EXPECT_EQ(rec.inits, 1);
        // An ordinary end goes through the transport's clean-up exactly once; the end by signal,
        // tested further down, does not.
        EXPECT_EQ(rec.cleanups, 1);
        // For the line "abc 6" this is what shows that the rest of the line was dropped, because
        // item 6 would have sent a command. The same holds for the 6 typed after item 0. The first
        // fault is read only when the expectation fails, when there is one.
        EXPECT_TRUE(rec.faults.empty()) << rec.faults[0];
        // The name carries the process number, so it is put together here. The console prints it
        // without the folder used as system root.
        std::string pipe = "/tmp/.bv/.qstapedesk" + std::to_string(getpid());
        std::string want = "Calling init_mgtstatus for path=" + pipe + ", size=" + std::to_string(pipe.size()) + "\n";
        // Puts the text between two menus, not after the last one. With 4 menus the message is
        // expected 3 times, once for each selection.
        for (int i = 0; i < k.menus; ++i) want += std::string(TAPEDESK_MENU) + (i + 1 < k.menus ? k.between : "");
        // With a single menu the loop adds no text at all, so what was printed after it, such as
        // the prompt of an item cut off by the end of input, is added here.
        if (k.menus == 1) want += k.between;
        EXPECT_EQ(c.text(), want);
    }
    // Looked up once after all cases, in the trace they share, and without the process number at
    // the end of the name.
    EXPECT_NE(trace().find("Creating new init_statuspipe for TAPEDESK (/tmp/.bv/.qstapedesk"), std::string::npos);
}

TEST_F(tapedesk_items, a_fifo_that_cannot_be_opened_ends_before_the_menu) {
    Recorder rec;
    std::vector<Cmd> none;
    rec.cmds = &none;
    // Makes rec_init fail without creating a file.
    rec.init_result = -1;
    TestConsole c(recording(&rec), "6\n");
    // The status differs from the 0 of the other endings, so a caller can tell that the console
    // never started.
    EXPECT_EQ(tapedesk_run(&c.td, false), 255);
    std::string out = c.text();
    EXPECT_NE(out.find("\nInitialize Pipe failed: can't continue TAPEDESK processing\n"), std::string::npos);
    // A piece of the menu's text; its absence shows that the menu was not drawn.
    EXPECT_EQ(out.find("Enter Selection"), std::string::npos);
    // The 6 waiting in the input would have sent a command, so zero steps means that no selection
    // was read and carried out.
    EXPECT_EQ(rec.next, 0u);
    EXPECT_NE(trace().find("Initialize Pipe failed: can't continue TAPEDESK processing"), std::string::npos);
}

// A signal while a command waits ends the console once the call returns: the FIFO is removed and
// nothing more is read or sent.
TEST_F(tapedesk_items, a_signal_during_a_command_ends_with_status_0) {
    // Both signals must behave alike. Each gets a folder of its own through the calls at the end
    // of the loop.
    for (int sig : {SIGINT, SIGQUIT}) {
        SCOPED_TRACE(sig);
        Recorder rec;
        std::vector<Cmd> cmds = {sub<S_DEL_VIRTUAL_TAPE>(TLE_DEL_VIRTUAL_TAPE, {F(S_DEL_VIRTUAL_TAPE, TapeVID, 200)})};
        rec.cmds = &cmds;
        // raise returns only after the handler has run, so the handler works while the command is
        // still in progress. The signal number is captured by value for the later call.
        rec.during_exec = [sig] { raise(sig); };
        // The last 6 is there to be left alone: were the console to return to its menu after the
        // signal, it would send a second command.
        TestConsole c(recording(&rec), "29\n200\n6\n");
        // With true the console installs its handlers. Without them the raised signal would end
        // the test process.
        EXPECT_EQ(tapedesk_run(&c.td, true), 0);
        // Puts both signals back to their default action, so that an interrupt during later tests
        // ends the process again.
        signal(SIGINT, SIG_DFL);
        signal(SIGQUIT, SIG_DFL);
        EXPECT_EQ(rec.next, 1u);
        // On this path the console does not call the transport's clean-up; it unlinks the file
        // itself, as the next two checks show.
        EXPECT_EQ(rec.cleanups, 0);
        struct stat st;
        // stat must fail, as the file made by rec_init has to be gone. The mapped name is used
        // because that is where it really was.
        EXPECT_NE(stat(rec.fifo.c_str(), &st), 0) << "the FIFO is left";
        EXPECT_NE(trace().find("end: Calling unlink pipename(/tmp/.bv/.qstapedesk"), std::string::npos);
        // Changes to a new folder by hand, so the second signal starts with an empty trace and its
        // line cannot be mistaken for the first one's. The framework's own TearDown then removes
        // the last folder.
        tapedesk_items::TearDown();
        tapedesk_items::SetUp();
    }
}

// Checks how tleioctl folds a command number and a result into one word: the top bit, the command
// in the second byte, and the low byte of the result's magnitude. Command 18 with result 22 gives
// 0x80001216, and with -EIO, which is -5, 0x80001205. Success stays a plain 0.
TEST_F(tapedesk_items, result_words) {
    struct Case {
        int sub, result, errnum;
        // False means that tleioctl is called with a null record. It must then send nothing and
        // answer with 12 in the low byte: 0x8000000C plus the command number shifted by 8.
        bool record;
        int want;
    } cases[] = {
        {TLE_DEL_VIRTUAL_LIB, 22, 0, true, -2147479018},  // 0x80001216
        {TLE_DEL_VIRTUAL_LIB, -EIO, 0, true, int(0x80001205u)},
        {TLE_DEL_VIRTUAL_LIB, 0, 0, true, 0},
        {TLE_WRITE_OBJ, 0x1234, 0, true, int(0x80007634u)},  // only the low bytes
        {TLE_DEL_VIRTUAL_LIB, 0, 0, false, int(0x8000000Cu + (18u << 8))},
        {TLE_CHANGE_TAPE_VID, 0, 0, false, int(0x8000000Cu + (224u << 8))},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.sub);
        Recorder rec;
        std::vector<Cmd> cmds;
        // Size 0 keeps check_record out of it, so one record type can serve for commands that take
        // others. The test looks only at the returned word and the number of sends, not at the
        // faults. Without a record the script stays empty.
        if (k.record) cmds.push_back(Cmd{TLE_IOCTL_MGMT_CMD, k.sub, 0, {}, {}, k.result});
        rec.cmds = &cmds;
        TestConsole c(recording(&rec), "");
        // Passed for each command that has a record, since only its being there matters to these
        // cases.
        S_DEL_VIRTUAL_LIB r{};
        EXPECT_EQ(tleioctl(&c.td, k.sub, k.record ? &r : nullptr), k.want);
        // One send with a record and none without, so the encoded 12 must come from the console
        // and not from the transport.
        EXPECT_EQ(rec.next, cmds.size());
    }
}

}  // namespace
