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
#include "tool_help.h"

namespace {

const char kUsage[] =
    "usage: mgtcmd [-t] CODE [HEX]\n"
    "\n"
    "Options:\n"
    "  --help     print this text and exit\n"
    "  --version  print the version and the source revision and exit\n";

int usage() {
    fputs(kUsage, stderr);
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
    if (int rc = tool_help_version(argc, argv, "mgtcmd", kUsage); rc >= 0) return rc;
    int arg = 1;
    bool tle = arg < argc && strcmp(argv[arg], "-t") == 0;
    if (tle) arg++;
    if (arg >= argc || argc - arg > 2) return usage();
    char *end;
    long code = strtol(argv[arg], &end, 0);
    if (*end || end == argv[arg]) return tool_usage_error(2, "mgtcmd", "'%s' is not a code", argv[arg]);
    std::vector<unsigned char> rec;
    if (arg + 1 < argc && !parse_hex(argv[arg + 1], &rec))
        return tool_usage_error(2, "mgtcmd", "'%s' is not a record in hex digits", argv[arg + 1]);

    errno = 0;
    void *p = rec.empty() ? nullptr : rec.data();
    int len = static_cast<int>(rec.size());
    int rc = tle ? exec_tlecmd(static_cast<int>(code), p, len) : exec_mgtcmd(static_cast<int>(code), p, len);
    int err = rc < 0 ? errno : 0;
    printf("result %d\nerrno %d\nrecord ", rc, err);
    for (unsigned char b : rec) printf("%02x", b);
    printf("\n");
    fflush(stdout);  // the sentence follows the record, also where both streams share one file
    if (int cerr = corelink_connect_error())
        tool_cannot_reach("mgtcmd", "tapecore", corelink_socket_path().c_str(), cerr);
    else if (rc < 0)
        fprintf(stderr, "mgtcmd: code %ld answered %d (%s)\n", code, rc, tool_errno_name(-rc));
    return rc == 0 ? 0 : 1;
}
