#include "primary_loader.h"

#include <cerrno>
#include <string>

#include "mgr_trace.h"
#include "mgtnotice.h"
#include "qlnxml.h"

namespace {

constexpr int REMOVE_PRIMARY_BEGIN = 507935;  // the failback unload's first notice
constexpr int REMOVE_PRIMARY_END = 0;
constexpr int kPathChars = 512;

bool readable(const char *file) {
    Tessel *t = readTessel(file);
    if (t == nullptr) return false;
    freeTessel(t);
    return true;
}

}  // namespace

int inAddPrimary = 0;

int addPrimary(const char *file) {
    char own[kPathChars] = "";
    if (file == nullptr) {
        if (!XMLGetConfFilename(own, sizeof own)) return -1;
        file = own;
    }
    if (!readable(file)) return -1;
    RESGATE_TRACE(0, "addPrimary: loading a partner's configuration is not built; nothing loaded (%s)", file);
    return -ENOSYS;
}

int quickRemovePrimary(const char *file, int /*flag*/) {
    if (file == nullptr) return -1;
    notifyRemovePrimary(file, REMOVE_PRIMARY_BEGIN);
    bool ok = readable(file);
    std::string path(file);
    size_t slash = path.rfind('/');
    if (slash != std::string::npos) DIXMLSyncCache((path.substr(0, slash + 1) + "brevan.dat").c_str());
    notifyRemovePrimary(file, REMOVE_PRIMARY_END);
    return ok ? 0 : -1;
}
