// READ ELEMENT STATUS of the emulated library, generic and in the five personality variants, the
// element-range walk, the media and transport code tables and the element address assignment page.
//
// One report buffer per command, sized by the clamped request and the longest descriptor the
// variant and form in use can emit; every copy into it is bounded by its size. Descriptors are built
// in one template per element type that carries over what an element does not set.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "tle_complete.h"
#include "tle_drive.h"
#include "tle_lib.h"
#include "tle_log.h"

namespace {

// Serves three purposes: no address follows in the element walk, the section has no first address,
// and set_page_counts() is to leave a page's count as it was built.
constexpr uint32_t kNone = 0xFFFFFFFFu;
constexpr uint32_t kWholeReport = 0xFFFFFF;  // the largest allocation a CDB can carry
// Bits of byte 2 of an element descriptor: the element holds a tape, and the transport can reach
// it.
constexpr uint8_t kFull = 0x01, kAccess = 0x08;

// While this is above zero, run() treats its buffer allocation as failed and counts down by one,
// so tests can reach the no-memory answer.
std::atomic<int> g_fail_allocs{0};

enum class V { Generic, K240, K230, K310, Sony, Qualstar };
enum class Sec { Transport, Slots, IE, Drives, None };
// Layout of the drive descriptor in the Generic variant. lengths() picks it once per command, and
// templates(), open_page() and drive() must all follow that choice, because their offsets differ.
enum class DriveForm { Generic, Ident, ATL };

// Stores the low 16 bits, high byte first; higher bits are dropped, so 12345h goes out as 23h 45h.
void put16(uint8_t *p, uint32_t v) {
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}
void put24(uint8_t *p, uint32_t v) {
    p[0] = uint8_t(v >> 16);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v);
}

bool in_range(uint32_t addr, int32_t first, int32_t n) {
    // The sums are done in 64 bits so that an unsigned address and a signed first address compare
    // by value and first + n cannot overflow. With first 1000 and n 20, addresses 1000 to 1019 are
    // inside.
    return n > 0 && int64_t(addr) >= first && int64_t(addr) < int64_t(first) + n;
}

// Past the last element of a range (an empty range has none to start at).
bool past_range(uint32_t addr, int32_t first, int32_t n) {
    // An address below the range is not past it: with first 500 and n 10, 400 and 509 give false
    // and 510 gives true.
    return n <= 0 || int64_t(addr) >= int64_t(first) + n;
}

// Up to n characters of s (stopping at its terminator) at p, the rest of the n bytes zero.
void put_chars(uint8_t *p, const char *s, size_t n) {
    // strnlen stops at n, so a string of n or more characters fills the field and leaves no
    // terminator; the field's length alone marks its end.
    size_t k = s ? strnlen(s, n) : 0;
    memcpy(p, s, k);
    memset(p + k, 0, n - k);
}
// Up to n characters of s at p, the rest blanks.
void put_blank_padded(uint8_t *p, const char *s, size_t n) {
    memset(p, ' ', n);
    size_t k = s ? strnlen(s, n) : 0;
    memcpy(p, s, k);
}

// A device identifier at h: code set ASCII, type 1 (vendor based), its length, then the drive's
// vendor (8), product (16) and serial (serial_len characters).
void put_identifier(uint8_t *h, uint8_t len, const VIRTUAL_TAPE_DRIVE *d, size_t serial_len) {
    // Writes 28 + serial_len bytes, while len counts only what follows the four header bytes. For
    // a serial of 10 that is 8 + 16 + 10 = 34 (22h), for one of 12 it is 36 (24h). The caller must
    // keep len and serial_len in step with the room in its descriptor.
    h[0] = 0x02;
    h[1] = 0x01;
    h[2] = 0x00;
    h[3] = len;
    put_blank_padded(h + 4, d->sVendorID, 8);
    put_blank_padded(h + 12, d->sProductID, 16);
    put_chars(h + 28, d->sSerialNumber, serial_len);
}

bool starts_with(const char *s, const char *prefix) {
    return strncmp(s, prefix, strlen(prefix)) == 0;
}

bool stk_model(const VIRTUAL_LIBRARY *lib) {
    static const char *const kProducts[] = {"9710", "9714", "L20", "L40", "L80", "L180", "L700", "9730"};
    // These are prefixes, so a longer product name that begins with one of them matches too. The
    // result decides both whether DVCID is accepted and which drive descriptor form is used.
    for (const char *p : kProducts)
        if (starts_with(lib->sProductID, p)) return true;
    return false;
}

bool atl_model(const VIRTUAL_LIBRARY *lib) {
    // The blank is part of the vendor prefix: a vendor such as "ATLAS" does not match.
    return starts_with(lib->sVendorID, "ATL ") || starts_with(lib->sProductID, "ESL9000");
}

bool drive_full(const VIRTUAL_TAPE_DRIVE *d) {
    return TLEDriveHoldsTape(d);
}

const char *drive_barcode(const VIRTUAL_TAPE_DRIVE *d) {
    // The attached tape's barcode comes first; the drive's own field is used when no tape object
    // is attached.
    return d->pVirtualTape ? d->pVirtualTape->sBarCode : d->sBarCode;
}

// The decoded CDB.
struct Cdb {
    uint32_t start, num, alloc;
    uint8_t type;
    bool voltag, dvcid;
};

Cdb decode(const TLE_REQUEST *req) {
    const uint8_t *c = req->CDB;
    Cdb d{};
    // A CDB shorter than ten bytes decodes to all zeros. No variant refuses that, so it ends in
    // run()'s answer for zero elements, with a send length of 0.
    if (req->CDBLen < 10) return d;
    d.voltag = (c[1] & 0x10) != 0;
    d.type = c[1] & 0x0F;
    d.start = uint32_t(c[2]) << 8 | c[3];
    d.num = uint32_t(c[4]) << 8 | c[5];
    d.dvcid = (c[6] & 0x01) != 0;
    // The allocation length is three bytes, high byte first: 00h 10h 00h gives 4096.
    d.alloc = uint32_t(c[7]) << 16 | uint32_t(c[8]) << 8 | c[9];
    return d;
}

// Builds and sends the answer to one command. run() checks and clamps the CDB, fixes the
// descriptor lengths, allocates the buffer and walks the address ranges upwards; each range
// becomes a page whose descriptors are made from the templates. finish() fills in the data header
// last, since its counts depend on the walk. The object owns buf_ and keeps the state of a single
// command, so it is built anew for each request and not copied.
class Report {
  public:
    Report(PVIRTUAL_LIBRARY lib, TLE_REQUEST *req, V v) : lib_(lib), req_(req), v_(v), c_(decode(req)) {}
    ~Report() { free(buf_); }
    uint32_t run();

  private:
    PVIRTUAL_LIBRARY lib_;
    TLE_REQUEST *req_;
    V v_;
    Cdb c_;
    uint32_t asked_ = 0;  // the number of elements in the CDB, before any clamp
    uint32_t sent_alloc_ = 0;  // the CDB's allocation length: no answer is longer
    uint8_t *buf_ = nullptr;
    size_t cap_ = 0;
    // total_ starts at 8 to leave room for the data header. It counts the bytes the report would
    // have, and can pass cap_, because put_desc() advances it in full even when the copy is cut.
    uint32_t total_ = 8, count_ = 0;
    // Descriptor lengths for this command: D_ for drives, S_ for the other three element types.
    uint32_t S_ = 0, D_ = 0;
    DriveForm form_ = DriveForm::Generic;
    int transports_ = 1;
    // Counts the drives described by this command, not their position in the library; K240 and
    // K230 report a number derived from it.
    uint32_t drive_ordinal_ = 0;
    bool header_only_ = false;
    uint32_t header_only_count_ = 0;
    uint32_t page_ = 0;  // offset of the current page header
    // Working copies of the descriptors, patched and sent again for each element. 96 bytes hold
    // the longest form, Sony's 92-byte drive descriptor; a longer form needs larger arrays.
    uint8_t tt_[96] = {}, ts_[96] = {}, ti_[96] = {}, td_[96] = {};

    bool refuse_cdb();
    void clamp();
    void lengths();
    void templates();
    Sec section_at(uint32_t addr) const;
    uint32_t section_first(Sec s) const;
    uint32_t section_count(Sec s) const;
    uint32_t section_len(Sec s) const { return s == Sec::Drives ? D_ : S_; }
    bool open_page(Sec s);
    void put_desc(const uint8_t *d, uint32_t n);
    void close_desc();
    uint32_t run_section(Sec s, uint32_t *addr, bool *done);
    void transport(uint32_t addr);
    void slot(int i);
    void ie(int i);
    void drive(int i);
    uint32_t byte_count() const;
    void set_page_counts(uint32_t transport, uint32_t ie, uint32_t drive);
    uint32_t finish();
    uint32_t send(uint32_t n);
    void trace_open() const;
    const char *no_memory_text() const;
};

const char *Report::no_memory_text() const {
    if (v_ == V::Sony) return "TLE_ERROR: READ ELE SONY: Not enough memory..";
    if (v_ == V::Qualstar) return "TLE_ERROR: QUALSTAR:READ ELE: Not enough memory..";
    return "TLE_ERROR: READ ELE: Not enough memory..";
}

void Report::trace_open() const {
    const char *name = nullptr;
    switch (v_) {
        case V::Generic:
            TLEDebugMsg(__FILE__, __LINE__,
                        "READELE: StartEle %d, NoEle %d, EleType %d AllocLen %d, VolTag %d", int(c_.start),
                        int(c_.num), int(c_.type), int(c_.alloc), int(c_.voltag));
            return;
        case V::Qualstar:
            TLEDebugMsg(__FILE__, __LINE__,
                        "QUALSTAR;READELE: StartEle %d, NoEle %d, EleType %d AllocLen %d, VolTag %d",
                        int(c_.start), int(c_.num), int(c_.type), int(c_.alloc), int(c_.voltag));
            return;
        case V::K240:
            name = "HARLANK240";
            break;
        case V::K230:
            name = "HARLANK230";
            break;
        case V::K310:
            name = "HARLANK310";
            break;
        case V::Sony:
            name = "SONY";
            break;
    }
    TLEDebugMsg(__FILE__, __LINE__,
                "%s READELE: StartEle %d, NoEle %d, EleType %d AllocLen %d, VolTag %d DVCID %d", name,
                int(c_.start), int(c_.num), int(c_.type), int(c_.alloc), int(c_.voltag), int(c_.dvcid));
    if (v_ == V::K240)
        TLEDebugMsg(__FILE__, __LINE__, "#IEslot=%d, #drive=%d, #slot=%d", lib_->iNoIESlots,
                    lib_->iDrivesInLib, lib_->iNoSlots);
}

// The variant's CDB checks; true when the request has been refused.
bool Report::refuse_cdb() {
    switch (v_) {
        case V::Generic:
            // Once this check has passed, DVCID in the Generic variant implies DriveForm::Ident,
            // which is the only Generic form with room for the identifier.
            if (c_.dvcid && !stk_model(lib_) && lib_->iLibType != 2) {
                TLEDebugMsg(__FILE__, __LINE__, "RES: DVCID Bit not supported on lib %d..", int(lib_->VID));
                TLEDebugMsg(__FILE__, __LINE__, "!!!!! RES: Invalid CDB");
                TLECompleteLibCheckCondition(req_, 5, 0x24, 0);
                return true;
            }
            return false;
        case V::K240:
        case V::K230:
        case V::K310:
            // These variants have one descriptor layout for either a volume tag or an identifier,
            // both starting at byte 12. The combination is let through for drives alone, where
            // lengths() and drive() give the identifier precedence.
            if (c_.dvcid && c_.voltag && c_.type != 4) {
                TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: !!!!! RES: Invalid CDB");
                TLECompleteLibCheckCondition(req_, 5, 0x24, 0);
                return true;
            }
            return false;
        case V::Sony:
            if (c_.type > 4) {
                TLEDebugMsg(__FILE__, __LINE__, "EleTypeCode=%d not supported on lib %d..", int(c_.type),
                            int(lib_->VID));
                TLECompleteLibCheckCondition(req_, 5, 0x24, 0);
                return true;
            }
            return false;
        case V::Qualstar: {
            if (c_.dvcid) {
                TLEDebugMsg(__FILE__, __LINE__, "QUALSTAR: DVCID Bit not supported on lib %d..",
                            int(lib_->VID));
                TLECompleteLibCheckCondition(req_, 5, 0x24, 0);
                return true;
            }
            if (c_.type > 4) {
                TLEDebugMsg(__FILE__, __LINE__, "QUALSTAR: ucEleTypeCode=%d not supported", int(c_.type));
                TLECompleteLibCheckCondition(req_, 5, 0x24, 0);
                return true;
            }
            // A start below a type's range begins at its first element (the clamp raises it); only
            // a start past its last element is refused.
            const char *bad = nullptr;
            if (c_.type == 1 && past_range(c_.start, lib_->iLibEleAddress, 1))
                bad = "QUALSTAR:Invalid Copy Medium Transport Elements FirstEleReported=%d ";
            else if (c_.type == 2 && past_range(c_.start, lib_->iFirstSlotEleAddr, lib_->iNoSlots))
                bad = "QUALSTAR:Invalid FirstEleReported %d for Copy Slot Elements";
            else if (c_.type == 3 && past_range(c_.start, lib_->iFirstIEEleAddr, lib_->iNoIESlots))
                bad = "QUALSTAR:Invalid FirstEleReported %d for Copy IE Elements";
            else if (c_.type == 4 && past_range(c_.start, lib_->iFirstDriveEleAddr, lib_->iDrivesInLib))
                bad = "QUALSTAR:Invalid FirstEleReported %d for Copy Drive Elements";
            if (bad) {
                TLEDebugMsg(__FILE__, __LINE__, bad, int(c_.start));
                TLECompleteLibCheckCondition(req_, 5, 0x21, 0x01);
                return true;
            }
            return false;
        }
    }
    return false;
}

void Report::clamp() {
    const uint32_t slots = uint32_t(std::max(lib_->iNoSlots, 0)),
                   ies = uint32_t(std::max(lib_->iNoIESlots, 0)),
                   drives = uint32_t(std::max(lib_->iDrivesInLib, 0));
    // Moves a start below the range up to its first element. The signed 64-bit comparison leaves
    // the start alone when the first address is negative.
    auto raise = [&](int32_t first) {
        if (int64_t(c_.start) < first) c_.start = uint32_t(first);
    };
    switch (c_.type) {
        case 0: {
            // With 20 slots, 4 IE slots, 2 drives and 1 transport, 27 elements are possible, so a
            // request for FFFFh becomes 27. The buffer is sized from this clamped number.
            uint32_t possible = slots + ies + drives + uint32_t(transports_);
            if (c_.num > possible) {
                TLEDebugMsg(__FILE__, __LINE__, "RES: Ele requested %d, possible %d", int(c_.num),
                            int(possible));
                c_.num = possible;
            }
            // The other variants keep the host's start for type 0, so a start that lies in no
            // range is refused later by run().
            if (v_ == V::K240 || v_ == V::K230) raise(lib_->iLibEleAddress);
            break;
        }
        case 1:
            if (c_.num > uint32_t(transports_)) {
                TLEDebugMsg(__FILE__, __LINE__, "RES: MedTranspEle Requested > 1 ");
                c_.num = uint32_t(transports_);
            }
            raise(lib_->iLibEleAddress);
            break;
        case 2:
            if (c_.num > slots) {
                TLEDebugMsg(__FILE__, __LINE__, "RES: StorEle Requested > NoSlots");
                c_.num = slots;
            }
            raise(lib_->iFirstSlotEleAddr);
            break;
        case 3:
            if (c_.num > ies) c_.num = ies;
            raise(lib_->iFirstIEEleAddr);
            break;
        case 4:
            if (c_.num > drives) {
                TLEDebugMsg(__FILE__, __LINE__, "RES: DataXferEle Requested > DrivesInLib");
                c_.num = drives;
            }
            raise(lib_->iFirstDriveEleAddr);
            break;
        default:
            break;
    }
}

uint8_t first_drive_type(const VIRTUAL_LIBRARY *lib) {
    // Without a usable first drive the result is FFh, which the transport code tables also answer
    // with FFh.
    if (lib->iDrivesInLib <= 0 || lib->pDrives == nullptr || lib->pDrives[0] == nullptr) return 0xFF;
    return uint8_t(lib->pDrives[0]->iDriveType);
}

void Report::lengths() {
    const bool t = c_.voltag;
    switch (v_) {
        case V::Generic:
            // 52 bytes with a volume tag (12 of head, 36 of tag, 4 more) or 16 without, plus four
            // bytes that begin with the media domain and type.
            S_ = t ? 56 : 20;
            if ((c_.dvcid && (stk_model(lib_) || lib_->iLibType == 2)) || lib_->iLibType == 2) {
                form_ = DriveForm::Ident;
                // The identifier starts at byte 48 with a volume tag and at 12 without. It takes
                // four header bytes, ten of serial and four of FFh: 48 + 18 = 66 and 12 + 18 = 30.
                // Without DVCID it shrinks to 8 bytes, giving 56 and 20.
                D_ = c_.dvcid ? (t ? 66 : 30) : (t ? 56 : 20);
            } else if (!c_.dvcid && atl_model(lib_)) {
                form_ = DriveForm::ATL;
                D_ = t ? 90 : 18;
                if (t)
                    TLEDebugMsg(__FILE__, __LINE__, "ATL Lib VolTag SET, DT Desc Len 90");
                else
                    TLEDebugMsg(__FILE__, __LINE__, "ATL Lib VolTag NOT SET, DT Desc Len %d", int(D_));
            } else {
                // The slot layout and its four code bytes, followed by 32 bytes for the serial: 56
                // + 32 = 88 and 20 + 32 = 52.
                D_ = t ? 88 : 52;
            }
            break;
        case V::K240: {
            S_ = t ? 52 : 16;
            // A page header states one descriptor length for all its drives, so the first drive's
            // type decides for the whole page.
            uint8_t dt = first_drive_type(lib_);
            if (c_.dvcid) {
                // 12 bytes of head and a 38-byte identifier (4 + 8 + 16 + 10). The two drive types
                // below carry a serial of 12, hence 52.
                D_ = 50;
                if (dt == 14 || dt == 22) {
                    TLEDebugMsg(__FILE__, __LINE__, "The drive is HARLAN K320");
                    D_ = 52;
                }
            } else {
                D_ = t ? 52 : 16;
            }
            break;
        }
        case V::K230:
            S_ = t ? 52 : 12;
            D_ = c_.dvcid ? 80 : (t ? 52 : 12);
            break;
        case V::K310:
            S_ = t ? 52 : 12;
            D_ = c_.dvcid ? 52 : (t ? 52 : 12);
            break;
        case V::Sony:
            S_ = c_.dvcid ? (t ? 58 : 22) : (t ? 54 : 18);
            // With DVCID, a 38-byte identifier goes in before the two closing bytes that
            // templates() sets: 52 + 38 + 2 = 92 with a volume tag, 16 + 38 + 2 = 56 without.
            D_ = c_.dvcid ? (t ? 92 : 56) : (t ? 54 : 18);
            break;
        case V::Qualstar:
            S_ = t ? 52 : 16;
            D_ = t ? 68 : 32;
            break;
    }
}

void Report::templates() {
    const bool t = c_.voltag;
    // Sets what the forms share: a placeholder address, the flags in byte 2, optionally FFh in the
    // source address at bytes 10 and 11, and a blank volume tag in bytes 12 to 47. The arrays
    // start out zeroed, so bytes not named here go out as zero unless an element sets them.
    auto base = [&](uint8_t *p, uint8_t flags, bool source_ff) {
        p[0] = p[1] = 0xFF;
        p[2] = flags;
        if (source_ff) p[10] = p[11] = 0xFF;
        if (t) memset(p + 12, ' ', 36);
    };
    if (v_ == V::Generic) {
        base(tt_, 0x08, true);
        base(ts_, 0x08, true);
        uint32_t m = t ? 52 : 16;
        // FFh in the media bytes stands until an element supplies codes. slot() rewrites its pair
        // each time, while transport() and ie() send theirs as set here.
        tt_[m] = tt_[m + 1] = ts_[m] = ts_[m + 1] = 0xFF;
        base(ti_, 0x3A, false);
        ti_[m] = ti_[m + 1] = 0xFF;
        if (form_ == DriveForm::Generic) {
            base(td_, 0x00, true);
            uint32_t k = t ? 52 : 16;
            td_[k] = td_[k + 1] = td_[k + 2] = td_[k + 3] = 0xFF;
            memset(td_ + k + 4, ' ', 32);
        } else {
            td_[0] = td_[1] = td_[10] = td_[11] = 0xFF;
        }
        return;
    }
    // Byte 2 for transport, slots, IE slots and drives, in that order; the variants below change
    // single entries before base() uses them.
    uint8_t f[4] = {0x00, 0x08, 0x38, 0x00};
    if (v_ == V::K240) f[3] = c_.dvcid ? 0x04 : 0x00;
    if (v_ == V::K310) {
        f[2] = 0x3A;
        f[3] = c_.dvcid ? 0x04 : 0x00;
    }
    if (v_ == V::Sony) {
        f[0] = 0x01;
        f[1] = 0x09;
        f[2] = 0x3B;
        f[3] = 0x09;
    }
    base(tt_, f[0], true);
    base(ts_, f[1], true);
    base(ti_, f[2], false);
    base(td_, f[3], true);
    if (v_ == V::K230 || v_ == V::K240) td_[6] = 0x30;
    if (v_ == V::Sony) {
        for (uint8_t *p : {tt_, ts_, ti_}) {
            // The last two bytes are found from the descriptor length, so lengths() must have run
            // before templates().
            p[S_ - 2] = 0x07;
            p[S_ - 1] = 0x04;
        }
        td_[D_ - 2] = 0x07;
        td_[D_ - 1] = 0x04;
    }
}

Sec Report::section_at(uint32_t addr) const {
    // The ranges are tested in this order, so an address that lies in two of them belongs to the
    // first one matched. With two transports (K240), iLibEleAddress + 1 also counts as a
    // transport.
    if (addr >= uint32_t(lib_->iLibEleAddress) && addr < uint32_t(lib_->iLibEleAddress + transports_))
        return Sec::Transport;
    if (in_range(addr, lib_->iFirstIEEleAddr, lib_->iNoIESlots)) return Sec::IE;
    if (in_range(addr, lib_->iFirstDriveEleAddr, lib_->iDrivesInLib)) return Sec::Drives;
    if (in_range(addr, lib_->iFirstSlotEleAddr, lib_->iNoSlots)) return Sec::Slots;
    return Sec::None;
}

uint32_t Report::section_first(Sec s) const {
    switch (s) {
        case Sec::Transport:
            return uint32_t(lib_->iLibEleAddress);
        case Sec::Slots:
            return uint32_t(lib_->iFirstSlotEleAddr);
        case Sec::IE:
            return uint32_t(lib_->iFirstIEEleAddr);
        case Sec::Drives:
            return uint32_t(lib_->iFirstDriveEleAddr);
        case Sec::None:
            break;
    }
    return kNone;
}

uint32_t Report::section_count(Sec s) const {
    switch (s) {
        case Sec::Transport:
            return uint32_t(transports_);
        case Sec::Slots:
            return uint32_t(std::max(lib_->iNoSlots, 0));
        case Sec::IE:
            return uint32_t(std::max(lib_->iNoIESlots, 0));
        case Sec::Drives:
            return uint32_t(std::max(lib_->iDrivesInLib, 0));
        case Sec::None:
            break;
    }
    return 0;
}

// Bytes into the buffer at total, bounded by its size.
void Report::put_desc(const uint8_t *d, uint32_t n) {
    // The comparison comes first because cap_ - total_ is unsigned and would wrap once total_ has
    // passed cap_. The copy may be cut, but total_ still moves on by the full n, so later offsets
    // and counts stay those of the complete report.
    if (total_ < cap_) memcpy(buf_ + total_, d, std::min<size_t>(n, cap_ - total_));
    total_ += n;
}

void Report::close_desc() {
    ++count_;
    // Updates the page's byte count after each descriptor, so the header is right wherever the
    // walk stops. With the page at 8 and three 16-byte descriptors, total_ is 64 and the count is
    // 64 - 8 - 8 = 48.
    if (page_ + 8 <= cap_) put24(buf_ + page_ + 5, total_ - page_ - 8);
}

// The page header of a section; false when the report is finished instead.
bool Report::open_page(Sec s) {
    const int64_t left = int64_t(c_.alloc) - total_;
    // Fewer than 8 bytes left means that not even a page header fits.
    if (left <= 7) {
        bool header_only = false;
        if (count_ == 0) {
            if (v_ == V::K240) header_only = true;
            if ((v_ == V::K230 || v_ == V::K310) && s == Sec::Drives) header_only = true;
        }
        if (header_only) {
            header_only_ = true;
            if (v_ == V::K310) {
                header_only_count_ = 1;
                total_ = D_ + 16;
            } else {
                header_only_count_ = c_.num;
                // Sizes the report as if it had been built, so that a host with a tiny allocation
                // learns what to ask for. Twenty slots of 52 bytes give 20 * 52 + 16 = 1056, the
                // data header and one page header included.
                total_ = c_.num * section_len(s) + 16;
            }
            TLEDebugMsg(__FILE__, __LINE__, "MV250: uiBytesCopied=%d", int(total_));
        }
        return false;
    }
    // Must be taken before put_desc() moves total_, because close_desc() finds the page header
    // through it.
    page_ = total_;
    uint8_t h[8] = {};
    h[0] = uint8_t(s == Sec::Transport ? 1 : s == Sec::Slots ? 2 : s == Sec::IE ? 3 : 4);
    // 80h announces the volume tag; ATL drive pages carry C0h instead.
    if (c_.voltag) h[1] = (s == Sec::Drives && form_ == DriveForm::ATL) ? 0xC0 : 0x80;
    h[3] = uint8_t(section_len(s));
    put_desc(h, 8);
    return true;
}

void Report::transport(uint32_t addr) {
    uint8_t *p = tt_;
    put16(p, addr);
    // A transport is reported as empty and without a source, whatever the template held; clearing
    // bit 7 of byte 9 marks the source address as not valid.
    p[2] &= uint8_t(~(kFull | kAccess));
    p[9] &= 0x7F;
    put16(p + 10, 0);
    if (c_.voltag) memset(p + 12, 0, 12);
    put_desc(p, S_);
    close_desc();
}

// Patches ts_ for slot i and sends it. Bytes this method does not touch keep what the previous
// slot left: a full slot writes at most 12 bytes of the tag, so the rest is blank from the
// template until an empty slot has zeroed all 36, and zero from then on. Changing the order of
// slots or of these writes therefore changes the output.
void Report::slot(int i) {
    const SLOT &s = lib_->pSlots[i];
    uint8_t *p = ts_;
    uint32_t addr = uint32_t(lib_->iFirstSlotEleAddr + i);
    put16(p, addr);
    const uint32_t m = c_.voltag ? 52 : 16;
    if (s.iSlotStatus == 1) {
        p[2] |= kFull;
        uint32_t src = uint32_t(s.iSrcEleAddr);
        // A K230 slot with no recorded source names itself as the source.
        if (v_ == V::K230 && src == 0) src = addr;
        p[9] |= 0x80;
        put16(p + 10, src);
        const char *bc = s.pVirtualTape ? s.pVirtualTape->sBarCode : "";
        // K240 fills only 8 bytes of the volume tag with the barcode, the others 12; a shorter
        // barcode is padded with zeros.
        if (c_.voltag) put_chars(p + 12, bc, v_ == V::K240 ? 8 : 12);
        if (v_ == V::Generic) {
            // Media type 0 is in neither code table, so a full slot without a tape object reports
            // FFh for both bytes.
            uint8_t mt = s.pVirtualTape ? s.pVirtualTape->ucMediaType : 0;
            p[m] = GetMediaDomain(mt);
            p[m + 1] = GetMediaType(mt);
        }
    } else {
        p[2] &= uint8_t(~kFull);
        p[9] &= 0x7F;
        put16(p + 10, 0);
        if (c_.voltag) memset(p + 12, 0, 36);
        if (v_ == V::Generic) p[m] = p[m + 1] = 0xFF;
    }
    put_desc(p, S_);
    close_desc();
}

void Report::ie(int i) {
    const IE_SLOT &s = lib_->pIESlots[i];
    uint8_t *p = ti_;
    put16(p, uint32_t(lib_->iFirstIEEleAddr + i));
    // The full flag and the address are all that vary between IE descriptors. The other flags of
    // byte 2 come from the template, so the bit is set or cleared on its own.
    if (s.iIESlotStatus == 1)
        p[2] |= kFull;
    else
        p[2] &= uint8_t(~kFull);
    if (c_.voltag) memset(p + 12, 0, 36);
    put_desc(p, S_);
    close_desc();
}

void Report::drive(int i) {
    const VIRTUAL_TAPE_DRIVE *d = lib_->pDrives[i];
    uint8_t *p = td_;
    put16(p, uint32_t(lib_->iFirstDriveEleAddr + i));
    // Incremented before use, so the first drive described gets 1 even when the walk began in the
    // middle of the drive range.
    ++drive_ordinal_;
    const bool full = drive_full(d);
    const bool t = c_.voltag;
    // Assigning the whole byte drops flags carried over from the previous drive. It must come
    // before the access and full flags are worked out below, or it would wipe them.
    if (v_ == V::K230 && c_.dvcid && TLEDriveStatus(d) != 2) p[2] = 0x08;
    if (TLEDriveStatus(d) == 2)
        p[2] &= uint8_t(~kAccess);
    else
        p[2] |= kAccess;
    if (full) {
        p[2] |= kFull;
        p[9] |= 0x80;
        put16(p + 10, uint32_t(d->iSrcEleAddr));
        // Written before the variant's own part: where K240 and K230 send an identifier, it starts
        // at byte 12 as well and replaces this barcode.
        if (t) put_chars(p + 12, drive_barcode(d), v_ == V::K240 ? 8 : 12);
    } else {
        p[2] &= uint8_t(~kFull);
        p[9] &= 0x7F;
        put16(p + 10, 0);
        if (t) memset(p + 12, v_ == V::K240 ? ' ' : 0, 36);
    }
    // Stays null for an empty drive, and for a full one without a tape object, so the Generic form
    // then reports FFh for both media codes.
    const VIRTUAL_TAPE *tape = full ? d->pVirtualTape : nullptr;
    switch (v_) {
        case V::Generic:
            if (form_ == DriveForm::Ident) {
                // The identifier starts right after the 36-byte volume tag, or right after the
                // 12-byte head when there is none.
                uint8_t *h = p + (t ? 48 : 12);
                h[0] = 0x02;
                h[1] = h[2] = 0;
                h[3] = c_.dvcid ? 0x0A : 0;
                if (c_.dvcid) {
                    put_chars(h + 4, d->sSerialNumber, 10);
                    // These four bytes lie beyond the identifier's stated length of 0Ah (the
                    // serial alone), yet still belong to the descriptor that lengths() sized.
                    memset(h + 14, 0xFF, 4);
                } else {
                    memset(h + 4, 0xFF, 4);
                }
            } else if (form_ == DriveForm::ATL) {
                if (t) put_chars(p + 52, d->sSerialNumber, 10);
                TLEDebugMsg(__FILE__, __LINE__, "ATL DT Desc: Copying %d bytes",
                            int(std::min<int64_t>(D_, int64_t(c_.alloc) - total_)));
            } else {
                uint8_t *k = p + (t ? 52 : 16);
                k[0] = tape ? GetMediaDomain(tape->ucMediaType) : 0xFF;
                k[1] = tape ? GetMediaType(tape->ucMediaType) : 0xFF;
                k[2] = _GetGenTransportDomain(lib_);
                k[3] = _GetGenTransportType(lib_);
                put_blank_padded(k + 4, d->sSerialNumber, 12);
            }
            break;
        case V::K240: {
            p[6] = 0x30;
            p[7] = uint8_t(drive_ordinal_);
            // The K240 template sets bit 04h of the flags when DVCID is asked for; these three
            // products clear it again. The names are looked for anywhere in the strings, not just
            // at the start.
            if (strstr(lib_->sVendorID, "HARLAN") &&
                (strstr(lib_->sProductID, "KT0610") || strstr(lib_->sProductID, "KT0620") ||
                 strstr(lib_->sProductID, "KT0640")))
                p[2] &= uint8_t(~0x04);
            if (c_.dvcid) {
                static const int kIdentTypes[] = {3, 7, 16, 17, 20, 23, 14, 22};
                bool ident = std::find(std::begin(kIdentTypes), std::end(kIdentTypes), d->iDriveType) !=
                             std::end(kIdentTypes);
                bool k320 = d->iDriveType == 14 || d->iDriveType == 22;
                if (ident) {
                    put_identifier(p + 12, k320 ? 0x24 : 0x22, d, 10);
                    // put_identifier() has laid ten characters of serial at p + 40; this replaces
                    // them with a field of twelve, which only the 52-byte descriptor has room for.
                    if (k320 && D_ >= 52) {
                        // The serial right-justified in twelve "0" characters.
                        size_t n = strnlen(d->sSerialNumber, 12);
                        memset(p + 40, '0', 12);
                        // The limit of 12 on n keeps the start of the copy inside the field. A
                        // ten-character serial "ABC1234567" is copied to p + 42 and reads
                        // "00ABC1234567".
                        memcpy(p + 40 + 12 - n, d->sSerialNumber, n);
                    }
                } else {
                    p[12] = 0x02;
                    p[13] = 0x00;
                    p[14] = 0x00;
                    p[15] = 0x0A;
                    put_chars(p + 16, d->sSerialNumber, 12);
                }
            }
            break;
        }
        case V::K230:
            if (t || c_.dvcid) {
                p[6] = 0x20;
                p[7] = uint8_t(drive_ordinal_ + 1);
            }
            if (c_.dvcid) put_identifier(p + 12, 0x22, d, 10);
            break;
        case V::K310:
            if (c_.dvcid) {
                p[2] = 0x04;
                p[4] = 0x81;
                p[5] = 0x00;
                p[6] = 0x30;
                put_identifier(p + 12, 0x24, d, 12);
            }
            break;
        case V::Sony:
            if (c_.dvcid) put_identifier(p + (t ? 52 : 16), 0x22, d, 10);
            break;
        case V::Qualstar:
            put_chars(p + (t ? 52 : 20), d->sSerialNumber, 12);
            break;
    }
    // For these variants run_section() has already made sure that a whole descriptor fits. The
    // others send as much of the drive's descriptor as the allocation leaves, which brings total_
    // exactly to the allocation and ends the walk.
    const bool whole_only = v_ == V::K240 || v_ == V::K230 || v_ == V::K310;
    uint32_t n =
        whole_only ? D_ : uint32_t(std::min<int64_t>(D_, std::max<int64_t>(0, int64_t(c_.alloc) - total_)));
    put_desc(p, n);
    close_desc();
}

// Runs one section from *addr; *addr becomes the address after its last element. 0 to go on, else
// the report is finished (*done).
uint32_t Report::run_section(Sec s, uint32_t *addr, bool *done) {
    // The caller passes an address inside section s. The walk ends at the requested number of
    // elements, at the end of the range or when the allocation runs out; *done is set in the first
    // and last case, so that run() does not look for a next range.
    const uint32_t first = section_first(s), n = section_count(s);
    if (!open_page(s)) {
        *done = true;
        return 0;
    }
    const bool whole_only_ie = v_ == V::K240;
    const bool whole_only_drive = v_ == V::K240 || v_ == V::K230 || v_ == V::K310;
    while (count_ < c_.num && *addr >= first && *addr < first + n) {
        const int64_t left = int64_t(c_.alloc) - total_;
        const int i = int(*addr - first);
        switch (s) {
            case Sec::Transport:
                if (whole_only_ie && left < int64_t(S_)) {
                    *done = true;
                    return 0;
                }
                transport(*addr);
                break;
            case Sec::Slots:
                // Slots are built without checking the allocation, since the buffer has room for
                // all requested elements; finish() cuts what is sent.
                slot(i);
                break;
            case Sec::IE:
                // In every variant an IE descriptor that does not fit whole ends the report and is
                // not counted.
                if (left < int64_t(S_)) {
                    *done = true;
                    return 0;
                }
                ie(i);
                break;
            case Sec::Drives:
                if (whole_only_drive && left < int64_t(D_)) {
                    *done = true;
                    return 0;
                }
                drive(i);
                // Reached by a cut descriptor or an exact fit. Either way there is no room for
                // another byte.
                if (total_ == c_.alloc) {
                    ++*addr;
                    *done = true;
                    return 0;
                }
                break;
            case Sec::None:
                break;
        }
        ++*addr;
    }
    if (count_ >= c_.num) *done = true;
    return 0;
}

uint32_t Report::byte_count() const {
    const uint32_t slots = uint32_t(std::max(lib_->iNoSlots, 0)),
                   ies = uint32_t(std::max(lib_->iNoIESlots, 0)),
                   drives = uint32_t(std::max(lib_->iDrivesInLib, 0));
    // These variants report the bytes of the report as built, less the 8-byte data header.
    if (v_ == V::K240 || v_ == V::K230 || v_ == V::K310) return total_ >= 8 ? total_ - 8 : 0;
    switch (c_.type) {
        case 0:
            // The size of the whole library, however little was asked for or fitted: the 32 is
            // four page headers. With 20 slots, 4 IE slots, 2 drives, S_ 20 and D_ 52 this gives
            // 480 + 104 + 20 + 32 = 636.
            return (slots + ies) * S_ + drives * D_ + S_ + 32;
        case 1:
            return S_ + 8;
        case 2:
        case 3:
            return c_.num * S_ + 8;
        case 4:
            return c_.num * D_ + 8;
        default:
            return 0;
    }
}

uint32_t Report::send(uint32_t n) {
    BUFF_HANDLE h = TLEBuffHandleOf(req_);
    // n can exceed the buffer because total_ is not bounded by it, so the length is cut to cap_
    // here. The dump below shows at most the first 1024 bytes.
    uint32_t copied = SendData(&h, buf_, uint32_t(std::min<size_t>(n, cap_)));
    TLEHexDump("RESDATA", buf_, int(std::min<uint32_t>(std::min<size_t>(n, cap_), 1024)));
    return copied;
}

// Rewrites the byte counts of the built transport, IE and drive pages (kNone: as built).
void Report::set_page_counts(uint32_t transport, uint32_t ie, uint32_t drive) {
    for (uint32_t at = 8; at + 8 <= std::min<size_t>(total_, cap_);) {
        // The built length is read before it is overwritten, because the step to the next page
        // needs the real size. Once rewritten, the counts no longer lead from page to page, so
        // this can run only once per report.
        uint32_t len = uint32_t(buf_[at + 5]) << 16 | uint32_t(buf_[at + 6]) << 8 | buf_[at + 7];
        uint32_t v = buf_[at] == 1 ? transport : buf_[at] == 3 ? ie : buf_[at] == 4 ? drive : kNone;
        if (v != kNone) put24(buf_ + at + 5, v);
        at += 8 + len;
    }
}

uint32_t Report::finish() {
    const uint32_t slots = uint32_t(std::max(lib_->iNoSlots, 0)),
                   ies = uint32_t(std::max(lib_->iNoIESlots, 0)),
                   drives = uint32_t(std::max(lib_->iDrivesInLib, 0));
    uint32_t first = c_.start, count = header_only_ ? header_only_count_ : count_;
    // Uses total_, which open_page() has replaced with the full size in the header-only case.
    uint32_t bytes = byte_count();
    if (header_only_ && v_ == V::K230) bytes = total_ - 8 + 15 * c_.num;
    if (v_ == V::K240) {
        if (!header_only_) {
            // The transport page counts both transports; a request for FFFFh elements has the
            // drive page count every drive.
            set_page_counts(2 * S_, kNone, asked_ == 0xFFFF ? drives * D_ : kNone);
        }
        if (c_.type == 0 && c_.start == 1) {
            // Here the data header describes the complete request, with S_ bytes for each element
            // and four page headers, even if fewer descriptors were built.
            first = 1;
            count = std::min(c_.num, slots + ies + drives + 2);
            bytes = count * S_ + 32;
        }
    }
    if (v_ == V::K230 && !header_only_) set_page_counts(kNone, ies * S_, std::min(c_.num, drives) * D_);
    // c_.start is the value after clamp() has raised it, not necessarily the one in the CDB.
    if (v_ == V::K230 && c_.type == 0 && c_.start == 0) {
        first = 1;
        count = slots + ies + drives + 1;
        if (c_.voltag) bytes = count * 52 + 32;
    }
    // The data header goes into the 8 bytes that total_ skipped at the start. The buffer always
    // has them, as cap_ is at least 48.
    put16(buf_, first);
    put16(buf_ + 2, count);
    buf_[4] = 0;
    put24(buf_ + 5, bytes);

    uint32_t n;
    if (header_only_) {
        TLEDebugMsg(__FILE__, __LINE__, "MV250: send data header only");
        // Header-only answers arise with an allocation of at most 15 bytes, so the longer K240
        // form adds no more than 7 zeroed bytes to the header.
        n = (v_ == V::K240 && c_.start == 0) ? c_.alloc : 8;
    } else {
        n = std::min(total_, c_.alloc);
    }
    // sent_alloc_ is the host's own limit. It matters for K310, whose c_.alloc has been raised,
    // and for a header-only answer to an allocation below 8.
    uint32_t copied = send(std::min(n, sent_alloc_));
    TLEDebugMsg(__FILE__, __LINE__, "RES: SUCCESS, Elements Copied %d, Bytes Copied %d", int(count_),
                int(copied));
    CallZAVivuCallBack(req_, 0, copied, 0);
    return 0;
}

// The order matters: transports_ feeds clamp(), asked_ and sent_alloc_ must be saved before their
// sources change, the lengths size the buffer, and the templates need the lengths and form. Each
// path completes the request once, by a check condition or by the callback, and returns 0; the
// outcome is in the completion, not in the return value.
uint32_t Report::run() {
    trace_open();
    transports_ = v_ == V::K240 ? 2 : 1;
    if (refuse_cdb()) return 0;
    asked_ = c_.num;
    sent_alloc_ = c_.alloc;
    // The K310 describes its whole element map in the header whatever the allocation, so that a
    // host reading the header first learns the size to ask for; only what is sent is cut.
    if (v_ == V::K310) c_.alloc = kWholeReport;
    clamp();
    lengths();
    // The longest descriptor times the elements, the data header and five page headers.
    size_t longest = std::max(S_, D_);
    // For 27 elements and a longest descriptor of 88 bytes this is 27 * 88 + 48 = 2424.
    cap_ = size_t(c_.num) * longest + 8 + 8 * 5;
    if (g_fail_allocs.load() > 0) {
        g_fail_allocs--;
        buf_ = nullptr;
    } else {
        buf_ = static_cast<uint8_t *>(calloc(1, cap_));
    }
    if (buf_ == nullptr) {
        TLEDebugMsg(__FILE__, __LINE__, "%s", no_memory_text());
        TLECompleteLibCheckCondition(req_, 4, 0x40, 0x01);
        return 0;
    }
    TLEDebugMsg(__FILE__, __LINE__, "READELE: FirstEleRep %d, NoEleReq %d, EleType %d AllocLen %d, VolTag %d",
                int(c_.start), int(c_.num), int(c_.type), int(c_.alloc), int(c_.voltag));
    // Reached when the host asked for no elements or when clamp() found the range empty. The
    // answer is a data header that is zero apart from the start address, and that start is not
    // checked against the ranges.
    if (c_.num == 0) {
        put16(buf_, c_.start);
        uint32_t copied = send(std::min<uint32_t>(8, sent_alloc_));
        TLEDebugMsg(__FILE__, __LINE__, "RES: SUCCESS, uiNoElements is 0, Bytes Copied %d", int(copied));
        CallZAVivuCallBack(req_, 0, copied, 0);
        return 0;
    }
    templates();
    uint32_t addr = c_.start;
    Sec s = section_at(addr);
    if (s == Sec::None) {
        TLEDebugMsg(__FILE__, __LINE__, "RES: Invalid FirstEleReported %d", int(addr));
        TLEDebugMsg(__FILE__, __LINE__, "!!!!! RES: Invalid Ele");
        TLECompleteLibCheckCondition(req_, 5, 0x21, 0x01);
        return 0;
    }
    // Upwards through the ranges; each range is visited at most once.
    for (int visited = 0; visited < 5 && s != Sec::None; ++visited) {
        bool done = false;
        run_section(s, &addr, &done);
        if (done) break;
        // addr is now one past the section. If another range begins right there the same address
        // comes back, otherwise the next higher start.
        uint32_t next = GetNextHighestEleAddr(lib_, addr);
        if (next == kNone || next < addr) break;
        addr = next;
        s = section_at(addr);
        // Stops when ranges overlap and the new address falls inside a section instead of at its
        // beginning.
        if (s != Sec::None && addr != section_first(s)) break;
    }
    return finish();
}

uint32_t read_element_status(PVIRTUAL_LIBRARY lib, TLE_REQUEST *req, V v) {
    // The buffer lives until run() has returned, so it is still there while the data is sent and
    // the callback runs.
    Report r(lib, req, v);
    return r.run();
}

}  // namespace

void TLEFailNextReportBuffers(int n) {
    // Applies to the next n reports of any library, as the counter is shared by the whole process.
    g_fail_allocs = n;
}

uint32_t LibReadEleStatus(PVIRTUAL_LIBRARY lib, TLE_REQUEST *req) {
    return read_element_status(lib, req, V::Generic);
}
uint32_t HARLANK240LibReadEleStatus(PVIRTUAL_LIBRARY lib, TLE_REQUEST *req) {
    return read_element_status(lib, req, V::K240);
}
uint32_t HARLANK310LibReadEleStatus(PVIRTUAL_LIBRARY lib, TLE_REQUEST *req) {
    return read_element_status(lib, req, V::K310);
}
uint32_t SonyLib_ReadEleStatus(PVIRTUAL_LIBRARY lib, TLE_REQUEST *req) {
    return read_element_status(lib, req, V::Sony);
}
uint32_t QualstarLib_ReadEleStatus(PVIRTUAL_LIBRARY lib, TLE_REQUEST *req) {
    return read_element_status(lib, req, V::Qualstar);
}
uint32_t HARLANK230LibReadEleStatus(PVIRTUAL_LIBRARY lib, TLE_REQUEST *req) {
    return read_element_status(lib, req, V::K230);
}

uint32_t GetNextHighestEleAddr(PVIRTUAL_LIBRARY lib, uint32_t cur) {
    struct Range {
        int32_t first, n;
    };
    // The transport's count of 1 only marks the range as not empty; n is not used to find its end,
    // so it also serves K240 with two transports.
    const Range ranges[] = {{lib->iLibEleAddress, 1},
                            {lib->iFirstIEEleAddr, lib->iNoIESlots},
                            {lib->iFirstDriveEleAddr, lib->iDrivesInLib},
                            {lib->iFirstSlotEleAddr, lib->iNoSlots}};
    uint32_t next = kNone;
    bool at_start = false;
    for (const Range &r : ranges) {
        // A range without elements has no start to walk to.
        if (r.n <= 0 || r.first < 0) continue;
        if (uint32_t(r.first) == cur) at_start = true;
        if (uint32_t(r.first) > cur) next = std::min(next, uint32_t(r.first));
    }
    // With ranges starting at 0, 10, 500 and 1000, an address of 14 gives 500, 500 gives 500
    // itself, and 1020 gives kNone.
    if (at_start) next = cur;
    TLEDebugMsg(__FILE__, __LINE__, "GetNext Ele, Cur %d, Next %d", int(cur), int(next));
    return next;
}

// slot() and drive() send this code right after the one from GetMediaDomain(): media type 7 gives
// 4Ch, then 02h. Types not listed give FFh.
uint8_t GetMediaType(uint8_t m) {
    switch (m) {
        case 1:
            return 0x44;
        case 2:
            return 0x01;
        case 3:
        case 15:
            return 0x53;
        case 4:
        case 5:
            return 0x52;
        case 6:
            return 0x50;
        case 7:
            return 0x02;
        case 16:
            return 0x03;
        case 19:
            return 0x04;
        default:
            return 0xFF;
    }
}

uint8_t GetMediaDomain(uint8_t m) {
    switch (m) {
        case 1:
        case 3:
        case 15:
            return 0x01;
        case 2:
        case 7:
        case 19:
            return 0x4C;
        case 4:
        case 5:
        case 6:
            return 0x00;
        default:
            return 0xFF;
    }
}

// Goes by the library's first drive, so each drive of a mixed library reports the same domain and
// type. A first drive of type 7 gives 4Ch here and 34h from _GetGenTransportType().
uint8_t _GetGenTransportDomain(PVIRTUAL_LIBRARY lib) {
    switch (first_drive_type(lib)) {
        case 0:
        case 1:
        case 2:
        case 15:
            return 0x01;
        case 3:
        case 7:
        case 16:
        case 17:
        case 20:
        case 23:
            return 0x4C;
        case 4:
        case 5:
        case 6:
        case 19:
            return 0x00;
        default:
            return 0xFF;
    }
}

uint8_t _GetGenTransportType(PVIRTUAL_LIBRARY lib) {
    switch (first_drive_type(lib)) {
        case 0:
            return 0x04;
        case 1:
            return 0x07;
        case 2:
            return 0x14;
        case 3:
        case 16:
            return 0x31;
        case 4:
            return 0x02;
        case 5:
        case 19:
            return 0x01;
        case 6:
            return 0x09;
        case 7:
        case 17:
            return 0x34;
        case 15:
            return 0x15;
        case 20:
            return 0x36;
        case 23:
            return 0x37;
        default:
            return 0xFF;
    }
}

void FillEleAddrAssigPage(uint8_t *page, PVIRTUAL_LIBRARY lib) {
    if (page == nullptr || lib == nullptr) return;
    // For other library types byte 0 stays as the caller set it. Bytes 1, 4 and 5 are not written
    // for any type, so the caller must have prepared them.
    if (lib->iLibType == 6 || lib->iLibType == 7) page[0] = 0x1D;
    put16(page + 2, uint32_t(lib->iLibEleAddress));
    put16(page + 6, uint32_t(lib->iFirstSlotEleAddr));
    put16(page + 8, uint32_t(lib->iNoSlots));
    put16(page + 10, uint32_t(lib->iFirstIEEleAddr));
    put16(page + 12, uint32_t(lib->iNoIESlots));
    put16(page + 14, uint32_t(lib->iFirstDriveEleAddr));
    // The last field ends at byte 17, so the page needs at least 18 bytes. As with the other
    // fields, only the low 16 bits are stored.
    put16(page + 16, uint32_t(lib->iDrivesInLib));
}
