// Header attribute editors, the change-token guard, and the GUID and ownership operations.
#include "bvpart_attr.h"

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <strings.h>
#include <uuid/uuid.h>

#include "bvlabel.h"
#include "bvnmgr_trace.h"
#include "bvpart_road.h"
#include "label_util.h"
#include "scsi_sector.h"

namespace {

// Header buffers are char here while the bvlabel_ helpers take bytes; the cast keeps the same
// address, so offsets the helpers return index the char buffer directly.
const uint8_t *u8(const char *h) {
    return reinterpret_cast<const uint8_t *>(h);
}

// The sector rebuilt from the text before b, repl and the text from e on, zero-filled.
int rebuild(char *h, size_t b, size_t e, std::string_view repl) {
    // The length is taken before anything moves, because the tail copied below is bytes e up to n.
    // Putting a four-digit value where a three-digit one stood makes the text one byte longer and
    // shifts the whole tail by one.
    size_t n = bvlabel_text_len(u8(h));
    std::string t(h, b);
    t.append(repl);
    t.append(h + e, n - e);
    // The new text is built in a separate string and measured with its NUL before the buffer is
    // touched, so a refusal leaves the header as it was.
    if (t.size() + 1 > BVLABEL_TEXT_ROOM) return BVPART_TOO_SMALL;
    memset(h, 0, SECTOR_SIZE);
    memcpy(h, t.data(), t.size());
    return BVPART_OK;
}

// The value of name replaced by v; or, when the name is absent and `before` is given, name="v"
// inserted where the blank in front of `before` stands.
int set_attr(char *h, const char *name, std::string_view v, const char *before) {
    // b and e bound the value between its quotes, so a replacement keeps the name and both quotes
    // and swaps only the bytes in between.
    size_t b = 0, e = 0;
    int r = bvlabel_value(u8(h), name, &b, &e);
    if (r == 0) return rebuild(h, b, e, v);
    // Only an absent attribute goes on to the insertion. A result of -2 means the name was found
    // without a usable value, and inserting then would leave the name in the text twice.
    if (r == -2 || before == nullptr) return BVPART_MALFORMED;
    long at = bvlabel_find(u8(h), before);
    if (at < 0) return BVPART_MALFORMED;
    // The name brings its own leading blank and equals sign, and the closing blank replaces the
    // one that is cut out. Inserting qguid in front of owner turns the blank before owner= into:
    // blank, qguid="...", blank.
    std::string attr = std::string(name) + "\"" + std::string(v) + "\" ";
    return rebuild(h, size_t(at), size_t(at) + 1, attr);
}

// A UUID text read from a header into out.
int read_guid(const char *h, const char *name, char *out) {
    // Emptied first, so a caller that ignores the result sees an empty text and not what the
    // buffer held before.
    out[0] = '\0';
    size_t b = 0, e = 0;
    if (bvlabel_value(u8(h), name, &b, &e) != 0 || !bvlabel_is_uuid_text(h + b, e - b))
        return BVPART_MALFORMED;
    // The UUID check on the value has already passed, so exactly 36 characters are copied; out
    // needs 37 bytes.
    memcpy(out, h + b, 36);
    out[36] = '\0';
    return BVPART_OK;
}

// Looking at no more than max + 1 characters is enough to tell a value that fits from one that is
// too long, and it bounds the scan of an overlong string.
bool safe(const char *v, size_t max) {
    if (v == nullptr) return false;
    size_t n = strnlen(v, max + 1);
    return n <= max && bvlabel_is_safe_value(v, n);
}

// Values are checked before the device is touched, the type first.
bool type_ok(const char *op, int type) {
    if (part_type_ok(type)) return true;
    BVNMGR_TRACE(1, "INFO: %s() wrong type", op);
    return false;
}

// One operation of the common road: the editor changes the header, which is written back when it
// changed.
int edit_op(const char *op, int type, const PartDev &dev, const std::function<int(char *)> &edit) {
    // Constructed before the header is read and held until return, so it spans the read, the edit
    // and the write-back. Opening the device first would let the edit work on a header read
    // outside the lock.
    PartWriteLock serialised;
    PartLabel l;
    if (int r = part_road_open(op, type, dev, &l)) return r;
    char h[SECTOR_SIZE];
    // The editor works on a copy, which leaves l.header as it was read for the comparison below.
    memcpy(h, l.header, sizeof h);
    if (int r = edit(h)) {
        BVNMGR_TRACE(1, "INFO: %s() (%s) %s header not changed (%x)", op, l.dev.txt, l.dev.name, unsigned(r));
        return r;
    }
    // An edit that yields the same 512 bytes, such as claiming a disk for the owner it already
    // names, succeeds without a write.
    if (memcmp(h, l.header, sizeof h) == 0) return BVPART_OK;
    return part_road_write_header(&l, u8(h));
}

// The text is emptied before the device is opened, so every failure after the null check leaves an
// empty string. This only reads, and therefore does not take the write lock that edit_op holds.
int get_guid(const char *op, int type, const PartDev &dev, char *guid) {
    if (guid == nullptr) return -1;
    guid[0] = '\0';
    PartLabel l;
    if (int r = part_road_open(op, type, dev, &l)) return r;
    return retrieveBrevanGUID(reinterpret_cast<const char *>(l.header), guid);
}

// A null guid asks for a newly generated one. The buffer for it lives in this frame, which is long
// enough because edit_op runs the editor before it returns.
int update_guid(const char *op, int type, const PartDev &dev, const char *guid) {
    char fresh[BVPART_GUID_TEXT_LEN];
    if (guid == nullptr) {
        bvpart_new_guid(fresh);
        guid = fresh;
    }
    // A wrong type and a malformed GUID give the same code, and both are refused before the device
    // is opened.
    if (!type_ok(op, type) || !bvpart_guid_ok(guid)) return BVPART_NOT_FOUND;
    return edit_op(op, type, dev, [&](char *h) { return updateBrevanGUID(h, guid); });
}

// Reads the header through the common road and leaves the comparison to checdUdizidOwner, so a
// road error and a label answer come back through the same int.
int check_owner(const char *op, int type, const PartDev &dev, const char *owner) {
    if (owner == nullptr) return BVPART_NOT_FOUND;
    PartLabel l;
    if (int r = part_road_open(op, type, dev, &l)) return r;
    return checdUdizidOwner(reinterpret_cast<const char *>(l.header), owner);
}

// A null owner means this host. Public entry points for which a null is a caller's mistake must
// refuse it before they get here, or the disk would be claimed for this host.
int update_owner(const char *op, int type, const PartDev &dev, const char *owner) {
    char host[256];
    if (owner == nullptr) {
        getNodeNameEx(host);
        owner = host;
    }
    // The host name passes the same check as an owner given by the caller, since either ends up
    // between quotes in the header text.
    if (!type_ok(op, type) || !bvpart_owner_ok(owner)) return BVPART_NOT_FOUND;
    return edit_op(op, type, dev, [&](char *h) { return updateBrevanOwner2(h, owner); });
}

// The console's GUID text as a device of the GUID family.
bool console_guid(const char *fn, const char *text, uint8_t *guid) {
    // A null text is traced as an empty one, because it must not reach the %s; the conversion
    // still receives the original pointer.
    BVNMGR_TRACE(2, "INFO: %s() (%s)\n", fn, text ? text : "");
    return guid_text_to_bytes(text, guid);
}

}  // namespace

bool bvpart_owner_ok(const char *owner) {
    return safe(owner, BVPART_OWNER_MAX);
}

bool bvpart_guid_ok(const char *guid) {
    // The scan stops at 37 characters, so a valid UUID followed by anything else measures 37 and
    // is refused, not cut to its first 36.
    return guid && strnlen(guid, 37) == 36 && bvlabel_is_uuid_text(guid, 36);
}

bool bvpart_token_ok(const char *token) {
    return safe(token, BVPART_TOKEN_MAX);
}

void bvpart_new_guid(char *out) {
    uuid_t u;
    uuid_generate(u);
    // uuid_unparse_lower writes 36 characters and a NUL, which is exactly BVPART_GUID_TEXT_LEN.
    uuid_unparse_lower(u, out);
}

int retrieveBrevanSize(const char *header, int *size) {
    if (header == nullptr || size == nullptr) return BVPART_NOT_FOUND;
    *size = 0;
    uint32_t n = 0;
    // The number is parsed into an unsigned local first, so *size keeps its 0 when the attribute
    // is missing or malformed.
    if (bvlabel_size(u8(header), &n) != 0) return BVPART_MALFORMED;
    *size = int(n);
    return BVPART_OK;
}

int retrieveBrevanGUID(const char *header, char *guid) {
    if (header == nullptr || guid == nullptr) return BVPART_NOT_FOUND;
    // The leading blank in the name keeps this search from matching inside qguid=, where a q
    // stands in front of guid=.
    return read_guid(header, " guid=", guid);
}

int retrieveBrevanQGUID(const char *header, char *guid) {
    if (header == nullptr || guid == nullptr) return BVPART_NOT_FOUND;
    return read_guid(header, " qguid=", guid);
}

int updateBrevanSize(char *header, int length) {
    if (header == nullptr) return BVPART_NOT_FOUND;
    // Readers refuse any other number.
    if (length < 0 || uint32_t(length) > BVLABEL_TABLE_MAX) return BVPART_TOO_SMALL;
    // The name is six characters long, so at + 6 is the character right after the equals sign and
    // must be the opening quote. Without this test an unquoted size would let the value search run
    // on to the next quoted text and overwrite another attribute's value.
    long at = bvlabel_find(u8(header), " size=");
    if (at < 0 || header[at + 6] != '"') return BVPART_MALFORMED;
    // No insertion point is given, so a header without a size is refused as malformed.
    return set_attr(header, " size=", std::to_string(length), nullptr);
}

int updateBrevanGUID(char *header, const char *guid) {
    if (header == nullptr || guid == nullptr) return BVPART_NOT_FOUND;
    if (!bvpart_guid_ok(guid)) return BVPART_NOT_FOUND;
    // The GUID is only ever replaced here; a header that has none answers malformed.
    return set_attr(header, " guid=", guid, nullptr);
}

int updateBrevanQGuid(char *header, const char *guid) {
    if (header == nullptr || guid == nullptr) return BVPART_NOT_FOUND;
    if (!bvpart_guid_ok(guid)) return BVPART_NOT_FOUND;
    // When qguid is absent and there is no owner attribute to insert in front of, the edit fails
    // as malformed.
    return set_attr(header, " qguid=", guid, " owner=");
}

int updateBrevanOwner2(char *header, const char *owner) {
    if (header == nullptr || owner == nullptr) return BVPART_NOT_FOUND;
    if (!bvpart_owner_ok(owner)) return BVPART_NOT_FOUND;
    return set_attr(header, " owner=", owner, " size=");
}

int updateBrevanOwner(char *header) {
    char host[256];
    getNodeNameEx(host);
    return updateBrevanOwner2(header, host);
}

int checdUdizidOwner(const char *header, const char *owner) {
    if (header == nullptr || owner == nullptr) return BVPART_NOT_FOUND;
    size_t b = 0, e = 0;
    if (bvlabel_value(u8(header), " owner=", &b, &e) != 0) return BVPART_MALFORMED;
    std::string disk(header + b, e - b);
    // The lengths are compared first, since the bounded comparison alone would accept a longer
    // owner that merely starts with the stored one. HostA matches hosta, but not hosta1.
    if (disk.size() == strlen(owner) && strncasecmp(disk.c_str(), owner, disk.size()) == 0) return BVPART_OK;
    BVNMGR_TRACE(3, "INFO: checdUdizidOwner() OnDisk(%s) XML(%s)", disk.c_str(), owner);
    return BVPART_MISMATCH;
}

int updateBrevanChecksum(const char *expected, const char *token, char *header) {
    if (header == nullptr) return BVPART_NOT_FOUND;
    if (expected == nullptr) expected = "";
    if (token == nullptr) token = "";
    // The new token is checked before the stored one is looked at, so a bad token answers
    // 0x80000002 even when the expected token would not have matched either.
    if (!bvpart_token_ok(token)) return BVPART_NOT_FOUND;
    size_t b = 0, e = 0;
    int r = bvlabel_value(u8(header), " checksum=", &b, &e);
    if (r == -2) return BVPART_MALFORMED;
    // The comparison is made only when a stored token exists. The bypass ignores case but the
    // token does not: with AB12 stored, an expected ab12 answers 0x80000009.
    if (r == 0 && strcasecmp(expected, BVPART_TOKEN_BYPASS) != 0) {
        std::string_view stored(header + b, e - b);
        if (stored != std::string_view(expected)) {
            BVNMGR_TRACE(1, "INFO: updateBrevanChecksum() token mismatch");
            return BVPART_CHECKSUM;
        }
    }
    return set_attr(header, " checksum=", token, " signature=");
}

int GetBrevanPartitionGUID(int type, const SCSIAddress *addr, char *guid) {
    return get_guid("GetBrevanPartitionGUID", type, part_dev(addr), guid);
}

int UpdateBrevanPartitionGUID(int type, const SCSIAddress *addr, const char *guid) {
    return update_guid("UpdateBrevanPartitionGUID", type, part_dev(addr), guid);
}

int ChecdUdizidPartitionsOwnership(int type, const SCSIAddress *addr, const char *owner) {
    return check_owner("ChecdUdizidPartitionsOwnership", type, part_dev(addr), owner);
}

int UpdateBrevanPartitionsOwnership2(int type, const SCSIAddress *addr, const char *owner) {
    // A null is refused here because update_owner would take it to mean this host.
    if (owner == nullptr) return BVPART_NOT_FOUND;
    return update_owner("UpdateBrevanPartitionsOwnership2", type, part_dev(addr), owner);
}

int UpdateBrevanPartitionsOwnership(int type, const SCSIAddress *addr) {
    return update_owner("UpdateBrevanPartitionsOwnership", type, part_dev(addr), nullptr);
}

int GetBrevanPartitionGUID_guid(int type, const uint8_t *disk, char *guid) {
    if (disk == nullptr) return BVPART_NOT_FOUND;
    return get_guid("GetBrevanPartitionGUID_guid", type, part_dev(disk), guid);
}

int UpdateBrevanPartitionGUID_guid(int type, const uint8_t *disk, const char *guid) {
    // Only a null disk is refused; a null guid passes through and asks for a new UUID.
    if (disk == nullptr) return BVPART_NOT_FOUND;
    return update_guid("UpdateBrevanPartitionGUID_guid", type, part_dev(disk), guid);
}

int ChecdUdizidPartitionsOwnership_guid(int type, const uint8_t *disk, const char *owner) {
    if (disk == nullptr) return BVPART_NOT_FOUND;
    return check_owner("ChecdUdizidPartitionsOwnership_guid", type, part_dev(disk), owner);
}

int UpdateBrevanPartitionsOwnership2_guid(int type, const uint8_t *disk, const char *owner) {
    if (disk == nullptr || owner == nullptr) return BVPART_NOT_FOUND;
    return update_owner("UpdateBrevanPartitionsOwnership2_guid", type, part_dev(disk), owner);
}

int UpdateBrevanPartitionsOwnership_guid(int type, const uint8_t *disk) {
    if (disk == nullptr) return BVPART_NOT_FOUND;
    return update_owner("UpdateBrevanPartitionsOwnership_guid", type, part_dev(disk), nullptr);
}

int ConsoleChecdUdizidPartitionsOwnershipGUID(int, const char *disk, const char *owner) {
    uint8_t g[16];
    if (!console_guid("ConsoleChecdUdizidPartitionsOwnershipGUID", disk, g)) return BVPART_NOT_FOUND;
    return ChecdUdizidPartitionsOwnership_guid(1, g, owner);
}

int ConsoleUpdateBrevanPartitionsOwnership2GUID(int, const char *disk, const char *owner) {
    uint8_t g[16];
    if (!console_guid("ConsoleUpdateBrevanPartitionsOwnership2GUID", disk, g)) return BVPART_NOT_FOUND;
    return UpdateBrevanPartitionsOwnership2_guid(1, g, owner);
}

int ConsoleUpdateBrevanPartitionsOwnershipGUID(int, const char *disk) {
    uint8_t g[16];
    if (!console_guid("ConsoleUpdateBrevanPartitionsOwnershipGUID", disk, g)) return BVPART_NOT_FOUND;
    return UpdateBrevanPartitionsOwnership_guid(1, g);
}
