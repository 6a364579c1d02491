/*
 * Turns incoming SNMP traps into alerts. do_internal takes the trap's identifier from a version 1
 * or version 2 message, and classify picks a processor by the vendor part of it. The processor
 * reads its variables in a fixed order into text fields, logs them to syslog, then sends an
 * event-log record and, for some traps, a forwarded alert or a call-home report. A missing or
 * mistyped variable ends the processing, except for the Brocade serial number, which is then asked
 * of the switch with snmpget. The community for that query and the output stream are kept for the
 * whole process and set through the functions here.
 */
#include "ts_classify.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>
#include <vector>

#include "bv_clock.h"
#include "ts_alert.h"
#include "ts_sys.h"
#include "ts_trapfmt.h"

// The composed texts are cut at their field sizes on purpose.
#pragma GCC diagnostic ignored "-Wformat-truncation"

namespace {

// Only the first seven numbers of this one are compared: 1.3.6.1.4.1, the branch for private
// enterprises, and then the vendor's number. The rest has no effect on the choice.
const oid ra8000MonitorTrapOid[] = {1, 3, 6, 1, 4, 1, 1123, 4, 300, 0, 1};
// The McData identifiers share their first eight numbers and differ in the ninth, the specific
// trap number that mcData_trap_descr names: 9 is "FRU Failed". Seven numbers pick the family, nine
// the exact trap.
const oid mcdatafcEosFruFailed[] = {1, 3, 6, 1, 4, 1, 289, 0, 9};
const oid mcdatafcEosFruRemoved[] = {1, 3, 6, 1, 4, 1, 289, 0, 5};
const oid mcdatafcEosLinkBitErrorEvent[] = {1, 3, 6, 1, 4, 1, 289, 0, 10};
const oid mcdatafcEosLinkNoSignalEvent[] = {1, 3, 6, 1, 4, 1, 289, 0, 11};
const oid mcdatafcEosLinkFailureEvent[] = {1, 3, 6, 1, 4, 1, 289, 0, 13};
const oid swEventTrapOID[] = {1, 3, 6, 1, 4, 1, 1588, 2, 1, 1, 1, 0, 4};

const char kArrayClass[] = "harlansd:HARLANVarnel_event";
const char kSwitchClass[] = "harlansd:HARLANSANSwitch_FRUFAIL";
const char kDefaultSwitchCommunity[] = "tarnod";

std::string g_switch_community = kDefaultSwitchCommunity;
// Null stands for stdout, looked up at each trap.
FILE *g_out = nullptr;

// A fixed size for every field lets the readers take a plain char pointer and bound their writes
// by TS_FIELD; a smaller buffer must never be passed to them.
typedef char Field[TS_FIELD];

// Only identifiers at least n long match: a short one from the network is no family's.
bool leading(const std::vector<oid> &id, const oid *ref, size_t n) {
    // The length is checked first because the comparison is told that n numbers are there and
    // would read past the end of a shorter identifier. ref must hold at least n numbers too. With
    // 1.3.6.1.4.1.289.0.5, mcdatafcEosFruFailed matches at 7 but not at 9.
    return id.size() >= n && snmp_oid_ncompare(id.data(), n, ref, n, n) == 0;
}

// One value a processor reads: its reader and the messages for a missing or mistyped variable.
struct ReadStep {
    // Answers 0 on success, after filling a buffer of TS_FIELD bytes. The variable must not be
    // null; read_values sees to that.
    int (*reader)(char *, const netsnmp_variable_list *);
    const char *missing;  // null: nothing is logged
    const char *wrong;
};

// Reads the values in order, printing each variable first. Answers true when all were read.
bool read_values(FILE *out, netsnmp_variable_list *vars, const ReadStep *steps, size_t n, Field *fields) {
    // Variables are matched by position and type alone; their names are not checked. After a false
    // answer the fields not reached are uninitialised, so the caller must return without using
    // them.
    for (size_t i = 0; i < n; ++i, vars = vars->next_variable) {
        if (vars == nullptr) {
            if (steps[i].missing) ts_syslog(LOG_ERR, "%s", steps[i].missing);
            return false;
        }
        // Printed before the type check, so a variable that gets rejected is still visible in the
        // output.
        fprint_variable(out, vars->name, vars->name_length, vars);
        if (steps[i].reader(fields[i], vars) != 0) {
            ts_syslog(LOG_ERR, "%s", steps[i].wrong);
            return false;
        }
    }
    return true;
}

// Counts from 0, so 5 gives the sixth variable; null when the list is shorter.
netsnmp_variable_list *nth(netsnmp_variable_list *vars, size_t n) {
    for (; vars && n > 0; --n) vars = vars->next_variable;
    return vars;
}

void trim_all(Field *fields, size_t n) {
    for (size_t i = 0; i < n; ++i) eliminate_multiple_spaces_from_eos(fields[i]);
}

// Writes the time the trap is handled, in the local zone. A time the device sent is kept apart in
// its own field.
void event_date(char *buf, size_t size) {
    time_t now = time_t(bv_wall_sec());
    struct tm tm;
    localtime_r(&now, &tm);
    strftime(buf, size, "%B %d, %Y %H:%M:%S", &tm);
}

// Asks the switch for its serial number with snmpget. The community goes into a private snmp.conf
// named to the child alone, never onto its command line.
void query_switch_serial(const std::string &address, char *serial) {
    // Set first, so every failure below leaves an empty text that the caller can still trim and
    // print.
    serial[0] = '\0';
    std::string dir = ts_tmp_dir() + "/trapsentry-snmpget.XXXXXX";
    // mkdtemp replaces the X characters in dir itself and makes the directory for the owner alone;
    // the paths below depend on the changed name.
    if (mkdtemp(dir.data()) == nullptr) {
        int e = errno;
        ts_syslog(LOG_WARNING, "Failed to open file to get Switch swSsn errno %d %s \n", e, strerror(e));
        return;
    }
    std::string conf = dir + "/snmp.conf";
    // The file holds the community, so it is readable by the owner only, and an existing file or
    // link under that name makes the open fail.
    int fd = open(conf.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    std::string line = "defCommunity " + g_switch_community + "\n";
    // A short write counts as a failure: half a line would hand snmpget the wrong community.
    bool written = fd >= 0 && write(fd, line.data(), line.size()) == ssize_t(line.size());
    // Kept before close, unlink and rmdir can overwrite it, since the message comes after them.
    int e = errno;
    if (fd >= 0) close(fd);
    if (!written) {
        // The file goes before the directory, because rmdir removes only an empty one.
        unlink(conf.c_str());
        rmdir(dir.c_str());
        ts_syslog(LOG_WARNING, "Failed to open file to get Switch swSsn errno %d %s \n", e, strerror(e));
        return;
    }

    TsRun run;
    // There is no -c option here; the community comes from the defCommunity line instead. -Ovq
    // makes snmpget print the bare value, so its first line is the serial number.
    run.argv = {"snmpget", "-v", "1", address, "-Ovq", ".1.3.6.1.4.1.1588.2.1.1.1.1.10.0"};
    run.env = {"SNMPCONFPATH=" + dir};
    std::string first;
    run.first_line = &first;
    // The logged command is built from argv alone, which holds no community.
    std::string shown;
    for (const std::string &a : run.argv) shown += (shown.empty() ? "" : " ") + a;
    ts_syslog(LOG_INFO, "get swSsn : %s\n", shown.c_str());

    const char *failed = nullptr;
    int status = ts_run(run, &failed);
    // Saved for the message before the clean-up changes it. The clean-up itself waits until ts_run
    // has returned, since snmpget needs the configuration while it runs.
    e = errno;
    unlink(conf.c_str());
    rmdir(dir.c_str());
    // Below zero the command could not be run and errno tells why; above zero it ran and failed,
    // and the status is logged. Both leave the serial number empty.
    if (status < 0) {
        ts_syslog(LOG_WARNING, "Failed to open file to get Switch swSsn errno %d %s \n", e, strerror(e));
    } else if (status != 0) {
        ts_syslog(LOG_WARNING, "Failed to get snmp value for Switch swSsn %d\n", status);
    } else {
        ts_escape_text(first.data(), first.size(), serial, TS_FIELD);  // the switch's answer is outside text
    }
}

void classify(netsnmp_pdu *pdu, FILE *out, netsnmp_variable_list *vars, const std::vector<oid> &id, bool v2) {
    // The three families differ in the seventh number (1123, 289, 1588), so the order of the tests
    // does not matter. A trap of another vendor falls through without an alert.
    if (leading(id, ra8000MonitorTrapOid, 7)) {
        processRA9000Events(pdu, out, vars);
    } else if (leading(id, mcdatafcEosFruFailed, 7)) {
        // Only the failed FRU gets level 1, which also forwards an alert; logMcDataEvents gives
        // the other McData traps level 2 or just a log line.
        if (leading(id, mcdatafcEosFruFailed, 9)) {
            processMcDataEvents(pdu, out, vars, 1);
        } else {
            if (v2) ts_syslog(LOG_ERR, "Switch Trap %ld v2 - Not fcEosFruFailed \n", pdu->specific_type);
            logMcDataEvents(pdu, out, vars, id.data(), id.size());
        }
    } else if (leading(id, swEventTrapOID, 7)) {
        processBrocadeEvents(pdu, out, vars, 1);
    }
}

}  // namespace

// Takes the generic trap number of SNMP version 1, counted from 0: 2 gives "Link Down", 6
// "Enterprise Specific", and 7 or a negative number "Unknown Type".
const char *trap_description(int generic) {
    static const char *const names[] = {
        "Cold Start",        "Warm Start",         "Link Down", "Link Up", "Authentication Failure",
        "EGP Neighbor Loss", "Enterprise Specific"};
    return generic >= 0 && generic < 7 ? names[generic] : "Unknown Type";
}

// Specific numbers start at 1 and the table at 0, so 9 reads names[8], "FRU Failed". Inserting a
// name would shift all later ones.
const char *mcData_trap_descr(long specific) {
    static const char *const names[] = {"Port Op State Change",
                                        "FRU Op State Change",
                                        "Port Bind Violation",
                                        "Threshold Alert",
                                        "FRU Removed",
                                        "FRU Active",
                                        "FRU Backup",
                                        "FRU Update",
                                        "FRU Failed",
                                        "Link Bit Error",
                                        "Link No Signal",
                                        "Link NOS",
                                        "Link Fail",
                                        "Link Invalid",
                                        "Link Added"};
    return specific >= 1 && specific <= 15 ? names[specific - 1] : "Unknown Type";
}

// Codes start at 1: 5 reads names[4], "Fan module". 0 and 17 fall outside and give "fru-unknown",
// so a code from the network never indexes past the table.
const char *fcEosFruCode2Str(long code) {
    static const char *const names[] = {"Backplane",
                                        "Control Processor card",
                                        "Serial Crossbar",
                                        "Center fan module",
                                        "Fan module",
                                        "Power supply module",
                                        "Reserved, not used",
                                        "Longwave, Single-Mode, LC connector, 1 Gig",
                                        "Shortwave, Multi-Mode, LC connector, 1 Gig",
                                        "Mixed, LC connector, 1 Gig",
                                        "SFO pluggable, 1 Gig",
                                        "SFO pluggable, 2 Gig",
                                        "Longwave, Single-Mode, MT-RJ connector, 1 Gig",
                                        "Shortwave, Multi-Mode, MT-RJ connector, 1 Gig",
                                        "Mixed, MT-RJ connector, 1 Gig",
                                        "F-Port, internal, 1 Gig"};
    return code >= 1 && code <= 16 ? names[code - 1] : "fru-unknown";
}

// Null brings back the default. The text is copied, so the caller's buffer may go away afterwards.
void ts_set_switch_community(const char *community) {
    g_switch_community = community ? community : kDefaultSwitchCommunity;
}

const std::string &ts_switch_community() {
    return g_switch_community;
}

// The stream stays the caller's: it is never closed here and must remain open while traps are
// handled, or be replaced by null first.
void ts_set_classify_output(FILE *out) {
    g_out = out;
}

int getValInteger(char *field, const netsnmp_variable_list *var) {
    // Only a plain INTEGER passes; counters, gauges and time ticks have types of their own and are
    // refused. The field is left untouched on failure.
    if (var->type != ASN_INTEGER || var->val.integer == nullptr) {
        ts_syslog(LOG_ERR, "Wrong vars->type %d ASN_INTEGER %d\n", var->type, ASN_INTEGER);
        return -1;
    }
    snprintf(field, TS_FIELD, "%ld", *var->val.integer);
    return 0;
}

int getValIpAddress(char *field, const netsnmp_variable_list *var) {
    // The length must be exactly 4, because four bytes are read below whatever the sender
    // declared.
    if (var->type != ASN_IPADDRESS || var->val.string == nullptr || var->val_len != 4) {
        ts_syslog(LOG_ERR, "Wrong vars->type %d ASN_IPADDRESS %d\n", var->type, ASN_IPADDRESS);
        return -1;
    }
    const u_char *a = var->val.string;
    snprintf(field, TS_FIELD, "%d.%d.%d.%d", a[0], a[1], a[2], a[3]);
    return 0;
}

int getValStr(char *field, const netsnmp_variable_list *var) {
    if (var->type != ASN_OCTET_STR) {
        ts_syslog(LOG_ERR, "TYPE mismatch %d %d compare failed\n", var->type, ASN_OCTET_STR);
        return -1;
    }
    // Control characters are escaped here, where trap text enters, so no output built from a field
    // can gain a line the sender wrote.
    ts_escape_text(reinterpret_cast<const char *>(var->val.string), var->val.string ? var->val_len : 0, field,
                   TS_FIELD);
    return 0;
}

// Writes the bytes as hex pieces with a space after each. A wrong type is refused without a
// message of its own, so the caller's message is the only trace of it.
int getValOctetStr(char *field, const netsnmp_variable_list *var) {
    if (var->type != ASN_OCTET_STR) return -1;
    const u_char *b = var->val.string;
    // At most 256 bytes are shown. A null string counts as length 0 and leaves the field empty.
    size_t n = b ? std::min<size_t>(var->val_len, 256) : 0, i = 0;
    field[0] = '\0';
    size_t used = 0;
    auto append = [&](const char *piece) {
        used += size_t(snprintf(field + used, TS_FIELD - used, "%s", piece));
        // snprintf answers the length it wanted, not what it wrote. Without this limit, used could
        // pass TS_FIELD and the remaining size would wrap round to a huge number.
        if (used > TS_FIELD - 1) used = TS_FIELD - 1;
    };
    char piece[64];
    // Takes whole groups of eight and leaves the rest to the next loop: with 10 bytes, one group
    // and two single bytes. i + 8 <= n keeps b[i + 7] inside the value.
    for (; i + 8 <= n; i += 8) {
        snprintf(piece, sizeof piece, "%02x %02x %02x %02x %02x %02x %2x %02x ", b[i], b[i + 1], b[i + 2],
                 b[i + 3], b[i + 4], b[i + 5], b[i + 6], b[i + 7]);
        append(piece);
    }
    for (; i < n; ++i) {
        snprintf(piece, sizeof piece, "%0x ", b[i]);
        append(piece);
    }
    return 0;
}

// Strips spaces at the end only: "a  b  " becomes "a  b". The hex text of getValOctetStr depends
// on it, as each piece ends in a space.
void eliminate_multiple_spaces_from_eos(char *text) {
    size_t n = strlen(text);
    while (n > 0 && text[n - 1] == ' ') text[--n] = '\0';
}

void do_internal(const char * /*host*/, netsnmp_pdu *pdu) {
    FILE *out = g_out ? g_out : stdout;
    // A trap without variables is dropped here, so the code below may use the first one unchecked.
    if (pdu->variables == nullptr) return;
    if (pdu->command == SNMP_MSG_TRAP) {
        std::vector<oid> id = ts_v1_trap_oid(pdu);
        // This list is separate from the message's own variables and is freed here after printing;
        // classify gets pdu->variables, so nothing refers to it later.
        netsnmp_variable_list *head = ts_v1_leading_vars(pdu);
        for (netsnmp_variable_list *v = head; v; v = v->next_variable)
            fprint_variable(out, v->name, v->name_length, v);
        snmp_free_varbind(head);
        classify(pdu, out, pdu->variables, id, false);
        return;
    }
    // Version 2: the second variable stands for snmpTrapOID.0; the processors read what follows it.
    netsnmp_variable_list *trap_oid = pdu->variables->next_variable;
    // The type is checked before the value, since val is a union and objid means something only
    // for an object identifier.
    if (trap_oid == nullptr || trap_oid->type != ASN_OBJECT_ID || trap_oid->val.objid == nullptr) return;
    netsnmp_variable_list *vars = trap_oid->next_variable;
    // With nothing after the identifier there is nothing to process, so the trap is dropped
    // without a log line.
    if (vars == nullptr) return;
    // val_len counts bytes, so it is divided by the size of one number: with 8-byte numbers, 72
    // bytes make an identifier of 9.
    std::vector<oid> id(trap_oid->val.objid, trap_oid->val.objid + trap_oid->val_len / sizeof(oid));
    classify(pdu, out, vars, id, true);
}

void logMcDataEvents(netsnmp_pdu *pdu, FILE *out, netsnmp_variable_list *vars, const oid *trap_oid,
                     size_t trap_oid_len) {
    std::vector<oid> id(trap_oid, trap_oid + trap_oid_len);
    // Level 2 makes processMcDataEvents stop at the event-log record, so a removed FRU is not
    // forwarded as an alert.
    if (leading(id, mcdatafcEosFruRemoved, 9)) {
        processMcDataEvents(pdu, out, vars, 2);
    } else if (leading(id, mcdatafcEosLinkNoSignalEvent, 9) || leading(id, mcdatafcEosLinkFailureEvent, 9) ||
               leading(id, mcdatafcEosLinkBitErrorEvent, 9)) {
        processMcDataLinkEvents(pdu, out, vars, 2);
    } else {
        // The other traps of the family, such as "FRU Active", leave this one line and no event.
        ts_syslog(LOG_INFO, "   Got 7311-902 FC Switch Trap [%s(%d)]\n",
                  mcData_trap_descr(pdu->specific_type), int(pdu->specific_type));
    }
}

void processRA9000Events(netsnmp_pdu *pdu, FILE *out, netsnmp_variable_list *vars) {
    // The order is that of the variables in the trap and of the names given to f below; change one
    // and the others must follow. A null first message means that a trap that is too short ends
    // without a log line.
    static const ReadStep steps[] = {
        {getValIpAddress, nullptr, "processRA9000Events getValIpAddress hostIP failed\n"},
        {getValStr, nullptr, "processRA9000Events getValStr hostname failed\n"},
        {getValStr, nullptr, "processRA9000Events getValStr deviceID failed\n"},
        {getValStr, nullptr, "processRA9000Events getValStr eventID failed\n"},
        {getValStr, nullptr, "processRA9000Events getValStr eventTime failed\n"},
        {getValStr, nullptr, "processRA9000Events getValStr eventID failed\n"},
        {getValStr, nullptr, "processRA9000Events getValStr componentType failed\n"},
        {getValStr, nullptr, "processRA9000Events getValStr storageSystem failed\n"},
    };
    Field f[8];
    if (!read_values(out, vars, steps, 8, f)) return;
    trim_all(f, 8);
    // These point into f, so they are valid only inside this function, and they are taken after
    // the trimming.
    char *host_ip = f[0], *host = f[1], *label = f[2], *code = f[3], *when = f[4], *alert = f[5],
         *component = f[6], *subsystem = f[7];
    char date[128];
    event_date(date, sizeof date);
    std::string address = ts_pdu_sender(pdu);

    char report[2560];
    snprintf(
        report, sizeof report,
        "Event occurred on: %s\n Address: %s\n Host: %s\n Device Label: %s\n Event code: %s\n Alert text: "
        "%s\n Component type: %s\n Storage subsystem: %s\n",
        date, address.c_str(), host, label, code, alert, component, subsystem);
    ts_syslog(LOG_ERR, "RA9000 %s\n", report);

    // The level comes from the table by event code. A code the table does not list gives 1 and so
    // also causes a call-home report; 0 or -1 gives no event record.
    int level = simple_event_parse_for_level(ts_alert_level_path().c_str(), code);
    // Only the critical level writes the report, with the same text that went to syslog.
    if (level == 1) create_report_for_call_home(report, label);

    char event[256];
    snprintf(event, sizeof event,
             "[RA9000 Event: %s] [%s] reported [%s] for subsystem [%s], component type [%s]", code, label,
             alert, subsystem, component);
    sendQLNEvent(event, level, TS_KIND_ARRAY);

    char description[2560];
    snprintf(description, sizeof description,
             "deviceHostIP=%s; deviceHostName=%s; deviceUserLabel=%s; deviceErrorCode=%s; eventTime=%s; "
             "trapDescription=%s; componentType=%s; componentLocation=%s;\n",
             host_ip, host, label, code, when, alert, component, subsystem);
    // Forwarded whatever the level, so an event that left no record still reaches the event file.
    ts_forward_alert(kArrayClass, label, description, alert);
}

// level is 1 for a failed FRU and 2 for a removed one. Both are logged and recorded; only level 1
// goes on to the forwarded alert.
void processMcDataEvents(netsnmp_pdu *pdu, FILE *out, netsnmp_variable_list *vars, int level) {
    static const ReadStep steps[] = {
        {getValInteger, "processMcDataEvents - vars is NULL!!\n",
         "processMcDataEvents - getValInteger fcEosFruCode failed\n"},
        {getValInteger, "processMcDataEvents - fcEosFruPosition failed\n",
         "processMcDataEvents - getValInteger fcEosFruPosition failed\n"},
        {getValStr, "processMcDataEvents - fcEosSysSwitchName failed\n",
         "processMcDataEvents - getValStr fcEosSysSwitchName failed\n"},
        {getValOctetStr, "processMcDataEvents - fcEosSysSwitchId failed\n",
         "processMcDataEvents - getValOctetStr fcEosSysSwitchId failed\n"},
    };
    Field f[4];
    if (!read_values(out, vars, steps, 4, f)) return;
    trim_all(f, 4);
    // getValInteger wrote this field with %ld, so strtol gets back the number the trap carried, or
    // the range's end where long is smaller.
    const char *fru = fcEosFruCode2Str(strtol(f[0], nullptr, 10));
    char *position = f[1], *name = f[2], *id = f[3];
    int number = int(pdu->specific_type);
    char date[128];
    event_date(date, sizeof date);
    std::string address = ts_pdu_sender(pdu);

    char text[2560];
    snprintf(
        text, sizeof text,
        "7311-902 Event [%s(%d)] occurred on: %s\n Address: %s\n FruCode %s\n FruPosition %s\n SwitchName "
        "%s\n SwitchId %s\n",
        mcData_trap_descr(number), number, date, address.c_str(), fru, position, name, id);
    ts_syslog(LOG_ERR, "%s\n", text);

    char event[256];
    snprintf(event, sizeof event, "[7311-902 Event %d ] [%s] on Switch [%s] WWPN [%s] in position [%s]",
             number, fru, name, id, position);
    // The forwarding below is for level 1 only, so the other levels end here.
    if (level >= 2) {
        sendQLNEvent(event, level, TS_KIND_SWITCH);
        return;
    }
    sendQLNEvent(event, 1, TS_KIND_SWITCH);
    // The extra 16 bytes hold the 9 characters of "7311-902-" in front of a full field, so the
    // name is not cut a second time.
    char description[2560], device[TS_FIELD + 16];
    snprintf(description, sizeof description,
             "fcEosFruCode=%s; fcEosFruPosition=%s; fcEosSysSwitchName=%s; fcEosSysSwitchId=%s;\n", fru,
             position, name, id);
    snprintf(device, sizeof device, "7311-902-%s", name);
    ts_forward_alert(kSwitchClass, device, description, "mcData Switch FRU failed");
}

// Handles bit error, no signal and link failure alike. They end at the event-log record; nothing
// is forwarded, whatever the level.
void processMcDataLinkEvents(netsnmp_pdu *pdu, FILE *out, netsnmp_variable_list *vars, int level) {
    static const ReadStep steps[] = {
        {getValInteger, "processMcDataLinkEvents - vars is NULL!!\n",
         "processMcDataLinkEvents - getValInteger fcEosPortIndex failed\n"},
        {getValStr, "processMcDataLinkEvents - fcEosPortName failed\n",
         "processMcDataLinkEvents - getValStr fcEosPortName failed\n"},
        {getValOctetStr, "processMcDataLinkEvents - fcEosPortWWN failed\n",
         "processMcDataLinkEvents - getValOctetStr fcEosPortWWN failed\n"},
        {getValStr, "processMcDataLinkEvents - fcEosSysSwitchId failed\n",
         "processMcDataLinkEvents - getValStr fcEosSysSwitchId failed\n"},
        {getValOctetStr, "processMcDataLinkEvents - fcEosSysSwitchId failed\n",
         "processMcDataLinkEvents - getValOctetStr fcEosSysSwitchId failed\n"},
    };
    // One slot for each step, used by number below: index, port name, port WWN, switch name,
    // switch id.
    Field f[5];
    if (!read_values(out, vars, steps, 5, f)) return;
    trim_all(f, 5);
    int number = int(pdu->specific_type);
    char date[128];
    event_date(date, sizeof date);
    std::string address = ts_pdu_sender(pdu);

    char text[2560];
    snprintf(
        text, sizeof text,
        "7311-902 FC Switch Link Event [%s(%d)] occurred on: %s\n Address: %s\n PortIndex: %s\n PortName "
        "%s\n PortWWN %s\n SwitchName %s\n SwitchId %s\n",
        mcData_trap_descr(number), number, date, address.c_str(), f[0], f[1], f[2], f[3], f[4]);
    ts_syslog(LOG_ERR, "%s\n", text);

    char event[256];
    snprintf(event, sizeof event,
             "[7311-902 Event: %d ] Port - Index [%s] Name [%s] WWN [%s] on Switch - Name [%s] Id [%s]",
             number, f[0], f[1], f[2], f[3], f[4]);
    sendQLNEvent(event, level, TS_KIND_SWITCH);
}

// level affects the event-log record only; the alert is forwarded in any case.
void processBrocadeEvents(netsnmp_pdu *pdu, FILE *out, netsnmp_variable_list *vars, int level) {
    static const ReadStep steps[] = {
        {getValInteger, "processBrocadeEvents - vars is NULL!!\n",
         "processBrocadeEvents - getValInteger swEventIndex failed\n"},
        {getValStr, "processBrocadeEvents - swEventTimeInfo failed\n",
         "processBrocadeEvents - getValInteger swEventTimeInfo failed\n"},
        {getValInteger, "processBrocadeEvents - swEventLevel failed\n",
         "processBrocadeEvents - getValStr swEventLevel failed\n"},
        {getValInteger, "processBrocadeEvents - swEventRepeatCount failed\n",
         "processBrocadeEvents - getValOctetStr swEventRepeatCount failed\n"},
        {getValStr, "processBrocadeEvents -  swEventDescr failed\n",
         "processBrocadeEvents - getValOctetStr swEventDescr failed\n"},
    };
    // Six slots for five steps: the last is for the serial number, which is read apart because its
    // absence must not end the processing.
    Field f[6];
    if (!read_values(out, vars, steps, 5, f)) return;
    std::string address = ts_pdu_sender(pdu);

    // A missing or mistyped serial number does not stop the alert: the switch is asked for it.
    netsnmp_variable_list *ssn = nth(vars, 5);
    bool have_ssn = false;
    if (ssn == nullptr) {
        ts_syslog(LOG_ERR, "processBrocadeEvents - swSsn failed - trying snmpget\n");
    } else {
        fprint_variable(out, ssn->name, ssn->name_length, ssn);
        // On a wrong type getValStr leaves f[5] unwritten, so have_ssn decides whether the query
        // below has to fill it.
        have_ssn = getValStr(f[5], ssn) == 0;
        if (!have_ssn)
            ts_syslog(LOG_ERR, "processBrocadeEvents - getValOctetStr swSsn failed - trying snmpget\n");
    }
    // Must come before the trimming, which reads all six fields; the query sets at least an empty
    // text. The request goes to the address the trap was sent from.
    if (!have_ssn) query_switch_serial(address, f[5]);
    trim_all(f, 6);
    char *index = f[0], *time_info = f[1], *ev_level = f[2], *repeat = f[3], *descr = f[4], *serial = f[5];
    int number = int(pdu->specific_type);
    char date[128];
    event_date(date, sizeof date);

    char text[2560];
    snprintf(text, sizeof text,
             "7318-C4M Event [%d] occurred on: %s\n Address: %s\n swEventIndex [%s]\n swEventTimeInfo [%s]\n "
             "swEventLevel [%s]\n swEventRepeatCount [%s] swEventDescr [%s] Ssn [%s]\n",
             number, date, address.c_str(), index, time_info, ev_level, repeat, descr, serial);
    ts_syslog(LOG_ERR, "%s\n", text);

    char event[256];
    // The event text holds 255 characters, and the serial number comes last, so a long description
    // pushes it out; the forwarded description below has room for 2559.
    snprintf(event, sizeof event,
             "[7318-C4M Event %d ] at %s for Index [%s] Level [%s] RepeatCnt [%s] Desc [%s] Ssn [%s]", number,
             time_info, index, ev_level, repeat, descr, serial);
    sendQLNEvent(event, level, TS_KIND_SWITCH);

    char description[2560], device[TS_FIELD + 16];
    snprintf(description, sizeof description,
             "swEventIndex=%s; swEventTimeInfo=%s; swEventLevel=%s; swEventRepeatCount=%s; swEventDescr=%s; "
             "swSsn=%s;\n",
             index, time_info, ev_level, repeat, descr, serial);
    // If the query failed as well, the device is just "7318-C4M-" and the alert still goes out.
    snprintf(device, sizeof device, "7318-C4M-%s", serial);
    ts_forward_alert(kSwitchClass, device, description, "Brocade Switch Trap failed");
}
