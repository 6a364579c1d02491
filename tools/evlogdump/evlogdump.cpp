// evlogdump [file]: prints the records of the event log, one per line, placeholders filled in.
// With no file, the event log under the current system root.
#include <cstdio>
#include <ctime>

#include "qlnlog.h"

int main(int argc, char **argv) {
    if (argc > 2) {
        fprintf(stderr, "Usage: evlogdump [event-log file]\n");
        return 2;
    }
    std::string path = argc == 2 ? argv[1] : QLNEventLogPath();
    std::vector<QLNEventRecord> recs;
    int bad = 0;
    int n = QLNReadEventLog(path, &recs, &bad);
    for (const auto &r : recs) {
        time_t sec = time_t(r.time_us / 1000000);
        struct tm tm;
        localtime_r(&sec, &tm);
        char when[32];
        strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &tm);
        printf("%s pid=%ld source=%s type=%c category=%d id=%lu %s\n", when, r.pid,
               r.source.empty() ? "-" : r.source.c_str(), r.type, r.category, r.id, QLNExpandEventText(r).c_str());
    }
    if (n == -74) {
        fprintf(stderr, "evlogdump: %s: malformed record at line %d\n", path.c_str(), bad);
        return 1;
    }
    if (n < 0) {
        fprintf(stderr, "evlogdump: %s: cannot read\n", path.c_str());
        return 1;
    }
    return 0;
}
