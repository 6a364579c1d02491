#include "qlnxml.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <string>
#include <unistd.h>

#include "bv_sysroot.h"
#include "bvntrace.h"
#include "qxutil.h"

namespace {

constexpr int kGrowStep = 64;

const xmlChar *X(const char *s) {
    return reinterpret_cast<const xmlChar *>(s);
}

bool is_element(xmlNode *n, const char *name) {
    return n->type == XML_ELEMENT_NODE && xmlStrcmp(n->name, X(name)) == 0;
}

// An unsigned attribute within [0, max]; absent gives the default. False when malformed.
bool read_number(xmlNode *n, const char *attr, unsigned long max, unsigned long dflt, unsigned long *out) {
    xmlChar *v = xmlGetProp(n, X(attr));
    if (v == nullptr) {
        *out = dflt;
        return true;
    }
    const char *s = reinterpret_cast<const char *>(v);
    char *end = nullptr;
    errno = 0;
    unsigned long x = strtoul(s, &end, 10);
    bool ok = *s >= '0' && *s <= '9' && *end == '\0' && errno == 0 && x <= max;
    xmlFree(v);
    *out = x;
    return ok;
}

bool append_vdev(DISANResources *res, DIVirtualDev *d) {
    void **arr = reallocPtrArray(reinterpret_cast<void **>(res->virtualDev), res->virtualDevCount, kGrowStep);
    if (arr == nullptr) return false;
    res->virtualDev = reinterpret_cast<DIVirtualDev **>(arr);
    res->virtualDev[res->virtualDevCount++] = d;
    return true;
}

bool parse_vdev(xmlNode *n, DISANResources *res) {
    unsigned long id, st, swap, shut, synced, rep;
    if (xmlHasProp(n, X("id")) == nullptr || !read_number(n, "id", 0x7fffffff, 0, &id)) return false;
    // Defaults are those of a newly added device.
    st = 1, swap = 0, shut = 1, synced = 0, rep = 255;
    for (xmlNode *c = n->children; c; c = c->next) {
        if (is_element(c, "MirrorStatus")) {
            if (!read_number(c, "state", 255, 1, &st) || !read_number(c, "swapState", 255, 0, &swap) ||
                !read_number(c, "shutdownState", 255, 1, &shut) ||
                !read_number(c, "sectorsSynced", 0xffffffffUL, 0, &synced))
                return false;
        } else if (is_element(c, "ReplicationStatus")) {
            if (!read_number(c, "state", 255, 255, &rep)) return false;
        }
    }
    auto *d = static_cast<DIVirtualDev *>(calloc(1, sizeof(DIVirtualDev)));
    if (d == nullptr) return false;
    d->id = int(id);
    d->mirrorStatus = {uint8_t(st), uint8_t(swap), uint8_t(shut), uint32_t(synced)};
    d->replicationStatus.state = uint8_t(rep);
    if (!append_vdev(res, d)) {
        free(d);
        return false;
    }
    return true;
}

std::string default_dynamic_file() {
    char dir[512];
    if (!XMLGetConfPathByVID(0, dir, sizeof dir)) return "";
    return std::string(dir) + "/brevan.dat";
}

int write_all(int fd, const void *buf, size_t len) {
    const char *p = static_cast<const char *>(buf);
    while (len > 0) {
        ssize_t n = write(fd, p, len);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return -errno;
        p += n;
        len -= size_t(n);
    }
    return 0;
}

// Replaces path with the bytes: a crash leaves either the old file or the new one, never a mix.
int replace_file(const std::string &path, const void *buf, size_t len) {
    std::string tmp = path + ".tmp." + std::to_string(getpid());
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return -errno;
    int rc = write_all(fd, buf, len);
    if (rc == 0 && fsync(fd) != 0) rc = -errno;
    if (close(fd) != 0 && rc == 0) rc = -errno;
    if (rc == 0 && rename(tmp.c_str(), path.c_str()) != 0) rc = -errno;
    if (rc != 0) {
        unlink(tmp.c_str());
        return rc;
    }
    std::string dir = path.substr(0, path.rfind('/') == std::string::npos ? 0 : path.rfind('/'));
    int dfd = open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        fsync(dfd);
        close(dfd);
    }
    return 0;
}

}  // namespace

int getNodeName(char *buffer, size_t size) {
    char host[256] = {0};
    if (buffer == nullptr || size == 0 || gethostname(host, sizeof host - 1) != 0) return -1;
    host[strcspn(host, ".")] = '\0';
    if (host[0] == '\0' || strlen(host) >= size) return -1;
    strcpy(buffer, host);
    return 0;
}

int XMLGetConfPathByVID(int /*vid*/, char *buffer, size_t size) {
    char node[256];
    if (getNodeName(node, sizeof node) != 0) return 0;
    int n = snprintf(buffer, size, "%s/etc/%s", bv_home().c_str(), node);
    return n > 0 && size_t(n) < size;
}

DynamicInfo *readDynamicInfo(const char *path) {
    std::string file = path ? path : default_dynamic_file();
    if (file.empty()) return nullptr;
    xmlDoc *doc = xmlReadFile(file.c_str(), nullptr,
                              XML_PARSE_NONET | XML_PARSE_NOBLANKS | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    if (doc == nullptr) {
        tlog_msg(1, "readDynamicInfo: cannot parse %s", file.c_str());
        return nullptr;
    }
    xmlNode *top = xmlDocGetRootElement(doc);
    // A document type declaration could define entities; the file format has none.
    if (doc->intSubset != nullptr || top == nullptr || !is_element(top, "DynamicInfo")) {
        tlog_msg(0, "readDynamicInfo: %s is not a dynamic configuration", file.c_str());
        xmlFreeDoc(doc);
        return nullptr;
    }
    auto *info = static_cast<DynamicInfo *>(calloc(1, sizeof(DynamicInfo)));
    bool ok = info != nullptr;
    if (ok) {
        xmlChar *name = xmlGetProp(top, X("name"));
        info->name = strdup(name ? reinterpret_cast<const char *>(name) : "");
        xmlFree(name);
        ok = info->name != nullptr;
    }
    for (xmlNode *sec = top->children; ok && sec; sec = sec->next) {
        if (!is_element(sec, "SANResources")) continue;
        for (xmlNode *d = sec->children; ok && d; d = d->next)
            if (is_element(d, "VirtualDev")) ok = parse_vdev(d, &info->sanResource);
    }
    xmlFreeDoc(doc);
    if (!ok) {
        tlog_msg(0, "readDynamicInfo: bad virtual device entry in %s", file.c_str());
        freeDynamicInfo(info);
        return nullptr;
    }
    return info;
}

int writeDynamicInfo(const char *path, const DynamicInfo *info) {
    std::string file = path ? path : default_dynamic_file();
    if (file.empty() || info == nullptr) return -EINVAL;
    xmlDoc *doc = xmlNewDoc(X("1.0"));
    xmlNode *top = xmlNewNode(nullptr, X("DynamicInfo"));
    xmlDocSetRootElement(doc, top);
    xmlNewProp(top, X("name"), X(info->name ? info->name : ""));
    xmlNode *res = xmlNewChild(top, nullptr, X("SANResources"), nullptr);
    for (int i = 0; i < info->sanResource.virtualDevCount; ++i) {
        const DIVirtualDev *d = info->sanResource.virtualDev[i];
        if (d == nullptr) continue;
        xmlNode *v = xmlNewChild(res, nullptr, X("VirtualDev"), nullptr);
        xmlNewProp(v, X("id"), X(std::to_string(d->id).c_str()));
        xmlNode *m = xmlNewChild(v, nullptr, X("MirrorStatus"), nullptr);
        xmlNewProp(m, X("state"), X(std::to_string(d->mirrorStatus.state).c_str()));
        xmlNewProp(m, X("swapState"), X(std::to_string(d->mirrorStatus.swapState).c_str()));
        xmlNewProp(m, X("shutdownState"), X(std::to_string(d->mirrorStatus.shutdownState).c_str()));
        xmlNewProp(m, X("sectorsSynced"), X(std::to_string(d->mirrorStatus.sectorsSynced).c_str()));
        xmlNode *r = xmlNewChild(v, nullptr, X("ReplicationStatus"), nullptr);
        xmlNewProp(r, X("state"), X(std::to_string(d->replicationStatus.state).c_str()));
    }
    xmlChar *mem = nullptr;
    int len = 0;
    xmlDocDumpFormatMemoryEnc(doc, &mem, &len, "UTF-8", 1);
    xmlFreeDoc(doc);
    if (mem == nullptr) return -ENOMEM;
    int rc = replace_file(file, mem, size_t(len));
    xmlFree(mem);
    if (rc != 0) tlog_msg(0, "writeDynamicInfo: cannot write %s (%d)", file.c_str(), rc);
    return rc;
}

int cacheDynamicInfo(const char *path, const DynamicInfo *info) {
    return writeDynamicInfo(path, info);
}

void freeDynamicInfo(DynamicInfo *info) {
    if (info == nullptr) return;
    for (int i = 0; i < info->sanResource.virtualDevCount; ++i) free(info->sanResource.virtualDev[i]);
    freePtrArray(reinterpret_cast<void **>(info->sanResource.virtualDev));
    free(info->name);
    free(info);
}

DIVirtualDev *getDIVirtualDev(DynamicInfo *info, int vid) {
    if (info == nullptr) return nullptr;
    for (int i = 0; i < info->sanResource.virtualDevCount; ++i) {
        DIVirtualDev *d = info->sanResource.virtualDev[i];
        if (d && d->id == vid) return d;
    }
    return nullptr;
}
