/*
 * Runs the trap daemon: options and configuration fill tsd, one session is opened, and a pselect
 * loop lets the library read notifications and pass them to snmp_input. That callback drops what
 * tsd_accept refuses, answers informs, and either handles a notification at once or queues a copy.
 * Handling prints and logs the text, classifies the trap through do_internal and runs a configured
 * command. While a program runs, a hook goes on reading the UDP socket; g_busy then sends new
 * arrivals to g_pending, which tsd_handle_pending empties in order. Signals set flags and are
 * blocked outside pselect, so the loop acts on them between traps.
 */
#include "ts_daemon.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <algorithm>
#include <deque>
#include <fcntl.h>
#include <new>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include "bv_clock.h"
#include "ts_classify.h"
#include "ts_sys.h"
#include "ts_traphandle.h"

// Filled by parse_options and the configuration directives, then read by the text and acceptance
// functions. A reload clears and refills the parts that come from directives.
TsdSettings tsd;

namespace {

// Directives are registered and configuration files looked up under this name, and it is the
// system-log ident too, so changing it changes which configuration is read.
const char kApp[] = "snmptrapd";
// These three identifiers name the values that send_handler_data appends to a version-1 trap:
// agent address, community and enterprise.
const oid kSnmpTrapAddress[] = {1, 3, 6, 1, 6, 3, 18, 1, 3, 0};
const oid kSnmpTrapCommunity[] = {1, 3, 6, 1, 6, 3, 18, 1, 4, 0};
const oid kSnmpTrapEnterprise[] = {1, 3, 6, 1, 6, 3, 1, 1, 4, 3, 0};
// tsd_event_line compares the trap identifier with these three in full and numbers them 1, 2 and
// 3.
const oid kRisingAlarm[] = {1, 3, 6, 1, 6, 3, 2, 1, 1, 3, 1};
const oid kFallingAlarm[] = {1, 3, 6, 1, 6, 3, 2, 1, 1, 3, 2};
const oid kUnavailableAlarm[] = {1, 3, 6, 1, 6, 3, 2, 1, 1, 3, 3};
// Application slot of the library's default store for -n.
const int kDsNumericIp = 0;

// Written by signal handlers, hence volatile sig_atomic_t, a type that a handler may set without
// leaving a half-written value.
volatile sig_atomic_t g_running = 1;
volatile sig_atomic_t g_reconfigure = 0;
// The session callback has no parameter for the time of arrival, so whoever reads the socket sets
// it here first and snmp_input picks it up.
time_t g_arrival = 0;  // when the main loop last woke for input

// Room in the trap socket for a burst: thousands of small traps.
const int kReceiveBuffer = 4 << 20;

// Traps that arrive while another is handled: taken in while the daemon waits for a program, and
// handled afterwards in order of arrival.
struct Pending {
    // A clone owned by the queue; it is freed after handling, or at the stop if it was never
    // handled.
    netsnmp_pdu *pdu;
    // Kept with the copy so that a trap that waited is still reported with the time it came in.
    time_t arrival;
};
std::deque<Pending> g_pending;
// Set for the duration of handle(). A trap read by the wait hook enters snmp_input in that time
// and is queued instead of being handled inside another.
bool g_busy = false;  // a trap is being handled
// Keeps the warning about a full queue to one for each time it fills; tsd_handle_pending clears it
// once there is room.
bool g_full_told = false;
// Stays null, and the descriptor -1, for TCP; intake_watch then offers nothing to watch.
netsnmp_session *g_intake = nullptr;  // the UDP session read while a program runs
int g_intake_fd = -1;

const char kUsageHelp[] =
    "\n  -h        Print this help message and exit\n  -H        Read what can show up in config file\n"
    "  -V        Print version and exit\n  -q        Quick print mib display\n"
    "  -D[TOKEN,...] turn on debugging output, optionally by the list of TOKENs.\n"
    "  -p <port> Local port to listen from\n  -T TCP|UDP Listen to traffic on the TCP or UDP transport.\n"
    "  -P        Print to stderr\n  -o file   Print to the specified file\n"
    "  -F \"...\" Use custom format for logging to standard output\n"
    "  -u PIDFILE create PIDFILE with process id\n  -e        Print Event # (rising/falling alarm], etc.\n"
    "  -s        Log syslog\n  -f        Stay in foreground (don't fork)\n"
    "  -l [d0-7 ]  Set syslog Facility to log daemon[d], log local 0(default) [1-7]\n"
    "  -d        Dump input/output packets\n"
    "  -n        Use numeric IP addresses instead of host names (no DNS)\n"
    "  -a        Ignore Authentication Failture traps.\n"
    "  -c CONFFILE Read CONFFILE as a configuration file.\n"
    "  -C        Don't read the default configuration files.\n"
    "  -m <MIBS>     Use MIBS list instead of the default mib list.\n"
    "  -M <MIBDIRS>  Use MIBDIRS as the location to look for mibs.\n"
    "  -O <OUTOPTS>  Toggle various options controlling output display";

void usage() {
    fprintf(
        stderr,
        "Usage: trapsentry [-h|-H|-V] [-D] [-p #] [-P] [-o file] [-s] [-f] [-l [d0-7]] [-e] [-d] [-n] [-a] "
        "[-m <MIBS>] [-M <MIBDIRS]\n");
    fprintf(stderr, "UCD-snmp version: %s\n", netsnmp_get_version());
    fputs(kUsageHelp, stderr);
    snmp_out_toggle_options_usage("\t\t  ", stderr);
}

// "%.4d-%.2d-%.2d %.2d:%.2d:%.2d UCD-snmp version %s <what>.\n" in local time.
std::string stamp_line(const char *what) {
    time_t now = time_t(bv_wall_sec());
    struct tm tm;
    localtime_r(&now, &tm);
    char line[256];
    // tm_year counts from 1900 and tm_mon from 0: 123 and 10 are printed as 2023-11.
    snprintf(line, sizeof line, "%.4d-%.2d-%.2d %.2d:%.2d:%.2d UCD-snmp version %s %s.\n", tm.tm_year + 1900,
             tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, netsnmp_get_version(), what);
    return line;
}

void parse_format1(const char *, char *line) {
    tsd.format1 = tsf_unescape(line);
}
void parse_format2(const char *, char *line) {
    tsd.format2 = tsf_unescape(line);
}
// Run by free_config before the files are read again. With the format empty, tsd_print_text uses
// its built-in one, so a directive taken out of the file stops having effect.
void free_format1() {
    tsd.format1.clear();
}
void free_format2() {
    tsd.format2.clear();
}

// Each directive adds one community, so several may be accepted side by side. An empty word is
// reported and not added.
void parse_trap_community(const char *, char *line) {
    char word[SPRINT_MAX_LEN];
    copy_nword(line, word, sizeof word);
    if (word[0] == '\0') {
        config_perror("trapCommunity needs a community");
        return;
    }
    tsd.communities.push_back(word);
}
// Without this a reload would add the communities a second time and go on accepting those removed
// from the file.
void free_trap_communities() {
    tsd.communities.clear();
}

void parse_switch_community(const char *, char *line) {
    char word[SPRINT_MAX_LEN];
    copy_nword(line, word, sizeof word);
    if (word[0] == '\0') {
        config_perror("switchCommunity needs a community");
        return;
    }
    ts_set_switch_community(word);
}
// A null community restores the default, so removing the directive takes effect at the next
// reload.
void free_switch_community() {
    ts_set_switch_community(nullptr);
}

// Version-3 notifications are not concerned: tsd_accept judges them by security level and not by
// community.
void warn_without_communities() {
    if (tsd.communities.empty())
        snmp_log(LOG_WARNING,
                 "no trapCommunity is configured: every SNMPv1 and SNMPv2c notification is dropped\n");
}

void on_term(int) {
    g_running = 0;
}
void on_hup(int) {
    g_reconfigure = 1;
}

// limit counts the whole text so far, not just this variable, and 0 means no limit. A longer text
// is cut to exactly limit characters and answered with false.
bool append_var(std::string *text, const netsnmp_variable_list *v, size_t limit) {
    bool ok = ts_sprint_var(text, v);
    if (limit > 0 && text->size() > limit) {
        text->resize(limit);
        return false;
    }
    return ok;
}

// The variables as ", a, b" (start ", ") or "a, b"; answers false when the text was cut.
bool var_list(std::string *text, const netsnmp_variable_list *vars, const char *start, size_t limit) {
    *text = start;
    // Stops at the first variable that is cut; the text then ends inside that variable and the
    // caller adds the truncation mark.
    for (const netsnmp_variable_list *v = vars; v; v = v->next_variable) {
        if (!append_var(text, v, limit)) return false;
        *text += ", ";
    }
    // Takes off the last separator: ", a, b, " becomes ", a, b". With no variables the start ", "
    // goes as well, and the size check protects an empty start.
    if (text->size() >= 2) text->resize(text->size() - 2);
    return true;
}

// These types share the val.integer member of the value. A null pointer counts as no integer, so a
// caller may dereference after a true answer.
bool is_integer_type(const netsnmp_variable_list *v) {
    switch (v->type) {
        case ASN_INTEGER:
        case ASN_COUNTER:
        case ASN_GAUGE:
        case ASN_TIMETICKS:
        case ASN_UINTEGER:
            return v->val.integer != nullptr;
    }
    return false;
}

// Reports a negative status through the library's log. Other statuses, such as a command's
// non-zero exit code, pass without a message.
void handler_done(int status, const char *failed, const std::string &) {
    if (status < 0) snmp_log_perror(failed ? failed : "fork");
}

// Null stands for snmp_send. A replacement must follow the same ownership rule: it keeps the reply
// when it answers non-zero and leaves it to the caller when it answers 0.
TsdAnswerSender g_answer_sender = nullptr;

// The response is a clone because it must carry the request number and variables of the inform,
// while the original is still needed for handling.
void answer_inform(netsnmp_session *session, netsnmp_pdu *pdu) {
    netsnmp_pdu *reply = snmp_clone_pdu(pdu);
    if (reply == nullptr) {
        snmp_log(LOG_ERR, "couldn't clone PDU for INFORM response\n");
        return;
    }
    reply->command = SNMP_MSG_RESPONSE;
    reply->errstat = 0;
    reply->errindex = 0;
    // On success snmp_send takes the reply over; on 0 it still belongs to this function and has to
    // be freed.
    if ((g_answer_sender ? g_answer_sender(session, reply) : snmp_send(session, reply)) == 0) {
        snmp_sess_perror("snmptrapd: Couldn't respond to inform pdu", session);
        snmp_free_pdu(reply);
    }
}

void handle_v1(netsnmp_pdu *pdu, TsTrapInfo &info) {
    info.agent = ts_pdu_agent(pdu);
    if (!netsnmp_ds_get_boolean(NETSNMP_DS_APPLICATION_ID, kDsNumericIp))
        info.host = ts_lookup_host(info.agent);
    // Dropping authentication failures silences the printed and logged text alone; the trap still
    // goes to do_internal and to a configured command.
    bool shown = !(tsd.drop_auth && pdu->trap_type == SNMP_TRAP_AUTHFAIL);
    // The text contains data from the trap, so it is passed as an argument to "%s"; as a format, a
    // percent sign in it would be interpreted.
    if (tsd.print_count > 0 && shown) snmp_log(LOG_INFO, "%s", tsd_print_text(pdu, info).c_str());
    if (tsd.syslog_count > 0 && shown) ts_syslog(LOG_WARNING, "%s", tsd_syslog_text(pdu, info).c_str());
    std::vector<oid> id = ts_v1_trap_oid(pdu);
    // The command is looked up before the classification and used after it. Directives are read
    // again in the main loop only, not while a trap is handled.
    const char *command = tsh_lookup(id.data(), id.size());
    do_internal(info.host.c_str(), pdu);
    if (command) do_external(command, info, pdu);
}

void handle_v2(netsnmp_pdu *pdu, TsTrapInfo &info) {
    // A version-2 notification has no agent field like that of version 1, so the sender stands for
    // the agent.
    info.agent = info.sender;
    if (!netsnmp_ds_get_boolean(NETSNMP_DS_APPLICATION_ID, kDsNumericIp))
        info.host = ts_lookup_host(info.sender);
    if (tsd.print_count > 0) snmp_log(LOG_INFO, "%s", tsd_print_text(pdu, info).c_str());
    if (tsd.syslog_count > 0) ts_syslog(LOG_WARNING, "%s", tsd_syslog_text(pdu, info).c_str());
    if (tsd.event_count > 0) {
        std::string line;
        // A negative answer means the variables do not have the shape of an alarm and nothing is
        // printed. For 0 the line is printed as well, after the note on stderr.
        int event = tsd_event_line(pdu, &line);
        if (event == 0) fputs("unknown event\n", stderr);
        if (event >= 0) fputs(line.c_str(), stdout);
    }
    const netsnmp_variable_list *trap_oid = ts_find_trap_oid(pdu);
    // A notification without a usable trap identifier has already been printed and logged, but is
    // neither classified nor given to a command.
    if (trap_oid && trap_oid->type == ASN_OBJECT_ID && trap_oid->val.objid) {
        // val_len counts bytes while the lookup takes the number of subidentifiers, hence the
        // division.
        const char *command = tsh_lookup(trap_oid->val.objid, trap_oid->val_len / sizeof(oid));
        do_internal(info.host.c_str(), pdu);
        if (command) do_external(command, info, pdu);
    }
}

// The informs answered lately, by sender and request: a sender that got no answer in its time sends
// the same inform again, which is answered again but handled once.
constexpr size_t kInformsKept = 256;
// Holds at most 256 keys, oldest first. A repeat that comes after 256 other informs is no longer
// recognised and is handled again.
std::deque<std::string> g_informs_seen;

// Answers true for a known inform and otherwise remembers it, so it may be called just once for
// each one received.
bool inform_seen_before(const netsnmp_pdu *pdu) {
    // The blanks end the numbers, so version 1 with request 23 and version 12 with request 3 give
    // different keys. The transport data, community and user name keep equal request numbers of
    // different senders apart.
    std::string key = std::to_string(pdu->version) + " " + std::to_string(pdu->reqid) + " ";
    if (pdu->transport_data && pdu->transport_data_length > 0)
        key.append(static_cast<const char *>(pdu->transport_data), size_t(pdu->transport_data_length));
    if (pdu->community) key.append(reinterpret_cast<const char *>(pdu->community), pdu->community_len);
    if (pdu->securityName) key.append(pdu->securityName, pdu->securityNameLen);
    if (std::find(g_informs_seen.begin(), g_informs_seen.end(), key) != g_informs_seen.end()) return true;
    g_informs_seen.push_back(std::move(key));
    if (g_informs_seen.size() > kInformsKept) g_informs_seen.pop_front();
    return false;
}

// Taking traps in while a program runs: only the UDP socket, whose reads are whole datagrams, and
// only while there is room to keep them.
int intake_watch() {
    if (g_intake_fd < 0) return -1;
    // At the limit the socket is not offered, so datagrams stay in the kernel's buffer until
    // handling has made room.
    if (g_pending.size() >= TSD_PENDING_MAX) {
        if (!g_full_told)
            snmp_log(LOG_WARNING, "%zu received traps wait to be handled; further traps wait in the socket\n",
                     g_pending.size());
        g_full_told = true;
        return -1;
    }
    return g_intake_fd;
}

void intake_readable() {
    // Traps read now need their own time. The one being handled is not affected, since handle()
    // received its arrival by value.
    g_arrival = time_t(bv_wall_sec());
    fd_set fds;
    FD_ZERO(&fds);
    FD_SET(g_intake_fd, &fds);
    // Reads this one session. The library calls snmp_input from here, which finds g_busy set and
    // queues a copy. The session call needs the opaque pointer, so the session is looked up first.
    if (void *sp = snmp_sess_pointer(g_intake)) snmp_sess_read(sp, &fds);
}

const TsWaitHook kIntakeHook = {intake_watch, intake_readable};

// A burst waits in the socket until it is read: ask for room for it, or for the library's
// serverRecvBuf when one is configured. SO_RCVBUFFORCE passes net.core.rmem_max where the daemon
// may; elsewhere the limit holds, and the operator is told.
void size_receive_buffer(int fd) {
    int want = netsnmp_ds_get_int(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_SERVERRECVBUF);
    // The default is 4 << 20 = 4194304 bytes, used when nothing positive is configured.
    if (want <= 0) want = kReceiveBuffer;
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &want, sizeof want) != 0)
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &want, sizeof want);
    // Example: the full 4194304 is reported as 8388608, half of which equals want, and nothing is
    // said. With a limit of 212992 the kernel reports 425984, and half of that brings the warning.
    int got = 0;
    socklen_t len = sizeof got;
    // Linux reports twice the size set, its own bookkeeping included.
    if (getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &got, &len) == 0 && got / 2 < want)
        snmp_log(LOG_WARNING,
                 "the trap socket's receive buffer is %d bytes, not %d (net.core.rmem_max): a burst of traps "
                 "may overflow it\n",
                 got / 2, want);
}

// Handles one trap from start to end. It does not free pdu: that is left to the library for a trap
// handled at once and to tsd_handle_pending for a queued one.
void handle(netsnmp_pdu *pdu, time_t arrival) {
    g_busy = true;
    try {
        TsTrapInfo info;
        info.arrival = arrival;
        info.sender = ts_pdu_sender(pdu);
        if (pdu->command == SNMP_MSG_TRAP)
            handle_v1(pdu, info);
        else
            handle_v2(pdu, info);
    } catch (const std::bad_alloc &) {
        // Running out of memory costs this one trap; the exception is caught here so that the
        // daemon goes on and g_busy is cleared below.
        snmp_log(LOG_ERR, "couldn't display trap -- malloc failed\n");
    }
    g_busy = false;
}

// The main loop keeps these signals blocked, so one that arrived during handling shows up as
// pending. Seeing it here lets the queue stop between two traps. If the question itself fails,
// handling goes on.
bool signal_waits() {
    sigset_t set;
    if (sigpending(&set) != 0) return false;
    return sigismember(&set, SIGTERM) || sigismember(&set, SIGINT) || sigismember(&set, SIGHUP);
}

// Answers null after reporting the failure. For UDP it also enlarges the receive buffer and
// installs the hook that reads traps while a program runs.
netsnmp_session *open_session() {
    netsnmp_session sess;
    snmp_sess_init(&sess);
    sess.peername = SNMP_DEFAULT_PEERNAME;
    sess.version = SNMP_DEFAULT_VERSION;
    sess.community_len = SNMP_DEFAULT_COMMUNITY_LEN;
    sess.retries = SNMP_DEFAULT_RETRIES;
    sess.timeout = SNMP_DEFAULT_TIMEOUT;
    sess.callback = snmp_input;
    sess.callback_magic = nullptr;
    sess.authenticator = nullptr;
    sess.isAuthoritative = SNMP_SESS_UNKNOWNAUTH;
    if (tsd.tcp) sess.flags |= SNMP_FLAGS_STREAM_SOCKET;
    // With port 10162 this gives "udp:10162", or "tcp:10162" after -T TCP.
    std::string address = std::string(tsd.tcp ? "tcp:" : "udp:") + std::to_string(tsd.port);
    netsnmp_transport *transport = netsnmp_transport_open_server("snmptrap", address.c_str());
    netsnmp_session *ss = transport ? snmp_add(&sess, transport, nullptr, nullptr) : nullptr;
    if (ss == nullptr) {
        // Saved at once, because the reporting calls below may change errno.
        int e = errno;
        if (transport == nullptr) {  // the library leaves a failed bind unexplained
            sess.s_snmp_errno = SNMPERR_BAD_LOCPORT;
            sess.s_errno = e;
        }
        snmp_sess_perror(kApp, &sess);
        if (tsd.syslog_count > 0) ts_syslog(LOG_ERR, "couldn't open snmp - %s", strerror(e));
    } else if (!tsd.tcp) {
        size_receive_buffer(transport->sock);
        // An fd_set has room for descriptors below FD_SETSIZE; FD_SET with a higher one would
        // write outside it. Such a socket is simply not read while a program runs.
        if (transport->sock >= 0 && transport->sock < FD_SETSIZE) {
            g_intake = ss;
            g_intake_fd = transport->sock;
            ts_set_wait_hook(&kIntakeHook);
        }
    }
    return ss;
}

// Must run after go_background, so that the number written is that of the process that stays.
// O_NOFOLLOW refuses a path whose last part is a symbolic link.
int write_pidfile(const std::string &path) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        snmp_log_perror("fopen");
        return -1;
    }
    std::string text = std::to_string(getpid()) + "\n";
    bool ok = write(fd, text.data(), text.size()) == ssize_t(text.size());
    // close comes first in the condition so that the descriptor is closed after a failed write
    // too. A short write counts as a failure.
    if (close(fd) != 0 || !ok) {
        snmp_log_perror("fopen");
        return -1;
    }
    return 0;
}

// Goes on in a child process with its own session. Answers 0 in the child and -1 on failure; the
// parent does not return.
int go_background() {
    pid_t pid = fork();
    if (pid < 0) {
        fprintf(stderr, "bad fork - %s\n", strerror(errno));
        return -1;
    }
    // _exit leaves out the exit handlers and the flushing of stdio buffers, which the child has
    // inherited and would otherwise be written twice.
    if (pid > 0) _exit(0);
    if (setsid() < 0) {
        fprintf(stderr, "bad setsid - %s\n", strerror(errno));
        return -1;
    }
    int fd = open("/dev/null", O_RDWR);
    if (fd >= 0) {
        dup2(fd, 0);
        dup2(fd, 1);
        dup2(fd, 2);
        // If one of the three standard descriptors was closed at the start, open may have returned
        // that very number, and closing it would undo the redirection.
        if (fd > 2) close(fd);
    }
    return 0;
}

// Answers -1 to go on, or the exit status.
int parse_options(int argc, char **argv) {
    // Together with the leading colon of the option string this keeps getopt silent and makes a
    // missing argument come back as ':', so that the messages below are used.
    opterr = 0;
    int c;
    while ((c = getopt(argc, argv, ":VdnqD:p:m:M:Po:O:esSafl:Hu:c:CF:T:")) != -1) {
        switch (c) {
            case 'V':
                fprintf(stderr, "UCD-snmp version: %s\n", netsnmp_get_version());
                return 0;
            case 'H':
                // The library registers its own directives during initialisation, so the list
                // would be incomplete without it. The daemon's own were registered before the
                // options are parsed.
                init_snmp(kApp);
                fprintf(stderr, "Configuration directives understood:\n");
                read_config_print_usage("  ");
                return 0;
            case 'q':
                fprintf(stderr, "Warning: -q option is deprecated - use -Oq\n");
                netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_QUICK_PRINT, 1);
                break;
            case 'D':
                debug_register_tokens(optarg);
                snmp_set_do_debugging(1);
                break;
            case 'p': {
                char *end = nullptr;
                long port = strtol(optarg, &end, 10);
                // Refuses text without digits, trailing characters as in "162x", and numbers
                // outside 1 to 65535. A number too large for long comes back as the largest long
                // and fails the range check.
                if (end == optarg || *end != '\0' || port < 1 || port > 65535) {
                    fprintf(stderr, "Invalid port \"%s\" after -p flag.\n", optarg);
                    return 1;
                }
                tsd.port = int(port);
                break;
            }
            case 'T':
                if (strcasecmp(optarg, "TCP") == 0) {
                    tsd.tcp = true;
                } else if (strcasecmp(optarg, "UDP") == 0) {
                    tsd.tcp = false;
                } else {
                    fprintf(stderr, "Unknown transport \"%s\" after -T flag.\n", optarg);
                    return 1;
                }
                break;
            case 'P':
                snmp_enable_stderrlog();
                tsd.print_count++;
                // Going to the background redirects stderr to /dev/null, where the output asked
                // for would be lost.
                tsd.background = false;
                break;
            case 'o':
                tsd.print_count++;
                snmp_enable_filelog(optarg, 0);
                break;
            case 'F':
                // Only stored here; tsd_main copies it over the configured formats after the files
                // are read, so the command line wins.
                tsd.has_F = true;
                tsd.format_F = tsf_unescape(optarg);
                break;
            case 'u':
                tsd.pidfile = optarg;
                break;
            case 'e':
                tsd.event_count++;
                break;
            case 's':
                tsd.syslog_count++;
                break;
            case 'f':
                tsd.background = false;
                break;
            case 'l': {
                static const int local[] = {LOG_LOCAL0, LOG_LOCAL1, LOG_LOCAL2, LOG_LOCAL3,
                                            LOG_LOCAL4, LOG_LOCAL5, LOG_LOCAL6, LOG_LOCAL7};
                // Only the first character counts: 'd' selects the daemon facility, and '3'
                // selects local[3], LOG_LOCAL3.
                char f = optarg[0];
                if (f == 'd') {
                    tsd.facility = LOG_DAEMON;
                } else if (f >= '0' && f <= '7') {
                    tsd.facility = local[f - '0'];
                } else {
                    fprintf(stderr, "invalid  syslog facility: -l %c\n", f);
                    usage();
                    return 1;
                }
                break;
            }
            case 'd':
                netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DUMP_PACKET, 1);
                break;
            case 'n':
                netsnmp_ds_set_boolean(NETSNMP_DS_APPLICATION_ID, kDsNumericIp, 1);
                break;
            case 'a':
                tsd.drop_auth = true;
                break;
            case 'c':
                netsnmp_ds_set_string(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_OPTIONALCONFIG, optarg);
                break;
            case 'C':
                netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DONT_READ_CONFIGS, 1);
                break;
            case 'm':
                // The library takes this from the environment when it loads its MIBs, so it has to
                // be set before init_snmp, as does MIBDIRS below.
                setenv("MIBS", optarg, 1);
                break;
            case 'M':
                setenv("MIBDIRS", optarg, 1);
                break;
            case 'O':
                // Answers null when the options are understood, otherwise a pointer to the first
                // character that is not.
                if (char *bad = snmp_out_toggle_options(optarg)) {
                    fprintf(stderr, "Unknow output option passed to -O: %c\n", *bad);
                    usage();
                    return 1;
                }
                break;
            case 'S':
                fprintf(stderr, "Warning: -S option is deprecated - use -OS\n");
                netsnmp_ds_set_int(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_OID_OUTPUT_FORMAT,
                                   NETSNMP_OID_OUTPUT_MODULE);
                break;
            case ':':
                fprintf(stderr, "option -%c needs an argument\n", optopt);
                usage();
                return 1;
            default:
                fprintf(stderr, "invalid option: -%c\n", optopt);
                usage();
                return 1;
        }
    }
    // The daemon takes no operands, so a word left over is treated as a mistake in the command
    // line.
    if (optind < argc) {
        usage();
        return 1;
    }
    return -1;
}

}  // namespace

void tsd_set_answer_sender(TsdAnswerSender f) {
    g_answer_sender = f;
}

// Has to run before init_snmp, which reads the configuration. Where a directive fills a list or a
// setting here, a second function empties it again at a reload.
void tsd_register_directives() {
    register_config_handler(kApp, "format1", parse_format1, free_format1, "format");
    register_config_handler(kApp, "format2", parse_format2, free_format2, "format");
    register_config_handler(kApp, "trapCommunity", parse_trap_community, free_trap_communities, "community");
    register_config_handler(kApp, "switchCommunity", parse_switch_community, free_switch_community,
                            "community");
    tsh_register_directive(kApp);
    // The library gives the user directives only to the agent: take its parsers and its callback that
    // stores users, then register the two directives again with our help texts.
    init_usm_conf(kApp);
    // The existing handlers are removed first so that the registrations below, with their own help
    // texts, take their place.
    unregister_config_handler(kApp, "createUser");
    unregister_config_handler(kApp, "usmUser");
    register_config_handler(kApp, "createUser", usm_parse_create_usmUser, nullptr,
                            "username (MD5|SHA) passphrase [DES passphrase]");
    register_config_handler(kApp, "usmUser", usm_parse_config_usmUser, nullptr, nullptr);
}

// Version 3 needs at least authentication; versions 1 and 2c need a configured community, so an
// empty list refuses them. Other versions are refused.
bool tsd_accept(const netsnmp_pdu *pdu) {
    if (pdu->version == SNMP_VERSION_3) return pdu->securityLevel >= SNMP_SEC_LEVEL_AUTHNOPRIV;
    if (pdu->version != SNMP_VERSION_1 && pdu->version != SNMP_VERSION_2c) return false;
    // The lengths are compared before the bytes, so "pub" does not match "public" and a zero byte
    // inside a received community cannot shorten the comparison.
    for (const std::string &c : tsd.communities)
        if (pdu->community && c.size() == pdu->community_len &&
            memcmp(c.data(), pdu->community, c.size()) == 0)
            return true;
    return false;
}

// The configured format is used, or the built-in one when it is empty. A limit above 0 may cut the
// text, which tsf_format answers with true, and the mark is then appended after the limit.
std::string tsd_print_text(const netsnmp_pdu *pdu, const TsTrapInfo &info, size_t limit) {
    std::string text;
    if (pdu->command == SNMP_MSG_TRAP) {
        const char *fmt = tsd.format1.empty() ? TSF_V1_PLAIN : tsd.format1.c_str();
        if (tsf_format(&text, fmt, pdu, info, limit)) text += " [TRUNCATED]\n";
    } else {
        const char *fmt = tsd.format2.empty() ? TSF_V2_STANDARD : tsd.format2.c_str();
        if (tsf_format(&text, fmt, pdu, info, limit)) text += " [TRUNCATED]";
    }
    return text;
}

std::string tsd_syslog_text(const netsnmp_pdu *pdu, const TsTrapInfo &info, size_t limit) {
    std::string vars;
    // The size of this buffer bounds the whole line whatever limit says; snprintf cuts the rest
    // and still ends the text.
    char line[8192];
    if (pdu->command != SNMP_MSG_TRAP) {
        bool whole = var_list(&vars, pdu->variables, "", limit);
        snprintf(line, sizeof line, "%s [%s]: Trap %s%s\n",
                 info.host.empty() ? info.sender.c_str() : info.host.c_str(), info.sender.c_str(),
                 vars.c_str(), whole ? "" : "[TRUNCATED]");
        return line;
    }
    bool whole = var_list(&vars, pdu->variables, ", ", limit);
    char uptime[64];
    uptime_string_n(pdu->time, uptime, sizeof uptime);
    const char *mark = whole ? "" : " [TRUNCATED]\n";
    // An enterprise trap is shown by the last part of its identifier, the other types by their
    // specific number.
    if (pdu->trap_type == SNMP_TRAP_ENTERPRISESPECIFIC) {
        std::vector<oid> id = ts_v1_trap_oid(pdu);
        std::string symbolic;
        bool id_whole = ts_sprint_oid(&symbolic, id.data(), id.size());
        if (limit > 0 && symbolic.size() > limit) {
            symbolic.resize(limit);
            id_whole = false;
        }
        // For 1.3.6.1.4.1.1123.4.300.0.1 the tail is "1". In a shortened text the last dot is not
        // that of the real end, so the shortened text is shown as it stands.
        size_t dot = symbolic.rfind('.');
        std::string tail = (id_whole && dot != std::string::npos) ? symbolic.substr(dot + 1) : symbolic;
        snprintf(line, sizeof line, "%s: %s Trap (%s%s) Uptime: %s%s%s", info.agent.c_str(),
                 trap_description(int(pdu->trap_type)), tail.c_str(), id_whole ? "" : " [TRUNCATED]", uptime,
                 vars.c_str(), mark);
    } else {
        snprintf(line, sizeof line, "%s: %s Trap (%ld) Uptime: %s%s%s", info.agent.c_str(),
                 trap_description(int(pdu->trap_type)), pdu->specific_type, uptime, vars.c_str(), mark);
    }
    return line;
}

// Builds what a command reads on its standard input: host name, or the sender's address when there
// is none, then the address, then one variable per line.
void send_handler_data(std::string *out, const TsTrapInfo &info, const netsnmp_pdu *pdu) {
    *out = (info.host.empty() ? info.sender : info.host) + "\n" + info.sender + "\n";
    auto print_all = [out](const netsnmp_variable_list *vars) {
        for (const netsnmp_variable_list *v = vars; v; v = v->next_variable) {
            ts_sprint_var(out, v);
            *out += "\n";
        }
    };
    if (pdu->command != SNMP_MSG_TRAP) {
        print_all(pdu->variables);
        return;
    }
    // A version-1 trap is shown as its version-2 form (RFC 2576 section 3.1).
    netsnmp_variable_list *head = ts_v1_leading_vars(pdu), *tail = nullptr;
    snmp_varlist_add_variable(&tail, kSnmpTrapAddress, OID_LENGTH(kSnmpTrapAddress), ASN_IPADDRESS,
                              pdu->agent_addr, 4);
    // A missing community or enterprise is added with length 0, so the later lines keep their
    // places.
    snmp_varlist_add_variable(&tail, kSnmpTrapCommunity, OID_LENGTH(kSnmpTrapCommunity), ASN_OCTET_STR,
                              pdu->community, pdu->community ? pdu->community_len : 0);
    snmp_varlist_add_variable(&tail, kSnmpTrapEnterprise, OID_LENGTH(kSnmpTrapEnterprise), ASN_OBJECT_ID,
                              pdu->enterprise, pdu->enterprise ? pdu->enterprise_length * sizeof(oid) : 0);
    // The order follows the version-2 form: uptime and identifier, the trap's own variables, then
    // address, community and enterprise.
    print_all(head);
    print_all(pdu->variables);
    print_all(tail);
    // Head and tail were made here and are freed here. The middle list belongs to the PDU, which
    // is why the three are printed one after another and not linked together.
    snmp_free_varbind(head);
    snmp_free_varbind(tail);
}

// Answers 1, 2 or 3 for a rising, falling or unavailable alarm, 0 for another identifier, and -1
// with line untouched when the variables do not fit.
int tsd_event_line(const netsnmp_pdu *pdu, std::string *line) {
    const netsnmp_variable_list *v[6];
    const netsnmp_variable_list *p = pdu->variables;
    // Six variables are needed and further ones are ignored. The second holds the trap identifier,
    // the name of the third the address, and the last three the numbers printed.
    for (int i = 0; i < 6; ++i, p = p->next_variable) {
        if (p == nullptr) return -1;
        v[i] = p;
    }
    // Subidentifiers 22 to 25 are read below, so the name needs at least 26. The integer check
    // also makes the dereferences below valid.
    if (v[2]->name_length < 26 || !is_integer_type(v[3]) || !is_integer_type(v[4]) || !is_integer_type(v[5]))
        return -1;
    int event = 0;
    if (v[1]->type == ASN_OBJECT_ID && v[1]->val.objid) {
        size_t n = v[1]->val_len / sizeof(oid);
        if (snmp_oid_compare(v[1]->val.objid, n, kRisingAlarm, OID_LENGTH(kRisingAlarm)) == 0)
            event = 1;
        else if (snmp_oid_compare(v[1]->val.objid, n, kFallingAlarm, OID_LENGTH(kFallingAlarm)) == 0)
            event = 2;
        else if (snmp_oid_compare(v[1]->val.objid, n, kUnavailableAlarm, OID_LENGTH(kUnavailableAlarm)) == 0)
            event = 3;
    }
    const oid *name = v[2]->name;
    // Packs four subidentifiers, highest first: 10, 1, 2, 3 become 0x0A010203, printed as
    // 0xA010203.
    unsigned long dest =
        ((name[22] & 0xff) << 24) | ((name[23] & 0xff) << 16) | ((name[24] & 0xff) << 8) | (name[25] & 0xff);
    char text[128];
    snprintf(text, sizeof text, "%d: 0x%02lX %d %d %d\n", event, dest, int(*v[3]->val.integer),
             int(*v[4]->val.integer), int(*v[5]->val.integer));
    *line = text;
    return event;
}

void do_external(const char *command, const TsTrapInfo &info, netsnmp_pdu *pdu) {
    DEBUGMSGTL((kApp, "Running: %s\n", command));
    // Quick printing is a library-wide switch. It is turned on for the command's input and put
    // back at the end, so that the daemon's own texts keep the chosen style.
    int quick = netsnmp_ds_get_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_QUICK_PRINT);
    netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_QUICK_PRINT, 1);
    std::string text;
    send_handler_data(&text, info, pdu);
    TsRun run;
    // The configured line is passed whole to the shell. The trap's data goes to standard input and
    // is not made part of the command line.
    run.argv = {"/bin/sh", "-c", command};
    run.input = &text;
    ts_run_or_queue(run, handler_done, command);
    netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_QUICK_PRINT, quick);
}

// Called by the library for each message and from within intake_readable while another trap is
// handled. It always answers 1 and does not free pdu.
int snmp_input(int op, netsnmp_session *session, int /*reqid*/, netsnmp_pdu *pdu, void * /*magic*/) {
    if (op == NETSNMP_CALLBACK_OP_TIMED_OUT) {
        fprintf(stderr, "Timeout: This shouldn't happen!\n");
        return 1;
    }
    if (op != NETSNMP_CALLBACK_OP_RECEIVED_MESSAGE || pdu == nullptr) return 1;
    if (pdu->command != SNMP_MSG_TRAP && pdu->command != SNMP_MSG_TRAP2 && pdu->command != SNMP_MSG_INFORM)
        return 1;
    // Comes before the inform is answered, so a sender that is not accepted gets no response.
    if (!tsd_accept(pdu)) {
        DEBUGMSGTL((kApp, "dropped a notification from %s: community or security level not accepted\n",
                    ts_pdu_sender(pdu).c_str()));
        return 1;
    }
    // An inform is answered as it arrives, also one that waits behind others, so its sender does not
    // send it again while it waits; one sent again all the same is answered and not handled twice.
    if (pdu->command == SNMP_MSG_INFORM) {
        // Answered before the check for a repeat, because the sender of a repeated inform is still
        // waiting for a response.
        answer_inform(session, pdu);
        if (inform_seen_before(pdu)) {
            DEBUGMSGTL((kApp, "inform %ld from %s again: answered, handled once\n", pdu->reqid,
                        ts_pdu_sender(pdu).c_str()));
            return 1;
        }
    }
    // One trap at a time: one that arrives while another is handled, or while others wait, waits
    // behind them.
    if (g_busy || !g_pending.empty()) {
        // The received PDU is valid during this call only, as the library frees it afterwards, so
        // a waiting trap needs its own copy.
        netsnmp_pdu *copy = snmp_clone_pdu(pdu);
        if (copy == nullptr) {
            snmp_log(LOG_ERR, "couldn't display trap -- malloc failed\n");
            return 1;
        }
        g_pending.push_back({copy, g_arrival});
        return 1;
    }
    handle(pdu, g_arrival);
    return 1;
}

// Handles waiting traps until the queue is empty or a signal waits, and answers how many are left.
// The g_busy check keeps a nested call from starting a second trap.
size_t tsd_handle_pending() {
    while (!g_busy && !g_pending.empty() && !signal_waits()) {
        // Taken out of the queue before it is handled, because traps that arrive during handling
        // are appended to the same queue.
        Pending p = g_pending.front();
        g_pending.pop_front();
        if (g_pending.size() < TSD_PENDING_MAX) g_full_told = false;
        handle(p.pdu, p.arrival);
        snmp_free_pdu(p.pdu);
    }
    return g_pending.size();
}

size_t tsd_pending_count() {
    return g_pending.size();
}

int tsd_main(int argc, char **argv) {
    // Static because stdout goes on using the buffer until the process ends, after this function
    // has returned.
    static char stdout_buf[8192];
    umask(022);
    tsd_register_directives();
    // Line buffering brings each finished line out at once, also when the output is a file or a
    // pipe.
    setvbuf(stdout, stdout_buf, _IOLBF, sizeof stdout_buf);

    int rc = parse_options(argc, argv);
    if (rc >= 0) return rc;
    // With neither -P nor -o there is nowhere to print, so the system log is used even without -s.
    if (tsd.print_count == 0) tsd.syslog_count = 1;

    // Follows the options because -c, -C, -m and -M decide what is read here.
    init_snmp(kApp);
    warn_without_communities();
    if (tsd.has_F) tsd.format1 = tsd.format2 = tsd.format_F;

    // Comes before the process file, the system log and the socket, so that these belong to the
    // process that stays.
    if (tsd.background && go_background() != 0) return 1;
    if (!tsd.pidfile.empty() && write_pidfile(tsd.pidfile) != 0) return 1;

    // The ident stays that of the classic trap daemon, which log filters already know.
    ts_syslog_open(kApp, LOG_CONS | LOG_PID, tsd.facility);
    if (tsd.syslog_count > 0) ts_syslog(LOG_INFO, "Starting snmptrapd %s", netsnmp_get_version());
    if (tsd.print_count > 0) snmp_log(LOG_INFO, "%s", stamp_line("Started").c_str());

    netsnmp_session *session = open_session();
    if (session == nullptr) return 1;

    // Handlers that only set flags; the signals stay blocked except inside pselect, so none is lost
    // between a check of the flags and the wait.
    signal(SIGPIPE, SIG_IGN);
    struct sigaction sa {};
    sigemptyset(&sa.sa_mask);
    sa.sa_handler = on_term;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    sa.sa_handler = on_hup;
    sigaction(SIGHUP, &sa, nullptr);
    sigset_t block, wait_mask;
    sigemptyset(&block);
    sigaddset(&block, SIGTERM);
    sigaddset(&block, SIGINT);
    sigaddset(&block, SIGHUP);
    // The previous mask is kept in wait_mask and the three signals are removed from it, so they
    // get through during the wait even if the daemon was started with them blocked.
    sigprocmask(SIG_BLOCK, &block, &wait_mask);
    sigdelset(&wait_mask, SIGTERM);
    sigdelset(&wait_mask, SIGINT);
    sigdelset(&wait_mask, SIGHUP);

    while (g_running) {
        if (g_reconfigure) {
            if (tsd.print_count > 0) fputs(stamp_line("Reconfigured").c_str(), stdout);
            if (tsd.syslog_count > 0) ts_syslog(LOG_INFO, "Snmptrapd reconfiguring");
            // Runs the functions that clear communities, formats and the switch community. Without
            // it the new files would be added to the old settings.
            free_config();
            read_configs();
            if (tsd.has_F) tsd.format1 = tsd.format_F;
            warn_without_communities();
            // SIGHUP is blocked here, so a second one cannot set the flag unseen just before it is
            // cleared; it stays pending until the next wait.
            g_reconfigure = 0;
        }
        int numfds = 0, block_wait = 0;
        fd_set fds;
        FD_ZERO(&fds);
        struct timeval tv = {5, 0};
        snmp_select_info(&numfds, &fds, &tv, &block_wait);
        // Traps taken in meanwhile are handled at once; programs that could not start are tried
        // again every second.
        if (!g_pending.empty()) {
            // A zero time makes pselect a mere look at the socket. Traps are left over here when a
            // pending signal stopped tsd_handle_pending, and this wait delivers that signal.
            tv = {0, 0};
            block_wait = 0;
        } else if (ts_run_deferred() > 0 && (block_wait || tv.tv_sec >= 1)) {
            tv = {1, 0};
            block_wait = 0;
        }
        // Microseconds become nanoseconds: 250000 gives 250000000.
        struct timespec ts = {tv.tv_sec, tv.tv_usec * 1000};
        // The mask is exchanged and the wait begun in one step, so a signal that came shortly
        // before still interrupts the wait.
        int count = pselect(numfds, &fds, nullptr, nullptr, block_wait ? nullptr : &ts, &wait_mask);
        // Taken once for each wake-up and before snmp_read, so that snmp_input finds it set.
        g_arrival = time_t(bv_wall_sec());
        if (count > 0) {
            snmp_read(&fds);
        } else if (count == 0) {
            // Nothing arrived in time; the library gets the chance to deal with its own expired
            // timers.
            snmp_timeout();
        } else if (count == -1) {
            // A handler has run: the start of the loop looks at both flags.
            if (errno == EINTR) continue;
            snmp_log_perror("select");
            break;
        } else {
            fprintf(stderr, "select returned %d\n", count);
            break;
        }
        // Handles what the hook took in while snmp_read was busy with a trap and its programs.
        tsd_handle_pending();
    }

    if (!g_pending.empty())
        snmp_log(LOG_WARNING, "Stopping with %zu received traps not handled\n", g_pending.size());
    for (Pending &p : g_pending) snmp_free_pdu(p.pdu);
    g_pending.clear();
    // Deferred programs get one last chance to start before the rest is given up.
    ts_run_deferred();
    ts_give_up_deferred();
    // The hook refers to the session, so it is taken away before snmp_close ends that session.
    ts_set_wait_hook(nullptr);

    if (tsd.print_count > 0) fputs(stamp_line("Stopped").c_str(), stdout);
    if (tsd.syslog_count > 0) ts_syslog(LOG_INFO, "Stopping snmptrapd");
    snmp_close(session);
    snmp_shutdown(kApp);
    ts_syslog_close();
    return 0;
}
