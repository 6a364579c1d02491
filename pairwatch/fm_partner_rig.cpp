/*
 * Runs partner fakes as child processes inside a temporary home and reads back what they and the
 * monitor recorded. The constructor puts the monitor's process-wide globals into a known state,
 * start() and stop() own one process per address, and the counting helpers work on the journal
 * that the fake writes in its state folder. Registration runs the command-line tool as a separate
 * process and then loads the stored secret into this one. An address must be started before put(),
 * since start() creates its folder.
 */
#include "fm_partner_rig.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <set>

#include "bvtest_sysroot.h"
#include "bvtest_util.h"
#include "fm_globals.h"
#include "fm_partner.h"
#include "secure_rig.h"

PartnerRig::PartnerRig(const std::vector<std::string> &monitor_addrs) {
    strcpy(szPrimary, RIG_PRIMARY);
    strcpy(szSecondary, RIG_SECONDARY);
    mipCount = 0;
    for (const std::string &a : monitor_addrs) strcpy(aryMIP[mipCount++], a.c_str());
    fcforpc_to = FM_RPC_TIMEOUT_DEFAULT;
    bEnvSet = bFCFOEnabled = 0;
    // The failure table is process-wide, so an address that failed in an earlier test would
    // otherwise go unreported here.
    memset(aryConnFail, 0, sizeof aryConnFail);
    bTimeout = lastConnErr = lastSecureErr = bReportRpc = 0;
    Destroy_Clnt(&HBclientToPrimary, &HBsock);
    QLNReopenEventLog();
    bvtest_run(bvtest_source_dir() + "/tools/fo-fakes/fofakes-install " + home_.home());
    users_ = home_.root("/partner.users");
    FmTestHome::write(users_, std::string("admin:") + qlnrpc_test::RIG_DES_HASH + "\n", 0600);
}

PartnerRig::~PartnerRig() {
    Destroy_Clnt(&HBclientToPrimary, &HBsock);
    while (!fakes_.empty()) stop(fakes_.begin()->first);
}

std::string PartnerRig::state(const std::string &addr) const {
    return home_.root("/partner-" + addr);
}

void PartnerRig::start(const std::string &addr, const std::vector<std::string> &extra) {
    stop(addr);
    // The folder may be there from an earlier start and is then kept, so the registered machines
    // and the health file survive a restart; only the journal is removed.
    mkdir(state(addr).c_str(), 0700);
    unlink((state(addr) + "/calls.log").c_str());  // a journal of this run only
    std::vector<std::string> args = {"--host",  addr,        "--port",        std::to_string(FM_RPC_PORT),
                                     "--state", state(addr), "--users",       users_,
                                     "--name",  RIG_PRIMARY, "--trace-level", "9"};
    args.insert(args.end(), extra.begin(), extra.end());
    auto p = std::make_unique<qlnrpc_test::FakeProcess>(args, state(addr) + ".err");
    // ASSERT returns from this function alone: after a failed start the address has no entry in
    // fakes_, and the caller's test body goes on.
    ASSERT_GT(p->port(), 0) << p->output() << rig_read(state(addr) + ".err");
    fakes_[addr] = std::move(p);
}

void PartnerRig::stop(const std::string &addr) {
    auto f = fakes_.find(addr);
    if (f == fakes_.end()) return;
    // A clean stop (and under the sanitizers one without leaks) ends with 0.
    EXPECT_EQ(f->second->end_input(), 0) << rig_read(state(addr) + ".err");
    // Reached even when the exit check above fails, because EXPECT does not return. The destructor
    // loops until the map is empty and depends on this.
    fakes_.erase(f);
}

void PartnerRig::put(const std::string &addr, const std::string &name, const std::string &bytes) const {
    // Written under a temporary name in the same folder and then renamed, so a running fake reads
    // either the old file or the whole new one.
    std::string tmp = state(addr) + "/." + name + ".new";
    bvtest_write_file(tmp, bytes);
    ASSERT_EQ(rename(tmp.c_str(), (state(addr) + "/" + name).c_str()), 0);
}

std::vector<std::string> PartnerRig::journal(const std::string &addr) const {
    std::vector<std::string> lines;
    std::string text = rig_read(state(addr) + "/calls.log");
    // Takes only lines ended by a newline: "a\nb" gives just "a", so a line still being written is
    // left out.
    for (size_t p = 0, nl; (nl = text.find('\n', p)) != std::string::npos; p = nl + 1)
        lines.push_back(text.substr(p, nl - p));
    return lines;
}

std::vector<std::string> PartnerRig::mgmt_calls(const std::string &addr) const {
    std::vector<std::string> out;
    for (const std::string &l : journal(addr)) {
        if (l.find(" prog 0x2053514b ") != std::string::npos) out.push_back(l);
    }
    return out;
}

size_t PartnerRig::count(const std::string &addr, const std::vector<std::string> &needles) const {
    size_t n = 0;
    for (const std::string &l : journal(addr)) {
        bool all = true;
        for (const std::string &k : needles) all &= l.find(k) != std::string::npos;
        n += all;
    }
    return n;
}

// The key is the text from " conn " up to " new ", so " conn 4 new 1 " counts as " conn 4" and
// further calls on that connection add nothing.
size_t PartnerRig::mgmt_connections(const std::string &addr) const {
    std::set<std::string> conns;
    for (const std::string &l : mgmt_calls(addr)) {
        size_t c = l.find(" conn ");
        conns.insert(l.substr(c, l.find(" new ") - c));
    }
    return conns.size();
}

std::string PartnerRig::scl_register(const std::string &addr, const std::string &password, int *exit_code,
                                     const std::vector<std::string> &extra) {
    std::string pw = home_.root("/register.pw");
    FmTestHome::write(pw, password + "\n", 0600);
    std::string cmd = bvtest_binary_dir() + "/tools/scl-register/scl-register --host " + addr +
                      " --server-name " + RIG_PRIMARY + " --machine " + RIG_SECONDARY +
                      " --user admin --password-file " + pw;
    for (const std::string &e : extra) cmd += " " + e;
    return bvtest_run(cmd, exit_code);
}

void PartnerRig::set_admin_hash(const std::string &hash) {
    FmTestHome::write(users_, "admin:" + hash + "\n", 0600);
}

void PartnerRig::register_with(const std::string &addr, const std::string &password) {
    int rc = -1;
    std::string out = scl_register(addr, password, &rc);
    register_output_ += out;
    ASSERT_EQ(rc, 0) << out;
    ASSERT_EQ(get_ssl_secret(RIG_PRIMARY, secret_), 0);
}

std::vector<QLNEventRecord> PartnerRig::events() const {
    std::vector<QLNEventRecord> recs;
    QLNReadEventLog(QLNEventLogPath(), &recs);
    return recs;
}

// An empty part is found in any text, so the default counts by id alone.
size_t PartnerRig::event_count(unsigned long id, const std::string &part) const {
    size_t n = 0;
    for (const QLNEventRecord &r : events())
        n += r.id == id && QLNExpandEventText(r).find(part) != std::string::npos;
    return n;
}

std::string PartnerRig::trace() const {
    return rig_read(home_.etc("fmtrace.txt"));
}

std::string PartnerRig::fakes_log() const {
    return rig_read(home_.root("/var/log/fofakes.log"));
}

std::string rig_read(const std::string &path) {
    return bvtest_read_file(path);
}

int rig_mode(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 ? int(st.st_mode & 07777) : -1;
}
