// The management-code table, its dispatcher and the record logger.
#include "mgt_ioctl.h"

#include <cerrno>
#include <cstring>
#include <string>

#include "brevan_mgt_records.h"
#include "bvntrace.h"
#include "evtmgr.h"
#include "brevan_ioctl.h"
#include "ioctl_registry.h"
#include "mgt_vdev.h"
#include "vdev_teardown.h"

std::atomic<int> qlnbase_debug_level{0};
std::atomic<int> buffer_size{0};
std::atomic<int> snmp_level{0};
std::atomic<int> xml_loaded{0};
// First word of the latest code 41 record, 0 until one arrives.
std::atomic<int> snapshot_timeout_val{0};

namespace {

// How a code's record length is checked. Counts are read at count_off (and count_off2) and the
// required length is computed in 64 bits, so no count can wrap it.
enum len_rule {
    LR_NS,             // registered, not supported: no length check
    LR_EXACT,          // exactly base
    LR_ENTRIES,        // at least base + entry x count
    LR_ENTRIES_EXACT,  // exactly base + entry x count
    LR_TWO_COUNTS,     // at least base + entry x (count + count2)
    LR_WORD_OR_PAIR,   // 4 or 8
};

// One row per management code: its name, its length rule and its handler. ioctl_callback works
// from these rows, so a new code needs a row here, and a case in log_ioctl if it is to be logged.
struct code_def {
    int code;
    const char *name;
    len_rule rule;
    // Bytes of the fixed part. For the rules with counts it must reach past the count words, as
    // length_ok reads them once base bytes are known to be there.
    int base;
    // Bytes of one list entry, 0 for records without a list.
    int entry;
    // Byte offsets of the count words within the fixed part. count_off2 is read for LR_TWO_COUNTS
    // alone.
    int count_off, count_off2;
    // Set: ioctl_callback passes the record to log_ioctl before the handler runs.
    bool logged;
    // Null in a row with a length rule means that the handler is asked of mgt_umap() at each call.
    // In LR_NS rows it is not looked at.
    mgt_handler_fn handler;
};

// Reads 32 bits in host byte order. memcpy is used because the offset need not be aligned for an
// int32_t. Nothing is checked here: the caller must know that off + 4 bytes are present.
int32_t word_at(const void *buf, size_t off) {
    int32_t v;
    memcpy(&v, static_cast<const char *>(buf) + off, 4);
    return v;
}

// ---- handlers kept here ----------------------------------------------------------------------

int do_set_debug_level(void *buf, int) {
    int level = word_at(buf, 0);
    int rc = brevan_set_debug_level(level);
    if (rc)
        tlog_msg(0, "ioctl_callback, failed to set debug level %d, rc: %d", level, rc);
    else
        tlog_msg(1, "ioctl_callback, debug level %d was set", level);
    return rc;
}

// The record ends in a list of varying size, so the length is passed on with it.
int do_add_vdev(void *buf, int len) {
    int rc = brevan_add_vdev(buf, len);
    if (rc)
        tlog_msg(0, "ioctl_callback, failed to add vdev, rc: %d", rc);
    else
        tlog_msg(1, "ioctl_callback, a resource was added");
    return rc;
}

int do_remove_resource(void *buf, int) {
    // The id is read once, up front, so the messages before and after the removal name the same
    // device.
    int vdev = word_at(buf, 0);
    tlog_msg(1, "ioctl_callback, remove vdev %d ...", vdev);
    int rc = brevan_process_remove_resource_by_id(vdev, 1);
    if (rc)
        tlog_msg(0, "ioctl_callback, failed to remove resource (%d), rc: %d", vdev, rc);
    else
        tlog_msg(1, "ioctl_callback, a vdev (%d) was removed", vdev);
    return rc;
}

int do_buffer_size(void *buf, int) {
    return brevan_process_buffer_size(word_at(buf, 0));
}
int do_snmp_level(void *buf, int) {
    return brevan_set_snmp_level(word_at(buf, 0));
}

// The one word serves both ways: it brings in the vdev id and takes back the minor number. On
// -EINVAL it is left as it came.
int do_minor_number(void *buf, int) {
    int vdev = word_at(buf, 0);
    brevan_vDevice *v = get_vdev(uint32_t(vdev));
    if (!v) {
        tlog_msg(1, "ioctl_callback, failed to get minor number for vdev %d, rc: %d", vdev, -EINVAL);
        return -EINVAL;
    }
    int minor = v->minor;
    // Any negative minor is reported as -1, and the call still succeeds, so callers must test the
    // word as well as the return code.
    if (minor < 0) {
        minor = -1;
        tlog_msg(1, "ioctl_callback, vdev %d has no minor number", vdev);
    }
    memcpy(buf, &minor, 4);
    return 0;
}

int do_vdev_info(void *buf, int) {
    // Works on the caller's buffer itself, not on a copy. The table demands exactly
    // sizeof(vdev_info) bytes, so the whole structure lies inside it.
    return brevan_get_vdev_info(static_cast<vdev_info *>(buf));
}

int do_xml_loaded(void *buf, int) {
    tlog_msg(0, "ioctl_callback, set xml loaded state to %d ...", word_at(buf, 0));
    xml_loaded = 1;
    return 0;
}

int do_failover_range(void *buf, int) {
    // A local copy gives the callee an aligned structure, and nothing it changes there reaches the
    // caller's buffer.
    ioctl_failover_id_range r;
    memcpy(&r, buf, sizeof r);
    return brevan_failover_id_range(&r);
}

int do_is_failover(void *buf, int) {
    return brevan_is_failover(word_at(buf, 0));
}

int do_server_options(void *buf, int) {
    snapshot_timeout_val = word_at(buf, 0);
    return 0;
}

int do_max_vdev(void *buf, int) {
    // Starts as zeros and is filled only when the request succeeds. The incoming bytes are not
    // read. After a failed request the caller gets 0 and a record of zeros, with the cause in the
    // trace.
    struct ioctl_max_vdev out {};  // the record; a request helper shares its name
    brevan_max_vdev_req req{};
    if (brevan_ctl_request(MAX_VDEV, &req) < 0) {
        tlog_msg(0, "sending MAX_VDEV failed.....Err=%s", strerror(errno));
    } else {
        out.max_vdev = req.max_vdev;
        out.sd_nr_dev = req.sd_nr_dev;
        out.sd_dev_max = req.sd_dev_max;
    }
    tlog_msg(1, "ioctl_max_vdev, max %d, sd_max %d, sd_cur %d", out.max_vdev, out.sd_dev_max, out.sd_nr_dev);
    memcpy(buf, &out, sizeof out);
    return 0;
}

// Atomic because code 30 bypasses the command lock, so two requests can be counting at the same
// time. It wraps to 0 after 4294967295.
std::atomic<uint32_t> activity_counter{0};

// Counter 1 is taken from the event manager, while 2 and 3 share activity_counter: the first
// request for 2 gets 1, and one for 3 right after it gets 2. Work is done on a copy, so an invalid
// id leaves the caller's record untouched.
int do_activity_counter(void *buf, int) {
    ioctl_activity_counter r;
    memcpy(&r, buf, sizeof r);
    tlog_msg(0, "ioctl_callback, ioctl_activity_counter...");
    if (r.counter_id == 1) {
        int died = 0;
        r.counter_value = qln_eventmgr_activity(&died);
        r.task_died = 0;
        tlog_msg(1, "ioctl_callback, zavivu activity_counter (%u) died(%d)", r.counter_value, r.task_died);
    } else if (r.counter_id == 2 || r.counter_id == 3) {
        // fetch_add returns the value before the step, so adding 1 gives this request its own
        // number even when others run alongside. Reading the counter again could return another
        // request's number.
        r.counter_value = activity_counter.fetch_add(1) + 1;
        r.task_died = 0;
    } else {
        tlog_msg(0, "ioctl_callback, ioctl_activity_counter invalid counter_id(%d), return -EINVAL",
                 r.counter_id);
        return -EINVAL;
    }
    memcpy(buf, &r, sizeof r);
    return 0;
}

int do_vdev_activity(void *buf, int) {
    tlog_msg(1, "ioctl_callback, vdev_activity...");
    tlog_msg(1, "ioctl_callback, brevan_get_last_access, vdev %d seconds %u", word_at(buf, 0),
             uint32_t(word_at(buf, 4)));
    return 0;
}

// A supported code whose handler is the change-map layer's, found through mgt_umap().
constexpr mgt_handler_fn kChangeMaps = nullptr;

// The order of this table is the registration order.
const code_def code_defs[] = {
    {10, "BREVAN_GET_MINOR_NUMBER", LR_EXACT, 4, 0, 0, 0, false, do_minor_number},
    {1, "BREVAN_SET_DEBUG_LEVEL", LR_EXACT, 4, 0, 0, 0, false, do_set_debug_level},
    {18, "BREVAN_SET_SNMP_LEVEL", LR_EXACT, 4, 0, 0, 0, false, do_snmp_level},
    {9, "BREVAN_SET_BUFFER_SIZE", LR_EXACT, 4, 0, 0, 0, false, do_buffer_size},
    {35, "BREVAN_XML_LOADED", LR_EXACT, 4, 0, 0, 0, false, do_xml_loaded},
    {2, "BREVAN_ADD_RESOURCE", LR_ENTRIES, 92, 32, 88, 0, true, do_add_vdev},
    {28, "BREVAN_EXPAND_RESOURCE", LR_TWO_COUNTS, 20, 32, 12, 16, true, kChangeMaps},
    {3, "BREVAN_REMOVE_RESOURCE", LR_EXACT, 4, 0, 0, 0, false, do_remove_resource},
    {6, "BREVAN_ADD_MIRROR", LR_ENTRIES, 8, 32, 4, 0, true, kChangeMaps},
    {7, "BREVAN_REMOVE_MIRROR", LR_EXACT, 4, 0, 0, 0, false, kChangeMaps},
    {8, "BREVAN_SWAP_MIRROR", LR_EXACT, 4, 0, 0, 0, false, kChangeMaps},
    {13, "BREVAN_STOP_MIRROR", LR_EXACT, 4, 0, 0, 0, false, kChangeMaps},
    {12, "BREVAN_RESYNC_MIRROR", LR_WORD_OR_PAIR, 4, 0, 0, 0, false, kChangeMaps},
    {4, "BREVAN_ADD_CLIENTS", LR_ENTRIES, 8, 8, 4, 0, true, brevan_add_clients},
    {5, "BREVAN_REMOVE_CLIENTS", LR_ENTRIES, 8, 8, 4, 0, true, brevan_remove_clients},
    {19, "BREVAN_ADD_UMAP", LR_EXACT, 36, 0, 0, 0, true, kChangeMaps},
    {29, "BREVAN_ADD_MIRROR_UMAP", LR_EXACT, 36, 0, 0, 0, true, kChangeMaps},
    {20, "BREVAN_RESOURCE_TO_REPLICA", LR_EXACT, 8, 0, 0, 0, false, kChangeMaps},
    {21, "BREVAN_REPLICA_TO_RESOURCE", LR_EXACT, 4, 0, 0, 0, false, kChangeMaps},
    {22, "BREVAN_ADD_REPLICA", LR_EXACT, 76, 0, 0, 0, true, kChangeMaps},
    {23, "BREVAN_REMOVE_REPLICA", LR_EXACT, 72, 0, 0, 0, true, kChangeMaps},
    {24, "BREVAN_COMPRESS_DELTAS", LR_EXACT, 12, 0, 0, 0, true, kChangeMaps},
    {25, "BREVAN_SET_WATERMARK", LR_EXACT, 12, 0, 0, 0, true, kChangeMaps},
    {33, "BREVAN_GET_VDEV_DIRTY_BIT", LR_EXACT, 4, 0, 0, 0, false, kChangeMaps},
    {26, "BREVAN_START_REPLICATION", LR_EXACT, 144, 0, 0, 0, true, kChangeMaps},
    {34, "BREVAN_SYNC_REPLICATION", LR_EXACT, 144, 0, 0, 0, true, kChangeMaps},
    {27, "BREVAN_STOP_REPLICATION", LR_EXACT, 4, 0, 0, 0, false, kChangeMaps},
    {36, "BREVAN_FAILOVER_ID_RANGE", LR_EXACT, 16, 0, 0, 0, true, do_failover_range},
    {37, "BREVAN_IS_FAILOVER", LR_EXACT, 4, 0, 0, 0, false, do_is_failover},
    {11, "BREVAN_GET_VDEV_INFO", LR_EXACT, int(sizeof(vdev_info)), 0, 0, 0, false, do_vdev_info},
    {38, "BREVAN_RESCAN_REPLICA", LR_EXACT, 144, 0, 0, 0, true, kChangeMaps},
    {39, "BREVAN_SYNC_REP_UMAP", LR_EXACT, 144, 0, 0, 0, true, kChangeMaps},
    {40, "BREVAN_GET_UMAP_BITCOUNT", LR_EXACT, 16, 0, 0, 0, true, kChangeMaps},
    {41, "BREVAN_SET_SERVER_OPTIONS", LR_EXACT, 8, 0, 0, 0, true, do_server_options},
    {43, "BREVAN_GET_MAX_VDEV", LR_EXACT, 12, 0, 0, 0, false, do_max_vdev},
    {44, "BREVAN_REMOVE_N_RESOURCE", LR_ENTRIES_EXACT, 8, 4, 4, 0, true, brevan_remove_n_resource},
    {46, "BREVAN_RESOURCE_TO_STILLPOINT", LR_NS, 0, 0, 0, 0, false, nullptr},
    {47, "BREVAN_GET_STILLPOINT_USAGE", LR_NS, 0, 0, 0, 0, false, nullptr},
    {48, "BREVAN_SET_STILLPOINT_SETTINGS", LR_NS, 0, 0, 0, 0, false, nullptr},
    {49, "BREVAN_CREATE_STILLPOINT", LR_NS, 0, 0, 0, 0, false, nullptr},
    {50, "BREVAN_ENUMERATE_STILLPOINTS", LR_NS, 0, 0, 0, 0, false, nullptr},
    {51, "BREVAN_DELETE_STILLPOINTS", LR_NS, 0, 0, 0, 0, false, nullptr},
    {52, "BREVAN_MAP_STILLPOINT", LR_NS, 0, 0, 0, 0, false, nullptr},
    {53, "BREVAN_GET_STILLPOINT_EXTENT", LR_NS, 0, 0, 0, 0, false, nullptr},
    {54, "BREVAN_CREATE_STILLGLASS", LR_NS, 0, 0, 0, 0, false, nullptr},
    {55, "BREVAN_DELETE_STILLGLASS", LR_NS, 0, 0, 0, 0, false, nullptr},
    {56, "BREVAN_LOCK_STILLPOINT", LR_NS, 0, 0, 0, 0, false, nullptr},
    {57, "BREVAN_UPDATE_STILLPOINT", LR_NS, 0, 0, 0, 0, false, nullptr},
    {58, "BREVAN_WRITE_CACHE", LR_NS, 0, 0, 0, 0, false, nullptr},
    {59, "BREVAN_RAW_VDEV_MAP", LR_NS, 0, 0, 0, 0, false, nullptr},
    {60, "BREVAN_QUERY_UMAP_INFO", LR_EXACT, 44, 0, 0, 0, true, kChangeMaps},
    {61, "BREVAN_NEW_PRIMARY_UMAP", LR_EXACT, 24, 0, 0, 0, true, kChangeMaps},
    {62, "BREVAN_GET_VDEV_ACTIVITY", LR_EXACT, 8, 0, 0, 0, true, do_vdev_activity},
    {45, "BREVAN_STOP_RAWDEV", LR_NS, 0, 0, 0, 0, false, nullptr},
    {63, "BREVAN_STILLPOINT_TO_RESOURCE", LR_NS, 0, 0, 0, 0, false, nullptr},
    {16, "BREVAN_RESOURCE_TO_CACHE", LR_NS, 0, 0, 0, 0, false, nullptr},
    {17, "BREVAN_CACHE_CONTROL", LR_NS, 0, 0, 0, 0, false, nullptr},
    {30, "BREVAN_ACTIVITY_COUNTER", LR_EXACT, 12, 0, 0, 0, true, do_activity_counter},
    {65, "BREVAN_MIRUMAP_PARAMETERS", LR_EXACT, 24, 0, 0, 0, true, kChangeMaps},
    {66, "BREVAN_RESOURCE_TO_EMBERFIELD", LR_NS, 0, 0, 0, 0, false, nullptr},
    {67, "BREVAN_EMBERFIELD_PARAMETERS", LR_NS, 0, 0, 0, 0, false, nullptr},
    {68, "BREVAN_GET_EMBERFIELD_INFO", LR_NS, 0, 0, 0, 0, false, nullptr},
    {31, "BREVAN_SET_PARAMETER", LR_NS, 0, 0, 0, 0, false, nullptr},
    {69, "BREVAN_READ_ACTIVITY", LR_NS, 0, 0, 0, 0, false, nullptr},
    {72, "BREVAN_SET_UMAP_DATA", LR_ENTRIES_EXACT, 12, 8, 8, 0, true, kChangeMaps},
};
constexpr int NUM_CODES = int(sizeof code_defs / sizeof code_defs[0]);
// A row added or dropped by accident stops the build; a deliberate change must update this number
// too.
static_assert(NUM_CODES == 65, "the table holds 65 codes");

// Turns a code into its row through an index of 100 slots. Codes outside 0 to 99 and codes without
// a row give null. Every code in the table must stay below 100, or building the index would write
// past its end.
const code_def *find_code(int code) {
    static const code_def *by_code[100] = {};
    // Initialization of a local static runs once, even when several threads arrive together, so
    // the index is complete before any caller reads it. This matters because code 30 can be
    // dispatched beside another command.
    static const bool built = [] {
        // With two rows for one code the later one would win here, while registration would refuse
        // the second with -17, so codes must be unique.
        for (const code_def &d : code_defs) by_code[d.code] = &d;
        return true;
    }();
    (void)built;
    return code >= 0 && code < 100 ? by_code[code] : nullptr;
}

// The table with its names, built from the definitions so the two cannot disagree.
struct table_holder {
    // One slot more than there are codes, for the -1 entry at which the registration loops stop.
    qln_ioctl_entry entries[NUM_CODES + 1];
    table_holder() {
        for (int i = 0; i < NUM_CODES; ++i) entries[i] = {code_defs[i].code, code_defs[i].name};
        entries[NUM_CODES] = {-1, nullptr};
    }
};
const table_holder table_instance;

// Decides whether len suits the row's rule. For code 2 with three entries the need is 92 + 3 x 32
// = 188 bytes: 188 or 200 pass, 187 does not. Code 72 with two extents needs 12 + 2 x 8 = 28 and
// accepts nothing else. Later list loops rely on this check, as they take their counts from the
// record.
bool length_ok(const code_def &d, const void *buf, int len) {
    if (len < 0) return false;
    int64_t have = len;
    switch (d.rule) {
        case LR_NS:
            // ioctl_callback turns these codes away before it asks for a length check.
            return true;
        case LR_EXACT:
            return have == d.base;
        case LR_WORD_OR_PAIR:
            return have == 4 || have == 8;
        case LR_ENTRIES:
        case LR_ENTRIES_EXACT:
        case LR_TWO_COUNTS: {
            // Must come before the counts are read: for code 2 the count is at offset 88, which a
            // shorter buffer might not contain.
            if (have < d.base) return false;
            int64_t n = word_at(buf, d.count_off);
            // A negative count would lower the need: with -1, code 2 would ask for just 60 bytes.
            if (n < 0) return false;
            if (d.rule == LR_TWO_COUNTS) {
                // Each count is tested by itself, since a negative one could hide behind a larger
                // positive one in the sum. For code 28 with counts 2 and 1 the need is 20 + 3 x 32
                // = 116 bytes.
                int64_t m = word_at(buf, d.count_off2);
                if (m < 0) return false;
                n += m;
            }
            int64_t need = d.base + n * d.entry;  // at most 2^32 x 32: no overflow in 64 bits
            // The LR_ENTRIES and LR_TWO_COUNTS rules tolerate extra bytes after the last entry.
            return d.rule == LR_ENTRIES_EXACT ? have == need : have >= need;
        }
    }
    // Reached for a rule value without a case above, which is refused.
    return false;
}

// Bounded copy of a text field that may come without its terminator.
std::string field_text(const char *field, size_t room) {
    // strnlen stops at the end of the field, so a field filled to its last byte yields room
    // characters. std::string then supplies the terminator that %s needs.
    return std::string(field, strnlen(field, room));
}

std::string guid_text(const uint8_t *g) {
    char t[33];
    brevan_guid_to_ascii(g, t);
    return t;
}

void log_rdev_entry(int i, const char *entry) {
    ioctl_rdev r;
    // Copied out because an entry may start at an address that is not aligned for its 64-bit block
    // numbers.
    memcpy(&r, entry, sizeof r);
    tlog_msg(1, "log_ioctl, rdevList[%d]: pdev_guid %s", i, guid_text(r.pdev_guid).c_str());
    tlog_msg(1, "log_ioctl, rdevList[%d]: startblk(%llu)", i, (unsigned long long)r.startblk);
    tlog_msg(1, "log_ioctl, rdevList[%d]: endblk(%llu)", i, (unsigned long long)r.endblk);
}

// Logs count entries, MGT_RDEV_ENTRY bytes apart. The count must already have been checked against
// the record's length. 0 logs nothing.
void log_rdev_list(const char *base, int count) {
    for (int i = 0; i < count; ++i) log_rdev_entry(i, base + size_t(i) * MGT_RDEV_ENTRY);
}

// Codes 26, 34, 38 and 39 share this record layout. The trigger type is logged for code 26 alone.
void log_replication(const char *what, const void *buf, bool with_trigger) {
    ioctl_replication_info r;
    memcpy(&r, buf, sizeof r);
    // The shared secret stays out of the trace.
    tlog_msg(1, "log_ioctl, %s: vdev_id(%d) szIPAddress(%s) port_number(%d) szClientName(%s)", what,
             r.vdev_id, field_text(r.szIPAddress, sizeof r.szIPAddress).c_str(), r.port_number,
             field_text(r.szClientName, sizeof r.szClientName).c_str());
    if (with_trigger) tlog_msg(1, "log_ioctl, %s: trigger_type(%d)", what, r.trigger_type);
}

// Without the change-map layer no device has a change-map area.
mgt_handler_fn no_umap_handler(int) { return nullptr; }
int no_umap(brevan_vDevice *) { return 0; }
void no_umap_cleanup(brevan_vDevice *, int) {}
// With these hooks the handler lookup returns null, so ioctl_callback answers the kChangeMaps
// codes as not supported.
const mgt_umap_hooks kNoChangeMapLayer = {no_umap_handler, no_umap, no_umap, no_umap_cleanup};
// Never null: it starts at the default set, and the setter replaces null by that set, so
// mgt_umap() can dereference it without a test.
std::atomic<const mgt_umap_hooks *> umap_hooks{&kNoChangeMapLayer};

}  // namespace

// Null restores the default set. Just the pointer is kept, so the caller's structure must outlive
// its use, including by threads that fetched the reference before a later swap.
void mgt_set_umap_hooks(const mgt_umap_hooks *hooks) { umap_hooks.store(hooks ? hooks : &kNoChangeMapLayer); }
const mgt_umap_hooks &mgt_umap() { return *umap_hooks.load(); }

// The array is filled by a constructor at program start, so static initializers in other source
// files must not count on its contents. Readers stop at code -1.
const qln_ioctl_entry *const qln_ioctl_table = table_instance.entries;

// Registers ioctl_callback for every row, so the function code it receives is what tells commands
// apart. A row that fails is logged and the loop goes on; the result is that of the last row. The
// zeros for direction and length are just stored by the registry, as lengths are checked through
// code_defs.
int register_all_ioctl_callback() {
    int rc = 0;
    for (const qln_ioctl_entry *e = table_instance.entries; e->code != -1; ++e) {
        rc = qln_register_ioctl(e->code, e->name, 0, 0, ioctl_callback);
        if (rc) tlog_msg(0, "register_all_ioctl_callback, failed to register %s, rc: %d", e->name, rc);
    }
    return rc;
}

// Tries every row, even after one was not found, and returns the result of the last.
int deregister_all_ioctl_callback() {
    int rc = 0;
    for (const qln_ioctl_entry *e = table_instance.entries; e->code != -1; ++e)
        rc = qln_deregister_ioctl(e->code);
    return rc;
}

// Shared answer for codes without a row, LR_NS rows, and kChangeMaps rows for which the current
// hooks offer no handler.
int ioctl_not_supported(int function_code) {
    tlog_msg(0, "ioctl_callback, function_code(%d) not supported", function_code);
    return -EINVAL;
}

// Common handler behind all the codes in the table. It settles whether the code is supported, then
// whether the length fits, then logs, then runs the handler, whose result is returned unchanged.
// An unsupported code therefore gets its own message whatever its length.
int ioctl_callback(int function_code, void *buffer, int buffer_length) {
    tlog_msg(3, "In ioctl_callback. function_code = %d, buffer_length = %d, ", function_code, buffer_length);
    if (!buffer) {
        tlog_msg(0, "ioctl_callback, buffer is null (function_code %d, buffer_length %d), return -EINVAL",
                 function_code, buffer_length);
        return -EINVAL;
    }
    const code_def *d = find_code(function_code);
    if (!d || d->rule == LR_NS) return ioctl_not_supported(function_code);
    // The hooks are consulted on each call, so a change of hooks takes effect with the next
    // command and needs no new registration.
    mgt_handler_fn handler = d->handler ? d->handler : mgt_umap().code_handler(function_code);
    if (!handler) return ioctl_not_supported(function_code);
    // Must stay ahead of both log_ioctl and the handler, which read words and lists at offsets
    // that this check alone proves to be present.
    if (!length_ok(*d, buffer, buffer_length)) {
        tlog_msg(0, "ioctl_callback, invalid buffer_length (%d) for function_code (%d), return -EINVAL",
                 buffer_length, function_code);
        return -EINVAL;
    }
    // Logged before the handler runs, since some handlers write their answer over the request;
    // code 30 is one.
    if (d->logged) log_ioctl(function_code, buffer);
    return handler(buffer, buffer_length);
}

// Traces a record in readable form. It gets no length, so a caller must have passed the record
// through the length check first: the loops below run as far as the counts in it say.
void log_ioctl(int function_code, void *buffer) {
    if (!buffer) {
        tlog_msg(0, "log_ioctl, buffer is null, return");
        return;
    }
    // Everything below is traced at level 1, so at a lower level the copies and list loops would
    // be wasted work.
    if (tlog_level < 1) return;
    // 72 is the highest code in the table. Raise this limit when adding a logged code above it.
    if (function_code > 72) {
        tlog_msg(1, "log_ioctl, logging function_code (%d) not supported", function_code);
        return;
    }
    const char *b = static_cast<const char *>(buffer);
    auto w = [b](size_t off) { return word_at(b, off); };
    switch (function_code) {
        case 2: {
            ioctl_add_vdev r;
            memcpy(&r, b, sizeof r);
            tlog_msg(1,
                     "log_ioctl, add vdev: szInqStr(%s) vdev_id(%d) iType(%d) blkSize(%d) inqOffset(%d) "
                     "rdevCount(%d).",
                     field_text(r.szInqStr, sizeof r.szInqStr).c_str(), r.vdev_id, r.iType, r.blkSize,
                     r.inqOffset, r.rdevCount);
            tlog_msg(1, "log_ioctl, add vdev: size(%llu)", (unsigned long long)r.size);
            // The list starts right after the fixed part, so sizeof r has to equal the base of 92
            // given in the table, or the entries would be read from the wrong place.
            log_rdev_list(b + sizeof r, r.rdevCount);
            break;
        }
        case 4:
        case 5: {
            int n = w(4);
            tlog_msg(1, "log_ioctl, %s clients: vdev_id(%d) clientCount(%d)",
                     function_code == 4 ? "add" : "remove", w(0), n);
            for (int i = 0; i < n; ++i) {
                // With the table's 8-byte fixed part and 8-byte entries, clientList[2] starts at 8
                // + 2 x 8 = 24.
                size_t off = sizeof(ioctl_client_info) + size_t(i) * MGT_CLIENT_ENTRY;
                tlog_msg(1, "log_ioctl, clientList[%d]: id(%d) attribute(%d)", i, w(off), w(off + 4));
            }
            break;
        }
        case 6:
            tlog_msg(1, "log_ioctl, add mirror: vdev_id(%d) rdevCount(%d)", w(0), w(4));
            log_rdev_list(b + sizeof(ioctl_add_mirror), w(4));
            break;
        case 19:
        case 29:
            tlog_msg(1, "log_ioctl, %s: vdev_id(%d)", function_code == 19 ? "add umap" : "add mirror umap",
                     w(0));
            // These records carry a single entry inside the fixed part instead of a counted list,
            // hence index 0.
            log_rdev_entry(0, b + offsetof(ioctl_umap_info, rdevUmap));
            break;
        case 22: {
            ioctl_add_replica r;
            memcpy(&r, b, sizeof r);
            tlog_msg(1, "log_ioctl, add replica: vdev_id(%d) replica_id(%d) szHostName(%s)", r.vdev_id,
                     r.replica_id, field_text(r.szHostName, MGT_HOSTNAME_LEN).c_str());
            break;
        }
        case 23: {
            ioctl_remove_replica r;
            memcpy(&r, b, sizeof r);
            tlog_msg(1, "log_ioctl, remove replica: vdev_id(%d) szHostName(%s)", r.vdev_id,
                     field_text(r.szHostName, MGT_HOSTNAME_LEN).c_str());
            break;
        }
        case 24:
            tlog_msg(1, "log_ioctl, compress deltas: vdev_id(%d) state(%d) cipher(%d)", w(0), w(4), w(8));
            break;
        case 25:
            tlog_msg(1, "log_ioctl, set watermark: vdev_id(%d) watermark_level(%d) retry_delay(%d)", w(0),
                     w(4), w(8));
            break;
        case 26:
            log_replication("start replication", b, true);
            break;
        case 34:
            log_replication("sync replication", b, false);
            break;
        case 38:
            log_replication("rescan replica", b, false);
            break;
        case 39:
            log_replication("sync rep umap", b, false);
            break;
        case 28: {
            ioctl_expand_vdev r;
            memcpy(&r, b, sizeof r);
            tlog_msg(1, "log_ioctl, expand vdev: vdev_id(%d) size(%llu) primaryCount(%d) mirrorCount(%d)",
                     r.vdev_id, (unsigned long long)r.size, r.primaryCount, r.mirrorCount);
            // One index runs through both lists: counts of 2 and 1 give rdevList[0] to
            // rdevList[2]. The sum cannot overflow an int, because the length check has already
            // fitted that many 32-byte entries into a buffer whose size is an int.
            log_rdev_list(b + sizeof r, r.primaryCount + r.mirrorCount);
            break;
        }
        case 30:
            tlog_msg(1, "log_ioctl, activity counter: counter_id(%d)", w(0));
            break;
        case 36:
            tlog_msg(1, "log_ioctl, failover id range: min(%d) max(%d) id_type(%d) action(%d)", w(0), w(4),
                     w(8), w(12));
            break;
        case 40:
            tlog_msg(1, "log_ioctl, umap bitcount: vdev_id(%d) timestamp_sec(%d) timestamp_usec(%d)", w(0),
                     w(4), w(8));
            break;
        case 41:
            tlog_msg(1, "log_ioctl, server options: snapshot_timeout_val(%d) snapshot_notify_client(%d)",
                     w(0), w(4));
            break;
        case 44: {
            // The ids are plain 4-byte words after the fixed part; with its 8 bytes, vdevList[3]
            // is at offset 20.
            int n = w(4);
            tlog_msg(1, "log_ioctl, remove n vdev: cmd(%d) vdevCount(%d)", w(0), n);
            for (int i = 0; i < n; ++i)
                tlog_msg(1, "log_ioctl, remove n vdev: vdevList[%d]=%d", i,
                         w(sizeof(ioctl_n_resource) + 4 * size_t(i)));
            break;
        }
        case 60:
            tlog_msg(1, "log_ioctl, query umap info: vdev_id(%d)", w(0));
            break;
        case 61:
            // %06d pads the fraction with zeros: 5 and 42 print as 5.000042, where a plain %d
            // would give 5.42.
            tlog_msg(
                1, "log_ioctl, new primary umap: action(%d) vdev_id(%d) rep_time(%d.%06d) last_rep(%d.%06d)",
                w(0), w(4), w(8), w(12), w(16), w(20));
            break;
        case 62:
            tlog_msg(1, "log_ioctl, vdev activity: vdev_id(%d)", w(0));
            break;
        case 65:
            tlog_msg(1,
                     "log_ioctl, mirumap parameters: vdev_id(%d) setflags(%d) resolution(%d) tolerance(%d) "
                     "idle_timeout_ms(%d) dirty_timeout_ms(%d)",
                     w(0), w(4), w(8), w(12), w(16), w(20));
            break;
        case 72: {
            int n = w(8);
            tlog_msg(1, "log_ioctl, set umap data: vdev_id(%d) mode(%d) num_extents(%d)", w(0), w(4), n);
            for (int i = 0; i < n; ++i) {
                size_t off = sizeof(set_umap_data) + 8 * size_t(i);
                // Printed as unsigned, so words of 2^31 and above do not show up as negative
                // numbers.
                tlog_msg(1, "log_ioctl, extent[%d]: %u %u", i, uint32_t(w(off)), uint32_t(w(off + 4)));
            }
            break;
        }
        // Every row marked as logged has a case above. A new one without a case would end here and
        // leave no trace.
        default:
            break;
    }
}
