// Test equipment: the self-monitor's side of the local health record, on the record library.
//   fake-selfmon create                  the segment and the semaphore (0600); the six ok bytes 1,
//                                        module_flags 6, everything else 0. Fails when they exist.
//   fake-selfmon set NAME=VALUE ...      fields by name: numbers, or text for virtual_ip and failed_devs
//   fake-selfmon get [--raw]             "name value" lines, or the 1036 bytes on standard output
//   fake-selfmon run FIFO                keeps hb_update_time current every second and applies the
//                                        "set NAME=VALUE ..." lines written to FIFO (made 0600), until
//                                        SIGTERM or a line "quit"
//   fake-selfmon remove                  removes the segment
// Multi-byte writes hold the record's semaphore, as the record's writers must. Exit 0, 1 on failure, 2
// for a bad command line.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "bv_byteorder.h"
#include "fm_health.h"
#include "tool_help.h"

namespace {

// Edits and prints a shared health record through one table of named fields, so that a test can
// play the self-monitor. main sends create and remove straight to their calls; set, get and run
// first attach the existing record and release it at the end. Writes from set and run pass through
// apply, which rehearses the assignments on a scratch copy before it takes the semaphore and
// touches the record. run adds a loop that renews the heartbeat and reads further assignments from
// a FIFO until a flag stops it.
enum Kind { BYTE, SIGNED_BYTE, WORD32, TEXT };
// One row of the table that set, get and run share. size matters for TEXT alone: a WORD32 is
// stored and loaded as four little-endian bytes and the byte kinds as one, whatever size says.
struct Field {
    const char *name;
    size_t at;
    size_t size;
    Kind kind;
};

// The row order is the order in which get prints. The size of failed_devs is the longest list a
// user may give, while the room cleared and printed for it is FMH_FAILED_DEVS_BYTES, so code that
// handles TEXT has to treat this row apart.
const Field kFields[] = {
    {"hb_update_time", FMH_HB_UPDATE_TIME, 4, WORD32},
    {"rpc_access_time", FMH_RPC_ACCESS_TIME, 4, WORD32},
    {"failover_status", FMH_FAILOVER_STATUS, 1, BYTE},
    {"transport_ok", FMH_TRANSPORT_OK, 1, BYTE},
    {"application_ok", FMH_APPLICATION_OK, 1, BYTE},
    {"auth_ok", FMH_AUTH_OK, 1, BYTE},
    {"logger_ok", FMH_LOGGER_OK, 1, BYTE},
    {"comm_ok", FMH_COMM_OK, 1, BYTE},
    {"xml_modified", FMH_XML_MODIFIED, 1, BYTE},
    {"dynxml_modified", FMH_DYNXML_MODIFIED, 1, BYTE},
    {"secret_modified", FMH_SECRET_MODIFIED, 1, BYTE},
    {"virtual_ip", FMH_VIRTUAL_IP, FMH_VIRTUAL_IP_BYTES, TEXT},
    {"selfmon_ok", FMH_SELFMON_OK, 1, BYTE},
    {"broadcast_arp", FMH_BROADCAST_ARP, 1, BYTE},
    {"ip_reacquire", FMH_IP_REACQUIRE, 1, BYTE},
    {"fc_link_down", FMH_FC_LINK_DOWN, 1, BYTE},
    {"nas_failed", FMH_NAS_FAILED, 1, BYTE},
    {"module_flags", FMH_MODULE_FLAGS, 1, BYTE},
    {"debug_level", FMH_DEBUG_LEVEL, 1, BYTE},
    {"sm_flags", FMH_SM_FLAGS, 1, BYTE},
    {"bmr_status", FMH_BMR_STATUS, 1, BYTE},
    {"forceup_status", FMH_FORCEUP_STATUS, 1, SIGNED_BYTE},
    {"primary_loading", FMH_PRIMARY_LOADING, 1, BYTE},
    {"failed_dev_count", FMH_FAILED_DEV_COUNT, 1, BYTE},
    {"failed_dev_overflow", FMH_FAILED_DEV_OVERFLOW, 1, BYTE},
    {"failed_devs", FMH_FAILED_DEVS, FMH_MAX_LIST_CHARS, TEXT},
};

const size_t kOkBytes[] = {FMH_TRANSPORT_OK, FMH_APPLICATION_OK, FMH_AUTH_OK,
                           FMH_LOGGER_OK,    FMH_COMM_OK,        FMH_SELFMON_OK};
constexpr uint8_t kDefaultModuleFlags = FMH_MODULE_QLNUPD | FMH_MODULE_ISCSI;

// Set by the signal handler and by a "quit" line, and tested by run's loop. A volatile
// sig_atomic_t is what a handler may portably store to.
volatile sig_atomic_t stop_now = 0;

const char kUsage[] =
    "usage: fake-selfmon create | set NAME=VALUE ... | get [--raw] | run FIFO | remove\n"
    "The self-monitor's side of the local health record (test equipment).\n"
    "\n"
    "Options:\n"
    "  --help     print this text and exit\n"
    "  --version  print the version and the source revision and exit\n";

// A command line that is wrong: named, then the pointer to --help; exit 2.
int usage(const std::string &why) {
    return tool_usage_error(2, "fake-selfmon", "%s", why.c_str());
}

// The match is exact and case-sensitive. The pointer leads into the static table, so nobody frees
// it; nullptr means that no field has that name.
const Field *field_named(const std::string &name) {
    for (const Field &f : kFields)
        if (name == f.name) return &f;
    return nullptr;
}

// One assignment into the record; false (with the reason on standard error) when it is not one.
bool assign(unsigned char *r, const std::string &word) {
    size_t eq = word.find('=');
    // Only the first '=' separates, so a text value may itself contain one. A word without '='
    // takes the same error path as an unknown name.
    const Field *f = eq == std::string::npos ? nullptr : field_named(word.substr(0, eq));
    if (f == nullptr) {
        fprintf(stderr, "fake-selfmon: no field in %s\n", word.c_str());
        return false;
    }
    std::string value = word.substr(eq + 1);
    if (f->kind == TEXT) {
        // An ordinary text field must keep one byte for its NUL, so it takes at most size - 1
        // characters. failed_devs takes exactly FMH_MAX_LIST_CHARS, because its limit already
        // counts characters and not bytes.
        if (value.size() >= f->size + (f->at == FMH_FAILED_DEVS ? 1 : 0)) {
            fprintf(stderr, "fake-selfmon: %s is too long\n", f->name);
            return false;
        }
        size_t room = f->at == FMH_FAILED_DEVS ? FMH_FAILED_DEVS_BYTES : f->size;
        // Clearing the whole room first means that a shorter value leaves no tail of the old one,
        // and that an empty value such as "virtual_ip=" blanks the field.
        memset(r + f->at, 0, room);
        memcpy(r + f->at, value.data(), value.size());
        return true;
    }
    char *end;
    // strtoll reports overflow through errno alone, so an old value must not linger. Base 0 also
    // accepts 0x and leading-0 octal forms.
    errno = 0;
    long long v = strtoll(value.c_str(), &end, 0);
    long long lo = f->kind == SIGNED_BYTE ? -128 : 0;
    long long hi = f->kind == WORD32 ? 0xFFFFFFFFLL : f->kind == SIGNED_BYTE ? 127 : 255;
    // An empty value leaves end at the start, and trailing characters leave *end non-zero; both
    // are refused. The range follows the kind: forceup_status=-1 passes and is stored as byte 255,
    // while debug_level=-1 or debug_level=256 fails.
    if (errno != 0 || end == value.c_str() || *end != '\0' || v < lo || v > hi) {
        fprintf(stderr, "fake-selfmon: bad value in %s\n", word.c_str());
        return false;
    }
    if (f->kind == WORD32)
        store_le32(r + f->at, uint32_t(v));
    else
        r[f->at] = uint8_t(v);
    return true;
}

// Applies every assignment under the semaphore, or none when one is bad. Only the named fields are
// written, so a byte the monitor stores meanwhile (ip_reacquire) is not put back.
bool apply(unsigned char *r, const std::vector<std::string> &words) {
    // A scratch image of the record's size, so that assign can use its normal offsets. The first
    // bad word returns before the lock is taken, with the record untouched; when a name occurs
    // twice, the later value stands.
    std::vector<unsigned char> trial(mgmtrpc::HEALTH_IMAGE_BYTES);
    for (const std::string &w : words)
        if (!assign(trial.data(), w)) return false;
    int sem = sm_shmLockSem();
    for (const std::string &w : words) assign(r, w);
    if (sem >= 0) sm_shmUnlockSem(sem);
    return true;
}

// Reads without taking the semaphore. The text length is bounded by the field's room, so a field
// filled to its last byte prints correctly without a NUL. A signed byte is converted back first: a
// stored 255 in forceup_status prints as -1.
void print_fields(const unsigned char *r) {
    for (const Field &f : kFields) {
        if (f.kind == TEXT) {
            size_t room = f.at == FMH_FAILED_DEVS ? FMH_FAILED_DEVS_BYTES : f.size;
            printf("%s %.*s\n", f.name, int(strnlen(reinterpret_cast<const char *>(r + f.at), room)),
                   reinterpret_cast<const char *>(r + f.at));
        } else if (f.kind == WORD32) {
            printf("%s %u\n", f.name, load_le32(r + f.at));
        } else if (f.kind == SIGNED_BYTE) {
            printf("%s %d\n", f.name, int(int8_t(r[f.at])));
        } else {
            printf("%s %u\n", f.name, unsigned(r[f.at]));
        }
    }
}

int create() {
    int key = SMGetKey();
    if (key == -1) return fprintf(stderr, "fake-selfmon: no brevansm file\n"), 1;
    unsigned char *r = SMAllocHealthRec();
    if (r == nullptr)
        return fprintf(stderr, "fake-selfmon: cannot create the record: %s\n", strerror(errno)), 1;
    // The clearing comes before the ok bytes and the module flags, which it would otherwise wipe.
    // The fields not named here start at zero, the heartbeat among them, until set or run writes
    // them.
    memset(r, 0, mgmtrpc::HEALTH_IMAGE_BYTES);
    for (size_t at : kOkBytes) r[at] = 1;
    r[FMH_MODULE_FLAGS] = kDefaultModuleFlags;
    SMReleaseHealthRec(r);
    // The semaphore set, made here with its value 1 and mode 0600.
    int sem = sm_shmLockSem();
    if (sem < 0) return fprintf(stderr, "fake-selfmon: cannot create the semaphore\n"), 1;
    sm_shmUnlockSem(sem);
    return 0;
}

// Splits at runs of blanks and line ends, so "set  debug_level=3\r" gives "set" and
// "debug_level=3". There is no quoting, so a value sent through the FIFO cannot hold a blank.
// After the last word at becomes npos, and the next search ends the loop; an empty line gives an
// empty vector.
std::vector<std::string> words_of(const std::string &line) {
    std::vector<std::string> out;
    size_t at = 0;
    while ((at = line.find_first_not_of(" \t\r\n", at)) != std::string::npos) {
        size_t end = line.find_first_of(" \t\r\n", at);
        out.push_back(line.substr(at, end == std::string::npos ? std::string::npos : end - at));
        at = end;
    }
    return out;
}

void on_term(int) {
    stop_now = 1;
}

// A FIFO that already exists is reused, and the file is left in place at the end. A bad assignment
// is reported by assign and the loop carries on.
int run(unsigned char *r, const char *fifo) {
    if (mkfifo(fifo, 0600) != 0 && errno != EEXIST) return perror("mkfifo"), 1;
    // Opening for reading and writing makes this process a writer too: on Linux the open does not
    // wait for a peer, and the FIFO does not reach end of file when a test's shell closes it.
    // O_NONBLOCK keeps a read without data from holding up the heartbeat.
    int fd = open(fifo, O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return perror("open"), 1;
    struct sigaction sa {};
    sa.sa_handler = on_term;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    std::string pending;
    time_t last = 0;
    while (!stop_now) {
        time_t now = time(nullptr);
        // last starts at 0, so the first pass writes the heartbeat at once. After that a burst of
        // FIFO lines costs no more than one heartbeat write for each change of the clock's second.
        if (now != last) {
            apply(r, {"hb_update_time=" + std::to_string(uint32_t(now))});
            last = now;
        }
        struct pollfd p {
            fd, POLLIN, 0
        };
        // The timeout lets the heartbeat go on when no line arrives. A signal interrupts poll with
        // -1, and continue then leads back to the test of stop_now.
        if (poll(&p, 1, 1000) <= 0) continue;
        char buf[4096];
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) continue;
        pending.append(buf, size_t(n));
        size_t nl;
        // A read may end in the middle of a line, so the rest waits in pending for its newline.
        // After "quit", complete lines already in pending are still handled before the outer loop
        // ends.
        while ((nl = pending.find('\n')) != std::string::npos) {
            std::vector<std::string> w = words_of(pending.substr(0, nl));
            pending.erase(0, nl + 1);
            if (w.size() == 1 && w[0] == "quit") stop_now = 1;
            if (w.size() < 2 || w[0] != "set") continue;
            w.erase(w.begin());
            apply(r, w);
        }
    }
    close(fd);
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    if (int rc = tool_help_version(argc, argv, "fake-selfmon", kUsage); rc >= 0) return rc;
    if (argc < 2) return usage("no command");
    std::string cmd = argv[1];
    if (cmd == "create")
        return argc == 2 ? create() : usage("create takes no more words, not '" + std::string(argv[2]) + "'");
    // remove and create are dealt with before the attach below, since create has to work when
    // there is no record yet.
    if (cmd == "remove") {
        if (argc != 2) return usage("remove takes no more words, not '" + std::string(argv[2]) + "'");
        return SMFreeHealthRec() == 0 ? 0 : 1;
    }
    if (cmd != "set" && cmd != "get" && cmd != "run") return usage("unknown command '" + cmd + "'");
    if (cmd == "set" && argc < 3) return usage("set takes NAME=VALUE ...");
    if (cmd == "run" && argc != 3) return usage("run takes FIFO");
    // argc is at least 2 here, so when this test fails argv[2] exists and can be named. It also
    // lets the get branch below take argc == 3 to mean --raw.
    if (cmd == "get" && !(argc == 2 || (argc == 3 && strcmp(argv[2], "--raw") == 0)))
        return usage("get takes [--raw], not '" + std::string(argv[2]) + "'");
    unsigned char *r = SMAttachHealthRec();
    if (r == nullptr) return fprintf(stderr, "fake-selfmon: no health record\n"), 1;
    int rc = 0;
    if (cmd == "set") {
        rc = apply(r, std::vector<std::string>(argv + 2, argv + argc)) ? 0 : 1;
    } else if (cmd == "get") {
        if (argc == 3) {
            rc = fwrite(r, 1, mgmtrpc::HEALTH_IMAGE_BYTES, stdout) == mgmtrpc::HEALTH_IMAGE_BYTES ? 0 : 1;
        } else {
            print_fields(r);
        }
    } else {
        rc = run(r, argv[2]);
    }
    SMReleaseHealthRec(r);
    return rc;
}
