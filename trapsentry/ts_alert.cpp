/*
 * Turns alerts into event-log records, entries in a report file and key=value event files for an
 * outside program. These outputs do not depend on each other, so a caller picks the ones it wants.
 * ts_forward_alert runs the event file path from end to end: it opens a file under a fresh name,
 * writes one line per key, closes it and passes its path to eventreceiver. Event file values are
 * escaped here as they are written, while report and event-log text goes out just as the caller
 * passes it.
 */
#include "ts_alert.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include "bv_clock.h"
#include "bv_sysroot.h"
#include "qlnlog.h"
#include "ts_sys.h"

const char TS_KIND_ARRAY[] = "RA9000 Alert";
const char TS_KIND_SWITCH[] = "Switch Alert";

namespace {

const off_t kReportRestartSize = 102400;
const int kEventFileTries = 1000;

// Restarting truncates without O_CREAT, since the caller has just seen the file; appending creates
// it when missing. O_NOFOLLOW makes the open fail if the path itself is a symbolic link.
int open_report(const std::string &path, bool restart) {
    int flags = O_WRONLY | O_NOFOLLOW | O_CLOEXEC | (restart ? O_TRUNC : O_APPEND | O_CREAT);
    return open(path.c_str(), flags, 0600);
}

// Completion callback that callEventReceiver gives to ts_run_or_queue; the trap information comes
// back as the last argument, so a failed run can still be logged with its trap.
void receiver_done(int status, const char *, const std::string &trap_info) {
    if (status != 0)
        ts_syslog(LOG_ERR,
                  "Failed to call event receiver, the following trap was not sent as event log: %s\n",
                  trap_info.c_str());
}

// A short write continues from where it stopped and an interrupted one is repeated; any other
// error ends the loop with the rest unwritten.
void write_all(int fd, const char *s) {
    for (size_t left = strlen(s); left > 0;) {
        ssize_t w = write(fd, s, left);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return;
        s += w;
        left -= size_t(w);
    }
}

}  // namespace

size_t ts_escape_text(const char *in, size_t len, char *out, size_t size) {
    if (size == 0) return 0;
    size_t used = 0;
    for (size_t i = 0; in != nullptr && i < len; ++i) {
        unsigned char c = static_cast<unsigned char>(in[i]);
        // Starts as the plain character and is overwritten when an escape applies; the longest
        // escape, \xHH, takes four characters and a terminator.
        char seq[8] = {char(c), '\0'};
        if (c == '\n')
            strcpy(seq, "\\n");
        else if (c == '\r')
            strcpy(seq, "\\r");
        else if (c == '\t')
            strcpy(seq, "\\t");
        else if (c < 0x20 || c >= 0x7f)
            snprintf(seq, sizeof seq, "\\x%02x", c);
        size_t n = strlen(seq);
        // An escape goes in whole or not at all: with size 4, "ab" and a line feed give just "ab",
        // because 2 + 2 exceeds the 3 characters that fit beside the terminator.
        if (used + n > size - 1) break;
        memcpy(out + used, seq, n);
        used += n;
    }
    out[used] = '\0';
    return used;
}

void ts_escape_append(std::string *out, const char *in, size_t len) {
    // No byte grows beyond four characters, so 4 * len plus the terminator holds the whole result
    // and nothing is cut. The resize then drops the unused tail.
    std::string buf(4 * len + 1, '\0');
    buf.resize(ts_escape_text(in, len, buf.data(), buf.size()));
    *out += buf;
}

// A null input gives an empty string. For example, a"b becomes a\"b.
std::string ts_quote_value(const char *in) {
    std::string q;
    for (const char *p = in; p && *p; ++p) {
        if (*p == '"' || *p == '\\') q += '\\';
        q += *p;
    }
    return q;
}

void sendQLNEvent(const char *text, int level, const char *kind) {
    unsigned long base;
    if (strcmp(kind, TS_KIND_ARRAY) == 0)
        base = 11787;
    else if (strcmp(kind, TS_KIND_SWITCH) == 0)
        base = 70003;
    else
        return;
    // The id follows from base and level: an array alert gets 11787, 11785 or 11784 for levels 1,
    // 2 and 3, a switch alert 70003, 70001 or 70000.
    switch (level) {
        case 1:
            QLNRecordEventText(nullptr, 'C', 0, base, kind, 1, text);
            break;
        case 2:
            QLNRecordEventText(nullptr, 'W', 0, base - 2, kind, 1, text);
            break;
        case 3:
            QLNRecordEventText(nullptr, 'I', 0, base - 3, kind, 1, text);
            break;
        default:
            break;
    }
}

std::string ts_alert_level_path() {
    return bv_home() + "/etc/critevnt.xml";
}

int simple_event_parse_for_level(const char *path, const char *code) {
    if (code == nullptr || *code == '\0') return 0;
    FILE *f = fopen(path, "re");
    if (f == nullptr) return -1;
    // Not read as XML: pieces of at most 79 characters, the first holding the code and level=".
    char piece[80];
    int level = 1;
    while (fgets(piece, sizeof piece, f)) {
        const char *tag = strstr(piece, "level=\"");
        // Both strings must be in the same piece; a line longer than 79 characters arrives in
        // several pieces, and each is tested alone.
        if (tag == nullptr || strstr(piece, code) == nullptr) continue;
        // level=" is seven characters long, so index 7 is the first one after the quote. Only that
        // character counts, and anything but a digit there gives level 0.
        char c = tag[7];
        level = (c >= '0' && c <= '9') ? c - '0' : 0;
        break;
    }
    fclose(f);
    return level;
}

std::string ts_report_path() {
    return bv_home() + "/report/critevnt/RA9000_alert_report";
}

int create_report_for_call_home(const char *text, const char *label) {
    std::string path = ts_report_path();
    std::string dir = path.substr(0, path.rfind('/'));
    // The parent folders come first, because mkdir creates only the last one.
    bv_mkparents(dir);
    mkdir(dir.c_str(), 0700);  // usually there already

    struct stat st;
    // The size is checked before writing, so an entry may carry the file past the limit; the next
    // call then empties it.
    bool restart = lstat(path.c_str(), &st) == 0 && st.st_size > kReportRestartSize;
    int fd = open_report(path, restart);
    if (fd < 0) {
        bv_sleep_ms(2000);
        // The retry always appends and may create the file, so it also works when the report
        // vanished after the size check.
        fd = open_report(path, false);
        if (fd < 0) return -1;
    }
    // The header is at most 254 characters; the label gives way, so the header keeps its line ends
    // and the report its shape.
    static const char kHead[] = "**** WARNING: ", kTail[] = " reported a critical error. ****\n\n";
    char header[255];
    // The fixed parts take 14 and 34 characters, which leaves 254 - 48 = 206 for the label.
    int room = int(sizeof header - 1 - strlen(kHead) - strlen(kTail));
    snprintf(header, sizeof header, "%s%.*s%s", kHead, room, label, kTail);
    write_all(fd, header);
    write_all(fd, text);
    write_all(fd, "\n");
    close(fd);
    return 0;
}

std::string ts_tmp_dir() {
    std::string tmp = bv_path("/tmp");
    struct stat st;
    if (stat(tmp.c_str(), &st) != 0) {
        bv_mkparents(tmp);
        if (mkdir(tmp.c_str(), 01777) == 0) chmod(tmp.c_str(), 01777);  // mkdir's mode passes the umask
    }
    return tmp;
}

FILE *openUniqueTovarEventFile(char *name, size_t size) {
    std::string tmp = ts_tmp_dir();
    for (int n = 0; n < kEventFileTries; ++n) {
        char path[PATH_MAX];
        snprintf(path, sizeof path, "%s/marlow-eventlog-%d-%i", tmp.c_str(), int(bv_wall_sec()), n);
        // Created in one step: an existing name, or a link planted there, is never opened.
        int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        // Names hold the current second and a counter, so a name already taken just moves on to
        // the next number. Any other failure ends the search at once.
        if (fd < 0 && errno == EEXIST) continue;
        FILE *f = fd >= 0 ? fdopen(fd, "w") : nullptr;
        if (f == nullptr) {
            // Keeps the cause of the failure across close and the log call, since ts_forward_alert
            // prints errno afterwards.
            int e = errno;
            if (fd >= 0) close(fd);
            ts_syslog(LOG_ERR, "Failed to create the event log file %s\n", path);
            errno = e;
            return nullptr;
        }
        if (name && size > 0) snprintf(name, size, "%s", path);
        return f;
    }
    ts_syslog(LOG_ERR, "Failed to generate an unique event log file name\n");
    errno = EEXIST;
    return nullptr;
}

int writeTovarEventEntry(FILE *stream, const char *key, const char *value) {
    // A failed open can be passed straight in: the null stream is logged and answered with -1,
    // which stops the caller's chain.
    if (stream == nullptr) {
        ts_syslog(LOG_ERR, "writeTovarEventEntry invalid fd %p var %s=%s\n", static_cast<void *>(stream), key,
                  value);
        return -1;
    }
    // One key per line for the receiver: control characters inside a value are escaped as in trap
    // text, so none can start a forged key. A value's own final line end stays; a cut line still ends.
    size_t len = strlen(value);
    bool own_end = len > 0 && value[len - 1] == '\n';
    char line[1024];
    size_t n = size_t(snprintf(line, sizeof line - 1, "%s=", key));
    // snprintf answers the length it wanted, not what it wrote, so a long key is clamped to the
    // text really in the buffer.
    n = std::min(n, sizeof line - 2);
    // The size passed leaves room for the closing line end and terminator, however long the value
    // is.
    n += ts_escape_text(value, own_end ? len - 1 : len, line + n, sizeof line - 1 - n);
    if (own_end && n < sizeof line - 2) line[n++] = '\n';
    line[n++] = '\n';
    line[n] = '\0';
    if (fputs(line, stream) == EOF) {
        ts_syslog(LOG_ERR, "writeTovarEventEntry fputs failed fd %p buf %s \n", static_cast<void *>(stream),
                  line);
        return -1;
    }
    // Flushing after each line makes a write error show up in this entry's result instead of at
    // close.
    return fflush(stream) == 0 ? 0 : -1;
}

int closeTovarEventFile(FILE **stream) {
    if (stream == nullptr) return -1;
    if (*stream) fclose(*stream);
    *stream = nullptr;
    return 0;
}

int callEventReceiver(const char *file, const char *trap_info) {
    if (file == nullptr) return -1;
    TsRun run;
    run.argv = {"eventreceiver", file, "--no_event"};
    // BVHOME is added only when it is unset or empty, so an existing setting is kept.
    const char *home = getenv("BVHOME");
    if (home == nullptr || *home == '\0') run.env.push_back("BVHOME=" + bv_home());
    // A receiver that cannot be started now waits its turn: the alert is not dropped for it.
    return ts_run_or_queue(run, receiver_done, trap_info ? trap_info : "trap information is not available");
}

int getEventTime(char *buf, int size) {
    if (buf == nullptr || size <= 0) {
        ts_syslog(LOG_ERR, "Invalid args txTime = NULL or size %d\n", size);
        return -1;
    }
    time_t now = time_t(bv_wall_sec());
    struct tm tm;
    gmtime_r(&now, &tm);
    char digits[32];
    strftime(digits, sizeof digits, "%Y%m%d%H%M%S", &tm);
    // Gives 14 digits, six zeros and "+0", 22 characters plus the terminator; a smaller buffer
    // gets a cut string.
    snprintf(buf, size_t(size), "%s000000+%d", digits, 0);  // the digits are UTC: offset 0
    return 0;
}

int getloggedonUser(char *buf, int size) {
    if (buf == nullptr || size <= 0) return -1;
    // A daemon has no controlling terminal, so the login name is that of the real user id.
    struct passwd *pw = getpwuid(ts_getuid());
    if (pw == nullptr) return -2;
    snprintf(buf, size_t(std::min(size, 128)), "%s", pw->pw_name);
    return 0;
}

void ts_forward_alert(const char *klass, const char *device_id, const char *description,
                      const char *trap_info) {
    char name[PATH_MAX] = "";
    FILE *f = openUniqueTovarEventFile(name, sizeof name);
    if (f == nullptr)
        ts_syslog(LOG_ERR, "Failed to open event log file, trap conversion to event log file aborted %d\n",
                  errno);

    char host[257] = "", user[128] = "", when[64] = "", event_id[1024];
    // rc carries the first failure through the chain: each later step runs only while it is 0, so
    // the receiver never gets a partly written file. A null stream fails right here.
    int rc = writeTovarEventEntry(f, "IndicationIdentifier", "MarlowTape_Alert");
    // The array has one byte more than the size passed and starts zeroed, so the name stays
    // terminated even if it fills all 256 bytes.
    if (rc == 0) rc = gethostname(host, 256) == 0 ? 0 : -1;
    if (rc == 0) rc = writeTovarEventEntry(f, "SystemName", host);
    if (rc == 0) rc = writeTovarEventEntry(f, "AlertType", "5");
    if (rc == 0) rc = writeTovarEventEntry(f, "PerceivedSeverity", "5");
    if (rc == 0) rc = writeTovarEventEntry(f, "Trending", "1");
    if (rc == 0) rc = getloggedonUser(user, sizeof user);
    if (rc == 0) {
        snprintf(event_id, sizeof event_id, "//%s/%s/%s.DeviceID=\"%s\"", host, user, klass,
                 ts_quote_value(device_id).c_str());
        rc = writeTovarEventEntry(f, "EventID", event_id);
    }
    if (rc == 0) rc = getEventTime(when, sizeof when);
    if (rc == 0) rc = writeTovarEventEntry(f, "EventTime", when);
    if (rc == 0) rc = writeTovarEventEntry(f, "ProviderName", "Marlow_Tape");
    if (rc == 0) rc = writeTovarEventEntry(f, "Description", description);
    if (rc != 0)
        ts_syslog(
            LOG_ERR,
            "Failed to  write event log entry, trap conversion to event log file was aborted (io error = "
            "%d\n)",
            rc);
    // Closed before the receiver is called, and also after a failure; a null stream is accepted.
    closeTovarEventFile(&f);
    if (rc == 0) callEventReceiver(name, trap_info);
}
