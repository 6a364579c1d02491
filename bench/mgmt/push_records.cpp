// The anchor of the push benchmark: the management records a configuration's push needs, sent with a
// plain exec_mgtcmd loop.
//
//   push-records capture CONF OUT   addIOResource of CONF against the recording core on this root (no
//                                   tapecore may serve it then); every record it sent, in order, into
//                                   OUT as "CODE HEX" lines; the device pages it made are taken away
//   push-records replay FILE        each record of FILE through exec_mgtcmd to the running server:
//                                   "ms N", "sent N", "failed N", "code2 N", "code4 N"
// Exit 0, 1 on failure, 2 for bad usage.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "bv_byteorder.h"
#include "bv_hex.h"
#include "bv_sysroot.h"
#include "corelink.h"
#include "fake_core.h"
#include "resgate_load.h"

namespace {

constexpr int kAddResource = 2, kAddClient = 4;
constexpr size_t kVidAt = 64;  // the VID in a code-2 record

std::string page(const ioctllib_msg *m) {
    return bv_path("/proc/brevan/" + std::to_string(load_le32(static_cast<uint8_t *>(m->buffer) + kVidAt)));
}
// The device pages make the loader see its devices loaded, as the server's do.
int add_model(ioctllib_msg *m) {
    int fd = open(page(m).c_str(), O_CREAT | O_WRONLY, 0644);
    if (fd >= 0) close(fd);
    return 0;
}

int capture(const char *conf, const char *out) {
    mkdir(bv_path("/proc/brevan").c_str(), 0755);
    if (fake_core_start() != 0 || fake_core_register(kAddResource, add_model) != 0) return 1;
    fake_core_journal_clear();
    int rc = addIOResource(conf, 0);
    std::vector<fake_core_jrec> j;
    int jr = fake_core_journal_read(&j);
    fake_core_stop();
    if (rc != 0 || jr != 0) return 1;
    std::ofstream f(out);
    for (auto &r : j)
        if (r.kind == "cmd") f << r.code << ' ' << bv_hex_encode(r.sent_bytes.data(), r.sent_bytes.size()) << '\n';
    // Leave the root as it was for the server.
    std::string dir = bv_path("/proc/brevan");
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d))
            if (e->d_name[0] != '.') unlink((dir + "/" + e->d_name).c_str());
        closedir(d);
    }
    return f.good() ? 0 : 1;
}

int replay(const char *file) {
    std::ifstream f(file);
    std::vector<std::pair<int, std::vector<uint8_t>>> recs;
    int code;
    std::string hex;
    while (f >> code >> hex) {
        std::vector<uint8_t> b(hex.size() / 2);
        if (!bv_hex_decode(hex.c_str(), b.data(), b.size())) return 1;
        recs.emplace_back(code, std::move(b));
    }
    int failed = 0, code2 = 0, code4 = 0;
    const auto start = std::chrono::steady_clock::now();
    for (auto &[c, b] : recs) {
        if (exec_mgtcmd(c, b.data(), int(b.size())) < 0) ++failed;
        code2 += c == kAddResource;
        code4 += c == kAddClient;
    }
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    printf("ms %lld\nsent %zu\nfailed %d\ncode2 %d\ncode4 %d\n", static_cast<long long>(ms.count()), recs.size(),
           failed, code2, code4);
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    const std::string verb = argc > 1 ? argv[1] : "";
    if (verb == "capture" && argc == 4) return capture(argv[2], argv[3]);
    if (verb == "replay" && argc == 3) return replay(argv[2]);
    fprintf(stderr, "usage: push-records capture CONF OUT | replay FILE\n");
    return 2;
}
