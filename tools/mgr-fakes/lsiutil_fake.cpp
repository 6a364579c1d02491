// Test equipment: the LSI adapter utility as the persistent-binding operations start it. Each port's
// binding table is a text file under the system root, $BVROOT/var/lib/lsiutil/port<N>.table (a test
// puts its fixture there). Every run appends one line to $BVROOT/var/lib/lsiutil/log:
//   argv=[<argv joined by blanks>] SigBlk=[<blocked mask>]
// Options: -p N -X FILE writes the port's table to FILE; -p N -Z clears the table; -p N -Y FILE
// replaces the table by FILE. Exit status 0; 2 for any other command line; 3 when a file fails.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>

namespace {

std::string root_path(const std::string &p) {
    const char *r = getenv("BVROOT");
    return std::string(r && *r ? r : "") + p;
}

std::string sig_blocked() {
    FILE *f = fopen("/proc/self/status", "r");
    std::string v = "-";
    char line[256];
    while (f && fgets(line, sizeof line, f))
        if (strncmp(line, "SigBlk:", 7) == 0) {
            v = line + 7;
            v.erase(0, v.find_first_not_of(" \t"));
            v.erase(v.find_last_not_of("\n") + 1);
        }
    if (f) fclose(f);
    return v;
}

bool copy(const std::string &from, const std::string &to) {
    FILE *in = fopen(from.c_str(), "r");
    FILE *out = fopen(to.c_str(), "w");
    bool ok = out != nullptr;
    char buf[4096];
    for (size_t n; ok && in && (n = fread(buf, 1, sizeof buf, in)) > 0;) ok = fwrite(buf, 1, n, out) == n;
    if (in) fclose(in);
    if (out && fclose(out) != 0) ok = false;
    return ok;
}

}  // namespace

int main(int argc, char **argv) {
    std::string dir = root_path("/var/lib/lsiutil");
    mkdir(root_path("/var/lib").c_str(), 0700);
    mkdir(dir.c_str(), 0700);
    std::string line = "argv=[";
    for (int i = 0; i < argc; ++i) line += std::string(i ? " " : "") + argv[i];
    line += "] SigBlk=[" + sig_blocked() + "]\n";
    if (FILE *log = fopen((dir + "/log").c_str(), "a")) {
        fputs(line.c_str(), log);
        fclose(log);
    }
    if (argc < 4 || strcmp(argv[1], "-p") != 0) return 2;
    char *end = nullptr;
    long port = strtol(argv[2], &end, 10);
    if (!*argv[2] || *end || port < 0) return 2;
    std::string table = dir + "/port" + std::to_string(port) + ".table";
    std::string op = argv[3];
    if (op == "-X" && argc == 5) {
        FILE *t = fopen(table.c_str(), "a");  // a port without a table exports an empty one
        if (t) fclose(t);
        return copy(table, argv[4]) ? 0 : 3;
    }
    if (op == "-Z" && argc == 4) {
        FILE *t = fopen(table.c_str(), "w");
        return t && fclose(t) == 0 ? 0 : 3;
    }
    if (op == "-Y" && argc == 5) return copy(argv[4], table) ? 0 : 3;
    return 2;
}
