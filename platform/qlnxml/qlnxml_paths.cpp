// Settings and the product's paths.
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <string>
#include <unistd.h>

#include "bv_sysroot.h"
#include "qlnxml.h"
#include "qlnxml_internal.h"

namespace qlnxml {

// Answers whole text or an empty string, so a caller can't take a cut path for a real one. The
// terminator needs room too: a buffer of 5 takes "abcd" but refuses "abcde".
bool putAnswer(char *buffer, size_t size, const std::string &text) {
    if (buffer == nullptr || size == 0) return false;
    if (text.size() >= size) {
        buffer[0] = '\0';
        return false;
    }
    memcpy(buffer, text.c_str(), text.size() + 1);
    return true;
}

// Trailing slashes go so that callers can append "/etc/" and the like; a lone "/" stays.
std::string productHome() {
    std::string h = bv_home();
    while (h.size() > 1 && h.back() == '/') h.pop_back();
    return h;
}

// A name that passes stays one level below its parent folder. The ".." test is on any position, so
// "a..b" is refused as well.
bool isFolderName(const char *name) {
    return name && *name && strchr(name, '/') == nullptr && strcmp(name, ".") != 0 &&
           strstr(name, "..") == nullptr;
}

// Empty when the host has no usable name; callers must test for that before appending a file name.
std::string nodeFolder() {
    char node[256];
    if (getNodeName(node, sizeof node) != 0) return "";
    return productHome() + "/etc/" + node;
}

std::string ownFile(const char *name) {
    std::string dir = nodeFolder();
    return dir.empty() ? "" : dir + "/" + name;
}

// Null equals nothing here, not even another null.
bool sameText(const char *a, const char *b) {
    return a && b && strcasecmp(a, b) == 0;
}

}  // namespace qlnxml

using namespace qlnxml;

namespace {

// Slashes inside the text stay: "/a/b/" becomes "a/b". Null gives an empty string.
std::string trimmed(const char *s) {
    std::string t = s ? s : "";
    while (!t.empty() && t.back() == '/') t.pop_back();
    while (!t.empty() && t.front() == '/') t.erase(0, 1);
    return t;
}

}  // namespace

// The host name up to its first dot, so "srv1.local" gives "srv1". On failure the buffer is left
// untouched.
int getNodeName(char *buffer, size_t size) {
    // Zeroed, with one byte held back from gethostname, so the name stays terminated even when it
    // is cut.
    char host[256] = {0};
    if (buffer == nullptr || size == 0 || gethostname(host, sizeof host - 1) != 0) return -1;
    host[strcspn(host, ".")] = '\0';
    if (host[0] == '\0' || strlen(host) >= size) return -1;
    strcpy(buffer, host);
    return 0;
}

// A variable that is set but empty counts as unset. A set value is taken as it stands, while an
// absolute default is mapped by bv_path.
char *XMLGetEnv(const char *name, char *buffer, const char *dflt, size_t size) {
    if (name == nullptr) {
        putAnswer(buffer, size, "");
        return nullptr;
    }
    const char *v = getenv(name);
    std::string answer;
    if (v != nullptr && *v != '\0')
        answer = v;
    else if (strcmp(name, "BVHOME") == 0)
        answer = productHome();  // the default home lies below the system root
    else if (dflt && dflt[0] == '/')
        answer = bv_path(dflt);
    else
        answer = dflt ? dflt : "";
    return putAnswer(buffer, size, answer) ? buffer : nullptr;
}

// The pointer holds until the same thread calls this again; other threads have their own string.
const char *XML_BREVAN_HOME_DIR() {
    thread_local std::string answer;
    answer = productHome();
    return answer.c_str();
}

char *XML_BREVAN_HOME_DIR(char *buffer, size_t size) {
    return putAnswer(buffer, size, productHome()) ? buffer : nullptr;
}

char *XML_BREVAN_SUBDIR(const char *name, char *buffer, size_t size) {
    std::string sub = trimmed(name);
    if (sub.empty()) {
        putAnswer(buffer, size, "");
        return nullptr;
    }
    return putAnswer(buffer, size, productHome() + "/" + sub) ? buffer : nullptr;
}

// An empty subdir puts the file directly below the home; an empty file name is refused.
char *XML_BREVAN_SUBDIR_FILE(const char *subdir, const char *file, char *buffer, size_t size) {
    std::string sub = trimmed(subdir), f = trimmed(file);
    if (f.empty()) {
        putAnswer(buffer, size, "");
        return nullptr;
    }
    std::string answer = productHome() + (sub.empty() ? "" : "/" + sub) + "/" + f;
    return putAnswer(buffer, size, answer) ? buffer : nullptr;
}

char *XML_BREVAN_FNAME_EXT(const char *ext, char *buffer, size_t size) {
    if (ext == nullptr || ext[0] != '.' || strchr(ext, '/') != nullptr) {
        putAnswer(buffer, size, "");
        return nullptr;
    }
    return putAnswer(buffer, size, std::string("brevan") + ext) ? buffer : nullptr;
}

// Answers 1 on success and 0 on failure, the reverse of getNodeName's convention.
int XMLGetConfFilename(char *buffer, size_t size) {
    std::string dir = nodeFolder();
    if (dir.empty()) {
        putAnswer(buffer, size, "");
        return 0;
    }
    return putAnswer(buffer, size, dir + "/brevan.conf");
}

// The folder comes from the record's name, not from this host, hence the isFolderName check before
// it enters a path.
int XMLGetConfFilenameByTessel(const Tessel *tessel, char *buffer, size_t size) {
    if (tessel == nullptr || !isFolderName(tessel->name)) {
        putAnswer(buffer, size, "");
        return 0;
    }
    return putAnswer(buffer, size, productHome() + "/etc/" + tessel->name + "/brevan.conf");
}

int XMLGetDynamicFilenameByTessel(const Tessel *tessel, char *buffer, size_t size) {
    if (tessel == nullptr || !isFolderName(tessel->name)) {
        putAnswer(buffer, size, "");
        return 0;
    }
    return putAnswer(buffer, size, productHome() + "/etc/" + tessel->name + "/brevan.dat");
}
