/*
 * Builds trap PDUs in memory and gives each test a fresh fixture whose log lines and program runs
 * are recorded instead of carried out. SetUp clears the static records and installs record_syslog
 * and record_run, which code under test then reaches through ts_syslog and ts_run. The recorders
 * are plain functions without a fixture object, so the records they fill are static. TearDown puts
 * the real implementations back.
 */
#include "ts_testutil.h"

#include <arpa/inet.h>
#include <cerrno>
#include <dirent.h>
#include <fstream>
#include <sys/stat.h>

#include "bv_sysroot.h"

#include "ts_classify.h"

std::vector<TsSyslogLine> TsTest::syslog;
std::vector<TsRunCall> TsTest::calls;
int TsTest::run_status = 0;
std::string TsTest::run_output;
int TsTest::run_fail_starts = 0;

namespace {

// The library initialised once per process, quietly and with numeric names, as the daemon runs in
// the tests.
class SnmpEnvironment : public ::testing::Environment {
  public:
    void SetUp() override {
        setenv("MIBS", "", 1);
        setenv("TZ", "UTC", 1);
        tzset();
        // The library flags must be set before init_snmp, which would otherwise read the machine's
        // configuration files.
        netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DONT_READ_CONFIGS, 1);
        netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DONT_PERSIST_STATE, 1);
        init_snmp("trapsentry_unit");
    }
};
// Registered during static initialisation, before the tests run; the test framework owns and
// deletes the object.
const auto *g_env = ::testing::AddGlobalTestEnvironment(new SnmpEnvironment);

void record_syslog(int priority, const char *text) {
    TsTest::syslog.push_back({priority, text});
}

int record_run(const TsRun &run, const char **failed) {
    // fork with EAGAIN is a failure ts_run_or_queue treats as passing: with run_fail_starts at 2
    // the program is queued, fails one retry and is recorded on the next.
    if (TsTest::run_fail_starts > 0) {
        --TsTest::run_fail_starts;
        *failed = "fork";
        errno = EAGAIN;
        return -1;
    }
    TsRunCall c;
    c.argv = run.argv;
    c.env = run.env;
    if (run.input) c.input = *run.input;
    for (const std::string &e : run.env) {
        if (e.rfind("SNMPCONFPATH=", 0) != 0) continue;
        // 13 is the length of "SNMPCONFPATH=". The file is read during the run, so the record
        // holds even if the caller removes it afterwards; conf_mode stays 0 when there is no file.
        std::string conf = e.substr(13) + "/snmp.conf";
        c.conf = bvtest_read_file(conf);
        struct stat st;
        if (stat(conf.c_str(), &st) == 0) c.conf_mode = int(st.st_mode & 07777);
    }
    if (run.argv.size() > 1 && run.argv[0] == "eventreceiver") c.event_file = bvtest_read_file(run.argv[1]);
    TsTest::calls.push_back(c);
    if (run.first_line) *run.first_line = TsTest::run_output.substr(0, TsTest::run_output.find('\n'));
    return TsTest::run_status;
}

oid *copy_oid(const std::vector<oid> &o) {
    // Allocated with malloc because the library releases a PDU's enterprise with free; at least
    // one element, so an empty OID also gets a real block.
    oid *p = static_cast<oid *>(malloc(std::max<size_t>(1, o.size()) * sizeof(oid)));
    std::copy(o.begin(), o.end(), p);
    return p;
}

}  // namespace

// Turns "1.3.6" into {1, 3, 6}. Expects digits and dots with no leading dot: ".1.3" would give {0,
// 1, 3}.
std::vector<oid> O(const char *dotted) {
    std::vector<oid> r;
    for (const char *p = dotted; *p;) {
        char *end;
        r.push_back(strtoul(p, &end, 10));
        p = *end == '.' ? end + 1 : end;
    }
    return r;
}

void ts_set_sender(netsnmp_pdu *pdu, const char *dotted) {
    // Drops the sender a builder has set, so a test can change it; zeroed memory leaves the port
    // and local address unset.
    free(pdu->transport_data);
    auto *pair = static_cast<netsnmp_indexed_addr_pair *>(calloc(1, sizeof(netsnmp_indexed_addr_pair)));
    auto *sin = reinterpret_cast<sockaddr_in *>(&pair->remote_addr);
    sin->sin_family = AF_INET;
    inet_pton(AF_INET, dotted, &sin->sin_addr);
    pdu->transport_data = pair;
    pdu->transport_data_length = sizeof *pair;
}

static void set_community(netsnmp_pdu *pdu, const char *c) {
    pdu->community = reinterpret_cast<u_char *>(strdup(c));
    pdu->community_len = strlen(c);
}

netsnmp_pdu *ts_v1(const char *enterprise, int generic, long specific, u_long uptime) {
    netsnmp_pdu *pdu = snmp_pdu_create(SNMP_MSG_TRAP);
    pdu->version = SNMP_VERSION_1;
    std::vector<oid> e = O(enterprise);
    pdu->enterprise = copy_oid(e);
    pdu->enterprise_length = e.size();
    pdu->trap_type = generic;
    pdu->specific_type = specific;
    pdu->time = uptime;
    const u_char agent[4] = {127, 0, 0, 7};
    memcpy(pdu->agent_addr, agent, 4);
    set_community(pdu, "public");
    ts_set_sender(pdu, "10.1.2.3");
    return pdu;
}

netsnmp_pdu *ts_v2(const char *trap_oid, u_long uptime) {
    netsnmp_pdu *pdu = snmp_pdu_create(SNMP_MSG_TRAP2);
    pdu->version = SNMP_VERSION_2c;
    set_community(pdu, "public");
    ts_set_sender(pdu, "10.1.2.3");
    // sysUpTime.0 comes first and snmpTrapOID.0 second, as the protocol orders them; a null
    // trap_oid leaves the second out. Lengths are in bytes, hence the factor sizeof(oid).
    ts_add(pdu, "1.3.6.1.2.1.1.3.0", ASN_TIMETICKS, &uptime, sizeof uptime);
    if (trap_oid) {
        std::vector<oid> t = O(trap_oid);
        ts_add(pdu, "1.3.6.1.6.3.1.1.4.1.0", ASN_OBJECT_ID, t.data(), t.size() * sizeof(oid));
    }
    return pdu;
}

void ts_add(netsnmp_pdu *pdu, const char *name, u_char type, const void *value, size_t len) {
    std::vector<oid> n = O(name);
    snmp_pdu_add_variable(pdu, n.data(), n.size(), type, value, len);
}

void ts_add_str(netsnmp_pdu *pdu, const char *name, const std::string &s) {
    ts_add(pdu, name, ASN_OCTET_STR, s.data(), s.size());
}

void ts_add_int(netsnmp_pdu *pdu, const char *name, long v) {
    ts_add(pdu, name, ASN_INTEGER, &v, sizeof v);
}

void ts_add_ip(netsnmp_pdu *pdu, const char *name, const char *dotted) {
    in_addr a;
    inet_pton(AF_INET, dotted, &a);
    ts_add(pdu, name, ASN_IPADDRESS, &a, 4);
}

void TsTest::SetUp() {
    syslog.clear();
    calls.clear();
    run_status = 0;
    run_output.clear();
    run_fail_starts = 0;
    bv_mkdirs(home() + "/etc");
    setenv("BVHOME", home().c_str(), 1);
    chmod(root_.sub("/tmp").c_str(), 01777);
    ts_set_syslog_sink(record_syslog);
    ts_set_runner(record_run);
    out_ = tmpfile();
    ts_set_classify_output(out_);
    ts_set_switch_community(nullptr);
}

void TsTest::TearDown() {
    ts_give_up_deferred();  // nothing a test queued reaches the next one
    // Restored only after the give-up, so that whatever its done functions log or run still lands
    // in the recorders.
    ts_set_syslog_sink(nullptr);
    ts_set_runner(nullptr);
    ts_set_uid_source(nullptr);
    ts_set_classify_output(nullptr);
    fclose(out_);
    unsetenv("BVHOME");
}

std::vector<QLNEventRecord> TsTest::records() {
    std::vector<QLNEventRecord> r;
    QLNReadEventLog(QLNEventLogPath(), &r);
    return r;
}

std::string TsTest::out() {
    fflush(out_);
    std::string s;
    // Reads from the start each time. Reaching the end leaves the position there, so later output
    // is appended and another call returns all of it.
    rewind(out_);
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, out_)) > 0) s.append(buf, n);
    return s;
}

bool TsTest::logged(const std::string &text) {
    for (const TsSyslogLine &l : syslog)
        if (l.text == text) return true;
    return false;
}

std::vector<std::string> TsTest::event_files() {
    std::vector<std::string> r;
    if (DIR *d = opendir(root_.sub("/tmp").c_str())) {
        while (dirent *e = readdir(d))
            if (strncmp(e->d_name, "marlow-eventlog-", 16) == 0) r.push_back(root_.sub("/tmp/") + e->d_name);
        closedir(d);
    }
    // readdir gives no fixed order; sorting makes the result comparable.
    std::sort(r.begin(), r.end());
    return r;
}
