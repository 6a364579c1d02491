// Classification of received traps: storage-array alerts (enterprise 1.3.6.1.4.1.1123) and the
// traps of the two Fibre Channel switch families (1.3.6.1.4.1.289, 1.3.6.1.4.1.1588) are read
// variable by variable and turned into alerts (ts_alert.h). Traps of other enterprises are ignored.
// Nothing is returned: every failure ends in a system-log line. Single-threaded.
#pragma once

#include <cstdio>
#include <string>

#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>

// Description tables.
const char *trap_description(int generic);
const char *mcData_trap_descr(long specific);
const char *fcEosFruCode2Str(long code);

// Entry point for every version-1 trap and every version-2 trap or inform with a snmpTrapOID.0.
// host is passed on and not used.
void do_internal(const char *host, netsnmp_pdu *pdu);

// The processors. out is the daemon's standard output: every variable a processor reads is first
// printed there as the library prints it.
void processRA9000Events(netsnmp_pdu *pdu, FILE *out, netsnmp_variable_list *vars);
void processMcDataEvents(netsnmp_pdu *pdu, FILE *out, netsnmp_variable_list *vars, int level);
void processMcDataLinkEvents(netsnmp_pdu *pdu, FILE *out, netsnmp_variable_list *vars, int level);
void logMcDataEvents(netsnmp_pdu *pdu, FILE *out, netsnmp_variable_list *vars, const oid *trap_oid,
                     size_t trap_oid_len);
void processBrocadeEvents(netsnmp_pdu *pdu, FILE *out, netsnmp_variable_list *vars, int level);

// Value readers into a 256-byte field. Each answers 0, or -1 on a missing value or a wrong type
// (logged, except by the dump reader). getValStr escapes control characters (ts_escape_text).
enum { TS_FIELD = 256 };
int getValInteger(char *field, const netsnmp_variable_list *var);
int getValIpAddress(char *field, const netsnmp_variable_list *var);
int getValStr(char *field, const netsnmp_variable_list *var);
int getValOctetStr(char *field, const netsnmp_variable_list *var);

// Removes trailing blanks.
void eliminate_multiple_spaces_from_eos(char *text);

// The read community of the serial-number query ("switchCommunity", default "tarnod").
void ts_set_switch_community(const char *community);  // null restores the default
const std::string &ts_switch_community();

// The output stream the processors print on (standard output unless a test sets another).
void ts_set_classify_output(FILE *out);
