// Stand-in of the outside list library, device-list service and lite tape table (tally.h).
#include "tally.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <new>
#include <strings.h>
#include <sqlite3.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "bv_sysroot.h"
#include "qlnxml_lookup.h"

namespace {

constexpr const char *kStoreDir = "/var/lib/tally";
// Milliseconds, passed to sqlite3_busy_timeout: a statement that meets another connection's lock
// keeps retrying for up to 10 seconds before it fails.
constexpr int kBusyMs = 10000;

std::string store_dir() {
    return bv_path(kStoreDir);
}

// The store folder 0700 (its parents as the system root has them).
bool ensure_dir() {
    std::string dir = store_dir();
    // Only the parents of the path given are made, so the dummy last part "/x" is what gets the
    // store folder itself created; no file named x results.
    if (bv_mkparents(dir + "/x") != 0) return false;
    chmod(dir.c_str(), 0700);
    return true;
}

// One open store per call.
class Store {
  public:
    // The constructor cannot report failure, so it leaves db_ null on each failing path and
    // callers must test ok() before they use db(). Folder, file and tables are created on demand,
    // which means that whichever call comes first sets up the store.
    Store() {
        if (!ensure_dir()) return;
        std::string path = store_dir() + "/tally.db";
        // SQLite would create a new database file with its own default mode, so the file is made
        // here first with 0600. That is also why the open below asks for READWRITE without CREATE.
        int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0) return;
        close(fd);
        if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
            // sqlite3_open_v2 normally hands back a connection even when it fails, and that
            // connection still has to be closed.
            sqlite3_close(db_);
            db_ = nullptr;
            return;
        }
        // Set before the CREATE statements, so that they too wait when another process is writing.
        sqlite3_busy_timeout(db_, kBusyMs);
        // IF NOT EXISTS makes this harmless on a store already set up, but it also means that a
        // column added here would not reach tables that exist already.
        if (sqlite3_exec(db_,
                         "CREATE TABLE IF NOT EXISTS journal(seq INTEGER PRIMARY KEY AUTOINCREMENT, call TEXT NOT NULL,"
                         " server TEXT, arg TEXT);"
                         "CREATE TABLE IF NOT EXISTS lite_server(server TEXT PRIMARY KEY, next_vid INTEGER NOT NULL,"
                         " counter INTEGER NOT NULL);"
                         "CREATE TABLE IF NOT EXISTS lite_tape(server TEXT NOT NULL, vid INTEGER NOT NULL,"
                         " type INTEGER NOT NULL, config TEXT NOT NULL, location_vid INTEGER NOT NULL DEFAULT 0,"
                         " slot INTEGER NOT NULL DEFAULT 0, status INTEGER NOT NULL DEFAULT 0, barcode TEXT,"
                         " parent_lib INTEGER NOT NULL DEFAULT 0, modified INTEGER NOT NULL DEFAULT 0,"
                         " migrated INTEGER NOT NULL DEFAULT 0, PRIMARY KEY(server, vid));",
                         nullptr, nullptr, nullptr) != SQLITE_OK) {
            sqlite3_close(db_);
            db_ = nullptr;
        }
    }
    // Closing a null connection is a no-op. sqlite3_close refuses while statements are still open,
    // so a Stmt must be declared after its Store: locals are destroyed in reverse order, and the
    // statement is then finalised first.
    ~Store() { sqlite3_close(db_); }
    Store(const Store &) = delete;
    Store &operator=(const Store &) = delete;
    bool ok() const { return db_ != nullptr; }
    sqlite3 *db() const { return db_; }
    bool exec(const char *sql) { return sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }

  private:
    sqlite3 *db_ = nullptr;
};

// A prepared statement, finalised on every path.
class Stmt {
  public:
    // A failed prepare leaves st_ null. The binds then do nothing useful and step() answers
    // SQLITE_ERROR, so a caller may chain the binds and test only the result of step().
    Stmt(sqlite3 *db, const char *sql) {
        if (sqlite3_prepare_v2(db, sql, -1, &st_, nullptr) != SQLITE_OK) st_ = nullptr;
    }
    ~Stmt() { sqlite3_finalize(st_); }
    Stmt(const Stmt &) = delete;
    Stmt &operator=(const Stmt &) = delete;
    bool ok() const { return st_ != nullptr; }
    // Parameters count from 1, whereas the columns read by col() count from 0. A null pointer is
    // stored as SQL NULL, which is how journal lines without a server and tapes without a barcode
    // are kept. SQLITE_TRANSIENT makes SQLite copy the text, so the caller's buffer need not
    // outlive the bind.
    Stmt &text(int i, const char *s) {
        if (s)
            sqlite3_bind_text(st_, i, s, -1, SQLITE_TRANSIENT);
        else
            sqlite3_bind_null(st_, i);
        return *this;
    }
    // Binds by explicit length rather than up to a terminator; used for the journal argument and
    // the serialised configuration.
    Stmt &blob_text(int i, const std::string &s) {
        sqlite3_bind_text(st_, i, s.data(), int(s.size()), SQLITE_TRANSIENT);
        return *this;
    }
    Stmt &num(int i, int64_t v) {
        sqlite3_bind_int64(st_, i, v);
        return *this;
    }
    int step() { return st_ ? sqlite3_step(st_) : SQLITE_ERROR; }
    int64_t col(int i) const { return sqlite3_column_int64(st_, i); }
    std::string col_text(int i) const {
        const unsigned char *t = sqlite3_column_text(st_, i);
        // The text is fetched before its byte count, the order SQLite asks for, because the fetch
        // may convert the value. NULL becomes an empty string here, so col_null() is needed to
        // tell the two apart.
        return t ? std::string(reinterpret_cast<const char *>(t), size_t(sqlite3_column_bytes(st_, i))) : std::string();
    }
    bool col_null(int i) const { return sqlite3_column_type(st_, i) == SQLITE_NULL; }

  private:
    sqlite3_stmt *st_ = nullptr;
};

// Whether a rule makes this call fail now; a rule that fires is counted down in the file.
bool fault(const char *call) {
    std::string path = tally_rules_path();
    int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    // With no rules file no call is made to fail.
    if (fd < 0) return false;
    bool fire = false;
    // The exclusive lock covers reading, counting down and writing back, so two processes that
    // consult the file together cannot both use up the same count.
    if (flock(fd, LOCK_EX) == 0) {
        std::string text;
        char buf[4096];
        ssize_t n;
        while ((n = read(fd, buf, sizeof buf)) > 0) text.append(buf, size_t(n));
        std::string out;
        size_t pos = 0;
        while (pos < text.size()) {
            size_t end = text.find('\n', pos);
            // A last line without a newline still counts as a rule; it gains one when the file is
            // written back.
            if (end == std::string::npos) end = text.size();
            std::string line = text.substr(pos, end - pos);
            pos = end + 1;
            char name[128];
            int count = 0;
            // Only the first matching rule with a count above zero fires. With "v_close 2" the
            // first v_close fails and leaves "v_close 1", the second leaves "v_close 0", and the
            // third goes through because the count is no longer positive. Lines that do not parse
            // or name another call are copied unchanged. The width 127 leaves room for the
            // terminator in name.
            if (!fire && sscanf(line.c_str(), "%127s %d", name, &count) == 2 && strcmp(name, call) == 0 &&
                count > 0) {
                fire = true;
                line = std::string(name) + " " + std::to_string(count - 1);
            }
            out += line + "\n";
        }
        // The file is rewritten in place, since the lock belongs to this open file and not to its
        // path. It is emptied first because the new text can be shorter, as when 10 becomes 9.
        // When nothing fired, the file is left untouched.
        if (fire && lseek(fd, 0, SEEK_SET) == 0 && ftruncate(fd, 0) == 0) {
            ssize_t w = write(fd, out.data(), out.size());
            (void)w;
        }
        flock(fd, LOCK_UN);
    }
    close(fd);
    return fire;
}

// Appends through the caller's connection, so inside an open transaction the line is committed or
// rolled back with the caller's other changes. The store numbers the lines through seq, which
// gives the call order.
int journal(Store &s, const char *call, const char *server, const std::string &arg) {
    Stmt st(s.db(), "INSERT INTO journal(call, server, arg) VALUES(?1, ?2, ?3)");
    if (!st.ok()) return -1;
    st.text(1, call).text(2, server).blob_text(3, arg);
    return st.step() == SQLITE_DONE ? 0 : -1;
}

// A journaled call: the fault rule first, then the line.
int journaled(const char *call, const char *server, const std::string &arg) {
    // Checked before the store is opened, so a call that a rule makes fail leaves no journal line.
    if (fault(call)) return -1;
    Store s;
    if (!s.ok()) return -1;
    return journal(s, call, server, arg);
}

// Answers null both for a missing configuration and for one without a name. submit_tape refuses
// such a call, while the plain journaled calls record it with a NULL server.
const char *server_of(const Tessel *t) {
    return t && t->name ? t->name : nullptr;
}

// The tape as a one-device configuration of the server, in the configuration library's format.
bool serialise_tape(const char *server, const VirtualDev *tape, std::string *out) {
    // A shallow copy: its pointers still refer to the caller's tape, and only the parent link is
    // changed, so the caller's record keeps its own.
    VirtualDev copy = *tape;
    copy.parent = nullptr;  // the one-device configuration holds no parent to point at
    VirtualDev *list[1] = {&copy};
    Tessel t{};
    t.name = const_cast<char *>(server);
    t.tapeDevCount = 1;
    t.tapeDevs = list;
    if (!ensure_dir()) return false;
    // writeTessel takes a path, so the text goes through a temporary file that is read back and
    // removed. mkstemp replaces the X characters to get a unique name, which keeps simultaneous
    // submissions apart; it needs a writable, terminated buffer, hence the vector.
    std::string tmpl = store_dir() + "/.tape.XXXXXX";
    std::vector<char> path(tmpl.begin(), tmpl.end());
    path.push_back('\0');
    int fd = mkstemp(path.data());
    if (fd < 0) return false;
    close(fd);
    bool ok = writeTessel(path.data(), &t) == 0;
    if (ok) {
        FILE *f = fopen(path.data(), "re");
        ok = f != nullptr;
        if (f) {
            char buf[4096];
            size_t n;
            while ((n = fread(buf, 1, sizeof buf, f)) > 0) out->append(buf, n);
            ok = !ferror(f);
            fclose(f);
        }
    }
    unlink(path.data());
    return ok;
}

// Shared by the add and modify submissions, which differ only in the name that is journaled and
// matched against the rules: adding a tape already held replaces it, and modifying one not held
// creates it.
int submit_tape(const char *call, Tessel *tessel, VirtualDev *tape) {
    const char *server = server_of(tessel);
    if (!server || !tape) return -1;
    if (fault(call)) return -1;
    std::string config;
    // Done before the transaction starts, so the store is not locked while the temporary file is
    // written and read.
    if (!serialise_tape(server, tape, &config)) return -1;
    Store s;
    if (!s.ok() || !s.exec("BEGIN IMMEDIATE")) return -1;
    // A conflict updates only type and config. The location, slot, status, barcode and time
    // columns keep what tape_lite_set_tle_status stored, which a plain INSERT OR REPLACE would
    // reset to their defaults.
    Stmt st(s.db(),
            "INSERT INTO lite_tape(server, vid, type, config) VALUES(?1, ?2, ?3, ?4) "
            "ON CONFLICT(server, vid) DO UPDATE SET type = excluded.type, config = excluded.config");
    st.text(1, server).num(2, tape->id).num(3, tape->type).blob_text(4, config);
    // The tape row and its journal line share the transaction, so a failure in either one rolls
    // back both.
    bool ok = st.ok() && st.step() == SQLITE_DONE && journal(s, call, server, std::to_string(tape->id)) == 0;
    s.exec(ok ? "COMMIT" : "ROLLBACK");
    return ok ? 0 : -1;
}

// Makes sure the server has its counter row. An existing row is left alone, so calling this again
// resets neither next_vid nor the counter.
bool server_row(Store &s, const char *server) {
    Stmt st(s.db(), "INSERT OR IGNORE INTO lite_server(server, next_vid, counter) VALUES(?1, ?2, 0)");
    st.text(1, server).num(2, TAPE_LITE_FIRST_VID);
    return st.ok() && st.step() == SQLITE_DONE;
}

std::mutex g_handles_mut;
// The index is the handle, so entries are emptied but never erased; erasing one would shift the
// later handles onto other servers. A closed number is not handed out again. Guarded by
// g_handles_mut.
std::vector<std::string> g_handles;  // handle -> server name; "" once closed

std::mutex g_cb_mut;
// Guarded by g_cb_mut. It is only stored and handed back here, not called.
TallyInitObjRepositoryFn g_init_obj_repository = nullptr;

}  // namespace

// --- Light device iterator -----------------------------------------------------------------------------

struct TallyLwVDevIterator {
    // Owned by this wrapper and released with free(); the device records its entries point to
    // belong to the configuration.
    XMLVDevIterator *block;
};

// Gives null for a null configuration, when the library's iterator is null, or when memory runs
// out. In the last case the block already obtained is freed first.
TallyLwVDevIterator *Tally_newLwVDevIterator(Tessel *tessel, int mask, int mode) {
    (void)mode;  // both modes select alike
    if (!tessel) return nullptr;
    XMLVDevIterator *block = XMLGetVDevIterator(tessel, mask);
    if (!block) return nullptr;
    auto *it = static_cast<TallyLwVDevIterator *>(malloc(sizeof(TallyLwVDevIterator)));
    if (!it) {
        free(block);
        return nullptr;
    }
    it->block = block;
    return it;
}

// Frees the wrapper and the block but not the devices, so pointers obtained from
// Tally_LwVDevIteratorGet remain the configuration's.
void Tally_deleteLwVDevIterator(TallyLwVDevIterator *it) {
    if (!it) return;
    free(it->block);
    free(it);
}

int Tally_LwVDevIteratorCount(const TallyLwVDevIterator *it) {
    return it ? it->block->count : 0;
}

VirtualDev *Tally_LwVDevIteratorGet(const TallyLwVDevIterator *it, int index) {
    if (!it || index < 0 || index >= it->block->count) return nullptr;
    return it->block->entries[index];
}

// --- Segment list ----------------------------------------------------------------------------------------

struct TallyLwPDevSegmentList {
    std::vector<TallyPDevSegment> records;
    // Index of the record the next step of the walk will answer; it counts only while walking is
    // true.
    size_t walk = 0;
    bool walking = false;
    // The GUID sought and the position of the by-GUID cursor. They are separate from walk, so a
    // by-GUID search can run inside a walk without disturbing it.
    std::string guid;
    size_t by_guid = 0;
};

// Copies the segments out of the configuration once. The records vector does not change
// afterwards, so the record pointers the cursors answer stay valid until the list is deleted.
TallyLwPDevSegmentList *Tally_newLwPDevSegmentList(Tessel *tessel, int mask, int) {
    if (!tessel) return nullptr;
    auto *list = new (std::nothrow) TallyLwPDevSegmentList;
    if (!list) return nullptr;
    XMLPDevIterator *pdevs = XMLGetPhysicalDevIterator(tessel, mask);
    // When the iterator is null the loop is skipped and the caller gets an empty list, not null. A
    // null list therefore means a missing configuration or no memory.
    for (int i = 0; pdevs && i < pdevs->count; ++i) {
        const PhysicalDev *p = pdevs->entries[i];
        // Devices without a GUID or without a segment array add no records, and empty slots in the
        // array are skipped, so the list's count can be lower than the sum of segmentCount.
        for (int k = 0; p->guid && p->segments && k < p->segmentCount; ++k) {
            if (!p->segments[k]) continue;
            TallyPDevSegment r{};
            // Cuts the GUID to 39 characters and always terminates it.
            snprintf(r.pdevGuid, sizeof r.pdevGuid, "%s", p->guid);
            // Copies the structure only; pointers in it, such as guid, still refer to the
            // configuration's memory.
            r.segment = *p->segments[k];
            list->records.push_back(r);
        }
    }
    free(pdevs);
    return list;
}

void Tally_deleteLwPDevSegmentList(TallyLwPDevSegmentList *list) {
    delete list;
}

int Tally_LwPDevSegmentCount(const TallyLwPDevSegmentList *list) {
    return list ? int(list->records.size()) : 0;
}

const TallyPDevSegment *Tally_LwPDevSegmentFirst(TallyLwPDevSegmentList *list) {
    if (!list) return nullptr;
    list->walk = 0;
    list->walking = true;
    return Tally_LwPDevSegmentNext(list);
}

// Answers null before the first Tally_LwPDevSegmentFirst, at the end, and after the cursor is
// closed. With two records, First answers record 0, Next answers record 1, and the following Next
// answers null.
const TallyPDevSegment *Tally_LwPDevSegmentNext(TallyLwPDevSegmentList *list) {
    if (!list || !list->walking || list->walk >= list->records.size()) return nullptr;
    return &list->records[list->walk++];
}

void Tally_closeLwPDevSegmentCursor(TallyLwPDevSegmentList *list) {
    if (list) list->walking = false;
}

const TallyPDevSegment *Tally_LwPDevSegmentFirstByGuid(TallyLwPDevSegmentList *list, const char *vdevGuid) {
    if (!list || !vdevGuid) return nullptr;
    // Keeps its own copy, so the caller's string may go away between this call and the following
    // Next calls.
    list->guid = vdevGuid;
    list->by_guid = 0;
    return Tally_LwPDevSegmentNextByGuid(list);
}

const TallyPDevSegment *Tally_LwPDevSegmentNextByGuid(TallyLwPDevSegmentList *list) {
    if (!list || list->guid.empty()) return nullptr;
    while (list->by_guid < list->records.size()) {
        // The position moves on before the comparison, so the next call resumes after a match
        // instead of finding it again. If records 1 and 4 match, the first call leaves the
        // position at 2 and the second at 5.
        const TallyPDevSegment &r = list->records[list->by_guid++];
        if (r.segment.guid && strcasecmp(r.segment.guid, list->guid.c_str()) == 0) return &r;
    }
    return nullptr;
}

// --- Change-map information store --------------------------------------------------------------------------

namespace {
struct GuidLess {
    // The map treats two keys as the same when neither sorts before the other, so "ab-1" and
    // "AB-1" share one record. Lookup, insertion and erasure all go by this order.
    bool operator()(const std::string &a, const std::string &b) const { return strcasecmp(a.c_str(), b.c_str()) < 0; }
};
}  // namespace

struct TallyLwUmapInfoList {
    std::map<std::string, UmapInfo, GuidLess> records;
};

TallyLwUmapInfoList *Tally_newLwUmapInfoList() {
    return new (std::nothrow) TallyLwUmapInfoList;
}

void Tally_deleteLwUmapInfoList(TallyLwUmapInfoList *list) {
    delete list;
}

// Reads at most 39 characters, so a guid array without a terminator is not read past its end.
// Storing and looking up both cut the key this way, so a longer GUID still finds the record stored
// under it.
static std::string guid_key(const char *g) {
    return std::string(g, strnlen(g, TALLY_GUID_ROOM - 1));
}

// The caller gets a copy, so changes made to scratch reach the store only through
// Tally_updateLwUmapInfo.
UmapInfo *Tally_findLwUmapInfo(TallyLwUmapInfoList *list, const char *guid, UmapInfo *scratch) {
    if (!list || !guid || !scratch) return nullptr;
    auto it = list->records.find(guid_key(guid));
    if (it == list->records.end()) return nullptr;
    *scratch = it->second;
    return scratch;
}

int Tally_insertLwUmapInfo(TallyLwUmapInfoList *list, const UmapInfo *info) {
    if (!list || !info) return -1;
    // emplace leaves an existing record as it is and reports that nothing was inserted, which
    // becomes -1.
    return list->records.emplace(guid_key(info->guid), *info).second ? 0 : -1;
}

int Tally_updateLwUmapInfo(TallyLwUmapInfoList *list, const UmapInfo *info) {
    if (!list || !info) return -1;
    auto it = list->records.find(guid_key(info->guid));
    if (it == list->records.end()) return -1;
    // Replaces the whole record, including the spelling of its guid field, while the map key keeps
    // the letter case it was first inserted with.
    it->second = *info;
    return 0;
}

int Tally_deleteLwUmapInfo(TallyLwUmapInfoList *list, const char *guid) {
    if (!list || !guid) return -1;
    return list->records.erase(guid_key(guid)) == 1 ? 0 : -1;
}

int Tally_LwUmapInfoCount(const TallyLwUmapInfoList *list) {
    return list ? int(list->records.size()) : 0;
}

// --- Submissions -----------------------------------------------------------------------------------------

int ul_submit_add_pdev_ex(Tessel *tessel, PhysicalDev *pdev) {
    if (!pdev || !pdev->guid) return -1;
    return journaled("ul_submit_add_pdev_ex", server_of(tessel), pdev->guid);
}
int ul_submit_rm_pdev_ex(Tessel *tessel, const char *guid) {
    if (!guid) return -1;
    return journaled("ul_submit_rm_pdev_ex", server_of(tessel), guid);
}
int ul_submit_mod_pdev_ex(Tessel *tessel, PhysicalDev *pdev) {
    if (!pdev || !pdev->guid) return -1;
    return journaled("ul_submit_mod_pdev_ex", server_of(tessel), pdev->guid);
}
int ul_submit_rm_seg(PhysicalDev *pdev, int64_t firstSector, int64_t lastSector) {
    if (!pdev || !pdev->guid) return -1;
    // There is no configuration to name a server, so that column is NULL. The argument is the GUID
    // and both sectors separated by spaces, as in "G 0 2047" for a device with the GUID G.
    return journaled("ul_submit_rm_seg", nullptr,
                     std::string(pdev->guid) + " " + std::to_string(firstSector) + " " + std::to_string(lastSector));
}
int ul_submit_add_tape_ex(Tessel *tessel, VirtualDev *tape) {
    return submit_tape("ul_submit_add_tape_ex", tessel, tape);
}
int ul_submit_mod_tape_ex(Tessel *tessel, VirtualDev *tape) {
    return submit_tape("ul_submit_mod_tape_ex", tessel, tape);
}

// --- Lite tape table ------------------------------------------------------------------------------------

int tape_lite_startup(int, int) {
    return fault("tape_lite_startup") ? -1 : 0;
}

int tape_lite_init(const char *server) {
    if (!server) return -1;
    if (fault("tape_lite_init")) return -1;
    Store s;
    if (!s.ok()) return -1;
    return server_row(s, server) && journal(s, "tape_lite_init", server, "") == 0 ? 0 : -1;
}

int tape_lite_next_vid(const char *server) {
    if (!server) return -1;
    if (fault("tape_lite_next_vid")) return -1;
    Store s;
    // BEGIN IMMEDIATE takes the write lock before next_vid is read, so to other processes the
    // reading and the raising below are one step.
    if (!s.ok() || !s.exec("BEGIN IMMEDIATE")) return -1;
    int64_t vid = -1;
    if (server_row(s, server)) {
        // Takes the larger of the stored next_vid and one above the highest tape held. In a fresh
        // table that is 10000000; if a tape with VID 10000005 was then submitted, it is 10000006.
        // The coalesce matters because SQLite's two-argument max answers NULL when either argument
        // is NULL, as the inner max is for a server without tapes.
        Stmt st(s.db(),
                "SELECT max(next_vid, coalesce((SELECT max(vid) + 1 FROM lite_tape WHERE server = ?1), 0)) "
                "FROM lite_server WHERE server = ?1");
        st.text(1, server);
        if (st.step() == SQLITE_ROW) vid = st.col(0);
    }
    // The upper bound keeps vid + 1 within a 32-bit int as well, so the value stored for the next
    // call can still be represented.
    if (vid > 0 && vid < INT32_MAX) {
        Stmt up(s.db(), "UPDATE lite_server SET next_vid = ?2 WHERE server = ?1");
        up.text(1, server).num(2, vid + 1);
        if (up.step() != SQLITE_DONE) vid = -1;
    } else {
        vid = -1;
    }
    s.exec(vid > 0 ? "COMMIT" : "ROLLBACK");
    return int(vid);
}

int tape_lite_enum(int *cursor, const char *server, int, int *vid, int *type) {
    if (!cursor || !server || !vid || !type) return -1;
    Store s;
    if (!s.ok()) return -1;
    // The cursor is the lowest VID still to be visited, so gaps do not matter and no statement
    // stays open between calls. With tapes 5 and 9, starting at 0, the calls answer 5 (cursor 6),
    // 9 (cursor 10) and then 0 for the end.
    Stmt st(s.db(), "SELECT vid, type FROM lite_tape WHERE server = ?1 AND vid >= ?2 ORDER BY vid LIMIT 1");
    st.text(1, server).num(2, *cursor);
    int rc = st.step();
    if (rc == SQLITE_DONE) return 0;
    if (rc != SQLITE_ROW) return -1;
    *vid = int(st.col(0));
    *type = int(st.col(1));
    *cursor = *vid + 1;
    // Tapes can be submitted without tape_lite_init, and an UPDATE that matches no row still
    // succeeds, so without this the count would be lost. The counter goes up once per tape
    // answered, not at the end of the enumeration.
    server_row(s, server);
    Stmt up(s.db(), "UPDATE lite_server SET counter = counter + 1 WHERE server = ?1");
    up.text(1, server);
    return up.step() == SQLITE_DONE ? 1 : -1;
}

int get_dxml_tape_lite(const char *server, int vid, DITLEStatus *out) {
    if (!server || !out) return -1;
    Store s;
    if (!s.ok()) return -1;
    Stmt st(s.db(),
            "SELECT location_vid, slot, status, barcode, parent_lib, modified, migrated FROM lite_tape "
            "WHERE server = ?1 AND vid = ?2");
    st.text(1, server).num(2, vid);
    if (st.step() != SQLITE_ROW) return -1;
    // Clears the fields the table has no column for. It comes after the row is found, so out is
    // untouched when the call fails.
    memset(out, 0, sizeof *out);
    out->locationVID = int(st.col(0));
    out->slot = int(st.col(1));
    out->status = int(st.col(2));
    // A copy the caller must free; null stands for a tape without a barcode.
    out->barcode = st.col_null(3) ? nullptr : strdup(st.col_text(3).c_str());
    out->parentLibVID = int(st.col(4));
    out->modifiedTime = int(st.col(5));
    out->migratedTime = int(st.col(6));
    return 0;
}

int tape_lite_set_tle_status(const char *server, int vid, const DITLEStatus *status) {
    if (!server || !status) return -1;
    if (fault("tape_lite_set_tle_status")) return -1;
    Store s;
    if (!s.ok()) return -1;
    Stmt st(s.db(),
            "UPDATE lite_tape SET location_vid = ?3, slot = ?4, status = ?5, barcode = ?6, parent_lib = ?7, "
            "modified = ?8, migrated = ?9 WHERE server = ?1 AND vid = ?2");
    st.text(1, server).num(2, vid).num(3, status->locationVID).num(4, status->slot).num(5, status->status);
    st.text(6, status->barcode).num(7, status->parentLibVID).num(8, status->modifiedTime).num(9, status->migratedTime);
    if (st.step() != SQLITE_DONE) return -1;
    // An UPDATE that matches no row also ends in SQLITE_DONE, so the row count is what reveals an
    // unknown tape. SQLite counts matched rows even when the values are unchanged, so storing the
    // same status twice succeeds both times.
    return sqlite3_changes(s.db()) == 1 ? 0 : -1;
}

int reset_tape_counter(const char *server) {
    if (!server) return -1;
    Store s;
    if (!s.ok()) return -1;
    Stmt st(s.db(), "UPDATE lite_server SET counter = 0 WHERE server = ?1");
    st.text(1, server);
    return st.step() == SQLITE_DONE ? 0 : -1;
}

int tape_lite_counter(const char *server) {
    if (!server) return -1;
    Store s;
    if (!s.ok()) return -1;
    Stmt st(s.db(), "SELECT counter FROM lite_server WHERE server = ?1");
    st.text(1, server);
    // A server without a counter row answers 0, the same as one whose tapes have not been
    // enumerated.
    return st.step() == SQLITE_ROW ? int(st.col(0)) : 0;
}

int v_open_vdev_info(const char *server) {
    if (!server) return -1;
    if (fault("v_open_vdev_info")) return -1;
    Store s;
    if (!s.ok() || !server_row(s, server) || journal(s, "v_open_vdev_info", server, "") != 0) return -1;
    std::lock_guard<std::mutex> g(g_handles_mut);
    // Reached only after the server row and the journal line are written, so a failed open uses up
    // no handle number.
    g_handles.push_back(server);
    return int(g_handles.size() - 1);
}

int v_reopen_vdev_info(const char *server, int handle) {
    if (!server) return -1;
    {
        std::lock_guard<std::mutex> g(g_handles_mut);
        // The handle must be open and belong to this very server; on success the same number is
        // answered and no new slot is made.
        if (handle < 0 || size_t(handle) >= g_handles.size() || g_handles[size_t(handle)] != server) return -1;
    }
    return journaled("v_reopen_vdev_info", server, std::to_string(handle)) == 0 ? handle : -1;
}

int v_close(int handle) {
    std::string server;
    {
        std::lock_guard<std::mutex> g(g_handles_mut);
        if (handle < 0 || size_t(handle) >= g_handles.size() || g_handles[size_t(handle)].empty()) return -1;
        // Takes the name out and empties the slot under one lock, so of two simultaneous closes
        // only one gets past the check above. The mutex is released before journaling, which may
        // wait for the store.
        server.swap(g_handles[size_t(handle)]);
    }
    return journaled("v_close", server.c_str(), std::to_string(handle));
}

int v_enum_vdevs(TallyVDevList **out, int handle, int) {
    if (!out) return -1;
    *out = nullptr;
    std::string server;
    {
        std::lock_guard<std::mutex> g(g_handles_mut);
        if (handle < 0 || size_t(handle) >= g_handles.size() || g_handles[size_t(handle)].empty()) return -1;
        // Copied so the mutex is not held while the store is read; a close by another thread
        // during the enumeration does not affect it.
        server = g_handles[size_t(handle)];
    }
    Store s;
    if (!s.ok()) return -1;
    Stmt st(s.db(), "SELECT config FROM lite_tape WHERE server = ?1 ORDER BY vid");
    st.text(1, server.c_str());
    auto *list = static_cast<TallyVDevList *>(calloc(1, sizeof(TallyVDevList)));
    if (!list) return -1;
    std::vector<Tessel *> owners;
    int rc;
    bool ok = true;
    while (ok && (rc = st.step()) == SQLITE_ROW) {
        std::string config = st.col_text(0);
        Tessel *t = readBufTessel(config.data(), long(config.size()));
        // submit_tape stores exactly one tape per configuration, so another count means the row
        // cannot be used, and the whole enumeration fails rather than skip the tape. The check
        // also guarantees that tapeDevs[0] exists below.
        if (!t || t->tapeDevCount != 1) {
            if (t) freeTessel(t);
            ok = false;
            break;
        }
        owners.push_back(t);
    }
    if (ok && rc != SQLITE_DONE) ok = false;
    list->count = int(owners.size());
    // One extra element, because calloc for zero elements may return null and a server without
    // tapes would then look like a failed allocation.
    list->owners = static_cast<Tessel **>(calloc(owners.size() + 1, sizeof(Tessel *)));
    list->vdevs = static_cast<VirtualDev **>(calloc(owners.size() + 1, sizeof(VirtualDev *)));
    if (!list->owners || !list->vdevs) ok = false;
    for (size_t i = 0; i < owners.size(); ++i) {
        if (list->owners) list->owners[i] = owners[i];
        // Borrowed from the configuration in owners, so a device must not be freed separately and
        // is gone after v_free_vdevs.
        if (list->vdevs) list->vdevs[i] = owners[i]->tapeDevs[0];
    }
    if (!ok) {
        // v_free_vdevs reaches the configurations only through list->owners, so if that array
        // could not be allocated they are freed here. Otherwise it frees them, and doing it here
        // too would free them twice.
        if (!list->owners)
            for (Tessel *t : owners) freeTessel(t);
        v_free_vdevs(list);
        return -1;
    }
    *out = list;
    return 0;
}

// Also accepts a list that is only partly built, as v_enum_vdevs passes it on failure: either
// array may be null.
void v_free_vdevs(TallyVDevList *list) {
    if (!list) return;
    for (int i = 0; list->owners && i < list->count; ++i) freeTessel(list->owners[i]);
    free(list->owners);
    free(list->vdevs);
    free(list);
}

int v_copy_vdev_info_from_file(const char *server) {
    if (!server) return -1;
    return journaled("v_copy_vdev_info_from_file", server, "");
}

// --- Other outside calls --------------------------------------------------------------------------------

int pv_init_physical_devices(Tessel *tessel) {
    return journaled("pv_init_physical_devices", server_of(tessel), "");
}

int p_space_set_status(const char *guid, int available) {
    if (!guid) return -1;
    return journaled("p_space_set_status", nullptr, std::string(guid) + " " + std::to_string(available));
}

void set_callback_init_obj_repository(TallyInitObjRepositoryFn fn) {
    std::lock_guard<std::mutex> g(g_cb_mut);
    g_init_obj_repository = fn;
}

TallyInitObjRepositoryFn tally_callback_init_obj_repository() {
    std::lock_guard<std::mutex> g(g_cb_mut);
    return g_init_obj_repository;
}

int get_time_zone(int *minutes) {
    if (!minutes) return -1;
    *minutes = 0;
    time_t now = time(nullptr);
    struct tm local;
    if (now == time_t(-1) || !localtime_r(&now, &local)) return -1;
    *minutes = int(local.tm_gmtoff / 60);
    return 0;
}

int xml_write_tessel(Tessel *tessel) {
    if (!tessel) return -1;
    if (fault("xml_write_tessel")) return -1;
    char path[512];
    if (!XMLGetConfFilenameByTessel(tessel, path, sizeof path)) return -1;
    if (writeTessel(path, tessel) != 0) return -1;
    // The result depends on the file alone: once it is written the call answers 0, even if the
    // store cannot be opened and no line is journaled.
    Store s;
    if (s.ok()) journal(s, "xml_write_tessel", tessel->name, "");
    return 0;
}

const char *tally_store_path() {
    // One string per thread keeps the returned pointer valid until the same thread calls this
    // function again; a caller that needs the path for longer must copy it.
    thread_local std::string p;
    p = store_dir() + "/tally.db";
    return p.c_str();
}

const char *tally_rules_path() {
    thread_local std::string p;
    p = store_dir() + "/rules";
    return p.c_str();
}
