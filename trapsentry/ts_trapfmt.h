// Trap texts: the trap formatter behind format1, format2 and -F, and the small readers of a PDU
// that the daemon and the classification share (sender address, version-1 trap identifier,
// variables printed as the library prints them).
//
// Directives are %[-][0][width][.precision]X. Numbers follow printf's integer rules ("%.2m" gives
// 07); texts are padded by the width and cut by the precision.
//   y m l h j k  year, month (1-12), day, hour, minute, second of the arrival time, local time
//   B            host name of the looked-up host entry, else the dotted address
//   b            sender's transport address, dotted
//   a            version-1 agent address, dotted (version 2: the sender)
//   N            version-1 enterprise, or the value of snmpTrapOID.0 (empty when absent)
//   w W q        generic trap number, its description, specific trap number
//   T            uptime of the version-1 time stamp, or of a leading TimeTicks variable
//   v            the variables, separated by one tab
//   %%           a percent sign; any other directive is copied as it stands
#pragma once

#include <ctime>
#include <string>
#include <vector>

#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>

// The standard version-2 format and the version-1 plain layout.
extern const char TSF_V2_STANDARD[];
extern const char TSF_V1_PLAIN[];

// What the daemon knows of one trap besides its PDU.
struct TsTrapInfo {
    time_t arrival = 0;  // when the main loop saw it
    std::string host;    // host name of the host entry, empty when none was looked up or found
    std::string sender;  // transport address, dotted
    std::string agent;   // version-1 agent address, dotted; version 2: the sender
};

// Formats the PDU into *out. limit is the largest text allowed (0: none); a longer text is cut at
// the limit. Answers 1 when the text was cut, else 0.
int tsf_format(std::string *out, const char *fmt, const netsnmp_pdu *pdu, const TsTrapInfo &info,
               size_t limit = 0);

// Reads \n, \t and \\ in a configured format as a line end, a tab and a backslash.
std::string tsf_unescape(const char *fmt);

// The sender's transport address, dotted ("0.0.0.0" when the PDU carries none).
std::string ts_pdu_sender(const netsnmp_pdu *pdu);
// The version-1 agent address, dotted.
std::string ts_pdu_agent(const netsnmp_pdu *pdu);
// The host name for a dotted address; empty when none is known.
std::string ts_lookup_host(const std::string &dotted);

// The first variable named snmpTrapOID.0, or null.
const netsnmp_variable_list *ts_find_trap_oid(const netsnmp_pdu *pdu);

// sysUpTime.0 (the time stamp) and snmpTrapOID.0 (the trap identifier) of a version-1 trap, the
// variables its version-2 form starts with. Free with snmp_free_varbind.
netsnmp_variable_list *ts_v1_leading_vars(const netsnmp_pdu *pdu);

// The version-1 trap identifier: enterprise, a 0 unless the enterprise ends in 0, the specific
// number (generic trap 6); 1.3.6.1.6.3.1.1.5.(generic+1) otherwise.
std::vector<oid> ts_v1_trap_oid(const netsnmp_pdu *pdu);

// A variable or an OID as the library prints it, escaped as ts_escape_text does (the print channel,
// the per-trap system-log line and a handler's input show no line or byte the sender wrote raw).
// Answer false when the library ran out of memory (the text then holds what was printed).
bool ts_sprint_var(std::string *out, const netsnmp_variable_list *var);
bool ts_sprint_oid(std::string *out, const oid *name, size_t len);
