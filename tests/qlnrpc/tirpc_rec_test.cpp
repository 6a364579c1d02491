// Our record stream against libtirpc's over a socketpair: without hooks the framing is the same byte for
// byte, and each side reads the other's records.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "bv_byteorder.h"
#include "qln_xdrrec.h"
#include "tirpc_bridge.h"

using namespace qlnrpc;

namespace {

// Feeds the same list of operations to two record stream implementations and compares the raw
// bytes, then lets each side read what the other wrote. Pair supplies the socket ends: writers use
// fd[0], and fd[1] is either drained raw or given to a reader. content computes the payload that a
// reader must get back, without fragment headers. All this happens in one thread, with each writer
// finishing before its reader starts, so a whole record must fit in the socket's buffer; the
// largest payload here is 8803 bytes.
struct Pair {
    int fd[2];
    Pair() { EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fd), 0); }
    ~Pair() {
        close(fd[0]);
        close(fd[1]);
    }
    std::string drain() {  // everything written so far on fd[0], read from fd[1]
        // The reading loop ends only at end of file, and fd[0] is still open, so its write side is
        // shut first. Nothing can be written to the pair afterwards.
        shutdown(fd[0], SHUT_WR);
        std::string out;
        char buf[4096];
        ssize_t n;
        while ((n = read(fd[1], buf, sizeof buf)) > 0) out.append(buf, size_t(n));
        return out;
    }
};

int fd_write(void *h, char *buf, int len) {
    return int(write(*static_cast<int *>(h), buf, size_t(len)));
}
int fd_read(void *h, char *buf, int len) {
    ssize_t n = read(*static_cast<int *>(h), buf, size_t(len));
    // End of file counts as a failure, the same convention as in the libtirpc half, so both record
    // layers see the end of input alike.
    return n <= 0 ? -1 : int(n);
}

// The same operations as tirpc_rec_write, and the bytes they stand for.
bool ours_write(int fd, uint32_t sendsize, const std::vector<int> &ops, int seed) {
    XDR x;
    if (!qln_xdrrec_create(&x, sendsize, 0, &fd, fd_read, fd_write)) return false;
    x.x_op = XDR_ENCODE;
    bool ok = true;
    for (int op : ops) {
        if (op > 0) {
            std::string b(size_t(op), '\0');
            for (int j = 0; j < op; j++) b[size_t(j)] = char(j * 7 + seed);
            // Once ok is false, the remaining operations still pass through the loop but write
            // nothing.
            ok = ok && xdr_putbytes(&x, b.data(), uint32_t(op));
        } else {
            for (int u = 0; ok && u < -op; u++) {
                int32_t l = seed * 1000 + u;
                ok = xdr_putlong(&x, &l);
            }
        }
    }
    ok = ok && qln_xdrrec_endofrecord(&x, 1);
    xdr_destroy(&x);
    return ok;
}

// For operations 5 and -3 with seed 3 this gives 17 bytes: 3, 10, 17, 24, 31, then the units 3000,
// 3001 and 3002, with no padding between.
std::string content(const std::vector<int> &ops, int seed) {
    std::string s;
    for (int op : ops) {
        if (op > 0) {
            for (int j = 0; j < op; j++) s += char(j * 7 + seed);
        } else {
            for (int u = 0; u < -op; u++) {
                char b[4];
                // Units are big-endian on the wire: 3000 becomes 00 00 0B B8.
                store_be32(b, uint32_t(seed * 1000 + u));
                s.append(b, 4);
            }
        }
    }
    return s;
}

bool ours_read(int fd, size_t len, std::string *out, bool *eof_after) {
    XDR x;
    if (!qln_xdrrec_create(&x, 0, 0, &fd, fd_read, fd_write)) return false;
    x.x_op = XDR_DECODE;
    out->assign(len, '\0');
    // The first skip enters the record and the one below leaves it, in the same order as
    // tirpc_rec_read, so the two end-of-file answers can be compared.
    bool ok = xdrrec_skiprecord(&x) && (len == 0 || xdr_getbytes(&x, out->data(), uint32_t(len)));
    ok = ok && xdrrec_skiprecord(&x);
    *eof_after = qln_xdrrec_eof(&x);
    xdr_destroy(&x);
    return ok;
}

}  // namespace

TEST(qlnrpc_tirpc_rec, SameFramingAndCrossReads) {
    // A sendsize of 0 asks for the default buffer. 3996 bytes and a four-byte header fill 4000
    // exactly, once as one byte string and once as 999 units, which tests the boundary where a
    // fragment is full just as the record ends.
    struct Case {
        const char *name;
        uint32_t sendsize;
        std::vector<int> ops;
    } cases[] = {
        {"empty record", 0, {}},
        {"3996 bytes by byte string", 0, {3996}},
        {"3996 bytes by units", 0, {-999}},
        {"several fragments", 0, {1000, -700, 5000, 3}},
        {"small buffer, odd sizes", 120, {5, -3, 333, 1, -50}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Pair ours_wire, tirpc_wire;
        ASSERT_TRUE(ours_write(ours_wire.fd[0], c.sendsize, c.ops, 3));
        ASSERT_TRUE(tirpc_rec_write(tirpc_wire.fd[0], c.sendsize, c.ops.data(), int(c.ops.size()), 3));
        std::string a = ours_wire.drain(), b = tirpc_wire.drain();
        EXPECT_EQ(a, b);
        if (c.ops.empty()) {
            // An empty record is a lone header: the top bit marks the last fragment and the other
            // 31 bits hold length 0. The explicit 4 keeps the NUL bytes in the string.
            EXPECT_EQ(a, std::string("\x80\x00\x00\x00", 4));
        }

        std::string want = content(c.ops, 3);
        // libtirpc reads ours (our empty last fragment included); we read libtirpc's.
        Pair to_tirpc, to_ours;
        ASSERT_TRUE(ours_write(to_tirpc.fd[0], c.sendsize, c.ops, 5));
        ASSERT_TRUE(tirpc_rec_write(to_ours.fd[0], c.sendsize, c.ops.data(), int(c.ops.size()), 5));
        // Both readers look past the record for end of file; with the write sides left open they
        // would block there.
        shutdown(to_tirpc.fd[0], SHUT_WR);
        shutdown(to_ours.fd[0], SHUT_WR);
        want = content(c.ops, 5);
        // The spare byte gives the buffer storage even for the empty record, so only the first
        // want.size() bytes are compared.
        std::vector<uint8_t> got(want.size() + 1);
        int eof1 = 0;
        EXPECT_TRUE(tirpc_rec_read(to_tirpc.fd[1], 0, got.data(), uint32_t(want.size()), &eof1));
        EXPECT_EQ(std::string(got.begin(), got.begin() + long(want.size())), want);
        EXPECT_TRUE(eof1);
        std::string mine;
        bool eof2 = false;
        EXPECT_TRUE(ours_read(to_ours.fd[1], want.size(), &mine, &eof2));
        EXPECT_EQ(mine, want);
        EXPECT_TRUE(eof2);
    }
}
