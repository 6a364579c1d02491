// Reads and writes a generated stored configuration of 2,000 virtual devices (4 sections a data set,
// a third mirrored, 200 tapes) and 100 SAN clients with 4,000 device assignments, and compares, in
// the same run and on the same file:
//   - readTessel + freeTessel against `xmllint --noout` (goal: within 3x);
//   - writeTessel (checks, canonical text, temporary file, fsync, rename, folder fsync) against a copy
//     of a file of the same size with fsync (goal: within 2x).
//   - xdDiffTessel of two versions that differ in 20 devices, and xdPatchDiffTessel of its result,
//     each against the read + parse + free above (goal: each within 2x).
// Each figure is the median of the runs; within a comparison the measured calls alternate run by run
// (anchor, subject, anchor, ...), so a change of the machine's load falls on both sides. The program
// prints the ratios and whether the goals are met.
//   bench_qlnxml [--runs N] [--dir FOLDER]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "qlnxml_diff.h"
#include "qlnxml_gen.h"
#include "qlnxml_model.h"

namespace {

// Runs the calls in turn, runs times round; the median milliseconds of each.
std::vector<double> alternatedMs(int runs, const std::vector<std::function<bool()>> &calls) {
    std::vector<std::vector<double>> ms(calls.size());
    for (int i = 0; i < runs; ++i)
        for (size_t c = 0; c < calls.size(); ++c) {
            auto t0 = std::chrono::steady_clock::now();
            if (!calls[c]()) {
                fprintf(stderr, "bench_qlnxml: a run failed\n");
                exit(1);
            }
            ms[c].push_back(
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
        }
    std::vector<double> medians;
    for (std::vector<double> &m : ms) {
        std::sort(m.begin(), m.end());
        medians.push_back(m[m.size() / 2]);
    }
    return medians;
}

// What `cp` and an fsync of the copy do, in this process.
bool copyWithFsync(const std::string &from, const std::string &to) {
    int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
    int out = open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    bool ok = in >= 0 && out >= 0;
    static char buf[1 << 17];
    while (ok) {
        ssize_t n = read(in, buf, sizeof buf);
        if (n <= 0) {
            ok = n == 0;
            break;
        }
        ok = write(out, buf, size_t(n)) == n;
    }
    ok = ok && fsync(out) == 0;
    if (in >= 0) close(in);
    if (out >= 0) ok = close(out) == 0 && ok;
    return ok;
}

}  // namespace

int main(int argc, char **argv) {
    int runs = 15;
    std::string dir;
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--runs") == 0 && i + 1 < argc)
            runs = atoi(argv[++i]);
        else if (strcmp(argv[i], "--dir") == 0 && i + 1 < argc)
            dir = argv[++i];
        else
            return fprintf(stderr, "usage: bench_qlnxml [--runs N] [--dir FOLDER]\n"), 2;
    }
    if (runs < 1) runs = 1;
    bool own = dir.empty();
    if (own) {
        const char *tmp = getenv("TMPDIR");
        std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/bench_qlnxml.XXXXXX";
        if (mkdtemp(tmpl.data()) == nullptr) return perror("mkdtemp"), 1;
        dir = tmpl;
    }
    std::string file = dir + "/brevan.conf", copy = dir + "/copy.conf", written = dir + "/written.conf";

    QlnxmlGenSize size;
    Tessel *t = qlnxmlGenerate(size);
    if (t == nullptr || writeTessel(file.c_str(), t) != 0)
        return fprintf(stderr, "bench_qlnxml: cannot write %s\n", file.c_str()), 1;
    struct stat st;
    stat(file.c_str(), &st);
    printf(
        "configuration: %d virtual devices (%d tapes, 1 in %d mirrored, %d sections a data set), %d clients, "
        "%d assignments; %s: %.1f MB\n",
        size.vdevs, size.tapes, size.mirrorEvery, size.sections, size.clients, size.assignments, file.c_str(),
        double(st.st_size) / 1e6);

    std::string xmllint = "xmllint --noout " + file;
    auto read = [&] {
        Tessel *back = readTessel(file.c_str());
        freeTessel(back);
        return back != nullptr;
    };
    std::vector<double> m = alternatedMs(runs, {read, [&] { return system(xmllint.c_str()) == 0; }});
    double readMs = m[0], lintMs = m[1];
    std::string cpSync = "cp " + file + " " + copy + " && sync " + copy;
    m = alternatedMs(runs, {[&] { return writeTessel(written.c_str(), t) == 0; },
                            [&] { return copyWithFsync(file, copy); },
                            [&] { return system(cpSync.c_str()) == 0; }});
    double writeMs = m[0], copyMs = m[1], cpMs = m[2];

    // The differ and patcher: 20 devices renamed.
    Tessel *changed = cloneTessel(t);
    for (int i = 0; i < 20 && changed && i * 97 < changed->virtualDevCount; i++) {
        VirtualDev *d = changed->virtualDevs[i * 97];
        free(d->name);
        d->name = strdup(("renamed" + std::to_string(i)).c_str());
    }
    XMLDiffList diff;
    if (changed == nullptr || xdDiffTessel(changed, t, &diff) != 1)
        return fprintf(stderr, "bench_qlnxml: no difference\n"), 1;
    std::vector<Tessel *> bases;
    for (int i = 0; i < runs; ++i) bases.push_back(cloneTessel(t));
    size_t next = 0;
    m = alternatedMs(runs, {read,
                            [&] {
                                XMLDiffList l;
                                bool ok = xdDiffTessel(changed, t, &l) == 1;
                                xdFreeDiffList(&l);
                                return ok;
                            },
                            [&] { return bases[next] && xdPatchDiffTessel(bases[next++], &diff.nodes[0]) == 0; }});
    double readAgainMs = m[0], diffMs = m[1], patchMs = m[2];
    // The patched records are the changed version.
    if (!qlnxml::compareRec(qlnxml::recType<Tessel>(), bases[0], changed).empty())
        return fprintf(stderr, "bench_qlnxml: the patch does not give the changed version\n"), 1;
    for (Tessel *b : bases) freeTessel(b);
    xdFreeDiffList(&diff);
    freeTessel(changed);

    double readRatio = readMs / lintMs, writeRatio = writeMs / copyMs;
    double diffRatio = diffMs / readAgainMs, patchRatio = patchMs / readAgainMs;
    printf("read + parse + free: %.1f ms; xmllint --noout: %.1f ms; ratio %.2f (goal 3.00: %s)\n", readMs,
           lintMs, readRatio, readRatio <= 3.0 ? "met" : "MISSED");
    printf("write: %.1f ms; copy + fsync of the same file: %.1f ms; ratio %.2f (goal 2.00: %s)\n", writeMs,
           copyMs, writeRatio, writeRatio <= 2.0 ? "met" : "MISSED");
    // A read run between the differ's and the patcher's calls is slower than one run beside xmllint
    // (the heap they leave differs): the goal is judged against the read that ran alternated with them,
    // in the same conditions, and the ratio to the other read is shown too.
    printf("read + parse + free, alternated with the two below: %.1f ms\n", readAgainMs);
    printf("xdDiffTessel (20 devices changed): %.1f ms; ratio to read %.2f (goal 2.00: %s; to the read above: "
           "%.2f)\n",
           diffMs, diffRatio, diffRatio <= 2.0 ? "met" : "MISSED", diffMs / readMs);
    printf("xdPatchDiffTessel of that difference: %.1f ms; ratio to read %.2f (goal 2.00: %s; to the read above: "
           "%.2f)\n",
           patchMs, patchRatio, patchRatio <= 2.0 ? "met" : "MISSED", patchMs / readMs);
    printf("(for comparison, the commands `cp` and `sync FILE`: %.1f ms; medians of %d runs)\n", cpMs, runs);
    freeTessel(t);
    if (own) {
        unlink(file.c_str());
        unlink(copy.c_str());
        unlink(written.c_str());
        rmdir(dir.c_str());
    }
    return 0;
}
