// Look-ups across the configurations this server keeps: its own and the partners' copies under
// <home>/etc/<name>/. Every call reads the files, so it sees them as they are now; what it keeps of a
// file is used only while the file holds the same bytes (the mirror-status handler asks once per
// request, and parsing a configuration of 2,000 devices each time costs a tenth of a second).
#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unordered_set>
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

// What the look-ups need of one configuration file.
struct Summary {
    std::string name, ip;
    std::unordered_set<int> vids;
    std::set<std::array<int, 4>> paths;  // every physical device's own and alias paths
};

// A summary stands for the file's bytes: their length and hash. File times would be cheaper, but two
// replacements of the same length within one clock tick could not be told apart.
struct Cached {
    size_t length = 0, hash = 0;
    std::shared_ptr<const Summary> summary;
};

std::mutex cacheMutex;
std::map<std::string, Cached> cache;

std::shared_ptr<const Summary> summarise(const Tessel *t) {
    auto s = std::make_shared<Summary>();
    s->name = t->name ? t->name : "";
    s->ip = t->ipAddress ? t->ipAddress : "";
    forEachVDev(t, [&](VirtualDev *v, int *, VirtualDev **, int) { return s->vids.insert(v->id), true; });
    const PhysicalDevSection &sec = t->physicalResource.devSection;
    for (int i = 0; sec.devices && i < sec.devCount; ++i) {
        const PhysicalDev *p = sec.devices[i];
        if (p == nullptr) continue;
        s->paths.insert({p->adapter, p->channel, p->id, p->lun});
        for (int k = 0; p->aliases && k < p->aliasCount; ++k)
            if (const DeviceAlias *d = p->aliases[k]) s->paths.insert({d->host, d->channel, d->id, d->lun});
    }
    return s;
}

// The summary of a configuration file, parsed again whenever its bytes changed. Null when it does
// not read (the reader traces why, naming fn).
std::shared_ptr<const Summary> summaryOf(const char *fn, const std::string &file) {
    std::string bytes;
    if (readWholeFile(file.c_str(), &bytes) != 0) return nullptr;
    size_t hash = std::hash<std::string_view>{}(bytes);
    {
        std::lock_guard<std::mutex> g(cacheMutex);
        auto it = cache.find(file);
        if (it != cache.end() && it->second.length == bytes.size() && it->second.hash == hash)
            return it->second.summary;
    }
    auto *t =
        static_cast<Tessel *>(readDocument(FileKind::Tessel, bytes.data(), bytes.size(), fn, file.c_str()));
    if (t == nullptr) return nullptr;
    std::shared_ptr<const Summary> s = summarise(t);
    freeTessel(t);
    std::lock_guard<std::mutex> g(cacheMutex);
    cache[file] = Cached{bytes.size(), hash, s};
    return s;
}

// The first configuration, in the order above, that pick accepts; fills its folder.
template <class Pick>
bool findConfiguration(const char *fn, Pick pick, std::string *folder) {
    std::vector<std::string> folders = configurationFolders();
    {
        std::lock_guard<std::mutex> g(cacheMutex);  // forget folders that went away
        for (auto it = cache.begin(); it != cache.end();) {
            bool listed = false;
            for (const std::string &dir : folders) listed = listed || it->first == dir + "/brevan.conf";
            it = listed ? std::next(it) : cache.erase(it);
        }
    }
    for (const std::string &dir : folders) {
        std::shared_ptr<const Summary> s = summaryOf(fn, dir + "/brevan.conf");
        if (s && pick(*s)) {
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
    bool found =
        ip[0] != '\0' && findConfiguration(
                             "XMLGetConfPathByIP", [&](const Summary &s) { return s.ip == ip; }, &folder);
    return answerFolder(found, folder, buffer, size);
}

int XMLGetConfPathByHost(char *buffer, size_t size) {
    return XMLGetConfPathByIP(nullptr, buffer, size);
}

int XMLGetConfPathByVID(int vid, char *buffer, size_t size) {
    std::string folder;
    bool found = findConfiguration(
        "XMLGetConfPathByVID", [&](const Summary &s) { return s.vids.count(vid) != 0; }, &folder);
    return answerFolder(found, folder, buffer, size);
}

int XMLGetConfPathBySCSI(int adapter, int channel, int id, int lun, char *buffer, size_t size) {
    std::string folder;
    std::array<int, 4> at{adapter, channel, id, lun};
    bool found = findConfiguration(
        "XMLGetConfPathBySCSI", [&](const Summary &s) { return s.paths.count(at) != 0; }, &folder);
    return answerFolder(found, folder, buffer, size);
}

int XMLGetServerNameByVID(int vid, char *buffer, size_t size) {
    std::string name, folder;
    bool found = findConfiguration(
        "XMLGetServerNameByVID",
        [&](const Summary &s) {
            if (s.vids.count(vid) == 0) return false;
            name = s.name;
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
