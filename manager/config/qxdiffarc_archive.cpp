// The per-node archive of configuration differences: staged copies, difference sets, tarballs, packs.
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "cfg_trace.h"
#include "mgr_spawn.h"
#include "qxdiffarc.h"
#include "qxutil.h"

namespace {

constexpr mode_t kDirMode = 0700;
// Sets are numbered n % kStageSets, 00 to 99, so two digits are enough and the sorted file names
// follow the filing order.
constexpr int kStageSets = 100;      // difference sets per tarball
constexpr int kKeptTarballs = 999;   // pruned back to this many
constexpr size_t kCounterLine = 128; // bytes of a counter or instance file read
constexpr const char *kTar = "/bin/tar", *kGzip = "/bin/gzip", *kCp = "/bin/cp";

// lstat also reports a dangling link, so a name that is taken counts as existing even where its
// target does not.
bool exists(const std::string &p) {
    struct stat st;
    return lstat(p.c_str(), &st) == 0;
}
// Unlike exists, this follows links, so a link to a directory passes.
bool isDir(const std::string &p) {
    struct stat st;
    return stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}
// Makes one level. A directory that is already there counts as success and keeps its mode; a plain
// file of that name is a failure.
bool mkdir0700(const std::string &p) {
    return mkdir(p.c_str(), kDirMode) == 0 || (errno == EEXIST && isDir(p));
}

// Runs a tool with its argument vector, output discarded; true when it exited 0.
bool run(const char *tool, const std::vector<std::string> &args) {
    // args[0] is the name the tool sees as its own, so the trace below shows args[1], the first
    // real argument.
    bool ok = mgr_run_quiet(tool, args) == MgrRun::Ok;
    if (!ok) CFG_TRACE(1, "%s %s failed", tool, args.size() > 1 ? args[1].c_str() : "");
    return ok;
}

// Returning 0 keeps nftw walking after an entry that could not be removed, so the rest of the tree
// still goes.
int removeEntry(const char *p, const struct stat *, int, struct FTW *) {
    remove(p);
    return 0;
}
void rmtree(const std::string &p) {
    // FTW_DEPTH visits a directory after its contents, when remove can succeed on it; FTW_PHYS
    // removes a link itself instead of walking into its target.
    nftw(p.c_str(), removeEntry, 8, FTW_DEPTH | FTW_PHYS);
}

// readdir gives no order, so the names are sorted here; qxdiffarcPack relies on that when it takes
// the greatest names from the end. A directory that cannot be opened gives an empty list, and ok
// tells it from an empty directory.
std::vector<std::string> entries(const std::string &dir, bool *ok = nullptr) {
    std::vector<std::string> out;
    DIR *d = opendir(dir.c_str());
    if (ok) *ok = d != nullptr;
    if (!d) return out;
    while (dirent *e = readdir(d))
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) out.push_back(e->d_name);
    closedir(d);
    std::sort(out.begin(), out.end());
    return out;
}

// A counter or instance file: one line of at most kCounterLine bytes; missing or empty is "".
std::string readLine(const std::string &p) {
    char buf[kCounterLine + 1] = {};
    // "e" opens with close-on-exec, so a tool started meanwhile does not inherit the descriptor.
    FILE *f = fopen(p.c_str(), "re");
    if (!f) return "";
    if (!fgets(buf, sizeof buf, f)) buf[0] = '\0';
    fclose(f);
    return buf;
}
// A missing or empty counter file reads as 0, which is how a new archive starts counting.
int readCounter(const std::string &p) {
    return atoi(readLine(p).c_str());
}
// Written whole: a temporary file beside it, synced, renamed.
bool writeText(const std::string &p, const std::string &text) {
    // The temporary name lies in the same directory because rename cannot cross file systems.
    // mkostemp replaces the X's in place, so tmp holds the real name afterwards.
    std::string tmp = p + ".tmp.XXXXXX";
    int fd = mkostemp(&tmp[0], O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = write(fd, text.data(), text.size()) == ssize_t(text.size()) && fsync(fd) == 0;
    // close comes first in the expression so that the descriptor is released even after a failed
    // write.
    ok = close(fd) == 0 && ok;
    if (ok && rename(tmp.c_str(), p.c_str()) == 0) return true;
    unlink(tmp.c_str());
    return false;
}

class FileLock {
  public:
    // The lock lasts as long as the object. Copying is disabled because two owners would release
    // and close the same descriptor.
    explicit FileLock(const std::string &p) : fd_(qxLock(p.c_str(), 1)) {}
    ~FileLock() {
        if (fd_ >= 0) {
            qxLockfd(fd_, 6, 2);
            close(fd_);
        }
    }
    FileLock(const FileLock &) = delete;
    FileLock &operator=(const FileLock &) = delete;

  private:
    int fd_;
};

std::string etcDir() {
    char b[512];
    return XML_BREVAN_SUBDIR("etc", b, sizeof b) ? b : "";
}
std::string homeDir() {
    char b[512];
    return XML_BREVAN_HOME_DIR(b, sizeof b) ? b : "";
}
std::string ownNode() {
    char b[256];
    return getNodeName(b, sizeof b) == 0 ? b : "";
}
std::string confName(const char *ext) {
    char b[64];
    return XML_BREVAN_FNAME_EXT(ext, b, sizeof b) ? b : "";
}
std::string archiveOfNode(const std::string &node) {
    return homeDir() + "/archive/" + node + "/history";
}

struct Instances {
    int v[4] = {0, 0, 0, 0};  // instances 1, 2, 3, 4
    void into(GetXMLRes_arc *r) const {
        r->tesselInstance = v[0];
        r->dynamicInstance = v[1];
        r->nasInstance = v[2];
        r->clientListInstance = v[3];
    }
    std::string text() const {
        return std::to_string(v[0]) + "," + std::to_string(v[1]) + "," + std::to_string(v[2]) + "," +
               std::to_string(v[3]);
    }
    // A short line leaves the numbers read so far in v: "5,6" sets v[0] and v[1] and returns
    // false. A caller that needs whole values must reset them, as qxdiffarcCreate does.
    bool parse(const std::string &t) { return sscanf(t.c_str(), "%d,%d,%d,%d", &v[0], &v[1], &v[2], &v[3]) == 4; }
};

std::string getBuildInfo(const Tessel *t) {
    for (int i = 0; i < t->tesselInfo.itemCount; i++) {
        const InfoItem *it = t->tesselInfo.items[i];
        if (it && it->name && strcmp(it->name, "Server Version") == 0) return it->value ? it->value : "";
    }
    // The one-byte string differs even from "", the result for an item without a value. Two
    // configurations that both lack the item compare equal and are therefore diffed.
    return std::string(1, '\0');  // none: never equal to a value
}

// Removes the tarball with the smallest time of the completed folder; false when there is none.
bool pruneOldest(const std::string &completed) {
    std::string best;
    long long bestT = LLONG_MAX;
    for (const std::string &n : entries(completed)) {
        // rfind finds the last marker, so a node name that itself contains "-archive-" does not
        // shift the time. The size test guards the subtraction in the suffix comparison.
        size_t at = n.rfind("-archive-");
        if (at == std::string::npos || n.size() < 7 || n.compare(n.size() - 7, 7, ".tar.gz") != 0) continue;
        // 9 is the length of "-archive-". atoll stops at the first character that is not a digit,
        // so "n-archive-1000.3.tar.gz" gives 1000.
        long long t = atoll(n.c_str() + at + 9);
        // Equal times fall back to the smaller name, which makes the choice independent of the
        // listing.
        if (t < bestT || (t == bestT && n < best)) bestT = t, best = n;
    }
    return !best.empty() && unlink((completed + "/" + best).c_str()) == 0;
}

int prune(const std::string &A, int m) {
    while (m > kKeptTarballs && pruneOldest(A + "/completed")) m--;
    // m goes down once for each tarball removed: 1000 needs one removal to reach 999. When
    // pruneOldest removes nothing the loop ends, and m keeps the higher count.
    return m;
}

}  // namespace

// Finds the archive that belongs to a path, makes its folders and hands back its place and node.
// With "/x/etc" as the etc directory, "/x/etc/n1/a.conf" gives node n1 and the archive under the
// home directory. A path elsewhere gets "/history" appended and belongs to the own node. The
// result is 0 when the archive, its stage and its completed folder exist.
int mkFileDiffArcDir(const char *path, std::string *A, std::string *node) {
    std::string p = path ? path : "", etc = etcDir() + "/";
    if (!etc.empty() && p.compare(0, etc.size(), etc) == 0) {
        *node = p.substr(etc.size(), p.find('/', etc.size()) - etc.size());
        std::string home = homeDir();
        // mkdir0700 makes one level, so the parents come first. Their results need no test here:
        // without them the mkdir of *A below fails.
        mkdir0700(home + "/archive");
        mkdir0700(home + "/archive/" + *node);
        *A = archiveOfNode(*node);
    } else {
        *node = ownNode();
        *A = p + "/history";
    }
    bool ok = mkdir0700(*A);
    // The call stands before "&& ok" so that it is tried even after an earlier failure.
    ok = mkdir0700(*A + "/stage") && ok;
    return mkdir0700(*A + "/completed") && ok ? 0 : -1;
}

std::string getArchiveStageDir(const std::string &A) {
    return A + "/stage";
}

// Turns the stage into one tarball: copy, tar, gzip, then delete the difference files from the
// stage. The copies of the configuration files stay behind, because the next comparison needs
// them. The counters are left to the caller, which resets n and raises m when this returns 0; the
// callers here hold both counter locks meanwhile.
int qxdiffarcStage(const std::string &A, const std::string &node) {
    if (!isDir(A) || access(A.c_str(), R_OK | X_OK) != 0) return -1;
    std::string S = getArchiveStageDir(A), completed = A + "/completed";
    std::string name = node + "-archive-" + std::to_string(long(time(nullptr)));
    // A name no earlier staging used: neither a copy nor a tarball of it may be replaced.
    std::string base = name;
    // Two stagings within one second would share a name. The second gets ".0", a third ".1", and
    // so on.
    for (int i = 0; exists(A + "/" + name) || exists(completed + "/" + name + ".tar.gz"); i++)
        name = base + "." + std::to_string(i);
    std::string copy = A + "/" + name, tar = completed + "/" + name + ".tar";
    // Without a stage directory an empty folder is archived, since tar below needs something of
    // that name.
    bool ok = !isDir(S) || run(kCp, {"cp", "-R", "-p", "--", S, copy});
    if (ok && !isDir(copy)) ok = mkdir0700(copy);
    unlink(tar.c_str());
    // -C makes the member names start at the archive's own folder name instead of the full path,
    // and "--" keeps a name that begins with a dash from being read as an option.
    ok = ok && run(kTar, {"tar", "-c", "-f", tar, "-C", A, "--", name});
    // gzip replaces the .tar with a .tar.gz, the suffix that pruneOldest looks for.
    ok = ok && run(kGzip, {"gzip", "-9", "--", tar});
    // The copy was needed for tar alone, so it goes on success and on failure.
    rmtree(copy);
    if (!ok) {
        unlink(tar.c_str());
        unlink((tar + ".gz").c_str());
        return -1;
    }
    // Deleting starts once the tarball is complete; a failure above returns with the stage
    // untouched. Matching "diff" anywhere in the name covers adiff, bdiff, diff and initdiff.
    for (const std::string &e : entries(S)) {
        struct stat st;
        std::string p = S + "/" + e;
        if (e.find("diff") != std::string::npos && lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
            unlink(p.c_str()) != 0)
            break;
    }
    return 0;
}

// instancesHeld: the caller holds the lock of A/.instances already (a second one would wait for it).
static int createInitDiffIn(const std::string &A, bool instancesHeld) {
    if (!isDir(A)) return -1;
    // The pointer makes the lock optional: it stays null when the caller holds it, and otherwise
    // releases it on return.
    std::unique_ptr<FileLock> lock(instancesHeld ? nullptr : new FileLock(A + "/.instances"));
    Instances in;
    // A missing or empty instance file leaves the numbers at 0.
    in.parse(readLine(A + "/.instances"));
    GetXMLRes_arc rec{};
    in.into(&rec);
    std::string S = getArchiveStageDir(A);
    bool any = false;
    XMLDiffList l;
    // The two client files are read only when the main configuration can be read; otherwise their
    // instance numbers are set to 0 to match the absent differences.
    if (Tessel *t = readTessel((S + "/" + confName(".conf")).c_str())) {
        if (xdInsertTessel(t, &l) > 0) rec.tesselDiffs_len = l.count, rec.tesselDiffs_val = l.nodes, any = true;
        freeTessel(t);
        if (NASConfig *n = ReadNASConfig((S + "/nas.conf").c_str())) {
            if (xdInsertNASConfig(n, &l) > 0) rec.nasDiffs_len = l.count, rec.nasDiffs_val = l.nodes, any = true;
            freeNASConfig(n);
        }
        if (WindowsClientList *w = ReadWindowsClientList((S + "/nasuser.conf").c_str())) {
            if (xdInsertWindowsClientList(w, &l) > 0)
                rec.clientListDiffs_len = l.count, rec.clientListDiffs_val = l.nodes, any = true;
            freeWindowsClientList(w);
        }
    } else {
        rec.nasInstance = 0;
        rec.clientListInstance = 0;
    }
    // The staged dynamic copy is what staging stores.
    if (DynamicInfo *d = readDynamicInfo((S + "/" + confName(".dat") + ".cache").c_str())) {
        if (insertDTessel(d, &l) > 0) rec.dynamicDiffs_len = l.count, rec.dynamicDiffs_val = l.nodes, any = true;
        freeDynamicInfo(d);
    }
    // With nothing inserted no initdiff is written, and the result is still 0.
    int rc = any ? qxdiffarcAllXMLWrite((S + "/initdiff").c_str(), &rec) : 0;
    qxdiffarcFreeRecord(&rec);
    return rc;
}

int qxdiffarcCreateInitDiff(const char *node) {
    return createInitDiffIn(archiveOfNode(node ? node : ownNode()), false);
}

// Files a made set: renames it into the stage under the next number; stages the hundredth.
static int allXMLSave(const std::string &ahead, const std::string &back, const std::string &A,
                      const std::string &node) {
    // The stage lock is taken before the tarball lock here, in flushIn and in qxdiffarcSave;
    // opposite orders could leave two processes waiting for each other. Both counters are read
    // under the locks, so two processes cannot take the same number.
    FileLock stageLock(A + "/.counter");
    std::string mc = A + "/completed/.counter";
    FileLock tarLock(mc);
    int n = readCounter(A + "/.counter"), m = readCounter(mc);
    std::string S = getArchiveStageDir(A);
    char num[8];
    snprintf(num, sizeof num, "%02d", n % kStageSets);
    int rc = rename(ahead.c_str(), (S + "/adiff" + num).c_str());
    rc = rename(back.c_str(), (S + "/bdiff" + num).c_str()) == 0 && rc == 0 ? 0 : -1;
    // Only a set whose two halves were both moved is counted.
    if (rc == 0) n++;
    if (n >= kStageSets) {
        // qxdiffarcCreate, the caller, holds the instances lock, hence true. The initial
        // difference is written before staging so that it travels in the same tarball.
        createInitDiffIn(A, true);
        // With n read as 99 the set becomes adiff99 and bdiff99, n reaches 100 and staging runs.
        // On success n returns to 0 and m rises by one; on failure n stays at 100 or more, so the
        // next filing tries again.
        if (qxdiffarcStage(A, node) == 0) n = 0, m++;
    }
    m = prune(A, m);
    writeText(mc, std::to_string(m));
    writeText(A + "/.counter", std::to_string(n));
    return rc;
}

static int flushIn(const std::string &A, const std::string &node, bool instancesHeld) {
    std::string S = getArchiveStageDir(A);
    if (!isDir(A) || !isDir(S)) return -1;
    std::string mc = A + "/completed/.counter";
    FileLock stageLock(A + "/.counter");
    FileLock tarLock(mc);
    int n = readCounter(A + "/.counter"), m = readCounter(mc);
    bool pending = false;
    // Copies of configuration files alone do not count as pending, so flushing a stage without
    // differences makes no tarball.
    for (const std::string &e : entries(S)) pending = pending || e.find("diff") != std::string::npos;
    if (pending) {
        createInitDiffIn(A, instancesHeld);
        if (qxdiffarcStage(A, node) == 0) n = 0, m++;
    }
    // Here 1000 tarballs are left alone, while 1001 are pruned twice, down to 999. allXMLSave
    // prunes as soon as 999 is exceeded.
    if (m > kKeptTarballs + 1) m = prune(A, m);
    writeText(mc, std::to_string(m));
    writeText(A + "/.counter", std::to_string(n));
    return 0;
}

int qxdiffarcFlushStage(const char *nodeName) {
    std::string node = nodeName ? nodeName : ownNode();
    return flushIn(archiveOfNode(node), node, false);
}

// Compares the current configuration files with their staged copies and files the result as a set.
// The ahead record turns the staged version into the current one, the back record undoes it. Both
// are written into the archive folder first, then the staged copies are replaced and allXMLSave
// moves the records into the stage. The return value is 1 on each path, so it does not tell
// whether a set was filed.
int qxdiffarcCreate(const char *path) {
    if (path == nullptr) return 1;
    std::string A, node, p = path;
    if (mkFileDiffArcDir(path, &A, &node) != 0) return 1;
    std::string D = p.substr(0, p.rfind('/')), S = getArchiveStageDir(A);
    GetXMLRes_arc ahead{}, back{};
    Instances now;
    if (QXDB *db = qxGetDB()) {
        // Instances are numbered from 1 and v from 0, hence k + 1. A negative answer is stored as
        // 0.
        for (int k = 0; k < 4; k++) now.v[k] = std::max(0, qxGetInstance(db, node.c_str(), k + 1));
        qxCloseDB(db);
    }
    now.into(&ahead);
    // Held until return, so another run cannot compare against the same staged copies or replace
    // them in between.
    FileLock lock(A + "/.instances");
    Instances last = now;
    // On a first run there is no earlier line, and the back record gets the current numbers.
    // Assigning now again also discards a partly parsed line.
    if (!last.parse(readLine(A + "/.instances"))) last = now;
    last.into(&back);

    int changed = 0;
    std::vector<std::pair<std::string, std::string>> copies;  // current -> staged
    std::string conf = confName(".conf");
    {
        std::string cur = D + "/" + conf, st = S + "/" + conf;
        // On a first run there is no staged copy, so b stays null, nothing is compared, and the
        // file is merely copied to the stage later.
        Tessel *a = readTessel(cur.c_str()), *b = exists(st) ? readTessel(st.c_str()) : nullptr;
        if (a && b && getBuildInfo(a) == getBuildInfo(b)) {
            XMLDiffList l;
            if (xdDiffTessel(a, b, &l) > 0) {
                ahead.tesselDiffs_len = l.count, ahead.tesselDiffs_val = l.nodes;
                if (xdDiffTessel(b, a, &l) > 0) back.tesselDiffs_len = l.count, back.tesselDiffs_val = l.nodes;
                changed++;
            }
        } else if (exists(st)) {
            // Reached when the versions differ or one of the two files cannot be read. What was
            // collected so far goes into a tarball and changed is not raised, so this file adds no
            // differences. The instances lock is held here, hence true.
            flushIn(A, node, true);
            mkFileDiffArcDir(path, &A, &node);
        }
        freeTessel(a);
        freeTessel(b);
        copies.emplace_back(cur, st);
    }
    // The same comparison for the other three files, which have no version check. The two member
    // pointers choose the fields that take the differences in both records.
    auto other = [&](const std::string &file, auto reader, auto freer, auto differ, uint32_t GetXMLRes_arc::*len,
                     XMLNode_diff *GetXMLRes_arc::*val) {
        std::string cur = D + "/" + file, st = S + "/" + file;
        auto *a = reader(cur.c_str());
        auto *b = exists(st) ? reader(st.c_str()) : nullptr;
        XMLDiffList l;
        if (a && b && differ(a, b, &l) > 0) {
            ahead.*len = l.count, ahead.*val = l.nodes;
            if (differ(b, a, &l) > 0) back.*len = l.count, back.*val = l.nodes;
            changed++;
        }
        if (a) freer(a);
        if (b) freer(b);
        copies.emplace_back(cur, st);
    };
    other("nas.conf", ReadNASConfig, freeNASConfig, xdDiffNASConfig, &GetXMLRes_arc::nasDiffs_len,
          &GetXMLRes_arc::nasDiffs_val);
    other("nasuser.conf", ReadWindowsClientList, freeWindowsClientList, xdDiffWindowsClientList,
          &GetXMLRes_arc::clientListDiffs_len, &GetXMLRes_arc::clientListDiffs_val);
    other(confName(".dat") + ".cache", readDynamicInfo, freeDynamicInfo, diffDTessel,
          &GetXMLRes_arc::dynamicDiffs_len, &GetXMLRes_arc::dynamicDiffs_val);

    // A set that cannot be written whole is not filed, and the stage keeps the copies it compares with.
    std::string aheadPath = A + "/ahead.diff", backPath = A + "/back.diff";
    // No change counts as written: nothing is filed, but the staged copies and the instance line
    // are still refreshed.
    bool written = changed == 0 || (qxdiffarcAllXMLWrite(backPath.c_str(), &back) == 0 &&
                                    qxdiffarcAllXMLWrite(aheadPath.c_str(), &ahead) == 0);
    if (written) {
        // The copies are replaced before filing because a hundredth set makes createInitDiffIn
        // read the stage, which must then show the current state. A current file that is missing
        // leaves its staged copy as it was.
        for (auto &[cur, st] : copies)
            if (exists(cur)) run(kCp, {"cp", "-p", "--", cur, st});
        if (changed) allXMLSave(aheadPath, backPath, A, node);
        writeText(A + "/.instances", now.text());
    } else {
        unlink(aheadPath.c_str());
        unlink(backPath.c_str());
    }
    qxdiffarcFreeRecord(&ahead);
    qxdiffarcFreeRecord(&back);
    return 1;
}

// Files one ready-made difference, which is moved and not copied, so diffPath must be on the
// archive's file system and is gone on success.
int qxdiffarcSave(const char *diffPath, const char *confPath, const char *srcPath) {
    if (confPath == nullptr || diffPath == nullptr) return -1;
    std::string A, node, c = confPath;
    if (mkFileDiffArcDir(confPath, &A, &node) != 0) return -1;
    std::string S = getArchiveStageDir(A), mc = A + "/completed/.counter";
    FileLock stageLock(A + "/.counter");
    FileLock tarLock(mc);
    int n = readCounter(A + "/.counter"), m = readCounter(mc);
    // For a path without a slash, npos + 1 wraps to 0 and the whole string is the name.
    std::string B = S + "/" + c.substr(c.rfind('/') + 1);
    // A zero counter or a missing base copy starts a new series: what the stage holds is put into
    // a tarball, numbering restarts at 00, and srcPath becomes the base for the differences to
    // come.
    if (n == 0 || !exists(B)) {
        if (!entries(S).empty() && qxdiffarcStage(A, node) == 0) m++;
        n = 0;
        if (srcPath) run(kCp, {"cp", "-p", "--", srcPath, B});
    }
    char num[8];
    snprintf(num, sizeof num, "%02d", n % kStageSets);
    int rc = rename(diffPath, (S + "/diff" + num).c_str()) == 0 ? 0 : -1;
    if (rc == 0) n++;
    if (n >= kStageSets && qxdiffarcStage(A, node) == 0) n = 0, m++;
    // Pruned like the other entry points: resetting the counter would leave tarballs uncounted.
    if (m > kKeptTarballs + 1) m = prune(A, m);
    writeText(mc, std::to_string(m));
    writeText(A + "/.counter", std::to_string(n));
    return rc;
}

// Packs finished tarballs into one in dest. It returns -1 for a missing archive or destination and
// for failed steps, -2 for a missing completed folder, and 0 on success or when that folder is
// empty; in the empty case result is not written.
int qxdiffarcPack(const char *nodeName, int count, const char *dest, const char *packName, char *result,
                  size_t resultSize) {
    std::string node = nodeName ? nodeName : ownNode(), A = archiveOfNode(node), completed = A + "/completed";
    if (!isDir(A) || dest == nullptr || !isDir(dest)) return -1;
    if (!isDir(completed)) return -2;
    std::vector<std::string> all = entries(completed);
    if (all.empty()) return 0;
    std::string name;
    // The name must stay a single entry below dest, because that path is removed with rmtree
    // before use. A name that does not qualify is replaced by the generated one.
    if (packName && *packName && !strchr(packName, '/') && strcmp(packName, "..") != 0 && strcmp(packName, ".") != 0) {
        name = packName;
    } else {
        time_t now = time(nullptr);
        struct tm tm;
        localtime_r(&now, &tm);
        char b[300];
        snprintf(b, sizeof b, "%s-archive-pack-%04d-%02d-%02d-%02d.%02d.%02d", node.c_str(), tm.tm_year + 1900,
                 tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
        name = b;
    }
    std::string P = std::string(dest) + "/" + name;
    rmtree(P);
    if (!mkdir0700(P)) return -1;
    std::vector<std::string> take;
    for (const std::string &e : all) {
        struct stat st;
        if (lstat((completed + "/" + e).c_str(), &st) != 0) {
            rmtree(P);
            return -1;
        }
        // Leaves out the counter, its lock file and temporary files of writeText.
        bool plain = S_ISREG(st.st_mode) && e != ".counter" && e != "..counter.lock" && e.find(".tmp.") == std::string::npos;
        // A count of 0 or less takes each .gz file; a positive count considers plain files of
        // whatever suffix.
        if (count <= 0 ? (plain && e.size() > 3 && e.compare(e.size() - 3, 3, ".gz") == 0) : plain) take.push_back(e);
    }
    // The list is sorted, so its end holds the greatest names: five entries and a count of 3 drop
    // the first two.
    if (count > 0 && take.size() > size_t(count)) take.erase(take.begin(), take.end() - count);
    for (const std::string &e : take) run(kCp, {"cp", "-p", "--", completed + "/" + e, P + "/" + e});
    std::string tar = P + ".tar";
    unlink(tar.c_str());
    // gzip without a force option does not silently replace its output, so an earlier pack of the
    // same name is removed first.
    unlink((tar + ".gz").c_str());
    // Filled before tar runs, so the path is set even when the result is -1.
    if (result && resultSize) snprintf(result, resultSize, "%s.tar.gz", P.c_str());
    bool ok = run(kTar, {"tar", "-c", "-f", tar, "-C", dest, "--", name}) && run(kGzip, {"gzip", "-9", "--", tar});
    rmtree(P);
    return ok ? 0 : -1;
}
