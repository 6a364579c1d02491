// confxml: the configuration library's files from the command line.
//   confxml check [--kind K] FILE        reads FILE; prints the refusal and exits 1 when it is refused
//   confxml rewrite [--kind K] IN OUT    reads IN and writes it canonically to OUT
//   confxml dump [--kind K] FILE         the records of FILE as JSON (the shape of its XML tree)
//   confxml gen [--vdevs N] [--tapes N] [--clients N] [--assignments N] [OUT]
//                                        a synthetic stored configuration, to OUT or the standard output
//   confxml schema K                     prints the XML Schema of a file kind
// K is tessel, dynamic, nas or clients; without --kind it follows the file name ("nas.conf",
// "nasuser.conf", "*.dat" and "*.dat.cache" are what they look like, anything else a stored
// configuration).
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "qlnxml_gen.h"
#include "qlnxml_model.h"
#include "tool_help.h"

using namespace qlnxml;

namespace {

const char kUsage[] =
    "usage: confxml check|rewrite|dump [--kind tessel|dynamic|nas|clients] FILE [OUT]\n"
    "       confxml gen [--vdevs N] [--tapes N] [--clients N] [--assignments N] [OUT]\n"
    "       confxml schema tessel|dynamic|nas|clients\n"
    "\n"
    "Options:\n"
    "  --help     print this text and exit\n"
    "  --version  print the version and the source revision and exit\n";

int usage() {
    fputs(kUsage, stderr);
    return 2;
}

bool kindNamed(const std::string &name, FileKind *kind) {
    for (FileKind k : {FileKind::Tessel, FileKind::Dynamic, FileKind::NASConfig, FileKind::WindowsClientList})
        if (name == fileKindName(k)) return *kind = k, true;
    return false;
}

bool endsWith(const std::string &s, const std::string &tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

FileKind kindOfFile(const std::string &path) {
    std::string base = path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1);
    if (base == "nas.conf") return FileKind::NASConfig;
    if (base == "nasuser.conf") return FileKind::WindowsClientList;
    if (endsWith(base, ".dat") || endsWith(base, ".dat.cache")) return FileKind::Dynamic;
    return FileKind::Tessel;
}

void freeRoot(FileKind kind, void *rec) {
    emptyRec(rootType(kind), rec);
    free(rec);
}

int gen(const std::vector<std::string> &args) {
    QlnxmlGenSize size;
    std::string out;
    for (size_t i = 0; i < args.size(); ++i) {
        int *target = args[i] == "--vdevs"         ? &size.vdevs
                      : args[i] == "--tapes"       ? &size.tapes
                      : args[i] == "--clients"     ? &size.clients
                      : args[i] == "--assignments" ? &size.assignments
                                                   : nullptr;
        if (target && i + 1 < args.size()) {
            *target = atoi(args[++i].c_str());
        } else if (out.empty() && args[i][0] != '-') {
            out = args[i];
        } else {
            return usage();
        }
    }
    if (size.vdevs < 0 || size.tapes < 0 || size.tapes > size.vdevs || size.clients < 0 ||
        size.assignments < 0)
        return usage();
    Tessel *t = qlnxmlGenerate(size);
    if (t == nullptr) return fprintf(stderr, "confxml: out of memory\n"), 1;
    int rc = 0;
    if (out.empty()) {
        std::string text, why;
        if (writeDocument(FileKind::Tessel, t, &text, &why)) fputs(text.c_str(), stdout);
        else rc = -EINVAL, fprintf(stderr, "confxml: %s\n", why.c_str());
    } else if ((rc = writeTessel(out.c_str(), t)) != 0) {
        fprintf(stderr, "confxml: cannot write %s: %s\n", out.c_str(), strerror(-rc));
    }
    freeTessel(t);
    return rc == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char **argv) {
    if (int rc = tool_help_version(argc, argv, "confxml", kUsage); rc >= 0) return rc;
    if (argc < 2) return usage();
    std::string cmd = argv[1];
    std::vector<std::string> args(argv + 2, argv + argc);
    if (cmd == "gen") return gen(args);
    if (cmd == "schema") {
        FileKind kind;
        if (args.size() != 1 || !kindNamed(args[0], &kind)) return usage();
        fputs(schemaText(kind).c_str(), stdout);
        return 0;
    }
    bool forced = false;
    FileKind kind = FileKind::Tessel;
    if (args.size() >= 2 && args[0] == "--kind") {
        if (!kindNamed(args[1], &kind)) return usage();
        forced = true;
        args.erase(args.begin(), args.begin() + 2);
    }
    size_t want = cmd == "rewrite" ? 2 : 1;
    if (cmd != "check" && cmd != "rewrite" && cmd != "dump")
        return tool_usage_error(2, "confxml", "unknown verb '%s'", cmd.c_str());
    if (args.size() != want) return usage();
    if (!forced) kind = kindOfFile(args[0]);
    void *rec = readDocumentFile(kind, "confxml", args[0].c_str());
    if (rec == nullptr) {
        fprintf(stderr, "%s\n", lastRefusal().c_str());
        return 1;
    }
    int status = 0;
    if (cmd == "check") {
        printf("%s: a valid %s file\n", args[0].c_str(), fileKindName(kind));
    } else if (cmd == "dump") {
        fputs(dumpJson(kind, rec).c_str(), stdout);
    } else {
        int rc = writeDocumentFile(kind, rec, "confxml", args[1].c_str());
        if (rc != 0) fprintf(stderr, "confxml: cannot write %s: %s\n", args[1].c_str(), strerror(-rc));
        status = rc == 0 ? 0 : 1;
    }
    freeRoot(kind, rec);
    return status;
}
