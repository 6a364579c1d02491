// Look-ups across the configurations this server keeps: its own and the partners' copies under
// <home>/etc/<name>/. Each call reads the files afresh; they are rare and a cache could go stale.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "bvntrace.h"
#include "qlnxml.h"
#include "qlnxml_internal.h"

using namespace qlnxml;

namespace {

bool isRegularFile(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The configuration folders: this server's first, then every other folder of <home>/etc that holds a
// stored configuration, in name order.
std::vector<std::string> configurationFolders() {
    std::vector<std::string> folders;
    std::string own = nodeFolder();
    if (!own.empty() && isRegularFile(own + "/brevan.conf")) folders.push_back(own);
    std::string etc = productHome() + "/etc";
    DIR *d = opendir(etc.c_str());
    if (d == nullptr) return folders;
    std::vector<std::string> others;
    while (dirent *e = readdir(d)) {
        std::string dir = etc + "/" + e->d_name;
        if (isFolderName(e->d_name) && dir != own && isRegularFile(dir + "/brevan.conf"))
            others.push_back(dir);
    }
    closedir(d);
    std::sort(others.begin(), others.end());
    folders.insert(folders.end(), others.begin(), others.end());
    return folders;
}

// Reads each configuration in turn until pick answers true for one; fills the folder and answers true
// then. A configuration that does not read is passed over (the reader traces why).
template <class Pick>
bool findConfiguration(Pick pick, std::string *folder) {
    for (const std::string &dir : configurationFolders()) {
        Tessel *t = readTessel((dir + "/brevan.conf").c_str());
        bool hit = t && pick(t);
        freeTessel(t);
        if (hit) {
            *folder = dir;
            return true;
        }
    }
    return false;
}

int answerFolder(bool found, const std::string &folder, char *buffer, size_t size) {
    if (!found) {
        putAnswer(buffer, size, "");
        return 0;
    }
    return putAnswer(buffer, size, folder);
}

}  // namespace

int XMLGetConfPathByIP(const char *ip, char *buffer, size_t size) {
    if (ip == nullptr) return answerFolder(!nodeFolder().empty(), nodeFolder(), buffer, size);
    std::string folder;
    bool found = ip[0] != '\0' &&
                 findConfiguration(
                     [&](const Tessel *t) { return t->ipAddress && strcmp(t->ipAddress, ip) == 0; }, &folder);
    return answerFolder(found, folder, buffer, size);
}

int XMLGetConfPathByHost(char *buffer, size_t size) {
    return XMLGetConfPathByIP(nullptr, buffer, size);
}

int XMLGetConfPathByVID(int vid, char *buffer, size_t size) {
    std::string folder;
    bool found = findConfiguration([&](Tessel *t) { return getVirtualDev(t, vid) != nullptr; }, &folder);
    return answerFolder(found, folder, buffer, size);
}

int XMLGetConfPathBySCSI(int adapter, int channel, int id, int lun, char *buffer, size_t size) {
    std::string folder;
    bool found = findConfiguration(
        [&](Tessel *t) { return XMLGetPhysicalDevByACSL(t, adapter, channel, id, lun) != nullptr; }, &folder);
    return answerFolder(found, folder, buffer, size);
}

int XMLGetServerNameByVID(int vid, char *buffer, size_t size) {
    std::string name, folder;
    bool found = findConfiguration(
        [&](Tessel *t) {
            if (getVirtualDev(t, vid) == nullptr) return false;
            name = t->name;
            return true;
        },
        &folder);
    return answerFolder(found, name, buffer, size);
}

XMLRemoteClientIPList *XMLGetRemoteClientIPList(const char *path) {
    Tessel *t = readTessel(path);
    if (t == nullptr) return nullptr;
    auto *list = static_cast<XMLRemoteClientIPList *>(calloc(1, sizeof(XMLRemoteClientIPList)));
    if (list) list->addresses = static_cast<char **>(calloc(size_t(t->sanClientCount) + 1, sizeof(char *)));
    bool ok = list && list->addresses;
    for (int i = 0; ok && t->sanClients && i < t->sanClientCount; ++i) {
        const SANClient *c = t->sanClients[i];
        if (c == nullptr || c->ipAddress == nullptr || c->ipAddress[0] == '\0') continue;
        ok = (list->addresses[list->count] = strdup(c->ipAddress)) != nullptr;
        if (ok) ++list->count;
    }
    freeTessel(t);
    if (!ok) {
        tlog_msg(0, "XMLGetRemoteClientIPList: cannot allocate memory");
        XMLFreeRemoteClientIPList(list);
        return nullptr;
    }
    return list;
}

void XMLFreeRemoteClientIPList(XMLRemoteClientIPList *list) {
    if (list == nullptr) return;
    for (int i = 0; list->addresses && i < list->count; ++i) free(list->addresses[i]);
    free(list->addresses);
    free(list);
}

int DXMLSMGetFailoverStateByHost(const char *host) {
    if (!isFolderName(host)) {
        tlog_msg(1, "DXMLSMGetFailoverStateByHost: '%s' is not a host name", host ? host : "(null)");
        return -1;
    }
    std::string path = productHome() + "/etc/" + host + "/brevan.dat";
    DynamicInfo *info = readDynamicInfo(path.c_str());
    if (info == nullptr) return -1;
    int state = info->failoverStateSM;
    freeDynamicInfo(info);
    return state;
}
