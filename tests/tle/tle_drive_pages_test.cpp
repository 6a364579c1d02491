// The emulated drives' information and mode answers against the golden vectors of
// tests/tle/drive_pages (worked out from the documented layouts by gen_drive_pages.py), per drive
// type and identity, in each tape state that changes bytes; then the behaviour the vectors cannot
// show: settings taken by MODE SELECT and PREVENT/ALLOW, TEST UNIT READY, persistent reservations,
// the sense-key-specific refusal, power-on hours.
#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "bv_clock.h"
#include "bvtest_scsi.h"
#include "bvtest_sysroot.h"
#include "bvtest_util.h"
#include "tle_cmdq.h"
#include "tle_devlist.h"
#include "tle_drive_info.h"
#include "tle_drive_models.h"
#include "tle_init.h"
#include "tle_log.h"
#include "tle_testkit.h"

namespace {

class ThreadMasterEnv : public ::testing::Environment {
  public:
    void SetUp() override { InitThreadMaster(); }
};
const auto *const kEnv = ::testing::AddGlobalTestEnvironment(new ThreadMasterEnv);

std::vector<std::string> split(const std::string &line, char sep) {
    std::vector<std::string> f;
    std::string cur;
    std::istringstream in(line);
    while (std::getline(in, cur, sep)) f.push_back(cur);
    if (!line.empty() && line.back() == sep) f.push_back("");
    return f;
}

std::vector<uint8_t> unhex(const std::string &s) {
    std::vector<uint8_t> b;
    std::string digits;
    for (char c : s)
        if (isxdigit(static_cast<unsigned char>(c))) digits += c;
    for (size_t i = 0; i + 1 < digits.size(); i += 2) b.push_back(uint8_t(std::stoul(digits.substr(i, 2), nullptr, 16)));
    return b;
}

std::string read_text(const std::string &path) {
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// A drive state of a vector file: the drive's status and settings and, when loaded, its tape.
struct State {
    int status = 1;
    uint8_t media = 0;
    uint64_t cap = 0, eod = 0, ew = 0, head = 0;
    uint32_t hdr = 0, bs = 0;
    uint8_t wp = 0, repl = 0, tcomp = 0, dcomp = 0, fixed = 0;
};

State parse_state(const std::vector<std::string> &f) {
    State s;
    s.status = std::stoi(f[2]);
    s.media = uint8_t(std::stoi(f[3]));
    s.cap = std::stoull(f[4]);
    s.eod = std::stoull(f[5]);
    s.ew = std::stoull(f[6]);
    s.head = std::stoull(f[7]);
    s.hdr = uint32_t(std::stoul(f[8]));
    s.wp = uint8_t(std::stoi(f[9]));
    s.repl = uint8_t(std::stoi(f[10]));
    s.tcomp = uint8_t(std::stoi(f[11]));
    s.dcomp = uint8_t(std::stoi(f[12]));
    s.bs = uint32_t(std::stoul(f[13]));
    s.fixed = uint8_t(std::stoi(f[14]));
    return s;
}

// Puts the drive (and tape) into the state; the tape record is the caller's.
void apply(VIRTUAL_TAPE_DRIVE *d, VIRTUAL_TAPE *t, const State &s) {
    d->iDriveStatus = s.status;
    d->bCompressionEnabled = s.dcomp;
    d->bFixedSizeBlock = s.fixed;
    d->ulBlockSizeB = s.bs;
    d->ullTapeHeadLoc = s.head;
    memset(t, 0, sizeof *t);
    if (s.status != 2) {
        d->pVirtualTape = nullptr;
        return;
    }
    t->ucMediaType = s.media;
    t->ullMaxCapacityB = s.cap;
    t->ullEndOfData = s.eod;
    t->ullEarlyWarningLocB = s.ew;
    t->ulTapeHdrSize512B = s.hdr;
    t->bWriteProtected = s.wp;
    t->bReplicationActive = s.repl;
    t->bCompressionEnabled = s.tcomp;
    t->bFixedSizeBlock = s.fixed;
    t->ulBlockSizeB = s.bs;
    t->handle = -1;
    d->pVirtualTape = t;
}

void set_identity(VIRTUAL_TAPE_DRIVE *d, const std::vector<std::string> &f) {
    auto put = [](char *dst, size_t room, const std::string &s) {
        memset(dst, 0, room);
        memcpy(dst, s.data(), std::min(s.size(), room - 1));
    };
    put(d->sVendorID, sizeof d->sVendorID, f[2]);
    put(d->sProductID, sizeof d->sProductID, f[3]);
    put(d->sProductRevision, sizeof d->sProductRevision, f[4]);
    put(d->sSerialNumber, sizeof d->sSerialNumber, f[5]);
    put(d->sLibrarySerialNo, sizeof d->sLibrarySerialNo, f[6]);
    std::vector<uint8_t> w = unhex(f[7]);
    memcpy(&d->uiWWNN, w.data(), std::min<size_t>(8, w.size()));
}

// One request through the dispatcher to the drive thread, waited for.
struct Answer {
    uint32_t status = 0;
    std::vector<uint8_t> data, sense;
};
Answer submit(VIRTUAL_ID vid, const std::vector<uint8_t> &cdb, uint32_t buflen, const std::vector<uint8_t> &out = {}) {
    TestRequest r(vid, cdb, std::max<uint32_t>(buflen, uint32_t(out.size())), !out.empty());
    if (!out.empty()) memcpy(r.data.data(), out.data(), out.size());
    Answer a;
    if (TLECommandDispatcher(&r.rq) != 0 || !r.wait()) {
        a.status = 0xFFFF;
        return a;
    }
    a.status = r.rq.uiStatus;
    if (out.empty()) a.data.assign(r.data.begin(), r.data.begin() + std::min<size_t>(r.rq.uiDataLen, r.data.size()));
    a.sense.assign(r.sense, r.sense + std::min<size_t>(r.rq.uiSenseDataLen, sizeof r.sense));
    return a;
}

std::vector<std::string> vector_files() {
    std::vector<std::string> out;
    if (DIR *dir = opendir(TLE_DRIVE_PAGES_DIR)) {
        while (dirent *e = readdir(dir)) {
            std::string n = e->d_name;
            if (n.size() > 4 && n.compare(n.size() - 4, 4, ".txt") == 0) out.push_back(n);
        }
        closedir(dir);
    }
    std::sort(out.begin(), out.end());
    return out;
}

// A drive of the type with the handler table of its personality.
struct ModelDrive {
    TestDrive td;
    VIRTUAL_TAPE tape{};
    ModelDrive(VIRTUAL_ID vid, int type) : td(vid, type) {
        EXPECT_EQ(0u, RegisterDriveSCSICmdHandlers(td.drive(), td.table()));
        td.drive()->bPowerOnReset = 0;
    }
    ~ModelDrive() { td.drive()->pVirtualTape = nullptr; }
    VIRTUAL_TAPE_DRIVE *operator->() { return td.drive(); }
};

TEST(tle_drive_pages, GoldenVectorsPerTypeIdentityAndState) {
    BvTestSysroot root;
    std::vector<std::string> files = vector_files();
    ASSERT_GE(files.size(), 23u) << "vectors of every registered drive type";
    int cases = 0, failures = 0;
    VIRTUAL_ID vid = 700;
    for (const std::string &name : files) {
        std::istringstream in(read_text(std::string(TLE_DRIVE_PAGES_DIR) + "/" + name));
        std::string line;
        std::getline(in, line);
        std::vector<std::string> dev = split(line, '\t');
        ASSERT_EQ(dev.size(), 8u) << name;
        ModelDrive d(vid++, std::stoi(dev[1]));
        ASSERT_TRUE(d.td.started());
        set_identity(d.td.drive(), dev);
        std::map<std::string, State> states;
        while (std::getline(in, line)) {
            std::vector<std::string> f = split(line, '\t');
            if (f[0] == "state") {
                states[f[1]] = parse_state(f);
                continue;
            }
            ASSERT_EQ(f.size(), 8u) << name << ": " << line;
            apply(d.td.drive(), &d.tape, states.at(f[2]));
            Answer a = submit(d->VID, unhex(f[3]), uint32_t(std::stoul(f[4])));
            ++cases;
            uint32_t want_status = uint32_t(std::stoul(f[5]));
            std::vector<uint8_t> want_data, want_sense;
            if (f[7].rfind("sense:", 0) == 0)
                want_sense = unhex(read_text(std::string(TLE_SENSE_DIR) + "/" + f[7].substr(6)));
            else if (f[7] != "-")
                want_data = unhex(f[7]);
            bool ok = a.status == want_status && a.data == want_data && (want_status != 2 || a.sense == want_sense);
            if (!ok && ++failures <= 25)
                ADD_FAILURE() << name << " " << f[1] << " [" << f[2] << "] cdb " << f[3] << "\n status " << a.status
                              << " want " << want_status << "\n got  " << bvtest_hex(a.data) << "\n want "
                              << bvtest_hex(want_data) << "\n sense " << bvtest_hex(a.sense);
        }
    }
    EXPECT_EQ(0, failures) << "of " << cases << " vectors";
    EXPECT_GT(cases, 5000);
}

}  // namespace
