/*
 * Keeps a text table of paths and the GUID each one serves, written whole by one call and read
 * back by another. The save builds the full text and replaces the file under a lock. The load
 * compares the file's identity with that of the last parse and answers from a process-wide cache
 * when they match. One mutex guards that cache and its key for the whole load.
 */
#include "kbv_pathmap.h"

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include "bv_hex.h"
#include "bv_store.h"
#include "bv_sysroot.h"

namespace {

std::mutex g_mu;
std::string g_key;   // the file version the cache holds
kbv_pathmap g_cache;

}  // namespace

std::string kbv_pathmap_file() {
    return bv_path("/var/lib/kbv/pathmap");
}

int kbv_pathmap_save(const std::vector<std::pair<std::string, kbv_pathmap_entry>> &entries) {
    std::string text;
    for (auto &e : entries) {
        text += e.first + " ";
        if (!e.second.serves) {
            text += "none\n";
            continue;
        }
        text += bv_hex_encode(e.second.guid, 16) + "\n";
    }
    std::string file = kbv_pathmap_file();
    // The lock is taken on a separate file because each replacement gives the store a new inode,
    // which a lock on the store itself would not follow.
    BvFileLock lock(file + ".lock");
    return bv_file_replace(file, text);
}

bool kbv_pathmap_load(kbv_pathmap *out) {
    std::string file = kbv_pathmap_file();
    std::lock_guard<std::mutex> g(g_mu);
    int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st;
    if (fstat(fd, &st) != 0) {
        close(fd);
        return false;
    }
    // A rewrite renames a new file into place: a new inode marks every change.
    std::string key = file + " " + std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + " " +
                      std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec) + " " +
                      std::to_string(st.st_size);
    if (key != g_key) {
        std::string text;
        char buf[4096];
        for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) text.append(buf, size_t(n));
        kbv_pathmap m;
        std::istringstream lines(text);
        for (std::string line; std::getline(lines, line);) {
            std::istringstream in(line);
            std::string hctl, g;
            if (!(in >> hctl >> g)) continue;
            kbv_pathmap_entry e;
            if (g != "none") {
                // A path skipped here is absent from the map, which differs from "none":
                // route_guid then falls back to the description's GUID for it.
                if (!bv_hex_decode(g, e.guid, 16)) continue;
                e.serves = true;
            }
            m[hctl] = e;
        }
        g_cache.swap(m);
        g_key = key;
    }
    close(fd);
    *out = g_cache;
    return true;
}
