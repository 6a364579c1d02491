// evlogdump [file]: prints the records of the event log, one per line, placeholders filled in.
// With no file, the event log under the current system root.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "qlnlog.h"
#include "tool_help.h"

namespace {
const char kUsage[] =
    "Usage: evlogdump [EVENT-LOG-FILE]\n"
    "Prints the records of the event log, one a line, placeholders filled in; with no file, the event\n"
    "log of the system root, $BVROOT/var/log/brevan/events.log.\n"
    "\n"
    "Environment:\n"
    "  BVROOT     the system root whose event log is read\n"
    "\n"
    "Options:\n"
    "  --help     print this text and exit\n"
    "  --version  print the version and the source revision and exit\n";
}  // namespace

int main(int argc, char **argv) {
    // A result of 0 or more is the exit status of a --help or --version already answered; a
    // negative one lets the dump go on.
    if (int rc = tool_help_version(argc, argv, "evlogdump", kUsage); rc >= 0) return rc;
    if (argc > 2) return tool_usage_error(2, "evlogdump", "takes one event-log file, not %d words", argc - 1);
    std::string path = argc == 2 ? argv[1] : QLNEventLogPath();
    std::vector<QLNEventRecord> recs;
    int bad = 0;
    int n = QLNReadEventLog(path, &recs, &bad);
    // This loop runs before n is looked at, so whatever the reader left in recs is printed even
    // when an error follows.
    for (const auto &r : recs) {
        // The fraction is dropped: 1500000 microseconds print as second 1, in the local time zone.
        time_t sec = time_t(r.time_us / 1000000);
        struct tm tm;
        localtime_r(&sec, &tm);
        // A date with a four-digit year takes 19 characters and the terminating zero, so 32 leaves
        // room.
        char when[32];
        strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &tm);
        printf("%s pid=%ld source=%s type=%c category=%d id=%lu %s\n", when, r.pid,
               r.source.empty() ? "-" : r.source.c_str(), r.type, r.category, r.id, QLNExpandEventText(r).c_str());
    }
    // Tested before the general failure below, because here bad holds the line number and errno is
    // not consulted.
    if (n == -74) {
        fprintf(stderr, "evlogdump: %s: malformed record at line %d\n", path.c_str(), bad);
        return 1;
    }
    if (n < 0) {
        int err = errno;
        fprintf(stderr, "evlogdump: cannot read %s: %s (%s)\n", path.c_str(), strerror(err), tool_errno_name(err));
        return 1;
    }
    return 0;
}
