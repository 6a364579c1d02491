// Path failures against the simulated SAN (tests/failover/failover.xml): faults injected on back-end
// paths make segment I/O fail, the kernel stand-in raises path-error upcalls, the server's upcall
// thread hands them to the alias manager, and its answers (fail or retry) decide how the I/O ends.
// Every path request is recorded in order by an observer on the request helpers; the trespass commands
// are decoded by sg3-utils and compared with the documented bytes; the management lines are read at
// the fake daemon and the events with the independent reader. The test clock decides when the path
// checker sweeps.
#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <set>

#include "bv_clock.h"
#include "ipc_testkit.h"
#include "qlnalias_fixture.h"

namespace {

using Acsl = std::array<int, 4>;

std::string acsl_text(const Acsl &p, const char *sep = " ") {
    return std::to_string(p[0]) + sep + std::to_string(p[1]) + sep + std::to_string(p[2]) + sep +
           std::to_string(p[3]);
}

// ---- the path requests, in the order the event thread issued them ----------------------------------

struct Req {
    unsigned nr;
    std::array<uint8_t, 16> guid{};
    Acsl path{};
    std::vector<uint8_t> cdb, data;
    int enable = -1;
};
std::mutex g_req_mu;
std::vector<Req> g_reqs;

void observe(unsigned nr, const void *rec, unsigned long size) {
    Req r;
    r.nr = nr;
    const auto *b = static_cast<const uint8_t *>(rec);
    switch (nr) {
        case 33: {
            const auto *m = static_cast<const modify_pdev_guid *>(rec);
            r.path = {int(m->adapter), int(m->channel), int(m->scsi_id), int(m->lun)};
            memcpy(r.guid.data(), m->pdev_guid, 16);
            break;
        }
        case 34:
        case 35:
            memcpy(r.guid.data(), b, 16);
            break;
        case 36: {
            const auto *x = static_cast<const ioctl_exec_scsi *>(rec);
            r.path = {x->adapter, x->channel, x->scsi, x->lun};
            r.cdb.assign(x->command, x->command + std::min<uint32_t>(x->cmdlen, 16));
            size_t n = std::min<size_t>(x->buflen_send, size - sizeof *x);
            r.data.assign(b + sizeof *x, b + sizeof *x + n);
            break;
        }
        case 38:
            r.enable = b[0];
            break;
    }
    std::lock_guard<std::mutex> g(g_req_mu);
    g_reqs.push_back(r);
}

size_t mark() {
    std::lock_guard<std::mutex> g(g_req_mu);
    return g_reqs.size();
}
std::vector<Req> since(size_t from) {
    std::lock_guard<std::mutex> g(g_req_mu);
    return std::vector<Req>(g_reqs.begin() + long(from), g_reqs.end());
}
int count_nr(size_t from, unsigned nr) {
    int n = 0;
    for (const Req &r : since(from)) n += r.nr == nr;
    return n;
}

// A request 33 and whether the unit's GUID was held in the kernel when it ran.
struct Move {
    Acsl path;
    bool serves;  // given the GUID (else no_guid)
    bool held;
};
std::vector<Move> moves(size_t from, const uint8_t *guid, const std::vector<Acsl> &paths) {
    std::vector<Move> out;
    bool held = false;
    std::vector<Req> all = since(0);
    for (size_t k = 0; k < all.size(); ++k) {
        const Req &r = all[k];
        if ((r.nr == 34 || r.nr == 35) && !memcmp(r.guid.data(), guid, 16)) held = r.nr == 35;
        if (r.nr != 33 || k < from || std::find(paths.begin(), paths.end(), r.path) == paths.end()) continue;
        out.push_back({r.path, !memcmp(r.guid.data(), guid, 16), held});
    }
    return out;
}

// The trespass commands (by opcode) sent since `from`.
std::vector<Req> trespasses(size_t from) {
    std::vector<Req> v;
    for (const Req &r : since(from))
        if (r.nr == 36 && !r.cdb.empty() &&
            (r.cdb[0] == 0x15 || r.cdb[0] == 0xD0 || r.cdb[0] == 0x1B || r.cdb[0] == 0x27))
            v.push_back(r);
    return v;
}

// ---- units of the fixture ---------------------------------------------------------------------------

struct Unit {
    const char *name;
    int family;
    std::array<uint8_t, 16> guid;
    Acsl g0[2], g1[2];  // controller 0 (preferred), controller 1
    std::vector<Acsl> paths() const { return {g0[0], g0[1], g1[0], g1[1]}; }
};

constexpr std::array<uint8_t, 16> unit_guid(uint8_t n) {
    return {n, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8, 0xA9, 0xAA, 0xAB, 0xAC, 0xAD, 0xAE, 0xAF};
}
const Unit kPlain = {
    "plain", LUN_NONE, unit_guid(1), {{1, 0, 0, 0}, {2, 0, 0, 0}}, {{1, 0, 1, 0}, {2, 0, 1, 0}}};
const Unit kVantrix = {
    "vantrix", LUN_VANTRIX, unit_guid(2), {{1, 0, 2, 0}, {2, 0, 2, 0}}, {{1, 0, 3, 0}, {2, 0, 3, 0}}};
const Unit kT300 = {
    "t300", LUN_T300, unit_guid(3), {{1, 0, 4, 0}, {2, 0, 4, 0}}, {{1, 0, 5, 0}, {2, 0, 5, 0}}};
const Unit kHsg80 = {
    "hsg80", LUN_HSG80, unit_guid(4), {{1, 0, 6, 0}, {2, 0, 6, 0}}, {{1, 0, 7, 0}, {2, 0, 7, 0}}};
const Unit kMsa = {
    "msa1000", LUN_MSA1000, unit_guid(5), {{1, 0, 8, 1}, {2, 0, 8, 1}}, {{1, 0, 9, 1}, {2, 0, 9, 1}}};
const Unit kLsi = {
    "lsi", LUN_LSI, unit_guid(7), {{1, 0, 11, 0}, {2, 0, 11, 0}}, {{1, 0, 12, 0}, {2, 0, 12, 0}}};
const Unit kMylex = {
    "mylex", LUN_MYLEX, unit_guid(8), {{1, 0, 13, 0}, {2, 0, 13, 0}}, {{1, 0, 14, 0}, {2, 0, 14, 0}}};
const Unit kSingle = {"single", LUN_NONE, unit_guid(6), {{1, 0, 10, 0}, {2, 0, 10, 0}}, {}};

// Per array family: its wrong-controller sense, the decoded form of that sense, the move command and
// its data, and where the command goes for a member path.
struct Array {
    const Unit *u;
    uint8_t key, asc, ascq;
    const char *sense_text;  // sg_decode_sense
    std::vector<uint8_t> cdb, data;
    const char *cdb_text;  // sg_decode_sense --cdb, "" for vendor commands
    bool to_lun0;
};
// clang-format off
const Array kArrays[] = {
    {&kVantrix, 5, 0x04, 0x00, "Logical unit not ready, cause not reportable",
     {0x15, 0, 0, 0, 16, 0}, {0, 0, 0, 8, 0, 0, 0, 0, 0, 0, 2, 0, 0x22, 0x02, 0x01, 0x00}, "Mode select(6)", false},
    {&kT300, 2, 0x04, 0x88, "ASC=04, vendor specific qualification ASCQ=88",
     {0xD0, 0x03, 0, 0, 0, 0, 0, 0, 0, 0}, {}, "", false},
    {&kHsg80, 2, 0x04, 0x02, "Logical unit not ready, initializing command required",
     {0x1B, 0, 0, 0, 0x01, 0}, {}, "Start stop unit", false},
    {&kMsa, 5, 0x20, 0x00, "Invalid command operation code",
     {0x27, 0, 0, 0, 0, 0, 0x83, 0, 0, 0}, {}, "", true},
};
// clang-format on

// ---- segment I/O with a completion of our own ----------------------------------------------------------

struct IoDone {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    uint32_t status = 0;
    uint8_t buf[512] = {};
};
void io_done(brevan_command_result *r) {
    auto *d = static_cast<IoDone *>(r->user_param);
    uint32_t status = r->status;
    free(r);
    // Notified under the lock: the waiter may end the record's life as soon as it sees done.
    std::lock_guard<std::mutex> g(d->m);
    d->status = status;
    d->done = true;
    d->cv.notify_all();
}

class FailoverTest : public AliasFixture {
  protected:
    BvTestClock clock;
    std::unique_ptr<FakeMgtd> mgtd;

    void SetUp() override {
        AliasFixture::SetUp();
        {
            std::lock_guard<std::mutex> g(g_req_mu);
            g_reqs.clear();
        }
        brevan_ctl_observe_alias_requests(observe);
        mgtd = std::make_unique<FakeMgtd>(root.sub("/tmp/mgtd.log"), std::vector<std::string>{});
        ASSERT_TRUE(mgtd->started());
        std::string xml = bvtest_read_file(bvtest_source_dir() + "/tests/failover/failover.xml");
        start_alias(xml.c_str(), true);
    }
    void TearDown() override {
        AliasFixture::TearDown();
        brevan_ctl_observe_alias_requests(nullptr);
        mgtd.reset();
    }
    void pump() override { clock.advance_us(1000); }

    int assign_unit(const Unit &u, bool controller1_first = false, int policy = 0) {
        std::vector<std::vector<std::array<int, 4>>> groups;
        std::vector<std::array<int, 4>> a = {u.g0[0], u.g0[1]}, b = {u.g1[0], u.g1[1]};
        if (u.g1[0][0] == 0)
            groups = {a};
        else
            groups = controller1_first ? decltype(groups){b, a} : decltype(groups){a, b};
        auto r = assign(u.guid.data(), groups);
        store_le32(r.data() + 20, uint32_t(policy));
        return brevan_ioctl(14, r.data(), int(r.size()));
    }

    int fault(san_fault_kind kind, const Acsl &p, int count = -1, int key = 0, int asc = -1, int ascq = -1) {
        san_fault f{};
        f.kind = kind;
        f.unit = san_find_path(kbv_test_san(), p[0], p[1], p[2], p[3], &f.path);
        f.count = count, f.key = key, f.asc = asc, f.ascq = ascq;
        int id = kbv_test_fault(f);
        EXPECT_GE(id, 0);
        return id;
    }
    int unit_index(const Unit &u) {
        return san_find_path(kbv_test_san(), u.g0[0][0], 0, u.g0[0][2], u.g0[0][3], nullptr);
    }

    void start_read(const brevan_rDevice &seg, IoDone *d, uint32_t lba = 0) {
        brevan_rdev_io_req r;
        memset(&r, 0, sizeof r);
        r.usermode_post = io_done;
        r.usermode_param = d;
        r.sSrdpDev = seg;
        r.operation = BV_OP_READ;
        r.start_sector = lba;
        r.num_sectors = 1;
        r.bufdescr = flat(d->buf, 512, true);
        r.pSrdpPtr = const_cast<brevan_rDevice *>(&seg);
        r.buffer_num = -1;
        ASSERT_EQ(0, io(RDEV_IO, &r));
    }
    // The I/O's status once it has ended (real time, bounded); ~0u when it did not end.
    uint32_t finish(IoDone *d) {
        std::unique_lock<std::mutex> g(d->m);
        if (!d->cv.wait_for(g, std::chrono::seconds(20), [&] { return d->done; })) return ~0u;
        return d->status;
    }
    static bool ended(IoDone *d) {
        std::lock_guard<std::mutex> g(d->m);
        return d->done;
    }
    uint32_t read(const brevan_rDevice &seg) {
        IoDone d;
        start_read(seg, &d);
        return finish(&d);
    }

    std::string serves(const Acsl &p) { return kernel_serves(p[0], p[1], p[2], p[3]); }
    static bool active(const Acsl &p) {
        return is_storage_path_active_by_acsl(uint8_t(p[0]), uint8_t(p[1]), uint8_t(p[2]), uint8_t(p[3])) !=
               0;
    }
    bool logged(const std::string &line, int count = 1) { return mgtd->wait_log(line + "\n", count); }
    static std::string path_status(const Acsl &p, int status) {
        return "path_status  " + acsl_text(p) + " " + std::to_string(status) + " ";
    }
    // Moves the test clock on by a millisecond: the checker's pause between sweeps and the waits of a
    // unit attention's retry end.
    void sweep() { clock.advance_us(1000); }
    // Moves the test clock on in such steps until cond holds (bounded, real time): a sleeper that had not
    // yet reached its wait when the clock moved waits for the next step.
    template <class F>
    bool advance_until(F cond) {
        for (int i = 0; i < 2000; ++i) {
            if (cond()) return true;
            sweep();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return cond();
    }
    bool in_log(const std::string &line) { return count_of(mgtd->log(), line + "\n") > 0; }
};

const std::string hex(const uint8_t *g) {
    return bvtest_hex(g, 16);
}

std::string sg_decode(const std::string &args, const std::vector<uint8_t> &bytes) {
    std::string cmd = "sg_decode_sense " + args;
    char b[4];
    for (uint8_t x : bytes) snprintf(b, sizeof b, " %02x", x), cmd += b;
    return run_output(cmd + " 2>&1");
}

class failover_hook : public FailoverTest {};
class failover_trespass : public FailoverTest {};
class failover_group : public FailoverTest {};
class failover_verify : public FailoverTest {};
class failover_stop : public FailoverTest {};
class failover_race : public FailoverTest {};
class alias_trespass : public FailoverTest {};
class alias_mass_failure : public FailoverTest {};

}  // namespace

TEST_F(failover_hook, PolicyOneFailsTheCommandAndKeepsThePath) {
    ASSERT_EQ(0, assign_unit(kPlain, false, 1));
    brevan_rDevice seg = new_srdp(kPlain.guid.data(), 0, 2047);
    size_t m = mark();
    fault(SAN_F_PATH_DOWN, kPlain.g0[0]);
    EXPECT_EQ(0x100u, read(seg));  // failed at once, no retry on the second path
    EXPECT_TRUE(wait_trace("policy 1 return BREVAN_ALIAS_FAIL without retry "));
    EXPECT_EQ(hex(kPlain.guid.data()), serves(kPlain.g0[0]));
    EXPECT_TRUE(active(kPlain.g0[0]));
    EXPECT_EQ(0, count_nr(m, 35));
    EXPECT_EQ(0, count_nr(m, 33));
}

TEST_F(failover_hook, OneGroupLosesAPathButKeepsItsLast) {
    ASSERT_EQ(0, assign_unit(kSingle));
    const Acsl x = kSingle.g0[0], y = kSingle.g0[1];
    brevan_rDevice seg = new_srdp(kSingle.guid.data(), 0, 2047);
    size_t m = mark();
    int down = fault(SAN_F_PATH_DOWN, x);
    EXPECT_EQ(0u, read(seg));  // retried on the second path
    EXPECT_EQ("none", serves(x));
    EXPECT_EQ(hex(kSingle.guid.data()), serves(y));
    EXPECT_FALSE(active(x));
    EXPECT_TRUE(logged(path_status(x, 0)));
    auto mv = moves(m, kSingle.guid.data(), {x, y});
    ASSERT_EQ(1u, mv.size());
    EXPECT_FALSE(mv[0].serves);
    EXPECT_TRUE(mv[0].held);  // the path left service while the GUID was held

    // The last path: the command fails and nothing changes.
    m = mark();
    int down_y = fault(SAN_F_PATH_DOWN, y);
    EXPECT_EQ(0x100u, read(seg));
    EXPECT_TRUE(wait_trace("alias_check: only one group and not valid any more , we keep it. "));
    EXPECT_EQ(hex(kSingle.guid.data()), serves(y));
    EXPECT_TRUE(active(y));
    EXPECT_EQ(0, count_nr(m, 35));
    EXPECT_EQ(0, count_nr(m, 33));

    // The first path answers again: the checker's next sweep puts it back, without holding the GUID.
    kbv_test_fault_clear(down);
    kbv_test_fault_clear(down_y);
    m = mark();
    EXPECT_TRUE(advance_until([&] { return in_log(path_status(x, 1)); }));
    EXPECT_EQ(hex(kSingle.guid.data()), serves(x));
    EXPECT_TRUE(active(x));
    mv = moves(m, kSingle.guid.data(), {x, y});
    ASSERT_EQ(1u, mv.size());
    EXPECT_TRUE(mv[0].serves);
    EXPECT_FALSE(mv[0].held);
    EXPECT_EQ(0, count_nr(m, 35));
    EXPECT_EQ(0u, read(seg));
    EXPECT_TRUE(wait_trace(" mp_check_active_path_thread(1:0:10:0)path is active again , 0 bad path left"));

    // Each path-status line also went to the event log as event 2000. The worker records the event
    // after it has sent the line to the daemon: waited for, not read once.
    for (const char *arg :
         {"lun 0 is deactivated on adapter 1 (1:0:10:0) ", "lun 0 is activated on adapter 1 (1:0:10:0) "}) {
        EXPECT_TRUE(bvtest_eventually([&] { return path_status_events(root.path(), arg) > 0; })) << arg;
        EXPECT_EQ(1, path_status_events(root.path(), arg)) << arg;
    }
}

TEST_F(failover_hook, SenseDecidesBetweenRetryAndFail) {
    ASSERT_EQ(0, assign_unit(kPlain));
    ASSERT_EQ(0, assign_unit(kT300));
    brevan_rDevice plain = new_srdp(kPlain.guid.data(), 0, 2047), t300 = new_srdp(kT300.guid.data(), 0, 2047);
    struct Case {
        const char *what;
        const Unit *u;
        san_fault_kind kind;
        int key, asc, ascq;
        uint32_t status;      // how the I/O ends: retried (0) or failed
        const char *trace;    // the hook's line
        const char *decoded;  // sg_decode_sense of the sense bytes
    } cases[] = {
        {"T300 failover in progress: retried", &kT300, SAN_F_SENSE, 2, 0x90, 0x01, 0,
         "LUN failover in progress (1:0:4:0) ", "vendor specific ASC=90, ASCQ=01"},
        {"another illegal request fails", &kPlain, SAN_F_SENSE, 5, 0x24, 0x00, 0x605,
         "alias_check: Illegal request, sense (70 00 05 00- 00 00 00 0A- 00 00 00 00- 24 00 00 00) FAIL "
         "(1:0:0:0) ",
         "Invalid field in cdb"},
        {"a medium error fails", &kPlain, SAN_F_MEDIUM_ERROR, 3, 0x11, 0x00, 0x603,
         "alias_check failed: target_status(1) sense_data[2](03)", "Unrecovered read error"},
        {"another unit attention is retried", &kPlain, SAN_F_UNIT_ATTENTION, 6, 0x2A, 0x01, 0,
         "alias_check: Unit Attention (1:0:0:0) with ASC(2a) ASCQ(01) no action taken",
         "Mode parameters changed"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        uint8_t sense[18];
        san_build_sense(sense, uint8_t(c.key), uint8_t(c.asc), uint8_t(c.ascq));
        EXPECT_NE(std::string::npos, sg_decode("", std::vector<uint8_t>(sense, sense + 18)).find(c.decoded));
        size_t m = mark();
        fault(c.kind, c.u->g0[0], 1, c.key, c.asc, c.ascq);
        EXPECT_EQ(c.status, read(c.u == &kT300 ? t300 : plain));
        EXPECT_TRUE(wait_trace(c.trace));
        EXPECT_EQ(0, count_nr(m, 35));  // no path left service, no failover
        EXPECT_EQ(hex(c.u->guid.data()), serves(c.u->g0[0]));
        EXPECT_TRUE(active(c.u->g0[0]));
    }
}

TEST_F(failover_trespass, InactiveControllerTestsPerFamily) {
    std::string lint =
        run_output("xmllint --noout --schema " + bvtest_source_dir() + "/platform/san/san.xsd " +
                   bvtest_source_dir() + "/tests/failover/failover.xml 2>&1");
    EXPECT_NE(std::string::npos, lint.find("failover.xml validates")) << lint;
    san_t *san = kbv_test_san();
    for (const Array &a : kArrays) {
        const Unit &u = *a.u;
        SCOPED_TRACE(u.name);
        auto test = [&](const Acsl &p) { return is_inactive_controller(p[0], p[1], p[2], p[3], u.family); };
        EXPECT_EQ(0, test(u.g0[0]));  // controller 0 owns the unit
        EXPECT_EQ(1, test(u.g1[0]));
        // What a path of the other controller answers a read with is the family's wrong-controller sense.
        int path = 0, unit = san_find_path(san, u.g1[0][0], 0, u.g1[0][2], u.g1[0][3], &path);
        uint8_t cdb[10] = {0x28, 0, 0, 0, 0, 1, 0, 0, 1, 0}, buf[512];
        iovec v{buf, sizeof buf};
        san_io io;
        io.dir = SAN_DIR_IN, io.iov = &v, io.iovcnt = 1;
        san_status st;
        san_exec(san, unit, path, cdb, 10, io, &st);
        ASSERT_EQ(2, st.scsi_status);
        EXPECT_EQ((std::vector<uint8_t>{a.key, a.asc, a.ascq}),
                  (std::vector<uint8_t>{uint8_t(st.sense[2] & 0x0F), st.sense[12], st.sense[13]}));
        std::string t = sg_decode("", std::vector<uint8_t>(st.sense, st.sense + st.sense_len));
        EXPECT_NE(std::string::npos, t.find(a.sense_text)) << t;
        // A dead path and a timed-out TEST UNIT READY are no active controller either.
        int id = fault(SAN_F_PATH_DOWN, u.g0[1]);
        EXPECT_NE(0, test(u.g0[1]));
        kbv_test_fault_clear(id);
        id = fault(SAN_F_TIMEOUT, u.g0[1]);
        int r = test(u.g0[1]);
        EXPECT_NE(0, r);
        if (u.family == LUN_T300 || u.family == LUN_HSG80) {
            EXPECT_EQ(-5, r);
        }
        kbv_test_fault_clear(id);
    }
}

TEST_F(failover_trespass, WrongControllerSenseFailsOverWithTheFamilysMove) {
    san_t *san = kbv_test_san();
    for (const Array &a : kArrays) {
        const Unit &u = *a.u;
        SCOPED_TRACE(u.name);
        size_t m0 = mark();
        ASSERT_EQ(0, assign_unit(u));
        EXPECT_TRUE(trespasses(m0).empty());  // controller 0 already owns the unit
        brevan_rDevice seg = new_srdp(u.guid.data(), 0, 2047);
        size_t m = mark();
        fault(SAN_F_SENSE, u.g0[0], 1, a.key, a.asc, a.ascq);
        EXPECT_EQ(0u, read(seg));  // retried on the other controller
        EXPECT_TRUE(wait_trace(std::string("Access a wrong ") +
                               (u.family == LUN_VANTRIX ? "Vantrix"
                                : u.family == LUN_T300  ? "T300"
                                : u.family == LUN_HSG80 ? "HSG80"
                                                        : "MSA1000") +
                               " controller  (" + acsl_text(u.g0[0], ":") + ") "));
        EXPECT_EQ(1, san_unit_owner(san, unit_index(u)));

        // One move command, through the first member of the new group (LUN 0 of its target for the
        // MSA1000), byte for byte as documented.
        auto t = trespasses(m);
        ASSERT_EQ(1u, t.size());
        Acsl to = u.g1[0];
        if (a.to_lun0) to[3] = 0;
        EXPECT_EQ(to, t[0].path);
        EXPECT_EQ(a.cdb, t[0].cdb);
        EXPECT_EQ(a.data, t[0].data);
        if (*a.cdb_text) {
            EXPECT_NE(std::string::npos, sg_decode("--cdb", t[0].cdb).find(a.cdb_text));
        }
        EXPECT_TRUE(logged("pdev_trespass " + acsl_text(u.g1[0]) + " 1"));

        // The new group serves, the old one left service; the failing path stays active.
        for (const Acsl &p : {u.g1[0], u.g1[1]}) {
            EXPECT_EQ(hex(u.guid.data()), serves(p));
            EXPECT_TRUE(logged(path_status(p, 1)));
        }
        for (const Acsl &p : {u.g0[0], u.g0[1]}) {
            EXPECT_EQ("none", serves(p));
            EXPECT_TRUE(logged(path_status(p, 0)));
            EXPECT_TRUE(active(p));
        }
        for (const Move &mv : moves(m, u.guid.data(), u.paths())) EXPECT_TRUE(mv.held) << acsl_text(mv.path);
        EXPECT_EQ(4u, moves(m, u.guid.data(), u.paths()).size());
        EXPECT_FALSE(kernel_holds(hex(u.guid.data())));
    }
}

TEST_F(failover_trespass, DualActiveAndMylexSwitchGroupsWithoutAMove) {
    struct Case {
        const Unit *u;
        uint8_t key, asc, ascq;
        const char *name;
    } cases[] = {{&kLsi, 5, 0x94, 0x01, "LSI"}, {&kMylex, 5, 0x25, 0x00, "Mylex"}};
    for (const Case &c : cases) {
        const Unit &u = *c.u;
        SCOPED_TRACE(u.name);
        ASSERT_EQ(0, assign_unit(u));
        brevan_rDevice seg = new_srdp(u.guid.data(), 0, 2047);
        size_t m = mark();
        fault(SAN_F_SENSE, u.g0[0], 1, c.key, c.asc, c.ascq);
        EXPECT_EQ(0u, read(seg));
        EXPECT_TRUE(wait_trace(std::string("Access a wrong ") + c.name + " controller  (" +
                               acsl_text(u.g0[0], ":") + ") "));
        EXPECT_TRUE(trespasses(m).empty());
        for (const Acsl &p : {u.g1[0], u.g1[1]}) EXPECT_EQ(hex(u.guid.data()), serves(p));
        for (const Acsl &p : {u.g0[0], u.g0[1]}) {
            EXPECT_EQ("none", serves(p));
            EXPECT_TRUE(active(p));
        }
    }
    // The same sense from a unit of no family is just another illegal request.
    ASSERT_EQ(0, assign_unit(kPlain));
    brevan_rDevice seg = new_srdp(kPlain.guid.data(), 0, 2047);
    fault(SAN_F_SENSE, kPlain.g0[0], 1, 5, 0x94, 0x01);
    EXPECT_EQ(0x605u, read(seg));
}

TEST_F(failover_trespass, FailedMoveLeavesTheMemberOutAndDisabled) {
    for (const Array &a : kArrays) {
        const Unit &u = *a.u;
        SCOPED_TRACE(u.name);
        ASSERT_EQ(0, assign_unit(u));
        brevan_rDevice seg = new_srdp(u.guid.data(), 0, 2047);
        // The first member's move cannot reach the array.
        Acsl target = u.g1[0];
        if (a.to_lun0) target[3] = 0;
        int down = fault(SAN_F_PATH_DOWN, target);
        size_t m = mark();
        fault(SAN_F_SENSE, u.g0[0], 1, a.key, a.asc, a.ascq);
        EXPECT_EQ(0u, read(seg));
        EXPECT_TRUE(logged("pdev_trespass " + acsl_text(u.g1[0]) + " 0"));
        EXPECT_TRUE(logged("pdev_trespass " + acsl_text(u.g1[1]) + " 1"));
        EXPECT_EQ(2u, trespasses(m).size());
        EXPECT_EQ("none", serves(u.g1[0]));
        EXPECT_FALSE(active(u.g1[0]));
        EXPECT_EQ(hex(u.guid.data()), serves(u.g1[1]));
        EXPECT_TRUE(active(u.g1[1]));
        kbv_test_fault_clear(down);
    }
    EXPECT_TRUE(wait_trace("change group: fail the t3 trespass command to 1:0:5:0"));
    EXPECT_TRUE(wait_trace(" change group:  the MSA1000 trespass command to 2:0:9:1 successfully"));
}

TEST_F(failover_trespass, AssignmentMovesTheUnitToItsPreferredGroupsController) {
    san_t *san = kbv_test_san();
    for (const Array &a : kArrays) {
        const Unit &u = *a.u;
        SCOPED_TRACE(u.name);
        size_t m = mark();
        ASSERT_EQ(0, assign_unit(u, true));  // controller 1's paths first
        auto t = trespasses(m);
        ASSERT_EQ(1u, t.size());  // once moved, the second member is not tested again
        EXPECT_EQ(a.cdb, t[0].cdb);
        EXPECT_EQ(1, san_unit_owner(san, unit_index(u)));
        EXPECT_TRUE(
            wait_trace("brevan_assign_scsi_alias,tress path to  " + acsl_text(u.g1[0]) + "  successfully"));
        brevan_rDevice seg = new_srdp(u.guid.data(), 0, 2047);
        EXPECT_EQ(0u, read(seg));
    }
}

TEST_F(failover_group, PathsDownFailOverAndTheCheckerFailsBack) {
    const Unit &u = kPlain;
    ASSERT_EQ(0, assign_unit(u));
    brevan_rDevice seg = new_srdp(u.guid.data(), 0, 2047);
    size_t m = mark();
    int d0 = fault(SAN_F_PATH_DOWN, u.g0[0]), d1 = fault(SAN_F_PATH_DOWN, u.g0[1]);
    EXPECT_EQ(0u, read(seg));  // both preferred paths fail, the unit moves to the second group
    EXPECT_TRUE(wait_trace("This group is good one "));
    for (const Acsl &p : {u.g1[0], u.g1[1]}) EXPECT_EQ(hex(u.guid.data()), serves(p));
    for (const Acsl &p : {u.g0[0], u.g0[1]}) {
        EXPECT_EQ("none", serves(p));
        EXPECT_FALSE(active(p));
    }
    EXPECT_EQ(2, anyPathBad.load());

    // The checker finds nothing while the paths stay down; once they answer, the sweep fails back.
    sweep();
    kbv_test_fault_clear(d0);
    kbv_test_fault_clear(d1);
    size_t back = mark();
    EXPECT_TRUE(advance_until([&] { return in_log(path_status(u.g0[1], 1)); }));
    EXPECT_TRUE(wait_trace("resume_path_to_zavivu:prefer group has been resumed"));
    EXPECT_TRUE(wait_trace("belong to active-prefer group, has been add to zavivu(no guid resumed)"));
    for (const Acsl &p : {u.g0[0], u.g0[1]}) EXPECT_TRUE(logged(path_status(p, 1), 1));
    for (const Acsl &p : {u.g1[0], u.g1[1]}) EXPECT_TRUE(logged(path_status(p, 0), 1));
    for (const Acsl &p : {u.g0[0], u.g0[1]}) {
        EXPECT_EQ(hex(u.guid.data()), serves(p));
        EXPECT_TRUE(active(p));
    }
    for (const Acsl &p : {u.g1[0], u.g1[1]}) EXPECT_EQ("none", serves(p));
    EXPECT_EQ(0, anyPathBad.load());
    EXPECT_EQ(0u, read(seg));

    // Every move happened with the GUID held, but the second preferred path, put back into its now
    // active group, needed no hold.
    for (const Move &mv : moves(m, u.guid.data(), u.paths())) {
        if (mv.path == u.g0[1] && mv.serves)
            EXPECT_FALSE(mv.held);
        else
            EXPECT_TRUE(mv.held) << acsl_text(mv.path) << " serves " << mv.serves;
    }
    EXPECT_EQ(4, int(moves(back, u.guid.data(), u.paths()).size()));  // two in, two out
    EXPECT_FALSE(kernel_holds(hex(u.guid.data())));
}

TEST_F(failover_group, RecentlyFailedGroupIsSkippedFor20000Seconds) {
    const Unit &u = kPlain;
    for (uint64_t later : {100ull, 20001ull}) {
        SCOPED_TRACE(later);
        ASSERT_EQ(0, assign_unit(u));
        brevan_rDevice seg = new_srdp(u.guid.data(), 0, 2047);
        // The preferred group fails: the unit moves to the second one.
        int d0 = fault(SAN_F_PATH_DOWN, u.g0[0]), d1 = fault(SAN_F_PATH_DOWN, u.g0[1]);
        EXPECT_EQ(0u, read(seg));
        EXPECT_EQ(hex(u.guid.data()), serves(u.g1[0]));
        // One of its paths comes back (identified again), and time passes.
        kbv_test_fault_clear(d0);
        ASSERT_NE(nullptr, mp_add_storage_path(uint8_t(u.g0[0][0]), 0, uint8_t(u.g0[0][2]), 0, 1));
        ASSERT_TRUE(active(u.g0[0]));
        clock.advance_sec(later);
        // Now the second group fails too.
        int e0 = fault(SAN_F_PATH_DOWN, u.g1[0]), e1 = fault(SAN_F_PATH_DOWN, u.g1[1]);
        size_t m = mark();
        uint32_t st = read(seg);
        if (later < 20000) {
            EXPECT_EQ(0x100u, st);  // the first group was not tried: no path is left
            EXPECT_TRUE(
                wait_trace("No valid Group avaliable, Failover Group Failed. (" + acsl_text(u.g1[1], ":")));
            EXPECT_EQ("none", serves(u.g0[0]));
        } else {
            EXPECT_EQ(0u, st);
            EXPECT_EQ(hex(u.guid.data()), serves(u.g0[0]));
            EXPECT_EQ("none", serves(u.g0[1]));  // still disabled
        }
        for (const Acsl &p : {u.g1[0], u.g1[1]}) EXPECT_EQ("none", serves(p));
        for (const Move &mv : moves(m, u.guid.data(), u.paths())) EXPECT_TRUE(mv.held) << acsl_text(mv.path);
        for (int id : {d1, e0, e1}) kbv_test_fault_clear(id);
        auto rm = assign(u.guid.data(), {});
        ASSERT_EQ(0, brevan_ioctl(14, rm.data(), int(rm.size())));
    }
}

TEST_F(failover_group, SecondPathErrorDuringAFailoverIsRetried) {
    const Unit &u = kMsa;
    ASSERT_EQ(0, assign_unit(u));
    brevan_rDevice seg = new_srdp(u.guid.data(), 0, 2047);
    // The failover stops on a unit attention of the new group's first member until the clock moves.
    fault(SAN_F_UNIT_ATTENTION, u.g1[0], 1);
    int wrong = fault(SAN_F_SENSE, u.g0[0], 2, 5, 0x20, 0x00);
    IoDone a, b;
    {
        // Both reads fail on the old controller before the hook sees the first.
        std::lock_guard<std::recursive_mutex> hold(storage_lun_lock);
        start_read(seg, &a);
        start_read(seg, &b, 1);
        for (int i = 0; i < 2000 && san_fault_left(kbv_test_san(), wrong) != 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_EQ(0, san_fault_left(kbv_test_san(), wrong));
    }
    EXPECT_TRUE(wait_trace("alias_check : some one already handle this guid, return RETRY "));
    EXPECT_EQ(1, count_of(trace_text(), "need to change group, put in worker_thread list"));
    EXPECT_TRUE(kernel_holds(hex(u.guid.data())));
    EXPECT_TRUE(advance_until([&] { return ended(&a) && ended(&b); }));  // the failover goes on
    EXPECT_EQ(0u, finish(&a));
    EXPECT_EQ(0u, finish(&b));
    EXPECT_EQ(1, count_of(trace_text(), "need to change group, put in worker_thread list"));
    EXPECT_EQ(hex(u.guid.data()), serves(u.g1[0]));
}

TEST_F(failover_verify, UnitAttentionHoldsTheGuidUntilThePathIsVerified) {
    const Unit &u = kPlain;
    ASSERT_EQ(0, assign_unit(u));
    brevan_rDevice seg = new_srdp(u.guid.data(), 0, 2047);
    size_t m = mark();
    // The read meets the power-on unit attention; the worker's identification of the path meets the
    // second one and waits for the clock.
    fault(SAN_F_UNIT_ATTENTION, u.g0[0], 2);
    IoDone d;
    start_read(seg, &d);
    EXPECT_TRUE(wait_trace("suspended until worker thread validating the qsid"));
    EXPECT_TRUE(kernel_holds(hex(u.guid.data())));
    EXPECT_EQ(1, count_nr(m, 35));
    EXPECT_EQ(0, count_nr(m, 34));
    EXPECT_FALSE(ended(&d));
    EXPECT_TRUE(advance_until([&] { return ended(&d); }));
    EXPECT_EQ(0u, finish(&d));
    EXPECT_EQ(1, count_nr(m, 34));
    EXPECT_EQ(0, count_nr(m, 33));  // the same device: nothing changed
    EXPECT_EQ(hex(u.guid.data()), serves(u.g0[0]));

    // Now the array puts another unit behind the paths: every path of the unit leaves service.
    m = mark();
    san_change_identity(kbv_test_san(), unit_index(u));
    fault(SAN_F_UNIT_ATTENTION, u.g0[0], 1);
    EXPECT_EQ(0x100u, read(seg));  // no path is left to retry on
    EXPECT_TRUE(wait_trace("all of pathes are disabled"));
    for (const Acsl &p : u.paths()) {
        EXPECT_EQ("none", serves(p));
        EXPECT_FALSE(active(p));
    }
    auto mv = moves(m, u.guid.data(), u.paths());
    EXPECT_EQ(4u, mv.size());
    for (const Move &x : mv) EXPECT_TRUE(x.held);
    EXPECT_FALSE(kernel_holds(hex(u.guid.data())));
    EXPECT_EQ(4, anyPathBad.load());
    // The checker keeps trying, but a changed identity is not taken back.
    int seen = count_of(trace_text(), "qsid changed from");
    EXPECT_TRUE(advance_until([&] { return count_of(trace_text(), "qsid changed from") >= seen + 8; }));
    for (const Acsl &p : u.paths()) EXPECT_FALSE(active(p));
    EXPECT_EQ(4, anyPathBad.load());
}

TEST_F(failover_stop, CheckerAndWorkerStopInOrderAndWaitersGetMinusOne) {
    EXPECT_TRUE(wait_trace("mp_check_active_path_thread is running"));
    {
        auto all = since(0);
        auto on = std::find_if(all.begin(), all.end(), [](const Req &r) { return r.nr == 38; });
        ASSERT_NE(all.end(), on);
        EXPECT_EQ(1, on->enable);
    }
    // The worker is kept busy while a resumption is queued; the stop then answers it -1.
    std::unique_lock<std::recursive_mutex> held(storage_path_lock);
    alias_task_list *busy = mp_alloc_task();
    busy->task_type = TASK_ADD_PATH;
    busy->host = 1;
    ASSERT_NE(nullptr, mp_add_task(busy));
    alias_task_list *resume = mp_alloc_task();
    resume->task_type = TASK_RESUME;
    resume->host = 2;
    cvsem_lock(&resume->sem);
    ASSERT_NE(nullptr, mp_add_task(resume));
    size_t m = mark();
    std::atomic<bool> stopped{false};
    std::thread stop([&stopped] {
        shutdown_qlnalias();
        stopped = true;
    });
    for (int i = 0; i < 5000 && !qlnalias_worker_stopping(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(qlnalias_worker_stopping());
    held.unlock();
    cvsem_wait(&resume->sem);
    EXPECT_EQ(-1, resume->result);
    // The answered waiter still holds its task: the stop frees the pools only once it is given back.
    EXPECT_TRUE(wait_trace("worker_thread exits"));
    EXPECT_FALSE(stopped);
    mp_free_task(resume);
    stop.join();
    alias_up = false;

    std::string t = trace_text();
    size_t checker = t.find("mp_check_active_path_thread exits"), worker = t.find("worker_thread exits");
    ASSERT_NE(std::string::npos, checker);
    ASSERT_NE(std::string::npos, worker);
    EXPECT_LT(checker, worker);
    auto after = since(m);
    auto off = std::find_if(after.begin(), after.end(), [](const Req &r) { return r.nr == 38; });
    ASSERT_NE(after.end(), off);
    EXPECT_EQ(0, off->enable);
}

TEST_F(failover_race, ReassignmentWhilePathErrorsAreHandled) {
    // Path errors of both kinds (a dead path, a unit attention) keep the worker busy with failovers,
    // verifications and resumptions while code 14 re-assigns the same GUID again and again.
    const Unit &u = kPlain;
    ASSERT_EQ(0, assign_unit(u));
    brevan_rDevice seg = new_srdp(u.guid.data(), 0, 2047);
    std::atomic<bool> done{false};
    std::thread clock_pump([&] {
        while (!done) {
            clock.advance_us(1000);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    std::thread assigner([&] {
        // An assignment may meet a dead path while it identifies the paths; it then changes nothing.
        for (int k = 0; k < 12; ++k) assign_unit(u, k % 2 == 1);
    });
    int answered = 0;
    for (int k = 0; k < 12; ++k) {
        fault(k % 2 ? SAN_F_UNIT_ATTENTION : SAN_F_PATH_DOWN, u.g0[k % 2], 1);
        fault(SAN_F_PATH_DOWN, u.g1[k % 2], 1);
        IoDone d;
        start_read(seg, &d, uint32_t(k));
        answered += finish(&d) != ~0u;
    }
    assigner.join();
    EXPECT_EQ(12, answered);  // every command was answered, none hung
    kbv_test_fault_clear(-1);
    ASSERT_EQ(0, assign_unit(u));
    EXPECT_EQ(0u, read(seg));
    done = true;
    clock_pump.join();
}

TEST_F(failover_race, WorkWaitingForABusyUnitRunsItsQueuedVerificationFirst) {
    ASSERT_EQ(0, assign_unit(kPlain));
    ASSERT_EQ(0, assign_unit(kSingle));
    brevan_rDevice plain = new_srdp(kPlain.guid.data(), 0, 2047),
                   single = new_srdp(kSingle.guid.data(), 0, 2047);
    // The worker is held in a verification of the other unit until the clock moves.
    fault(SAN_F_UNIT_ATTENTION, kSingle.g0[0], 2);
    IoDone first;
    start_read(single, &first);
    ASSERT_TRUE(wait_trace("suspended until worker thread validating the qsid"));
    // Behind it: a re-assignment of the unit and a resumption of one of its paths, then the unit's own
    // verification, queued by its path error while both wait.
    auto rec = assign(kPlain.guid.data(), {{kPlain.g0[0], kPlain.g0[1]}, {kPlain.g1[0], kPlain.g1[1]}});
    alias_task_list *again = mp_alloc_task(), *resume = mp_alloc_task();
    again->task_type = TASK_ASSIGN, again->buffer = rec.data(), again->buflen = int(rec.size());
    resume->task_type = TASK_RESUME, resume->host = uint8_t(kPlain.g0[1][0]);
    std::atomic<int> queued{0}, answered{0};
    // Each requester queues its task and waits for it, as code 14 and the checker do.
    auto request = [&](alias_task_list *t) {
        int before = queued;
        std::thread w([t, &queued, &answered] {
            cvsem_lock(&t->sem);
            EXPECT_NE(nullptr, mp_add_task(t));
            ++queued;
            cvsem_wait(&t->sem);
            ++answered;
        });
        while (queued == before) std::this_thread::yield();
        return w;
    };
    std::thread w1 = request(again);
    std::thread w2 = request(resume);
    fault(SAN_F_UNIT_ATTENTION, kPlain.g0[0], 1);
    IoDone second;
    start_read(plain, &second);
    ASSERT_TRUE(wait_trace("suspended until worker thread validating the qsid", 2));
    // Both wait for the unit, whose verification is queued behind them: they run it first.
    ASSERT_TRUE(advance_until([&] { return answered == 2 && ended(&first) && ended(&second); }));
    w1.join();
    w2.join();
    EXPECT_EQ(0, again->result);
    EXPECT_EQ(1, resume->result);
    mp_free_task(again);
    mp_free_task(resume);
    EXPECT_EQ(0u, finish(&first));
    EXPECT_EQ(0u, finish(&second));
    EXPECT_EQ(hex(kPlain.guid.data()), serves(kPlain.g0[0]));
}

TEST_F(alias_trespass, DoesNotStallOtherDevices) {
    // Code 14 moves a unit to its other controller while the array holds the move command; meanwhile
    // another device's reads complete one after another and a path error of the moving unit is
    // answered at once. Once the move is let go the assignment ends as it always did.
    const Unit &u = kHsg80;
    ASSERT_EQ(0, assign_unit(kPlain));
    ASSERT_EQ(0, assign_unit(u));
    brevan_rDevice plain = new_srdp(kPlain.guid.data(), 0, 2047), moving = new_srdp(u.guid.data(), 0, 2047);
    std::atomic<bool> assigned{false};
    int rc = -1;
    std::thread assigner;
    IoDone failing, reads[8];
    int started = 0;  // reads of the other device
    // The array lets everything go and every read ends, however the test ends.
    struct Defer {
        std::function<void()> fn;
        ~Defer() { fn(); }
    } release{[&] {
        kbv_test_fault_clear(-1);
        if (assigner.joinable()) assigner.join();
        finish(&failing);
        for (int k = 0; k < started; ++k) finish(&reads[k]);
    }};

    // A read of the moving unit is on its way when the assignment starts; it fails once let go.
    san_fault f{};
    f.kind = SAN_F_HOLD, f.unit = unit_index(u), f.path = -1, f.opcode = 0x28, f.count = 1;
    int read_hold = kbv_test_fault(f);
    start_read(moving, &failing);
    for (int i = 0; i < 2000 && san_fault_left(kbv_test_san(), read_hold) != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(0, san_fault_left(kbv_test_san(), read_hold));
    f.kind = SAN_F_PATH_DOWN;
    kbv_test_fault(f);
    // The array holds the move command through the new group's first member.
    f.kind = SAN_F_HOLD, f.opcode = 0x1B;
    san_find_path(kbv_test_san(), u.g1[0][0], 0, u.g1[0][2], u.g1[0][3], &f.path);
    int move_hold = kbv_test_fault(f);
    size_t m = mark();
    assigner = std::thread([&] {
        rc = assign_unit(u, true);
        assigned = true;
    });
    for (int i = 0; i < 2000 && san_fault_left(kbv_test_san(), move_hold) != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(0, san_fault_left(kbv_test_san(), move_hold));

    kbv_test_fault_clear(read_hold);
    EXPECT_TRUE(wait_trace("alias_check : some one already handle this guid, return RETRY "));
    for (int k = 0; k < 8; ++k) {
        start_read(plain, &reads[k], uint32_t(k));
        ++started;
        ASSERT_EQ(0u, finish(&reads[k])) << "read " << k;
    }
    EXPECT_FALSE(assigned);
    EXPECT_FALSE(ended(&failing));  // retried into the hold of the moving unit's GUID
    EXPECT_TRUE(kernel_holds(hex(u.guid.data())));

    kbv_test_fault_clear(move_hold);
    assigner.join();
    EXPECT_EQ(0, rc);
    EXPECT_EQ(0u, finish(&failing));  // retried on the new controller
    EXPECT_EQ(1, san_unit_owner(kbv_test_san(), unit_index(u)));
    auto t = trespasses(m);
    ASSERT_EQ(1u, t.size());
    EXPECT_EQ(u.g1[0], t[0].path);
    EXPECT_TRUE(logged("pdev_trespass " + acsl_text(u.g1[0]) + " 1"));
    // The assignment's order of effects: held, the new group in (the move between its first member and
    // the second), the old group out, released.
    auto mv = moves(m, u.guid.data(), u.paths());
    ASSERT_EQ(4u, mv.size());
    const Acsl order[] = {u.g1[0], u.g1[1], u.g0[0], u.g0[1]};
    for (size_t k = 0; k < 4; ++k) {
        EXPECT_EQ(order[k], mv[k].path) << k;
        EXPECT_EQ(k < 2, mv[k].serves) << k;
        EXPECT_TRUE(mv[k].held) << k;
    }
    auto all = since(m);
    auto at = [&](auto pred) { return std::find_if(all.begin(), all.end(), pred) - all.begin(); };
    long second_in = at([&](const Req &r) { return r.nr == 33 && r.path == u.g1[1]; });
    long move = at([](const Req &r) { return r.nr == 36 && !r.cdb.empty() && r.cdb[0] == 0x1B; });
    long first_in = at([&](const Req &r) { return r.nr == 33 && r.path == u.g1[0]; });
    EXPECT_LT(first_in, move);
    EXPECT_LT(move, second_in);
    EXPECT_FALSE(kernel_holds(hex(u.guid.data())));
}

TEST_F(alias_mass_failure, NotifiesEveryPath) {
    // A unit attention after which the array shows another unit behind the paths fails the whole unit:
    // the management side hears of every path leaving service, once each, as for a single failure.
    const Unit &u = kPlain;
    ASSERT_EQ(0, assign_unit(u));
    brevan_rDevice seg = new_srdp(u.guid.data(), 0, 2047);
    san_change_identity(kbv_test_san(), unit_index(u));
    fault(SAN_F_UNIT_ATTENTION, u.g0[0], 1);
    EXPECT_EQ(0x100u, read(seg));
    EXPECT_TRUE(wait_trace("all of pathes are disabled"));
    for (const Acsl &p : u.paths()) {
        EXPECT_TRUE(logged(path_status(p, 0))) << acsl_text(p);
        EXPECT_FALSE(active(p));
    }
    for (const Acsl &p : u.paths()) {
        EXPECT_EQ(1, count_of(mgtd->log(), path_status(p, 0) + "\n")) << acsl_text(p);
        std::string arg =
            "lun 0 is deactivated on adapter " + std::to_string(p[0]) + " (" + acsl_text(p, ":") + ") ";
        // Recorded after the daemon's line, by the worker: waited for.
        EXPECT_TRUE(bvtest_eventually([&] { return path_status_events(root.path(), arg) > 0; })) << arg;
        EXPECT_EQ(1, path_status_events(root.path(), arg)) << arg;
    }
}
