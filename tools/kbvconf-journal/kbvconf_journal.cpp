// kbvconf-journal: the configuration node's journal under $BVROOT (kbv_conf.h).
//   kbvconf-journal print    one line per record, as tests/checkers/kbv_journal.py prints them
//   kbvconf-journal clear    empties it
// Exits 0, 1 when the journal cannot be read or emptied, 2 on bad usage.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bv_hex.h"
#include "kbv_conf.h"
#include "tool_help.h"

namespace {

// Prints or empties the journal of requests that the configuration node recorded. main checks the
// verb before it touches the journal, then either clears it or reads the records into a vector and
// prints them in order. An open record gets a short line and returns to the loop; other kinds get
// the request's fields, with the bytes sent and answered in hex, or "-" where the journal's own
// field says "-".
std::string bytes(const std::string &field, const std::vector<uint8_t> &b) {
    return field == "-" ? "-" : bv_hex_encode(b.data(), b.size());
}

}  // namespace

namespace {
const char kUsage[] =
    "Usage: kbvconf-journal print|clear\n"
    "Prints or empties the journal of requests the kernel stand-in's configuration node recorded.\n"
    "\n"
    "Options:\n"
    "  --help     print this text and exit\n"
    "  --version  print the version and the source revision and exit\n";
}  // namespace

int main(int argc, char **argv) {
    if (int rc = tool_help_version(argc, argv, "kbvconf-journal", kUsage); rc >= 0) return rc;
    if (argc != 2) return tool_usage_error(2, "kbvconf-journal", "give print or clear");
    if (strcmp(argv[1], "print") != 0 && strcmp(argv[1], "clear") != 0)
        return tool_usage_error(2, "kbvconf-journal", "unknown verb '%s'", argv[1]);
    if (strcmp(argv[1], "clear") == 0) {
        int rc = kbvconf_journal_clear();
        // The journal functions answer a negative errno value, so the sign is turned for strerror.
        if (rc) fprintf(stderr, "kbvconf-journal: %s\n", strerror(-rc));
        return rc ? 1 : 0;
    }
    std::vector<kbvconf_jrec> recs;
    // The whole journal is read before the first line is printed, so a failed read leaves standard
    // output empty.
    if (int rc = kbvconf_journal_read(&recs)) {
        fprintf(stderr, "kbvconf-journal: %s: %s\n", (kbvconf_dir() + "/journal").c_str(), strerror(-rc));
        return 1;
    }
    for (const kbvconf_jrec &j : recs) {
        printf("%s t=%lld pid=%d ", j.kind.c_str(), (long long)j.time_us, j.pid);
        if (j.kind == "open") {
            printf("flags=%d result=%ld\n", j.flags, j.result);
            continue;
        }
        printf("word=0x%08lx nr=%u dir=%u len=%lu result=%ld sent=%s withheld=%zu answered=%s\n", j.word,
               j.nr, j.dir, j.len, j.result, bytes(j.sent, j.sent_bytes).c_str(), j.withheld,
               bytes(j.answered, j.answered_bytes).c_str());
    }
    return 0;
}
