// Fake management daemon: test equipment standing in for the outside daemon. It creates and reads the
// management FIFO under the system root, appends every command line to a log file and answers the
// lines that carry a request number by its rules. With a replication table it also keeps the
// replication status of each device as the management side does: "rep_get_status REQ VDEV" is
// answered with the vdev's row (retcode 0; a vdev never set has state -1 and zeros; a stored state 3
// is answered as 0, the only states that side gives being 0, 1 and -1), "rep_set_status ..." changes
// the fields its mask names and is answered with retcode 0; the table is read at start and rewritten
// after every change, one line "vdev state delta delta_sent mode start_time tv_sec tv_usec" per device.
// A rule for the same command wins over the table. Commands on standard input send a flush or an
// extend record. It stops on SIGTERM.
//
//   fake-mgtd --log FILE [--rules FILE] [--rule "COMMAND ACTIONS"]... [--rep-table FILE]
//   ACTIONS: ACTION[*COUNT] joined by commas, used in order, one per line of the command; the last
//            one repeats ("tle_expand result 0x80010201*10,result 0": ten busy answers, then 0s)
//   ACTION: "none" | "result N" (type 3 record, one result word) | "bytes HEX" (type 6 record)
//   standard input: "flush" | "extend REQNUM SECONDS"
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "bv_byteorder.h"
#include "bv_sysroot.h"
#include "mgt_fifo.h"
#include "mgtpipe.h"
#include "tool_help.h"

namespace {

struct Action {
    enum Kind { NONE, RESULT, BYTES } kind = NONE;
    int32_t result = 0;
    std::vector<unsigned char> bytes;
};

// The answers of one command, consumed in order; the last one stays.
struct Rule {
    std::vector<Action> actions;
    size_t next = 0;
};

// The lines that carry a request number as their first argument.
const char *const kAnswerable[] = {"snapopen",       "snapclose",       "snapdel",       "tle_expand",
                                   "tle_vdevop",     "tle_shrink_tape", "tle_stub_tape", "tle_disk_usage",
                                   "rep_get_status", "rep_set_status"};

std::map<std::string, Rule> g_rules;
std::mutex g_send_lock;
int g_log_fd = -1;

// The replication table: one row per vdev, in the record's field order.
struct RepRow {
    int32_t state = -1;
    int32_t delta = 0, delta_sent = 0, mode = 0, start = 0;
    int64_t tv_sec = 0, tv_usec = 0;
};
std::string g_rep_path;
std::map<int32_t, RepRow> g_rep;

bool load_rep_table(std::string *err) {
    FILE *f = fopen(g_rep_path.c_str(), "r");
    if (!f) {
        if (errno == ENOENT) return true;  // a fresh table
        *err = "cannot open " + g_rep_path;
        return false;
    }
    char line[256];
    while (fgets(line, sizeof line, f)) {
        int32_t vdev;
        RepRow r;
        long long sec, usec;
        if (sscanf(line, "%d %d %d %d %d %d %lld %lld", &vdev, &r.state, &r.delta, &r.delta_sent, &r.mode,
                   &r.start, &sec, &usec) != 8)
            continue;
        r.tv_sec = sec;
        r.tv_usec = usec;
        g_rep[vdev] = r;
    }
    fclose(f);
    return true;
}

void save_rep_table() {
    std::string tmp = g_rep_path + ".new";
    FILE *f = fopen(tmp.c_str(), "w");
    if (!f) {
        perror("fake-mgtd: replication table");
        return;
    }
    for (const auto &[vdev, r] : g_rep)
        fprintf(f, "%d %d %d %d %d %d %lld %lld\n", vdev, r.state, r.delta, r.delta_sent, r.mode, r.start,
                (long long)r.tv_sec, (long long)r.tv_usec);
    fclose(f);
    if (rename(tmp.c_str(), g_rep_path.c_str()) != 0) perror("fake-mgtd: replication table");
}

std::string trim(const std::string &t) {
    size_t b = t.find_first_not_of(" \t"), e = t.find_last_not_of(" \t");
    return b == std::string::npos ? "" : t.substr(b, e - b + 1);
}

bool parse_action(std::string text, Action *a, int *count, std::string *err) {
    *count = 1;
    size_t star = text.rfind('*');
    if (star != std::string::npos) {
        char *end = nullptr;
        long n = strtol(text.c_str() + star + 1, &end, 10);
        if (n < 1 || n > 100000 || trim(end).size()) {
            *err = "bad repeat count: " + text;
            return false;
        }
        *count = int(n);
        text = trim(text.substr(0, star));
    }
    char action[16];
    int used = 0;
    if (sscanf(text.c_str(), " %15s %n", action, &used) < 1) {
        *err = "empty action";
        return false;
    }
    std::string rest = text.substr(size_t(used));
    if (strcmp(action, "none") == 0) {
        a->kind = Action::NONE;
    } else if (strcmp(action, "result") == 0) {
        a->kind = Action::RESULT;
        a->result = int32_t(strtoll(rest.c_str(), nullptr, 0));
    } else if (strcmp(action, "bytes") == 0) {
        a->kind = Action::BYTES;
        std::string hex;
        for (char c : rest)
            if (c != ' ') hex.push_back(c);
        for (size_t i = 0; i + 1 < hex.size(); i += 2)
            a->bytes.push_back((unsigned char)strtoul(hex.substr(i, 2).c_str(), nullptr, 16));
        if (a->bytes.size() > 80) {
            *err = "at most 80 result bytes: " + text;
            return false;
        }
    } else {
        *err = "unknown action: " + text;
        return false;
    }
    return true;
}

bool parse_rule(const std::string &text, std::string *err) {
    char cmd[64];
    int used = 0;
    if (sscanf(text.c_str(), " %63s %n", cmd, &used) < 1 || trim(text.substr(size_t(used))).empty()) {
        *err = "rule needs a command and an action: " + text;
        return false;
    }
    Rule r;
    std::string rest = text.substr(size_t(used));
    size_t from = 0;
    for (;;) {
        size_t comma = rest.find(',', from);
        Action a;
        int count;
        if (!parse_action(
                trim(rest.substr(from, comma == std::string::npos ? std::string::npos : comma - from)), &a,
                &count, err))
            return false;
        r.actions.insert(r.actions.end(), size_t(count), a);
        if (comma == std::string::npos) break;
        from = comma + 1;
    }
    g_rules[cmd] = r;
    return true;
}

bool load_rule_file(const char *path, std::string *err) {
    FILE *f = fopen(path, "r");
    if (!f) {
        *err = std::string("cannot open ") + path;
        return false;
    }
    char line[512];
    bool ok = true;
    while (ok && fgets(line, sizeof line, f)) {
        std::string s(line);
        while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
        size_t b = s.find_first_not_of(" \t");
        if (b == std::string::npos || s[b] == '#') continue;
        ok = parse_rule(s, err);
    }
    fclose(f);
    return ok;
}

void send_record(const unsigned char *rec, size_t len) {
    std::lock_guard<std::mutex> g(g_send_lock);
    mgt_fifo_stage stage;
    int lock_err;
    int rc = mgt_fifo_write_once(bv_path("/tmp/.zavivuipc").c_str(), rec, len, &stage, &lock_err);
    if (rc < 0) fprintf(stderr, "fake-mgtd: cannot write response FIFO (%d)\n", rc);
}

void send_bytes(unsigned long reqnum, const unsigned char *bytes, size_t n) {
    unsigned char rec[100] = {0};
    store_le32(rec, 100);
    store_le32(rec + 4, 6);
    store_le32(rec + 8, uint32_t(reqnum));
    store_le32(rec + 12, uint32_t(n));
    if (n) memcpy(rec + 16, bytes, n);
    rec[99] = 0xFF;
    send_record(rec, sizeof rec);
}

// The replication table's answer to a status line; false for a line it does not take.
bool answer_from_table(const std::string &line) {
    char cmd[64];
    unsigned long reqnum = 0;
    int32_t vdev = 0;
    if (g_rep_path.empty() || sscanf(line.c_str(), "%63s %lu %d", cmd, &reqnum, &vdev) != 3) return false;
    unsigned char out[36] = {0};
    if (strcmp(cmd, "rep_get_status") == 0) {
        RepRow r;
        auto it = g_rep.find(vdev);
        if (it != g_rep.end()) r = it->second;
        const int32_t state = r.state == 3 ? 0 : r.state;
        const int32_t w[9] = {
            0, vdev, state, r.delta, r.delta_sent, r.mode, r.start, int32_t(r.tv_sec), int32_t(r.tv_usec)};
        for (int i = 0; i < 9; ++i) store_le32(out + 4 * i, uint32_t(w[i]));
        send_bytes(reqnum, out, 36);
        return true;
    }
    if (strcmp(cmd, "rep_set_status") != 0) return false;
    int32_t mask, state, start, delta, delta_sent, mode;
    long tv_sec, tv_usec;
    if (sscanf(line.c_str(), "%*s %*u %*d %d %d %ld %ld %d %d %d %d", &mask, &state, &tv_sec, &tv_usec,
               &start, &delta, &delta_sent, &mode) != 8)
        return false;
    RepRow &r = g_rep[vdev];
    if (mask & 0x01) r.state = state;
    if (mask & 0x02) {
        r.tv_sec = tv_sec;
        r.tv_usec = tv_usec;
    }
    if (mask & 0x04) {
        r.delta = delta;
        r.delta_sent = delta_sent;
    }
    if (mask & 0x08) r.start = start;
    if (mask & 0x10) r.mode = mode;
    save_rep_table();
    send_bytes(reqnum, out, 4);
    return true;
}

void answer(const std::string &line) {
    char cmd[64];
    unsigned long reqnum = 0;
    if (sscanf(line.c_str(), "%63s %lu", cmd, &reqnum) != 2) return;
    bool known = false;
    for (const char *a : kAnswerable) known = known || strcmp(a, cmd) == 0;
    if (!known) return;
    auto it = g_rules.find(cmd);
    if (it == g_rules.end()) {
        answer_from_table(line);
        return;
    }
    Rule &rule = it->second;
    const Action &r = rule.actions[rule.next];
    if (rule.next + 1 < rule.actions.size()) ++rule.next;
    if (r.kind == Action::RESULT) {
        unsigned char rec[20] = {0};
        store_le32(rec, 20);
        store_le32(rec + 4, 3);
        store_le32(rec + 8, uint32_t(reqnum));
        store_le32(rec + 12, uint32_t(r.result));
        rec[19] = 0xFF;
        send_record(rec, sizeof rec);
    } else if (r.kind == Action::BYTES) {
        send_bytes(reqnum, r.bytes.data(), r.bytes.size());
    }
}

void log_line(const std::string &line) {
    std::string out = line + "\n";
    if (write(g_log_fd, out.data(), out.size()) != ssize_t(out.size())) perror("fake-mgtd: log");
}

// Commands of the test: flush and extend records.
void stdin_loop() {
    char buf[256];
    while (fgets(buf, sizeof buf, stdin)) {
        unsigned long reqnum = 0, secs = 0;
        if (strncmp(buf, "flush", 5) == 0) {
            unsigned char rec[8];
            store_le32(rec, 8);
            store_le32(rec + 4, 4);
            send_record(rec, sizeof rec);
        } else if (sscanf(buf, "extend %lu %lu", &reqnum, &secs) == 2) {
            unsigned char rec[20] = {0};
            store_le32(rec, 20);
            store_le32(rec + 4, 5);
            store_le32(rec + 8, uint32_t(reqnum));
            store_le32(rec + 12, uint32_t(secs));
            send_record(rec, sizeof rec);
        } else {
            fprintf(stderr, "fake-mgtd: unknown command: %s", buf);
        }
    }
}

const char kUsage[] =
    "usage: fake-mgtd --log FILE [--rules FILE] [--rule \"COMMAND ACTIONS\"]... [--rep-table FILE]\n"
    "\n"
    "Options:\n"
    "  --help     print this text and exit\n"
    "  --version  print the version and the source revision and exit\n";

int usage() {
    fputs(kUsage, stderr);
    return 2;
}

}  // namespace

int main(int argc, char **argv) {
    if (int rc = tool_help_version(argc, argv, "fake-mgtd", kUsage); rc >= 0) return rc;
    const char *log_path = nullptr;
    std::string err;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (i + 1 >= argc) return usage();
        if (a == "--log") {
            log_path = argv[++i];
        } else if (a == "--rules") {
            if (!load_rule_file(argv[++i], &err)) break;
        } else if (a == "--rule") {
            if (!parse_rule(argv[++i], &err)) break;
        } else if (a == "--rep-table") {
            g_rep_path = argv[++i];
            if (!load_rep_table(&err)) break;
        } else {
            return tool_usage_error(2, "fake-mgtd", "unknown option %s", a.c_str());
        }
    }
    if (!err.empty()) {
        fprintf(stderr, "fake-mgtd: %s\n", err.c_str());
        return 2;
    }
    if (log_path == nullptr) return usage();
    g_log_fd = open(log_path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (g_log_fd < 0) {
        fprintf(stderr, "fake-mgtd: cannot open %s: %s\n", log_path, strerror(errno));
        return 1;
    }
    int rc = init_mgtpipe_consumer();
    if (rc < 0) {
        fprintf(stderr, "fake-mgtd: cannot create the management FIFO (%d)\n", rc);
        return 1;
    }
    printf("ready\n");
    fflush(stdout);
    std::thread(stdin_loop).detach();

    std::string line;
    for (;;) {
        int c = mgtpipe_getchar();
        if (c < 0) {
            fprintf(stderr, "fake-mgtd: management FIFO lost (%d)\n", c);
            return 1;
        }
        if (c != 0) {
            line.push_back(char(c));
            continue;
        }
        log_line(line);
        answer(line);
        line.clear();
    }
}
