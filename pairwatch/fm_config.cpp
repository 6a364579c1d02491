/*
 * Fills the monitor's global settings from the static XML configuration and from environment
 * variables, and checks them on the way in. GetFailoverInfo finds and parses the file, validates
 * names and addresses through the helpers, and copies what it needs into the globals before the
 * parsed tree is freed. IsBackupFileExisted, GetPrevFoStateEx and fm_print_settings work from
 * those globals, so they are useful only after a full GetFailoverInfo has succeeded. Environment
 * values that fail strict parsing leave the existing setting in place.
 */
#include "fm_config.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>

#include "fm_child.h"
#include "fm_events.h"
#include "fm_globals.h"
#include "fm_trace.h"
#include "qlnxml.h"

namespace {

// One less than the buffer, for the terminating null.
constexpr int kMaxNameChars = FM_NAME_CHARS - 1;
constexpr int kMaxIPChars = FM_IP_CHARS - 1;
constexpr int kMaxOctet = 255;
constexpr int kMonitoredType = 0;

// A whole decimal int of the text, or false.
bool parse_int(const char *text, long lo, long hi, int *out) {
    // On false, *out is left alone, which callers use to keep a default. Leading blanks pass as
    // strtol skips them, but anything after the digits fails: " 7" is accepted, "7 " is not.
    if (text == nullptr || *text == '\0') return false;
    char *end;
    errno = 0;
    long v = strtol(text, &end, 10);
    if (errno != 0 || *end != '\0' || v < lo || v > hi) return false;
    *out = int(v);
    return true;
}

void copy_name(char *dst, const char *src) {
    snprintf(dst, FM_NAME_CHARS, "%s", src);
}

std::string static_conf_path() {
    char dir[512], path[512];
    // sizeof counts the literal's null, so the suffix needs 13 bytes and a directory of up to 499
    // characters fits. A longer one falls through to the etc file, as does a failed lookup.
    if (XMLGetConfPathByIP(nullptr, dir, sizeof dir) && strlen(dir) + sizeof "/brevan.conf" <= sizeof path) {
        snprintf(path, sizeof path, "%s/brevan.conf", dir);
        return path;
    }
    if (XML_BREVAN_SUBDIR_FILE("etc", "brevan.conf", path, sizeof path) == nullptr) return "";
    return path;
}

void settle_interval(const FailoverServer *fs) {
    // A value below 1 is raised to 1, whereas the recovery delay is taken as it stands.
    nHbInterval = fs->heartbeatInterval;
    if (nHbInterval < 1) {
        // Without a pause the real-time loop would take the processor: one second is the least.
        myprinttrace("GetFailoverInfo() : FailoverSecondary nHbInterval <= 0\n");
        nHbInterval = 1;
    }
    nAutoRecoveryDelay = fs->autoRecoveryDelay;
}

bool take_addresses(const FailoverServer *fs) {
    int n = fs->addressCount < FM_MAX_IP ? fs->addressCount : FM_MAX_IP;
    // Starting from zero makes a repeated read replace the old lists. After a failure the counts
    // cover just the entries accepted before it.
    ipCount = mipCount = 0;
    for (int i = 0; i < n; i++) {
        const FailoverAddress *a = fs->addresses[i];
        // A null entry or address becomes an empty string, which CheckIPAddr refuses, so one such
        // entry rejects the whole configuration.
        const char *vip = a && a->address ? a->address : "";
        const char *mip = a && a->monitorAddress ? a->monitorAddress : "";
        bool watched = a && a->type == kMonitoredType;
        // The length needs its own test because CheckIPAddr accepts leading zeros, so a valid
        // address can be longer than the buffer. The monitor address is checked only for entries
        // of the monitored type.
        bool ok = strlen(vip) <= size_t(kMaxIPChars) && strlen(mip) <= size_t(kMaxIPChars) &&
                  CheckIPAddr(vip, nullptr) && (!watched || CheckIPAddr(mip, nullptr));
        if (!ok) {
            myprinttrace("pairwatch: Invalid XML: Network Interface #%d - (Virtual)%s (Monitor)%s\n", i + 1,
                         vip, mip);
            return false;
        }
        snprintf(aryIP[ipCount++], FM_IP_CHARS, "%s", vip);
        // The two lists do not share an index. With types 0, 1, 0 there are three virtual and two
        // monitor addresses, and aryMIP[1] belongs to aryIP[2].
        if (watched) snprintf(aryMIP[mipCount++], FM_IP_CHARS, "%s", mip);
    }
    if (ipCount == 0) {
        myprinttrace("ERROR: FailoverSecondary: No primary virtual IP addresses information\n");
        return false;
    }
    if (mipCount == 0) {
        myprinttrace("ERROR: FailoverSecondary: No primary monitor IP addresses information\n");
        return false;
    }
    return true;
}

bool valid_or_say(const char *name) {
    if (fm_valid_folder_name(name)) return true;
    fprintf(stderr, "GetFailoverInfo(): invalid server name %s\n", name ? name : "(null)");
    myprinttrace("GetFailoverInfo(): invalid server name %s", name ? name : "(null)");
    return false;
}

}  // namespace

// Accepts exactly four decimal numbers from 0 to 255 with single dots between them and nothing
// around them. The caller's bytes are written only on success, and may be null.
int CheckIPAddr(const char *text, unsigned char bytes[4]) {
    if (text == nullptr) return 0;
    unsigned char v[4];
    const char *p = text;
    for (int i = 0; i < 4; i++) {
        if (i > 0 && *p++ != '.') return 0;
        if (!isdigit(static_cast<unsigned char>(*p))) return 0;
        int n = 0;
        while (isdigit(static_cast<unsigned char>(*p))) {
            n = n * 10 + (*p++ - '0');
            // Tested after each digit, so n never exceeds 2559 and cannot overflow however long
            // the digits run. For "256" it passes 2 and 25, then refuses 256.
            if (n > kMaxOctet) return 0;
        }
        v[i] = static_cast<unsigned char>(n);
    }
    if (*p != '\0') return 0;
    if (bytes) memcpy(bytes, v, 4);
    return 1;
}

// The name is used as one directory under etc, so a slash, "." or ".." would lead elsewhere. The
// length limit also means copy_name never cuts a name accepted here.
int fm_valid_folder_name(const char *name) {
    if (name == nullptr || *name == '\0' || strcmp(name, ".") == 0 || strcmp(name, "..") == 0) return 0;
    if (strlen(name) > size_t(kMaxNameChars)) return 0;
    for (const char *p = name; *p; p++)
        if (*p == '/' || iscntrl(static_cast<unsigned char>(*p))) return 0;
    return 1;
}

void fm_read_log_size() {
    int v;
    // A negative value, the lowest included, or one that is no int leaves the default.
    if (parse_int(getenv("FM_LOG_SIZE"), 0, INT_MAX, &v)) log_size = v;
}

void fm_read_environment() {
    // Being set is enough; even an empty value turns it on.
    bFCFO_ALL = getenv("BVFCFO_STANDBY_ALL") != nullptr;
    if (const char *v = getenv("BVFCFORPCTO")) {
        // As a C conversion reads it (leading number, 0 for none), held to the int range.
        errno = 0;
        long long raw = strtoll(v, nullptr, 10);
        // strtoll saturates on huge input, so the comparisons still pick the right end of the
        // range.
        int n = raw > INT_MAX ? INT_MAX : raw < FM_RPC_TIMEOUT_MIN ? FM_RPC_TIMEOUT_MIN : int(raw);
        fcforpc_to = n;
        bEnvSet = 1;
        std::string text = std::to_string(n);
        fm_event(FM_EV_ENV_RPC_TIMEOUT, {text.c_str()});
    }
    const char *comp = getenv("BVCOMP");
    // A prefix test: any value that starts with these six letters counts.
    bIsOstrin = comp != nullptr && strncmp(comp, "Ostrin", 6) == 0;
    if (bIsOstrin) myprinttrace("This is an Ostrin environment");
    if (const char *v = getenv("NONETWORKCHECK")) {
        long long raw = strtoll(v, nullptr, 10);
        nonetworkcheck = raw > INT_MAX ? INT_MAX : raw < INT_MIN ? INT_MIN : int(raw);
        char line[128];
        snprintf(line, sizeof line, "WARNING:User choose NONETWORKCHECK is %d", nonetworkcheck);
        fm_logger(line);
    }
    int n;
    // Stricter than the two numbers above: trailing text or an out-of-range value is ignored, not
    // clamped.
    if (parse_int(getenv("BVFOQUORUMREQ"), INT_MIN, INT_MAX, &n)) nQuorumReq = n;
    if (parse_int(getenv("BVFOQUORUMCON"), INT_MIN, INT_MAX, &n)) nQuorumCon = n;
}

std::string fm_own_conf_path() { return static_conf_path(); }

// Mode 1 refreshes only the interval and the recovery delay, leaving names and addresses as they
// were; other modes read everything. Returns 0 on success and -1 otherwise.
int GetFailoverInfo(int mode) {
    std::string path = static_conf_path();
    Tessel *t = path.empty() ? nullptr : readTessel(path.c_str());
    if (t == nullptr) {
        fprintf(stderr, "GetFailoverInfo(): fail to parse static xml file\n");
        myprinttrace("GetFailoverInfo(): fail to parse static xml file\n");
        return -1;
    }
    int rc = -1;
    const FailoverServer *fs = t->failoverSecondary;
    if (fs == nullptr) {
        fprintf(stderr, "GetFailoverInfo() : no failover secondary server information\n");
        myprinttrace("GetFailoverInfo() : no failover secondary server information\n");
    } else if (mode == 1) {
        settle_interval(fs);
        myprinttrace("GetFailoverInfo() : HbInterval %d  AutoRecoveryDelay %d\n", nHbInterval,
                     nAutoRecoveryDelay);
        rc = 0;
    } else if (fs->name == nullptr) {
        myprinttrace("GetFailoverInfo(): FailoverSecondary primaryServer == NULL\n");
    } else if (valid_or_say(fs->name) && valid_or_say(t->name) && take_addresses(fs)) {
        // Reached only once both names and all the addresses have passed. take_addresses comes
        // last in the condition because it writes globals, so a bad name leaves the address lists
        // alone. The file's own name is the secondary, and the server it describes is the primary.
        copy_name(szPrimary, fs->name);
        copy_name(szSecondary, t->name);
        settle_interval(fs);
        // The sense is inverted: a flag of 0 in the file means that any failed monitor address is
        // enough.
        bFailAny = fs->failAnyFlag == 0;
        bFCEnabled = t->fcEnabled != 0;
        bGetFailoverInfo = 1;
        rc = 0;
    }
    // Every path after a successful parse comes through here, so the tree is freed once, after the
    // strings have been copied out.
    freeTessel(t);
    return rc;
}

int IsBackupFileExisted(int kind) {
    static const char *const kFiles[] = {"brevan.conf", "brevan.dat", "brevan.ssv"};
    // kind indexes the table above. The file is looked for under etc/<szPrimary>/, and any stat
    // failure counts as not there.
    if (kind < 0 || kind > 2) return 0;
    char etc[512];
    if (XML_BREVAN_SUBDIR("etc", etc, sizeof etc) == nullptr) return 0;
    std::string path = std::string(etc) + "/" + szPrimary + "/" + kFiles[kind];
    struct stat st;
    if (stat(path.c_str(), &st) == 0) return 1;
    if (debug) printf("%s is not existed.\n", path.c_str());
    myprinttrace("%s is not existed.\n", path.c_str());
    return 0;
}

int GetPrevFoStateEx() {
    // The state is looked up by the primary's name, so szPrimary must be filled in first.
    int state = DXMLSMGetFailoverStateByHost(szPrimary);
    myprinttrace("Previouse failover status %d ", state);
    return state;
}

void fm_print_settings() {
    // Each list is joined once, with a space after each address, and used for both the standard
    // output and the trace.
    std::string mon, vip;
    for (int i = 0; i < mipCount; i++) mon += std::string(aryMIP[i]) + " ";
    for (int i = 0; i < ipCount; i++) vip += std::string(aryIP[i]) + " ";
    printf("Primary  : %s\n", szPrimary);
    printf("Secondary: %s\n", szSecondary);
    printf("Interval : %d\n", nHbInterval);
    printf("AutoRec  : %d\n", nAutoRecoveryDelay);
    printf("Monitor IP: %s\n", mon.c_str());
    printf("Virtual IP: %s\n", vip.c_str());
    printf("Takeover when any of monitor IP connection failed : %d\n", bFailAny);
    // Pushes the text out now, since stdout may be fully buffered when it is not a terminal.
    fflush(stdout);
    fm_dtrace("Primary  : %s", szPrimary);
    fm_dtrace("Secondary: %s", szSecondary);
    fm_dtrace("Interval : %d", nHbInterval);
    fm_dtrace("AutoRec  : %d", nAutoRecoveryDelay);
    fm_dtrace("Monitor IP: %s", mon.c_str());
    fm_dtrace("Virtual IP: %s", vip.c_str());
    fm_dtrace("Takeover when any of monitor IP connection failed : %d", bFailAny);
}
