/*
 * Places fixed paths below the BVROOT folder and creates missing folders. The root is read from
 * the environment on each call, so nothing is cached between calls.
 */
#include "bv_sysroot.h"

#include <cerrno>
#include <cstdlib>
#include <sys/stat.h>

std::string bv_root() {
    const char *root = getenv("BVROOT");
    if (root == nullptr) return "";
    std::string r(root);
    while (r.size() > 1 && r.back() == '/') r.pop_back();
    return r == "/" ? "" : r;
}

std::string bv_path(const std::string &documented) {
    if (documented.empty() || documented[0] != '/') return documented;
    return bv_root() + documented;
}

std::string bv_home() {
    const char *home = getenv("BVHOME");
    if (home != nullptr && *home != '\0') return home;
    return bv_path("/usr/local/brevan");
}

int bv_mkdirs(const std::string &dir) {
    if (dir.empty()) return 0;
    // Starts at 1 to pass over a leading slash: "/a/b" creates "/a", then "/a/b".
    for (size_t pos = 1; pos <= dir.size(); ++pos) {
        if (pos != dir.size() && dir[pos] != '/') continue;
        std::string part = dir.substr(0, pos);
        if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) return -errno;
    }
    // EEXIST is also the answer for a plain file, so only this check proves that the last part is
    // a folder.
    struct stat st;
    if (stat(dir.c_str(), &st) != 0) return -errno;
    return S_ISDIR(st.st_mode) ? 0 : -ENOTDIR;
}

int bv_mkparents(const std::string &file) {
    size_t slash = file.rfind('/');
    if (slash == std::string::npos || slash == 0) return 0;
    return bv_mkdirs(file.substr(0, slash));
}
