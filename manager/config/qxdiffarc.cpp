// The difference archive's record files and the reader of received configurations.
#include "qxdiffarc.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include "cfg_trace.h"
#include "qln_xdrrec.h"

namespace {

using qlnrpc::XDR;

// Writes and reads one XDR record per file, and turns received bytes into a configuration. The
// record stream fetches and delivers its bytes through callbacks, on a FILE for the archive and on
// memory for a received buffer. A written record takes its final name only once it is synced, and
// a decoded one is released through the codec that filled it. This counter is the state that calls
// share.
std::atomic<int> g_write_fault{0};

// Takes one off the count per call, and a lost exchange reloads n. With 2 set, the first call sees
// 2 and passes, the second sees 1 and fails, and later ones see 0 and pass.
bool fault_now() {
    int n = g_write_fault.load();
    while (n > 0 && !g_write_fault.compare_exchange_weak(n, n - 1)) {
    }
    return n == 1;
}

// The cast drops the type, so the object freed through the result must be a T.
template <class T>
qlnrpc::xdrproc_t codecOf(qlnrpc::bool_t (*f)(XDR *, T *)) {
    return reinterpret_cast<qlnrpc::xdrproc_t>(f);
}

}  // namespace

// The fault is asked for last, so a call refused for its arguments uses up no count.
int writefp(void *handle, char *buf, int len) {
    auto *fp = static_cast<FILE *>(handle);
    if (fp == nullptr || len < 0 || fault_now()) return -1;
    size_t n = fwrite(buf, 1, size_t(len), fp);
    return n == size_t(len) && !ferror(fp) ? len : -1;
}

// A short count, 0 at the end of the file, is a valid answer.
int readfp(void *handle, char *buf, int len) {
    auto *fp = static_cast<FILE *>(handle);
    if (fp == nullptr || len < 0) return -1;
    size_t n = fread(buf, 1, size_t(len), fp);
    if (ferror(fp)) return -1;
    return int(n);
}

// at must not pass length, since the subtraction is unsigned. With length 10, at 8 and len 5, two
// bytes move.
int writebuf(void *handle, char *buf, int len) {
    auto *b = static_cast<QxdiffarcBuf *>(handle);
    if (b == nullptr || len < 0) return -1;
    size_t n = std::min(size_t(len), b->length - b->at);
    memcpy(b->bytes + b->at, buf, n);
    b->at += n;
    return int(n);
}

int readbuf(void *handle, char *buf, int len) {
    auto *b = static_cast<QxdiffarcBuf *>(handle);
    if (b == nullptr || len < 0) return -1;
    size_t n = std::min(size_t(len), b->length - b->at);
    memcpy(buf, b->bytes + b->at, n);
    b->at += n;
    return int(n);
}

void qxdiffarcInjectWriteFault(int nth) {
    g_write_fault = nth;
}

int qxdiffarcAllXMLWrite(const char *path, GetXMLRes_arc *rec) {
    if (path == nullptr || rec == nullptr) return -1;
    std::string target = path;
    size_t slash = target.rfind('/');
    size_t cut = slash == std::string::npos ? 0 : slash + 1;
    // Made in the target's folder because rename cannot cross file systems: "/a/b" gives
    // "/a/.b.tmp.XXXXXX".
    std::string tmp = target.substr(0, cut) + "." + target.substr(cut) + ".tmp.XXXXXX";
    int fd = mkostemp(&tmp[0], O_CLOEXEC);
    if (fd < 0) {
        CFG_TRACE(0, "cannot create a difference file for %s", path);
        return -1;
    }
    FILE *fp = fdopen(fd, "wb");
    if (fp == nullptr) {
        close(fd);
        unlink(tmp.c_str());
        return -1;
    }
    XDR x{};
    bool ok = qlnrpc::qln_xdrrec_create(&x, QXDIFFARC_SEND_SIZE, 0, fp, nullptr, writefp);
    if (ok) {
        x.x_op = qlnrpc::XDR_ENCODE;
        ok = xdr_GetXMLRes_arc(&x, rec) && qlnrpc::qln_xdrrec_endofrecord(&x, 1);
        qlnrpc::xdr_destroy(&x);
    }
    // Flushed, then synced, before the rename, so a crash cannot leave the name on incomplete
    // data.
    ok = ok && fflush(fp) == 0 && fsync(fileno(fp)) == 0;
    // fclose stands first so that it runs even after a failure.
    ok = fclose(fp) == 0 && ok;
    if (ok && rename(tmp.c_str(), path) == 0) return 0;
    unlink(tmp.c_str());
    CFG_TRACE(0, "cannot write the difference file %s", path);
    return -1;
}

int qxdiffarcAllXMLRead(const char *path, GetXMLRes_arc *rec) {
    if (path == nullptr || rec == nullptr) return -1;
    memset(rec, 0, sizeof *rec);
    FILE *fp = fopen(path, "rbe");
    if (fp == nullptr) return -1;
    XDR x{};
    bool ok = qlnrpc::qln_xdrrec_create(&x, 0, QXDIFFARC_SEND_SIZE, fp, readfp, nullptr);
    if (ok) {
        x.x_op = qlnrpc::XDR_DECODE;
        ok = xdr_GetXMLRes_arc(&x, rec);
        qlnrpc::xdr_destroy(&x);
    }
    fclose(fp);
    // A failed decode may already have allocated parts of the record.
    if (!ok) qxdiffarcFreeRecord(rec);
    return ok ? 0 : -1;
}

void qxdiffarcFreeRecord(GetXMLRes_arc *rec) {
    if (rec == nullptr) return;
    qlnrpc::qln_xdr_free(codecOf(xdr_GetXMLRes_arc), rec);
    memset(rec, 0, sizeof *rec);
}

Tessel *getRemoteTessel(const char *localPath, const char *buffer, long length) {
    if (length <= 0 || buffer == nullptr || static_cast<unsigned char>(buffer[0]) != QXDIFFARC_DIFF_MARK)
        return buffer ? readBufTessel(buffer, length) : nullptr;
    Tessel *local = readTessel(localPath);
    if (local == nullptr) return nullptr;
    QxdiffarcBuf in{const_cast<char *>(buffer) + 1, size_t(length) - 1, 0};
    XDR x{};
    if (!qlnrpc::qln_xdrrec_create(&x, 0, QXDIFFARC_SEND_SIZE, &in, readbuf, nullptr)) return local;
    x.x_op = qlnrpc::XDR_DECODE;
    // Each pass takes one record; the stream ends when nothing is buffered or left to read.
    while (!(qlnrpc::qln_xdrrec_eof(&x) && in.at == in.length)) {
        size_t before = in.at;
        XMLNode_diff node{};
        if (xdr_XMLNode_diff(&x, &node)) {
            if (xdPatchDiffTessel(local, &node) == 0) validateTessel(local);
            else CFG_TRACE(1, "a received difference does not apply; skipped");
        } else {
            CFG_TRACE(1, "a received difference does not decode; skipped");
            // If no record can be skipped and no byte was read in this pass, the next would be the
            // same, so the loop ends. The break passes by the release below, hence the one here.
            if (!qlnrpc::xdrrec_skiprecord(&x) && in.at == before) {
                qlnrpc::qln_xdr_free(codecOf(xdr_XMLNode_diff), &node);
                break;
            }
        }
        qlnrpc::qln_xdr_free(codecOf(xdr_XMLNode_diff), &node);
    }
    qlnrpc::xdr_destroy(&x);
    return local;
}
