/*
 * Turns an SNMP trap PDU into text by walking a format string, and holds the small PDU readers
 * that go with it. tsf_format parses each directive, then offers its letter to number_directive
 * and after that to text_directive; a letter neither takes is copied unchanged. Variables and OIDs
 * are printed through sprint_with, which escapes them before they reach the output. The version-1
 * functions build the identifier and leading variables that give such a trap its version-2 form.
 * No state is kept between calls.
 */
#include "ts_trapfmt.h"

#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>

#include "ts_alert.h"
#include "ts_classify.h"

// The extern declarations in the header give these constants external linkage; a namespace-scope
// const array is otherwise private to its source file.
const char TSF_V2_STANDARD[] = "%.4y-%.2m-%.2l %.2h:%.2j:%.2k %B [%b]:\n%v\n";
const char TSF_V1_PLAIN[] = "%.4y-%.2m-%.2l %.2h:%.2j:%.2k %B [%a]: %N\n\t%W Trap (%q) Uptime: %T\n%v\n";

namespace {

const oid kSysUpTime[] = {1, 3, 6, 1, 2, 1, 1, 3, 0};
const oid kSnmpTrapOid[] = {1, 3, 6, 1, 6, 3, 1, 1, 4, 1, 0};
const oid kGenericTrapPrefix[] = {1, 3, 6, 1, 6, 3, 1, 1, 5};

bool is_v1(const netsnmp_pdu *pdu) {
    return pdu->command == SNMP_MSG_TRAP;
}

// Runs one of the library's realloc printers into a std::string.
template <class F>
bool sprint_with(std::string *out, F print) {
    // The printer may grow the buffer and move it, so it gets the addresses of all three
    // variables, and buf has to come from the malloc family and be freed only afterwards. What was
    // printed is appended even when print fails.
    size_t len = 256, used = 0;
    u_char *buf = static_cast<u_char *>(calloc(len, 1));
    if (buf == nullptr) return false;
    bool ok = print(&buf, &len, &used) != 0;
    ts_escape_append(out, reinterpret_cast<const char *>(buf), used);  // the values are the sender's bytes
    free(buf);
    return ok;
}

std::string dotted4(const u_char *a) {
    char s[INET_ADDRSTRLEN];
    snprintf(s, sizeof s, "%u.%u.%u.%u", a[0], a[1], a[2], a[3]);
    return s;
}

// Writes one directive's text to *s, which must arrive empty because N and v append to it. False
// means only that the letter is unknown; a known letter with nothing to show answers true and
// leaves an empty text.
bool text_directive(char c, const netsnmp_pdu *pdu, const TsTrapInfo &info, std::string *s) {
    switch (c) {
        case 'B':
            *s = info.host.empty() ? info.agent : info.host;
            return true;
        case 'b':
            *s = info.sender;
            return true;
        case 'a':
            *s = info.agent;
            return true;
        case 'W':
            *s = trap_description(pdu->trap_type);
            return true;
        case 'N':
            if (is_v1(pdu)) {
                ts_sprint_oid(s, pdu->enterprise, pdu->enterprise_length);
            } else if (const netsnmp_variable_list *v = ts_find_trap_oid(pdu);
                       v && v->type == ASN_OBJECT_ID && v->val.objid) {
                // val_len counts bytes, while the printer wants the number of sub-identifiers.
                ts_sprint_oid(s, v->val.objid, v->val_len / sizeof(oid));
            }
            return true;
        // A version-2 time is taken only from the first variable, and only when it is TimeTicks
        // with a value; otherwise the text stays empty. 500 hundredths of a second print as
        // 0:00:05.00.
        case 'T': {
            char up[64] = "";
            if (is_v1(pdu))
                uptime_string_n(pdu->time, up, sizeof up);
            else if (pdu->variables && pdu->variables->type == ASN_TIMETICKS && pdu->variables->val.integer)
                uptime_string_n(u_long(*pdu->variables->val.integer), up, sizeof up);
            *s = up;
            return true;
        }
        case 'v':
            for (const netsnmp_variable_list *v = pdu->variables; v; v = v->next_variable) {
                if (v != pdu->variables) *s += '\t';
                ts_sprint_var(s, v);
            }
            return true;
    }
    return false;
}

bool number_directive(char c, const netsnmp_pdu *pdu, const struct tm &tm, long *n) {
    switch (c) {
        case 'y':
            *n = tm.tm_year + 1900L;
            return true;
        case 'm':
            *n = tm.tm_mon + 1L;
            return true;
        case 'l':
            *n = tm.tm_mday;
            return true;
        case 'h':
            *n = tm.tm_hour;
            return true;
        case 'j':
            *n = tm.tm_min;
            return true;
        case 'k':
            *n = tm.tm_sec;
            return true;
        case 'w':
            *n = pdu->trap_type;
            return true;
        case 'q':
            *n = is_v1(pdu) ? pdu->specific_type : 0;
            return true;
    }
    return false;
}

}  // namespace

int tsf_format(std::string *out, const char *fmt, const netsnmp_pdu *pdu, const TsTrapInfo &info,
               size_t limit) {
    struct tm tm;
    localtime_r(&info.arrival, &tm);
    out->clear();
    for (const char *p = fmt; *p;) {
        if (*p != '%') {
            *out += *p++;
            continue;
        }
        const char *start = p++;
        bool left = false, zero = false;
        // Leading zeros are taken here as the flag, so a width can start only with 1 to 9. In %05l
        // the 0 sets zero and 5 becomes the width.
        for (; *p == '-' || *p == '0'; ++p) (*p == '-' ? left : zero) = true;
        int width = -1, prec = -1;
        if (*p >= '1' && *p <= '9') width = int(strtol(p, const_cast<char **>(&p), 10));
        if (*p == '.') {
            ++p;
            // With no digits after the point strtol gives 0 and leaves p in place, so %.B prints
            // nothing.
            prec = int(strtol(p, const_cast<char **>(&p), 10));
        }
        // The format ended inside a directive: the rest is copied from its start, so "50%" keeps
        // its percent sign.
        if (*p == '\0') {
            out->append(start);
            break;
        }
        char conv = *p++;
        std::string flags = std::string(left ? "-" : "") + (zero ? "0" : "") +
                            (width >= 0 ? std::to_string(width) : "") +
                            (prec >= 0 ? "." + std::to_string(prec) : "");
        long n;
        std::string s;
        char piece[512];
        // Only a bare %% gives a percent sign; with flags between, as in %5%, the directive falls
        // through and is copied.
        if (conv == '%' && p == start + 2) {
            *out += '%';
        } else if (number_directive(conv, pdu, tm, &n)) {
            // The flags are rebuilt from the parsed values with ld as the conversion, so the
            // format's own letter never reaches printf: %.2m turns into %.2ld. Output beyond 511
            // characters is dropped.
            snprintf(piece, sizeof piece, ("%" + flags + "ld").c_str(), n);
            *out += piece;
        } else if (text_directive(conv, pdu, info, &s)) {
            // The cut comes before the padding: host1 under %5.3B becomes hos, then two spaces and
            // hos. Padding is spaces even with the 0 flag.
            if (prec >= 0 && s.size() > size_t(prec)) s.resize(size_t(prec));
            if (width > 0 && s.size() < size_t(width))
                s = left ? s + std::string(size_t(width) - s.size(), ' ')
                         : std::string(size_t(width) - s.size(), ' ') + s;
            *out += s;
        } else {
            out->append(start, size_t(p - start));
        }
    }
    if (limit > 0 && out->size() > limit) {
        out->resize(limit);
        return 1;
    }
    return 0;
}

std::string tsf_unescape(const char *fmt) {
    std::string r;
    for (const char *p = fmt; *p; ++p) {
        if (*p == '\\' && (p[1] == 'n' || p[1] == 't' || p[1] == '\\')) {
            ++p;
            r += *p == 'n' ? '\n' : *p == 't' ? '\t' : '\\';
        } else {
            r += *p;
        }
    }
    return r;
}

std::string ts_pdu_sender(const netsnmp_pdu *pdu) {
    // The UDP and TCP transports hand over an address pair whose remote address comes first.
    if (pdu->transport_data == nullptr || pdu->transport_data_length < int(sizeof(sa_family_t)))
        return "0.0.0.0";
    const auto *sa = static_cast<const sockaddr *>(pdu->transport_data);
    char s[INET6_ADDRSTRLEN];
    // The length is checked against the family's full structure before the address is read. Other
    // families, such as local sockets, end at 0.0.0.0.
    if (sa->sa_family == AF_INET && pdu->transport_data_length >= int(sizeof(sockaddr_in))) {
        const auto *in = static_cast<const sockaddr_in *>(pdu->transport_data);
        if (inet_ntop(AF_INET, &in->sin_addr, s, sizeof s)) return s;
    } else if (sa->sa_family == AF_INET6 && pdu->transport_data_length >= int(sizeof(sockaddr_in6))) {
        const auto *in6 = static_cast<const sockaddr_in6 *>(pdu->transport_data);
        if (inet_ntop(AF_INET6, &in6->sin6_addr, s, sizeof s)) return s;
    }
    return "0.0.0.0";
}

std::string ts_pdu_agent(const netsnmp_pdu *pdu) {
    return dotted4(pdu->agent_addr);
}

std::string ts_lookup_host(const std::string &dotted) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    if (inet_pton(AF_INET, dotted.c_str(), &sa.sin_addr) != 1) return "";
    char host[NI_MAXHOST];
    // NI_NAMEREQD makes the call fail for an address without a name instead of returning the
    // digits as if they were one.
    if (getnameinfo(reinterpret_cast<sockaddr *>(&sa), sizeof sa, host, sizeof host, nullptr, 0,
                    NI_NAMEREQD) != 0)
        return "";
    return host;
}

const netsnmp_variable_list *ts_find_trap_oid(const netsnmp_pdu *pdu) {
    for (const netsnmp_variable_list *v = pdu->variables; v; v = v->next_variable)
        if (snmp_oid_compare(v->name, v->name_length, kSnmpTrapOid, OID_LENGTH(kSnmpTrapOid)) == 0) return v;
    return nullptr;
}

netsnmp_variable_list *ts_v1_leading_vars(const netsnmp_pdu *pdu) {
    std::vector<oid> id = ts_v1_trap_oid(pdu);
    u_long ticks = pdu->time;
    netsnmp_variable_list *head = nullptr;
    // The library copies each value, so the locals may go out of scope. Value lengths are in
    // bytes, hence the factor sizeof(oid) for the identifier.
    snmp_varlist_add_variable(&head, kSysUpTime, OID_LENGTH(kSysUpTime), ASN_TIMETICKS, &ticks, sizeof ticks);
    snmp_varlist_add_variable(&head, kSnmpTrapOid, OID_LENGTH(kSnmpTrapOid), ASN_OBJECT_ID, id.data(),
                              id.size() * sizeof(oid));
    return head;
}

std::vector<oid> ts_v1_trap_oid(const netsnmp_pdu *pdu) {
    std::vector<oid> id;
    if (pdu->trap_type == SNMP_TRAP_ENTERPRISESPECIFIC) {
        if (pdu->enterprise) id.assign(pdu->enterprise, pdu->enterprise + pdu->enterprise_length);
        // A missing enterprise counts as empty, so specific number 5 gives 0.5.
        if (id.empty() || id.back() != 0) id.push_back(0);
        id.push_back(oid(pdu->specific_type));
    } else {
        id.assign(kGenericTrapPrefix, kGenericTrapPrefix + OID_LENGTH(kGenericTrapPrefix));
        id.push_back(oid(pdu->trap_type + 1));
    }
    return id;
}

bool ts_sprint_var(std::string *out, const netsnmp_variable_list *var) {
    return sprint_with(out, [var](u_char **b, size_t *l, size_t *u) {
        return sprint_realloc_variable(b, l, u, 1, var->name, var->name_length, var);
    });
}

bool ts_sprint_oid(std::string *out, const oid *name, size_t len) {
    return sprint_with(out, [name, len](u_char **b, size_t *l, size_t *u) {
        return sprint_realloc_objid(b, l, u, 1, name, len);
    });
}
