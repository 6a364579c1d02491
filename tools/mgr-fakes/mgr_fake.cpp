// Test equipment: the outside programs the management library starts (the product's control script,
// "brevanio", "brevanoptions", "brevan_test" and the home's "snmpget"), one program installed under each
// name. Every run appends one line to the file $MGR_FAKE_LOG, in one write:
//   run argv=[<argv joined by blanks>] cwd=[<dir>] BVROOT=[..] SNMPCONFPATH=[..] SigBlk=[..] SigIgn=[..]
// (the last two: the blocked and ignored signal masks it started with, as /proc/self/status has them)
// and as "snmpget" also  community=[<defCommunity of $SNMPCONFPATH/snmp.conf>] conf=[<that file>]
// ("-" for what is absent). As "snmpget" it then prints the line $MGR_FAKE_SNMP_ANSWER (default: the
// product's own identity; set and empty: nothing). It exits with $MGR_FAKE_STATUS (default 0).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace {

std::string env(const char *name) {
    const char *v = getenv(name);
    return v ? v : "-";
}

// defCommunity of an snmp.conf, or "-".
std::string community_of(const std::string &file) {
    FILE *f = fopen(file.c_str(), "r");
    if (f == nullptr) return "-";
    char line[512];
    std::string c = "-";
    while (fgets(line, sizeof line, f) != nullptr) {
        if (strncmp(line, "defCommunity ", 13) != 0) continue;
        c = line + 13;
        c = c.substr(0, c.find('\n'));
    }
    fclose(f);
    return c;
}

// A field of /proc/self/status, or "-".
std::string status_field(const char *key) {
    FILE *f = fopen("/proc/self/status", "r");
    if (f == nullptr) return "-";
    char line[512];
    std::string v = "-";
    size_t n = strlen(key);
    while (fgets(line, sizeof line, f) != nullptr) {
        if (strncmp(line, key, n) != 0 || line[n] != ':') continue;
        v = line + n + 1;
        v = v.substr(v.find_first_not_of(" \t"));
        v = v.substr(0, v.find('\n'));
    }
    fclose(f);
    return v;
}

}  // namespace

int main(int argc, char **argv) {
    std::string name = argc > 0 ? argv[0] : "";
    std::string base = name.substr(name.rfind('/') == std::string::npos ? 0 : name.rfind('/') + 1);
    std::string line = "run argv=[";
    for (int i = 0; i < argc; ++i) line += (i ? " " : "") + std::string(argv[i]);
    char cwd[4096];
    line += "] cwd=[" + std::string(getcwd(cwd, sizeof cwd) ? cwd : "-") + "]";
    line += " BVROOT=[" + env("BVROOT") + "] SNMPCONFPATH=[" + env("SNMPCONFPATH") + "]";
    line += " SigBlk=[" + status_field("SigBlk") + "] SigIgn=[" + status_field("SigIgn") + "]";
    bool snmpget = base == "snmpget";
    if (snmpget) {
        std::string conf = env("SNMPCONFPATH") + "/snmp.conf";
        line += " community=[" + community_of(conf) + "] conf=[" + conf + "]";
    }
    line += "\n";
    const char *log = getenv("MGR_FAKE_LOG");
    if (log != nullptr) {
        int fd = open(log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (fd >= 0) {
            if (write(fd, line.data(), line.size()) != ssize_t(line.size())) perror("mgr-fake: log");
            close(fd);
        }
    }
    if (snmpget) {
        const char *answer = getenv("MGR_FAKE_SNMP_ANSWER");
        if (answer == nullptr) answer = "system.sysObjectID.0 = OID: enterprises.brevan.5.10";
        if (answer[0] != '\0') printf("%s\n", answer);
    }
    const char *status = getenv("MGR_FAKE_STATUS");
    return status ? atoi(status) : 0;
}
