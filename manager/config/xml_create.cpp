// A server's first stored and dynamic configuration, made from the host's facts and a scan. Every
// builder fills zero-filled records; only the last step writes a file, so a failure leaves the
// previous file as it was. Needs the discovery library (the OEM identity, the physical section).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>

#include "hostfacts.h"
#include "qlnxml.h"
#include "qxutil.h"
#include "record_util.h"
#include "scsi_nodes.h"
#include "xml_rescan.h"
#include "xml_util.h"
#include "xml_util_internal.h"

namespace {

// Assembles a complete configuration in memory, then stores it with a single write. xml_init
// settles whether an existing file may be replaced, runs its builders in table order on one shared
// Tessel, and stops at the first nonzero result. dxml_init must come after a stored file exists,
// because it reads that file back and derives the dynamic record from it and the scan. The list
// builders finish their replacement before they release the old list, so a failed call leaves the
// record's earlier list in place.
constexpr unsigned long EV_CONF_EXISTS = 10200;
constexpr unsigned long EV_OVERWRITE = 10201;
constexpr unsigned long EV_KEEP = 10202;

constexpr int HOST_NAME_ROOM = 256;
constexpr int TIMESTAMP_ROOM = 64;
constexpr int SETTING_ROOM = 256;
constexpr int SERVER_PORT = 11577;
constexpr int ISCSI_PORT = 3260;
// Slots requested for a client list that starts with one entry; the count field beside the list,
// not this number, tells how many are in use.
constexpr int CLIENT_ROOM = 64;
constexpr int SYSTEM_RESOURCE_ROOM = 2;
constexpr int OWN_CLIENT_ID = 1;
constexpr int FIRST_VID = 1;
// Has to stay above OWN_CLIENT_ID, or the next client added would share the server's own id.
constexpr int NEXT_CLIENT_ID = 2;
constexpr uint8_t SYSTEM_RESOURCE_TYPE = 7;
constexpr int SYSTEM_RESOURCE_BLOCK = 512;
constexpr const char *SERVER_INQUIRY_PREFIX = "000002121F000032";
constexpr const char *DEFAULT_INQUIRY = "QUELAN  BREVAN DISK     v1.0";
constexpr const char *SYSTEM_RESOURCE_NAME = "Copy Manager";
constexpr const char *SYSTEM_RESOURCE_INQUIRY = "0c00000220000000PATHLGHTSAN Gateway     328e";

// The own client's one connection entry.
constexpr int OWN_CONN_WORD1 = 0, OWN_CONN_WORD2 = 1, OWN_CONN_WORD3 = 7;
constexpr uint8_t OWN_CONN_BYTE = 2;

// The host name up to its first '.' into out: false when it cannot be had.
bool node_name(char *out, size_t room) {
    // Zero-filled and offered one byte short, so the name stays terminated even if a long one is
    // cut without a terminator.
    char host[HOST_NAME_ROOM] = {};
    if (xmlu_gethostname(host, sizeof host - 1) != 0) return false;
    // "srv.example.com" is cut at index 3 to "srv". Without a dot strcspn gives the full length,
    // and the write just lands on the existing terminator.
    host[strcspn(host, ".")] = '\0';
    snprintf(out, room, "%s", host);
    return true;
}

// Takes the caller's function name so the trace line names the builder, and passes the text
// through "%s" so a percent sign in it is not read as a format.
void trace(const char *fn, const char *text) { XMLU_TRACE_AS(fn, 0, "%s", text); }

// Asks on the terminal: only 'y' overwrites; end of input is a no.
bool confirm_overwrite(const char *path) {
    printf("WARNING: File exists: %s\nOverwrite? (y/n) ", path);
    // The prompt ends without a newline, so it could sit in the buffer while getchar waits.
    fflush(stdout);
    // Only the first character counts: "yes" overwrites, "Y" does not, and the rest of the line
    // stays unread.
    return getchar() == 'y';
}

}  // namespace

// Returns 0, or -1 for a null record, no host name or short memory. The record may then be partly
// filled, so the caller is expected to drop it.
int tsl_set_header(Tessel *tessel) {
    if (tessel == nullptr) return -1;
    char host[HOST_NAME_ROOM];
    if (!node_name(host, sizeof host)) {
        trace(__func__, "cannot get host name\n");
        return -1;
    }
    char stamp[TIMESTAMP_ROOM];
    gen_timestamp(stamp);
    if (!xmlu_dup_or_clear(&tessel->name, host) || !xmlu_dup_or_clear(&tessel->timestamp, stamp)) {
        trace(__func__, "cannot malloc\n");
        return -1;
    }
    InterfaceInfo info[MAX_INTERFACE_INFO];
    // The first interface reported supplies the address. A count of zero or less is not an error:
    // the condition stops there and ipAddress is left as it was, null in a new record.
    if (xmlu_get_interface_info(info) > 0 && !xmlu_dup_or_clear(&tessel->ipAddress, info[0].ipAddress)) {
        trace(__func__, "cannot duplicate string\n");
        return -1;
    }
    tessel->port = SERVER_PORT;
    return 0;
}

int tsl_set_properties(Tessel *tessel) {
    if (tessel == nullptr) return 0;
    char identity[SETTING_ROOM];
    // A null result puts the default into the buffer, so identity is a usable string on both
    // paths.
    if (XMLGetEnv("BVINQUIRY", identity, DEFAULT_INQUIRY, sizeof identity) == nullptr)
        snprintf(identity, sizeof identity, "%s", DEFAULT_INQUIRY);
    // The prefix has 16 characters, so the longest identity of 255 needs 272 bytes with its
    // terminator and fits in these 288.
    char inquiry[sizeof identity + 32];
    snprintf(inquiry, sizeof inquiry, "%s%s", SERVER_INQUIRY_PREFIX, identity);
    xmlu_dup_or_clear(&tessel->inquiryString, inquiry);
    tessel->propMember1 = tessel->propMember2 = 0;
    tessel->propWord1 = 0, tessel->propWord2 = 0, tessel->propWord3 = 50, tessel->propWord4 = 30;
    tessel->propWord5 = 0, tessel->propWord6 = 1800;
    tessel->propByte1 = 0, tessel->propByte2 = 1;
    tessel->propWord7 = 0;
    tessel->iscsiEnabled = 0;
    tessel->iscsiPort = ISCSI_PORT;
    tessel->propWord8 = 90;
    // An existing block is reused and its values are reset, so a second call does not leak the
    // first one.
    if (tessel->replicationTuning == nullptr)
        tessel->replicationTuning = static_cast<ReplicationTuning *>(calloc(1, sizeof(ReplicationTuning)));
    if (ReplicationTuning *r = tessel->replicationTuning) {
        r->microscan = 0;
        r->cmdsOut = 4;
        r->windowSize = 600;
        r->linkLatency = 0;
        // The speed is kept as text, unlike the numbers around it, so it needs its own heap copy.
        xmlu_dup_or_clear(&r->linkSpeed, "1000");
        r->linkUsage = 100;
        r->windowUnit = 1500;
    }
    tessel->mirrorSyncCmdsOut = 2;
    tessel->mirrorSyncBlockSize = 64;
    return 0;
}

int tsl_set_sys_res(Tessel *tessel) {
    if (tessel == nullptr) return 0;
    auto *v = static_cast<VirtualDev *>(calloc(1, sizeof(VirtualDev)));
    // Stays null when the record itself could not be allocated, so the one check on list below
    // covers both failures.
    auto **list = v ? reinterpret_cast<VirtualDev **>(allocPtrArray(SYSTEM_RESOURCE_ROOM)) : nullptr;
    if (list) {
        v->name = strdup(SYSTEM_RESOURCE_NAME);
        v->owner = strdup("");
        v->inquiryString = strdup(SYSTEM_RESOURCE_INQUIRY);
        v->guid = gen_guid();
    }
    if (list == nullptr || !v->name || !v->owner || !v->inquiryString || !v->guid) {
        // The strings and the GUID hang off the record and go first, then the record. The Tessel
        // has not been touched yet, so its list and VID counter are unchanged.
        if (v) emptyVirtualDev(v);
        free(v);
        freePtrArray(reinterpret_cast<void **>(list));
        return 0;
    }
    // The core refuses VID 0: a new configuration's first VID is 1.
    if (tessel->nextVirtualDevId < FIRST_VID) tessel->nextVirtualDevId = FIRST_VID;
    // Drawn only after every allocation has succeeded, so a failure uses up no VID. In a new
    // record the counter goes from 0 to 1, this device gets 1 and the counter ends at 2; a counter
    // of 5 would give 5 and end at 6.
    v->id = tessel->nextVirtualDevId++;
    v->blockSize = SYSTEM_RESOURCE_BLOCK;
    v->type = SYSTEM_RESOURCE_TYPE;
    // A list left from before is replaced whole.
    for (int k = 0; k < tessel->systemResourceCount; ++k) {
        // A slot may be null: the check guards the emptying, and free accepts null.
        if (tessel->systemResources[k]) emptyVirtualDev(tessel->systemResources[k]);
        free(tessel->systemResources[k]);
    }
    freePtrArray(reinterpret_cast<void **>(tessel->systemResources));
    list[0] = v;
    tessel->systemResources = list;
    tessel->systemResourceCount = 1;
    return 0;
}

// Returns -1 for a null record, no list or a missing string or connection, -2 for no client
// record, and -3 for no host name. xml_init treats these alike; the tests tell them apart.
int tsl_set_client_list(Tessel *tessel) {
    if (tessel == nullptr) return -1;
    auto **list = reinterpret_cast<SANClient **>(allocPtrArray(CLIENT_ROOM));
    if (list == nullptr) {
        trace(__func__, "cannot allocate memory\n");
        return -1;
    }
    auto *c = static_cast<SANClient *>(calloc(1, sizeof(SANClient)));
    if (c == nullptr) {
        trace(__func__, "cannot allocate memory\n");
        freePtrArray(reinterpret_cast<void **>(list));
        return -2;
    }
    // Shared exit for failures once both list and client exist. The client's contents are released
    // through c, so anything allocated for it has to be attached to c first.
    auto fail = [&](int code) {
        emptySANClient(c);
        free(c);
        freePtrArray(reinterpret_cast<void **>(list));
        return code;
    };
    char host[HOST_NAME_ROOM];
    if (!node_name(host, sizeof host)) {
        trace(__func__, "cannot get host name\n");
        return fail(-3);
    }
    c->name = strdup(host);
    c->id = OWN_CLIENT_ID;
    c->connections = reinterpret_cast<SANClientConnection **>(allocPtrArray(1));
    // Null if either the array or the entry could not be allocated, which lets the check below
    // test conn alone.
    auto *conn = c->connections ? static_cast<SANClientConnection *>(calloc(1, sizeof(SANClientConnection))) : nullptr;
    if (conn) {
        // Attached and counted before its host name is copied, so a failed copy still leaves the
        // entry reachable from the client.
        c->connections[0] = conn;
        c->connectionCount = 1;
        conn->connWord1 = OWN_CONN_WORD1, conn->connWord2 = OWN_CONN_WORD2, conn->connWord3 = OWN_CONN_WORD3;
        conn->connByte = OWN_CONN_BYTE;
        conn->hostName = strdup(host);
    }
    if (c->name == nullptr || conn == nullptr || conn->hostName == nullptr) {
        trace(__func__, "cannot allocate memory\n");
        return fail(-1);
    }
    // The new client is complete here, so the old list can go without risking a Tessel that has
    // none.
    for (int k = 0; k < tessel->sanClientCount; ++k) {
        if (tessel->sanClients[k]) emptySANClient(tessel->sanClients[k]);
        free(tessel->sanClients[k]);
    }
    freePtrArray(reinterpret_cast<void **>(tessel->sanClients));
    list[0] = c;
    tessel->sanClients = list;
    tessel->sanClientCount = 1;
    // The whole list was replaced, so numbering restarts right after the own client's id.
    tessel->nextClientId = NEXT_CLIENT_ID;
    return 0;
}

// Uses the same codes as tsl_set_client_list: -1, -2 for no client record and -3 for no host name.
// The caller's list is emptied only once nothing more can fail.
int dtsl_set_client_list(DISANClientList *list) {
    if (list == nullptr) return -1;
    auto **clients = reinterpret_cast<DISANClient **>(allocPtrArray(CLIENT_ROOM));
    if (clients == nullptr) {
        trace(__func__, "cannot allocate memory\n");
        return -1;
    }
    auto *c = static_cast<DISANClient *>(calloc(1, sizeof(DISANClient)));
    if (c == nullptr) {
        trace(__func__, "cannot allocate memory\n");
        freePtrArray(reinterpret_cast<void **>(clients));
        return -2;
    }
    char host[HOST_NAME_ROOM];
    const bool named = node_name(host, sizeof host);
    // The copy is attempted only when a name was found, so named tells the two failures apart for
    // both the message and the code.
    if (!named || (c->name = strdup(host)) == nullptr) {
        trace(__func__, named ? "cannot allocate memory\n" : "cannot get host name\n");
        // A plain free is enough: on this path the name is null and the record holds nothing else.
        free(c);
        freePtrArray(reinterpret_cast<void **>(clients));
        return named ? -1 : -3;
    }
    emptyDISANClientList(list);
    clients[0] = c;
    list->sanClient = clients;
    list->clientCount = 1;
    return 0;
}

// Returns 0 when the file was written, 1 when the existing one was kept, and -1 on failure. A
// caller must not take 1 for an error, nor for a new configuration.
int xml_init(int devCount, SCSI_DEV **devs, const char *confPath, int overwriteMode) {
    if (confPath == nullptr) return -1;
    struct stat st;
    // If stat finds nothing, the question and its warning are skipped and the build starts at
    // once.
    if (stat(confPath, &st) == 0) {
        xmlu_event('W', EV_CONF_EXISTS, "configuration exists", confPath);
        bool go = overwriteMode == XML_INIT_OVERWRITE;
        // A mode that is neither constant means ask. The warning is then logged a second time
        // before the prompt, and the tests expect both records.
        if (!go && overwriteMode != XML_INIT_KEEP) {
            xmlu_event('W', EV_CONF_EXISTS, "configuration exists", confPath);
            go = confirm_overwrite(confPath);
        }
        if (!go) {
            xmlu_event('I', EV_KEEP, "quit overwrite configuration", confPath);
            return 1;
        }
    }
    // Logged for a new file as well, so this event alone does not show that an older file was
    // replaced.
    xmlu_event('I', EV_OVERWRITE, "overwrite configuration", confPath);
    auto *t = static_cast<Tessel *>(calloc(1, sizeof(Tessel)));
    if (t == nullptr) {
        trace(__func__, "cannot malloc memory\n");
        xmlu_event('E', EV_NO_MEMORY, "cannot malloc");
        return -1;
    }
    // In order; the first failure ends the build.
    struct Step {
        // One signature for all steps lets captureless lambdas sit in a static table; only the
        // physical step uses the scan arguments.
        int (*build)(Tessel *, int, SCSI_DEV **);
        const char *failure;
    };
    static const Step steps[] = {
        {[](Tessel *x, int, SCSI_DEV **) { return tsl_set_header(x); }, "cannot set xml header\n"},
        {[](Tessel *x, int, SCSI_DEV **) { return tsl_set_properties(x); }, "cannot set server properties\n"},
        {[](Tessel *x, int, SCSI_DEV **) { return tsl_set_tsl_info(x); }, "cannot set xml bridge info\n"},
        {[](Tessel *x, int n, SCSI_DEV **d) { return tsl_set_phy_res(x, n, d); }, "cannot set xml physical resource\n"},
        {[](Tessel *x, int, SCSI_DEV **) { return tsl_set_san_res(x); }, "cannot set san resource\n"},
        {[](Tessel *x, int, SCSI_DEV **) { return tsl_set_sys_res(x); }, "cannot set sys resource\n"},
        {[](Tessel *x, int, SCSI_DEV **) { return tsl_set_conf_vol(x); }, "cannot set configuration volume\n"},
        {[](Tessel *x, int, SCSI_DEV **) { return tsl_set_client_list(x); }, "cannot set xml client list\n"},
    };
    for (const Step &step : steps) {
        if (step.build(t, devCount, devs) != 0) {
            trace(__func__, step.failure);
            freeTessel(t);
            return -1;
        }
    }
    // The old file is never read, so the count starts again at 1 even when a configuration with a
    // higher one is overwritten.
    t->updateCount = 1;
    // Reduced to a flag: an answer other than 1 is stored as 0.
    t->oemVendor = getOEMVendor() == 1 ? 1 : 0;
    if (writeTessel(confPath, t) != 0) {
        XMLU_TRACE(0, "cannot write configuration %s\n", confPath);
        freeTessel(t);
        return -1;
    }
    freeTessel(t);
    return 0;
}

int dxml_init(int devCount, SCSI_DEV **devs, const char *confPath, const char *dynPath) {
    // Read before anything is allocated or locked, so a missing or unparsable stored file leaves
    // the dynamic one alone.
    Tessel *t = readTessel(confPath);
    if (t == nullptr) {
        XMLU_TRACE(0, "cannot parse %s\n", confPath ? confPath : "null");
        xmlu_event('E', EV_PARSE, "cannot parse configuration", confPath ? confPath : "");
        return -1;
    }
    auto *dyn = static_cast<DynamicInfo *>(calloc(1, sizeof(DynamicInfo)));
    if (dyn == nullptr) {
        trace(__func__, "cannot malloc memory\n");
        xmlu_event('E', EV_NO_MEMORY, "cannot malloc");
        freeTessel(t);
        return -1;
    }
    // Serves as both the message and the failure flag; the chain below stops at the first step
    // that sets it.
    const char *failure = nullptr;
    if (dtsl_set_header(dyn, t) != 0)
        failure = "cannot set dynamic xml header\n";
    else if (dtsl_set_phy_res(dyn, devCount, devs, t) != 0)
        failure = "cannot set dynamic xml physical resource\n";
    else if (dtsl_set_san_res(&dyn->sanResource) != 0)
        failure = "cannot set dynamic san resource\n";
    else if (dtsl_set_client_list(&dyn->sanClientList) != 0)
        failure = "cannot set dynamic xml client list\n";
    // The builders are done with the stored configuration, so one release here serves both
    // outcomes.
    freeTessel(t);
    if (failure) {
        trace(__func__, failure);
        freeDynamicInfo(dyn);
        return -1;
    }
    // Taken only for the write, since building the new record does not read the dynamic file.
    QXLOCK *lock = qxLockDXML(dynPath, DXML_LOCK_MODE);
    int result = 0;
    // A null lock ends the condition early, so nothing is written without holding it.
    if (lock == nullptr || writeDynamicInfo(dynPath, dyn) != 0) {
        XMLU_TRACE(0, "cannot write dynamic configuration %s\n", dynPath ? dynPath : "null");
        result = -1;
    }
    freeDynamicInfo(dyn);
    if (lock) qxUnlockSem(lock, 0);
    return result;
}
