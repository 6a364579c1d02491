// The trap daemon: command line, configuration directives, start-up, the main loop, the per-PDU
// input function, inform answers and the outside "traphandle" programs. One thread; the signal
// handlers only set flags.
#pragma once

#include <string>
#include <syslog.h>
#include <vector>

#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>

#include "ts_trapfmt.h"

// Run-time settings, from the command line and the configuration.
struct TsdSettings {
    int print_count = 0;   // > 0: the print channel (library log) is on
    int syslog_count = 0;  // > 0: the system-log channel is on
    int event_count = 0;   // > 0: event lines are printed
    bool drop_auth = false;
    int facility = LOG_LOCAL0;
    std::string format1, format2;  // empty: the plain layout, the standard version-2 format
    bool has_F = false;
    std::string format_F;
    int port = 162;
    bool tcp = false;
    bool background = true;
    std::string pidfile;
    std::vector<std::string> communities;  // "trapCommunity": the accepted v1 and v2c communities
};
extern TsdSettings tsd;

// Runs the daemon; answers the exit status.
int tsd_main(int argc, char **argv);

// Registers format1, format2, trapCommunity, switchCommunity, traphandle and the two user
// directives for the application type "snmptrapd".
void tsd_register_directives();

// The session callback. Always answers 1. A trap that arrives while another is handled (taken in
// while the daemon waits for a program) is kept, in order, for tsd_handle_pending. An inform is
// answered on arrival; the same inform again (sender, request ID) is answered but not handled.
int snmp_input(int op, netsnmp_session *session, int reqid, netsnmp_pdu *pdu, void *magic);

// Sends an inform's answer (as snmp_send: 1 when sent and the PDU taken, 0 otherwise); null, the
// default, is snmp_send. For tests.
typedef int (*TsdAnswerSender)(netsnmp_session *session, netsnmp_pdu *reply);
void tsd_set_answer_sender(TsdAnswerSender f);

// At most this many received traps wait in the daemon; more wait in the socket.
enum { TSD_PENDING_MAX = 10000 };
// Handles the waiting traps, oldest first, until none is left or a signal waits to be taken (so a
// flood cannot keep the daemon from stopping). Answers how many still wait.
size_t tsd_handle_pending();
size_t tsd_pending_count();

// Whether a PDU's sender is accepted: a v1 or v2c community given by trapCommunity, or v3 with at
// least authNoPriv.
bool tsd_accept(const netsnmp_pdu *pdu);

// The texts of one trap. limit bounds the working text as in tsf_format (0: none); a cut text
// carries the truncation mark.
std::string tsd_print_text(const netsnmp_pdu *pdu, const TsTrapInfo &info, size_t limit = 0);
std::string tsd_syslog_text(const netsnmp_pdu *pdu, const TsTrapInfo &info, size_t limit = 0);
// The standard input of a traphandle program.
void send_handler_data(std::string *out, const TsTrapInfo &info, const netsnmp_pdu *pdu);
// The -e event line of a version-2 notification; answers its event number (0 unknown), or -1 when
// the notification is too short or oddly typed for one (nothing is printed then).
int tsd_event_line(const netsnmp_pdu *pdu, std::string *line);

// Runs a traphandle command through the shell with the trap text on its standard input.
void do_external(const char *command, const TsTrapInfo &info, netsnmp_pdu *pdu);
