// Sends one management command with a record given in hex and prints what came back:
//   mgtcmd [-t] CODE [HEX]
// -t sends an emulation command straight to the emulation's handler. Prints "result N",
// "errno N" and "record HEX"; exits 0 when the result is 0, 1 otherwise, 2 on bad usage.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "corelink.h"

namespace {

int usage() {
    fprintf(stderr, "usage: mgtcmd [-t] CODE [HEX]\n");
    return 2;
}

bool parse_hex(const char *text, std::vector<unsigned char> *out) {
    std::string digits;
    for (const char *p = text; *p; p++) {
        if (*p == ' ' || *p == ':' || *p == '\n') continue;
        if (!isxdigit(static_cast<unsigned char>(*p))) return false;
        digits += *p;
    }
    if (digits.size() % 2) return false;
    for (size_t i = 0; i < digits.size(); i += 2)
        out->push_back(static_cast<unsigned char>(std::stoul(digits.substr(i, 2), nullptr, 16)));
    return true;
}

}  // namespace

int main(int argc, char **argv) {
    int arg = 1;
    bool tle = arg < argc && strcmp(argv[arg], "-t") == 0;
    if (tle) arg++;
    if (arg >= argc || argc - arg > 2) return usage();
    char *end;
    long code = strtol(argv[arg], &end, 0);
    if (*end || end == argv[arg]) return usage();
    std::vector<unsigned char> rec;
    if (arg + 1 < argc && !parse_hex(argv[arg + 1], &rec)) return usage();

    errno = 0;
    void *p = rec.empty() ? nullptr : rec.data();
    int len = static_cast<int>(rec.size());
    int rc = tle ? exec_tlecmd(static_cast<int>(code), p, len) : exec_mgtcmd(static_cast<int>(code), p, len);
    int err = rc < 0 ? errno : 0;
    printf("result %d\nerrno %d\nrecord ", rc, err);
    for (unsigned char b : rec) printf("%02x", b);
    printf("\n");
    return rc == 0 ? 0 : 1;
}
