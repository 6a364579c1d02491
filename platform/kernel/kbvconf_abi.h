// The documented requests of the configuration node /dev/bvdev/kbvconf: every command number the
// management library sends, the directions it is sent with and its record length, fixed or by rule.
// The request word is kbv_req's (kbv_abi.h): direction, length folded over bits 16-29 and the type
// byte, number. The node checks every request against this table before anything reads its record.
//
// Length rules:
//   fixed  the length (a few commands have a second one: 50 enumerates one Stillpoint or all 256)
//   list   a fixed part and n entries: len = base + unit x n, where n is the u32 (little-endian) at
//          count_at in the record
//   text   a parameter line without its NUL: 1 byte or more, no NUL inside
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "bv_byteorder.h"
#include "kbv_abi.h"

enum kbvconf_len_kind : uint8_t { KBVCONF_FIXED, KBVCONF_LIST, KBVCONF_TEXT };
// Direction bits of a form: one per direction it is sent with.
enum : uint8_t {
    KBVCONF_W = 1 << KBV_DIR_WRITE,
    KBVCONF_R = 1 << KBV_DIR_READ,
    KBVCONF_RW = 1 << KBV_DIR_RW
};

struct kbvconf_form {
    uint8_t nr;
    uint8_t dirs;
    kbvconf_len_kind kind;
    uint32_t len;       // fixed: the length; list: the fixed part
    uint32_t len2;      // fixed: a second length (0: none); list: bytes per entry
    uint32_t count_at;  // list: offset of the entry count
    const char *name;   // for traces
};

// clang-format off
inline constexpr kbvconf_form kKbvconfForms[] = {
    {3,   KBVCONF_W,  KBVCONF_FIXED, 4,     0,     0, "BREVAN_REMOVE_RESOURCE"},
    {16,  KBVCONF_W,  KBVCONF_FIXED, 12,    0,     0, "BREVAN_RESOURCE_TO_CACHE"},
    {17,  KBVCONF_RW, KBVCONF_FIXED, 56,    0,     0, "BREVAN_CACHE_CONTROL"},
    {31,  KBVCONF_W,  KBVCONF_TEXT,  0,     0,     0, "BREVAN_SET_PARAMETER"},
    {39,  KBVCONF_W,  KBVCONF_FIXED, 144,   0,     0, "BREVAN_SYNC_REP_UMAP"},
    {44,  KBVCONF_W,  KBVCONF_LIST,  8,     4,     4, "BREVAN_REMOVE_N_RESOURCE"},
    {45,  KBVCONF_W,  KBVCONF_FIXED, 4,     0,     0, "BREVAN_STOP_RAWDEV"},
    {46,  KBVCONF_W,  KBVCONF_FIXED, 12,    0,     0, "BREVAN_RESOURCE_TO_STILLPOINT"},
    {47,  KBVCONF_RW, KBVCONF_FIXED, 48,    0,     0, "BREVAN_GET_STILLPOINT_USAGE"},
    {48,  KBVCONF_W,  KBVCONF_FIXED, 28,    0,     0, "BREVAN_SET_STILLPOINT_SETTINGS"},
    {49,  KBVCONF_W,  KBVCONF_FIXED, 44,    0,     0, "BREVAN_CREATE_STILLPOINT"},
    {50,  KBVCONF_RW, KBVCONF_FIXED, 84,    21504, 0, "BREVAN_ENUMERATE_STILLPOINTS"},
    {51,  KBVCONF_W,  KBVCONF_FIXED, 12,    0,     0, "BREVAN_DELETE_STILLPOINTS"},
    {52,  KBVCONF_W,  KBVCONF_FIXED, 16,    0,     0, "BREVAN_MAP_STILLPOINT"},
    {53,  KBVCONF_RW, KBVCONF_FIXED, 20,    0,     0, "BREVAN_GET_STILLPOINT_EXTENT"},
    {54,  KBVCONF_W,  KBVCONF_FIXED, 24,    0,     0, "BREVAN_CREATE_STILLGLASS"},
    {55,  KBVCONF_W,  KBVCONF_FIXED, 24,    0,     0, "BREVAN_DELETE_STILLGLASS"},
    {56,  KBVCONF_W,  KBVCONF_FIXED, 16,    0,     0, "BREVAN_LOCK_STILLPOINT"},
    {57,  KBVCONF_W,  KBVCONF_FIXED, 52,    0,     0, "BREVAN_UPDATE_STILLPOINT"},
    {58,  KBVCONF_W,  KBVCONF_FIXED, 8,     0,     0, "BREVAN_WRITE_CACHE"},
    {59,  KBVCONF_W,  KBVCONF_FIXED, 12,    0,     0, "BREVAN_RAW_VDEV_MAP"},
    {63,  KBVCONF_RW, KBVCONF_FIXED, 4,     0,     0, "BREVAN_STILLPOINT_TO_RESOURCE"},
    {66,  KBVCONF_W,  KBVCONF_FIXED, 12,    0,     0, "BREVAN_RESOURCE_TO_EMBERFIELD"},
    {67,  KBVCONF_RW, KBVCONF_FIXED, 64,    0,     0, "BREVAN_EMBERFIELD_PARAMETERS"},
    {68,  KBVCONF_RW, KBVCONF_FIXED, 24592, 0,     0, "BREVAN_GET_EMBERFIELD_INFO"},
    {70,  KBVCONF_RW, KBVCONF_LIST,  8,     8,     0, "get_physdev_stats"},
    {101, KBVCONF_W,  KBVCONF_FIXED, 12,    0,     0, "_io_fc_set_target_mode"},
    {102, KBVCONF_W,  KBVCONF_FIXED, 140,   0,     0, "_io_fc_assign_device"},
    {103, KBVCONF_W,  KBVCONF_FIXED, 24,    0,     0, "_io_fc_unassign_device"},
    {104, KBVCONF_R,  KBVCONF_FIXED, 4,     0,     0, "fc target-port count"},
    {105, KBVCONF_RW, KBVCONF_LIST,  4,     84,    0, "fc target-port list"},
    {106, KBVCONF_RW, KBVCONF_FIXED, 12,    0,     0, "fc initiator count"},
    {107, KBVCONF_RW, KBVCONF_LIST,  12,    292,   8, "fc initiator list"},
    {108, KBVCONF_W,  KBVCONF_FIXED, 8,     0,     0, "fc client authentication mode"},
    {109, KBVCONF_W,  KBVCONF_FIXED, 288,   0,     0, "_io_fc_assign_client_wwpn"},
    {110, KBVCONF_W,  KBVCONF_FIXED, 8,     0,     0, "_io_fc_unassign_client_wwpn"},
    {113, KBVCONF_W,  KBVCONF_FIXED, 16,    0,     0, "_io_fc_change_target_wwpn"},
    {114, KBVCONF_W,  KBVCONF_FIXED, 12,    0,     0, "_io_fc_detach_device"},
    {119, KBVCONF_W,  KBVCONF_FIXED, 140,   0,     0, "_io_fc_set_port_properties"},
    {123, KBVCONF_W,  KBVCONF_FIXED, 8,     0,     0, "io_fc_reset_disk"},
    {126, KBVCONF_RW, KBVCONF_FIXED, 12,    0,     0, "io_fc_get_sns_count"},
    {127, KBVCONF_RW, KBVCONF_LIST,  16,    16,    12, "io_fc_get_sns"},
    {135, KBVCONF_W,  KBVCONF_FIXED, 8,     0,     0, "_io_fc_resync"},
    {136, KBVCONF_W | KBVCONF_RW, KBVCONF_FIXED, 17, 0, 0, "_io_fc_add_alias"},
    {138, KBVCONF_RW, KBVCONF_FIXED, 180,   0,     0, "fc adapter loop address"},
    {139, KBVCONF_W,  KBVCONF_FIXED, 8,     0,     0, "fc client option"},
    {140, KBVCONF_W | KBVCONF_RW, KBVCONF_FIXED, 16, 0, 0, "_io_fc_remove_alias"},
    {141, KBVCONF_W | KBVCONF_RW, KBVCONF_FIXED, 16, 0, 0, "_io_fc_activate_alias"},
    {142, KBVCONF_W | KBVCONF_RW, KBVCONF_FIXED, 16, 0, 0, "_io_fc_deactivate_alias"},
    {150, KBVCONF_W,  KBVCONF_FIXED, 8,     0,     0, "ISCSI_SET_PARAMETERS"},
    {151, KBVCONF_W,  KBVCONF_FIXED, 228,   0,     0, "ISCSI_SET_TARGET"},
    {152, KBVCONF_W,  KBVCONF_FIXED, 464,   0,     0, "ISCSI_SET_INITIATOR"},
    {153, KBVCONF_W,  KBVCONF_FIXED, 236,   0,     0, "ISCSI_ASSIGN_DEV_TO_TARGET"},
    {154, KBVCONF_W,  KBVCONF_FIXED, 228,   0,     0, "ISCSI_UNASSIGN_DEV_FROM_TARGET"},
    {155, KBVCONF_W,  KBVCONF_FIXED, 452,   0,     0, "ISCSI_ASSIGN_TARGET_TO_INITIATOR"},
    {156, KBVCONF_W,  KBVCONF_FIXED, 452,   0,     0, "ISCSI_UNASSIGN_TARGET_FROM_INITIATOR"},
    {157, KBVCONF_W,  KBVCONF_FIXED, 228,   0,     0, "ISCSI_REMOVE_INITIATOR"},
    {158, KBVCONF_W,  KBVCONF_FIXED, 224,   0,     0, "ISCSI_REMOVE_TARGET"},
    {162, KBVCONF_W,  KBVCONF_FIXED, 4,     0,     0, "ISCSI_TARGET_SET_STATUS"},
};
// clang-format on

// Request 39 carries the replication secret (`szShareSecret` of `ioctl_replication_info`): journals
// withhold these bytes.
enum { KBVCONF_NR_SYNC_REP_UMAP = 39, KBVCONF_SECRET_AT = 89, KBVCONF_SECRET_LEN = 48 };

// The table's entry of a number: its index, or -1.
constexpr int kbvconf_form_index(unsigned nr) {
    for (size_t i = 0; i < sizeof kKbvconfForms / sizeof kKbvconfForms[0]; ++i)
        if (kKbvconfForms[i].nr == nr) return int(i);
    return -1;
}
inline const kbvconf_form *kbvconf_form_of(unsigned nr) {
    int i = kbvconf_form_index(nr);
    return i < 0 ? nullptr : &kKbvconfForms[i];
}

// Whether a length fits the form without looking at the record (a list's count is the record's).
constexpr bool kbvconf_len_fits(const kbvconf_form &f, unsigned long len) {
    switch (f.kind) {
        case KBVCONF_FIXED:
            return len == f.len || (f.len2 != 0 && len == f.len2);
        case KBVCONF_LIST:
            return len >= f.len && (len - f.len) % f.len2 == 0;
        case KBVCONF_TEXT:
            return len >= 1;
    }
    return false;
}

// The word of a documented form, or 0 when the table has no such form.
constexpr unsigned long kbvconf_word(unsigned dir, unsigned nr, unsigned long len) {
    int i = kbvconf_form_index(nr);
    if (i < 0 || !(kKbvconfForms[i].dirs & (1u << (dir & 3))) || !kbvconf_len_fits(kKbvconfForms[i], len))
        return 0;
    return kbv_req(dir, nr, len);
}
static_assert(kbvconf_word(KBV_DIR_WRITE, 102, 140) == 0x408C0066UL);
static_assert(kbvconf_word(KBV_DIR_RW, 68, 24592) == 0xE0100144UL);
static_assert(kbvconf_word(KBV_DIR_RW, 50, 21504) == 0xD4000132UL);
static_assert(kbvconf_word(KBV_DIR_WRITE, 39, 144) == 0x40900027UL);
static_assert(kbvconf_word(KBV_DIR_WRITE, 45, 4) == 0x4004002DUL &&
              kbvconf_word(KBV_DIR_WRITE, 59, 12) == 0x400C003BUL);
static_assert(kbvconf_word(KBV_DIR_RW, 136, 17) == 0xC0110088UL &&
              kbvconf_word(KBV_DIR_WRITE, 136, 17) == 0x40110088UL);

// Checks a request against the table: 0, -ENOTTY (an undocumented number, or bits above the word),
// -EINVAL (a direction or length the form does not have, a list whose count disagrees with its
// length, a text with a NUL inside) or -EFAULT (no record). *why says what did not match.
inline int kbvconf_check(unsigned long req, const void *rec, const char **why) {
    const kbvconf_form *f = (req >> 32) ? nullptr : kbvconf_form_of(kbv_req_nr(req));
    if (!f) return *why = "no such command", -ENOTTY;
    unsigned dir = kbv_req_dir(req);
    unsigned long len = kbv_req_len(req);
    if (!(f->dirs & (1u << dir))) return *why = "direction not documented", -EINVAL;
    if (!kbvconf_len_fits(*f, len)) return *why = "length not documented", -EINVAL;
    if (!rec) return *why = "no record", -EFAULT;
    const uint8_t *p = static_cast<const uint8_t *>(rec);
    if (f->kind == KBVCONF_LIST && load_le32(p + f->count_at) != (len - f->len) / f->len2)
        return *why = "entry count disagrees with the length", -EINVAL;
    if (f->kind == KBVCONF_TEXT && memchr(p, 0, len)) return *why = "NUL inside the text", -EINVAL;
    *why = "";
    return 0;
}
