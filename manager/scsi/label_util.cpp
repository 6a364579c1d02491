// Label helpers: retry decision, CHS arithmetic, geometry and re-read, transfer limit, texts, CRC.
#include "label_util.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <linux/fs.h>
#include <linux/hdreg.h>
#include <scsi/scsi.h>
#include <string>
#include <unistd.h>

#include "bv_byteorder.h"
#include "bv_clock.h"
#include "bv_crc32.h"
#include "bv_hex.h"
#include "bvnmgr_trace.h"
#include "kbv_abi.h"
#include "kbv_node.h"
#include "qlnxml.h"
#include "resgate_util.h"

// The code is compared as unsigned so that a negative int falls into the 0x8000xxxx ranges.
// 0x80000000 to 0x80000005 ask for a retry, 0x80000006 to 0x8000000A do not, and anything else, 0
// included, is traced as unknown and not retried.
int IsSCSIRetryNeed(int code) {
    uint32_t c = uint32_t(code);
    if (c >= 0x80000000u && c <= 0x80000005u) {
        BVNMGR_TRACE(1, "RETRY NEED %x", c);
        return 1;
    }
    if (c >= 0x80000006u && c <= 0x8000000Au) {
        BVNMGR_TRACE(1, "NO RETRY NEED %x", c);
        return 0;
    }
    BVNMGR_TRACE(0, "UNKNOW ERROR CODE %x", c);
    return 0;
}

uint8_t *GUIDmemcpyHex(uint8_t *dest, const char *text, int count) {
    // The one hexadecimal decoder of the management library is the core client's.
    return static_cast<uint8_t *>(memcpyHex(dest, text, count));
}

// Bytes keep the order of the text, with no swapping of the leading fields: "7a7a7a7a-0000-..."
// starts 7a 7a 7a 7a 00 00. Dashes are skipped between digit pairs and exactly 16 pairs are
// required. Decoding goes through a local buffer, so out stays untouched on failure.
bool guid_text_to_bytes(const char *text, uint8_t *out) {
    if (text == nullptr || out == nullptr) return false;
    uint8_t b[16];
    int n = 0;
    for (const char *p = text; *p; ++p) {
        if (*p == '-') continue;
        if (n == 16 || bv_hex_value(p[0]) < 0 || bv_hex_value(p[1]) < 0) return false;
        b[n++] = uint8_t(bv_hex_value(p[0]) << 4 | bv_hex_value(p[1]));
        ++p;
    }
    if (n != 16) return false;
    memcpy(out, b, 16);
    return true;
}

// Returns -1 only for a null g. An empty name, a failed open or a failed query still returns 0 and
// leaves the default geometry: 20000 sectors give 9 cylinders of 2048 sectors.
int get_cylindersize(const char *name, DiskGeometry *g, uint32_t sector_count) {
    if (g == nullptr) return -1;
    *g = {2048, 64, 32, sector_count / 2048};
    if (name == nullptr || name[0] == '\0') return 0;
    int fd = bv_open(name, O_RDWR);
    if (fd < 0) {
        BVNMGR_TRACE(2, "get_cylindersize() fail open (%s) (errno %d)", name, errno);
        return 0;
    }
    struct hd_geometry geo;
    memset(&geo, 0, sizeof geo);
    // A reply with zero heads or sectors is ignored, since the CHS arithmetic divides by both.
    if (bv_ioctl(fd, HDIO_GETGEO, &geo) == 0 && geo.heads != 0 && geo.sectors != 0) {
        g->heads = geo.heads;
        g->sectors = geo.sectors;
        g->cylinders = geo.cylinders;
        g->cylinderSize = g->heads * g->sectors;
    }
    bv_close(fd);
    return 0;
}

// Blocks the caller for at least 2 seconds, or 4 when the first attempt fails. The outcome shows
// only in the trace, as nothing is returned.
void re_read_partition(const char *name) {
    if (name == nullptr || name[0] == '\0') return;
    int fd = bv_open(name, O_RDWR);
    if (fd < 0) {
        BVNMGR_TRACE(2, "re_read_partition() fail open (%s) (errno %d)", name, errno);
        return;
    }
    sync();
    bv_sleep_ms(2000);
    int rc = bv_ioctl(fd, BLKRRPART, nullptr);
    if (rc != 0) {
        BVNMGR_TRACE(2, "re_read_partition() fail(%d) ioctl (%s) (errno %d)", rc, name, errno);
        sync();
        bv_sleep_ms(2000);
        rc = bv_ioctl(fd, BLKRRPART, nullptr);
        if (rc != 0) BVNMGR_TRACE(2, "re_read_partition() fail(%d) ioctl (%s) (errno %d)", rc, name, errno);
    }
    sync();
    bv_close(fd);
}

// The outputs are written even on failure, with 0 for whatever was not obtained, so check for a
// return of 0 before using them. Each pointer may be null.
int retrieve_ACSL(int fd, int, int *host, int *channel, int *id, int *lun) {
    int h = 0, c = 0, i = 0, l = 0, rc = 1;
    // The kernel fills two 32-bit words here. The first packs the address: 0x00010203 means
    // channel 1, lun 2, id 3.
    uint32_t idlun[2] = {};
    if (bv_ioctl(fd, SCSI_IOCTL_GET_IDLUN, idlun) == 0) {
        i = int(idlun[0] & 0xFF);
        l = int(idlun[0] >> 8 & 0xFF);
        c = int(idlun[0] >> 16 & 0xFF);
        int bus = 0;
        rc = bv_ioctl(fd, SCSI_IOCTL_GET_BUS_NUMBER, &bus) == 0 ? 0 : 1;
        if (rc == 0) h = bus;
    }
    if (host) *host = h;
    if (channel) *channel = c;
    if (id) *id = i;
    if (lun) *lun = l;
    return rc;
}

int Reserved_Disk(uint32_t) {
    return 0;
}

void close_sg_deviceX(uint32_t) {}

int get_max_sector_count() {
    int fd = bv_open(KQSCSI_DEVICE, O_RDWR);
    if (fd < 0) {
        BVNMGR_TRACE(0, "get_max_sector_count() open failed %d", errno);
        return 128;
    }
    kqscsi_maxxfer q{KQSCSI_MAXXFER_SIGNATURE, sizeof(kqscsi_maxxfer), 0};
    int rc = bv_ioctl(fd, kqscsi_request(sizeof q), &q);
    // errno is saved because closing the descriptor may change it before the trace.
    int err = errno;
    bv_close(fd);
    if (rc < 0) {
        BVNMGR_TRACE(0, "get_max_sector_count() ioctl failed %d", err);
        return 128;
    }
    // The comparison keeps the unsigned subtraction from wrapping. An answer of 524392 gives
    // 524288 / 512 = 1024 sectors; results are then held between 128 and 2048.
    uint32_t n = q.answer > 104 ? (q.answer - 104) / 512 : 0;
    int sectors = int(n < 128 ? 128 : n > 2048 ? 2048 : n);
    BVNMGR_TRACE(3, "get_max_sector_count() returns %d", sectors);
    return sectors;
}

// Rounds up to a multiple of 128 sectors: 1 gives 128, 128 stays, 129 gives 256. Input must not
// exceed 0xFFFFFF80, or the 32-bit sum wraps.
uint32_t roundSectorsTo64KBoundary(uint32_t sectors) {
    return (sectors + 127) & ~127u;
}

void store4_little_endian(void *dest, uint32_t value) {
    store_le32(dest, value);
}

uint32_t get_little_endian(const void *src) {
    return load_le32(src);
}

// Sectors count from 1, heads and cylinders from 0. With 64 heads and 32 sectors, LBA 5000 is
// cylinder 2, head 28, sector 9.
LongCHS ulong_to_longchs(uint32_t lba, const DiskGeometry *g) {
    if (g == nullptr || g->heads == 0 || g->sectors == 0 || g->cylinderSize == 0) return {0, 0, 0};
    return {(lba / g->sectors) % g->heads, lba % g->sectors + 1, lba / g->cylinderSize};
}

// Cylinder bits 8 and 9 travel in the top two bits of the sector byte: cylinder 700, sector 9 is
// stored as 0x89, 0xBC. An address that does not fit becomes the last head and sector of cylinder
// 1023, so converting it back does not return the original LBA.
CHS longchs_to_chs(LongCHS chs, const DiskGeometry *g) {
    if (chs.head < 256 && chs.sector < 64 && chs.cylinder < 1024)
        return {uint8_t(chs.head), uint8_t(chs.sector | ((chs.cylinder >> 2) & 0xC0)),
                uint8_t(chs.cylinder & 0xFF)};
    if (g && g->heads && g->sectors) return {uint8_t(g->heads - 1), uint8_t(g->sectors | 0xC0), 0xFF};
    return {0, 0, 0};
}

CHS ulong_to_chs(uint32_t lba, const DiskGeometry *g) {
    return longchs_to_chs(ulong_to_longchs(lba, g), g);
}

LongCHS chs_to_longchs(CHS chs) {
    return {chs.head, uint32_t(chs.sector & 0x3F), chs.cylinder + (uint32_t(chs.sector & 0xC0) << 2)};
}

// Expects a sector of at least 1, because 1 is subtracted from unsigned arithmetic.
uint32_t longchs_to_ulong(LongCHS chs, const DiskGeometry *g) {
    if (g == nullptr) return 0;
    return chs.cylinder * g->cylinderSize + chs.head * g->sectors + chs.sector - 1;
}

uint32_t chs_to_ulong(CHS chs, const DiskGeometry *g) {
    return longchs_to_ulong(chs_to_longchs(chs), g);
}

int is_equal_chs(CHS a, CHS b) {
    return a.head == b.head && a.sector == b.sector && a.cylinder == b.cylinder;
}

// The buffer must hold 256 bytes; it becomes an empty string when the name cannot be read.
void getNodeNameEx(char *buffer) {
    if (buffer == nullptr) return;
    if (getNodeName(buffer, 256) != 0) {
        buffer[0] = '\0';
        BVNMGR_TRACE(0, "gethostname failed");
    }
}

namespace {

bool needs_escape(unsigned char c) {
    return c == '<' || c == '>' || c == '"' || c == '&' || c == '\'' || c < 0x20 || c > 0x7E;
}

const char kDigits[] = "0123456789abcdef";

char *put_hex(char *d, uint8_t b) {
    *d++ = kDigits[b >> 4];
    *d++ = kDigits[b & 15];
    return d;
}

}  // namespace

// Works in place and keeps the length. It does not stop at a NUL but replaces it too, so len must
// not count the terminator.
void AdjStr(char *text, int len) {
    if (text == nullptr) return;
    for (int i = 0; i < len; ++i)
        if (needs_escape(static_cast<unsigned char>(text[i]))) text[i] = '_';
}

// dest needs up to 2 * len + 1 bytes, as an escaped character becomes two hex digits: "A&B" gives
// "A26B". A null src gives an empty string.
void AdjStr2(const char *src, char *dest, int len) {
    if (dest == nullptr) return;
    char *d = dest;
    for (int i = 0; src && i < len; ++i) {
        unsigned char c = static_cast<unsigned char>(src[i]);
        if (needs_escape(c))
            d = put_hex(d, c);
        else
            *d++ = char(c);
    }
    *d = '\0';
}

void AdjStr3(const uint8_t *src, char *dest, int len) {
    if (dest == nullptr) return;
    char *d = dest;
    for (int i = 0; src && i < len; ++i) d = put_hex(d, src[i]);
    *d = '\0';
}

// out must hold 64 bytes. Kind 'W' is followed by plain hex and ignores the prefix; the other
// kinds keep letters and digits and hex-encode the rest, so 'S', prefix "X" and bytes "A#1" give
// "SXA231". Returns the text length, or 0 for an unknown kind or no bytes.
int convertID(int kind, const char *prefix, int len, const uint8_t *bytes, char *out) {
    if (out == nullptr) return 0;
    out[0] = '\0';
    if (len <= 0 || bytes == nullptr) return 0;
    std::string s;
    if (kind == 'W') {
        s = "W" + bv_hex_encode(bytes, size_t(len));
    } else if (kind == 'S' || kind == 'V' || kind == 0) {
        if (kind) s += char(kind);
        if (prefix) s += prefix;
        // Each byte adds at least one character, so bytes past the 63rd could never survive the
        // cut below.
        for (int i = 0; i < len && i < 63; ++i) {
            uint8_t b = bytes[i];
            if ((b >= '0' && b <= '9') || (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z'))
                s += char(b);
            else
                s += bv_hex_encode(&b, 1);
        }
    } else {
        return 0;
    }
    if (s.size() > 63) s.resize(63);
    memcpy(out, s.c_str(), s.size() + 1);
    return int(s.size());
}

// Applies no inversion before or after, so a result can be passed back as start to continue over
// the next piece. A null buf yields start unchanged.
uint32_t Crc32(uint32_t start, uint32_t len, const void *buf, uint32_t *out) {
    uint32_t crc = buf ? bv_crc32_update(start, buf, len) : start;
    if (out) *out = crc;
    return crc;
}
