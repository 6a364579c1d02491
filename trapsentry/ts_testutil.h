// Test fixture of the trap daemon's unit tests: PDUs built in process, a private system root and
// product home, a fixed clock, and the system-log and outside-program seams recorded.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "bv_clock.h"
#include "bvtest_sysroot.h"
#include "bvtest_util.h"
#include "qlnlog.h"
#include "ts_sys.h"
#include "ts_trapfmt.h"

std::vector<oid> O(const char *dotted);

// PDU builders; the PDU comes from 10.1.2.3 unless a test changes it.
netsnmp_pdu *ts_v1(const char *enterprise, int generic, long specific, u_long uptime = 12345);
netsnmp_pdu *ts_v2(const char *trap_oid, u_long uptime = 500);
void ts_add(netsnmp_pdu *pdu, const char *name, u_char type, const void *value, size_t len);
void ts_add_str(netsnmp_pdu *pdu, const char *name, const std::string &s);
void ts_add_int(netsnmp_pdu *pdu, const char *name, long v);
void ts_add_ip(netsnmp_pdu *pdu, const char *name, const char *dotted);
void ts_set_sender(netsnmp_pdu *pdu, const char *dotted);

struct TsSyslogLine {
    int priority;
    std::string text;
};
struct TsRunCall {
    std::vector<std::string> argv, env;
    std::string input;
    std::string conf;  // snmp.conf named by SNMPCONFPATH, as the child would see it
    int conf_mode = 0;
    std::string event_file;  // argv[1]'s content, for the receiver
};

class TsTest : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    std::vector<QLNEventRecord> records();
    std::string out();                     // what the processors printed
    bool logged(const std::string &text);  // a system-log line with exactly this text
    std::vector<std::string> event_files();
    std::string home() const { return root_.sub("/home"); }

    BvTestSysroot root_;
    BvTestClock clock_{1000000, 1700000000LL * 1000000};  // 2023-11-14 22:13:20 UTC
    FILE *out_ = nullptr;

  public:
    static std::vector<TsSyslogLine> syslog;
    static std::vector<TsRunCall> calls;
    static int run_status;          // wait status every run answers
    static std::string run_output;  // what a run prints on its standard output
    static int run_fail_starts;     // so many runs fail to start (fork, EAGAIN) and are not recorded
};
