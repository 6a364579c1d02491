/* Decodes SAN RPC records with libtirpc, as an implementation independent of ours would.
 *
 * Input (stdin): frames of a direction byte ('C' a call, 'R' a reply), the record's length (4 bytes,
 * big-endian) and the record without its mark. Output: one line per record,
 *   call xid=X rpcvers=V prog=P vers=V proc=N cred=F/L verf=F/L (args=0 | opaque=N sha256=H | args=N)
 *   reply xid=X accepted verf=F/L stat=NAME (results=0 | opaque=N sha256=H | results=N)
 *   reply xid=X denied AUTH_ERROR why=N | reply xid=X denied RPC_MISMATCH low=L high=H
 * An opaque is reported when the arguments or results are exactly one XDR opaque. Exit status 1 when
 * a record does not decode. */
#include <openssl/evp.h>
#include <rpc/rpc.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static int read_all(void *p, size_t n) {
    return fread(p, 1, n, stdin) == n;
}

/* The rest of the record from the stream's position: one opaque, or its length. */
static void rest(XDR *x, const uint8_t *rec, uint32_t len, const char *none, const char *other) {
    const u_int at = xdr_getpos(x);
    if (at == len) {
        printf(" %s=0", none);
        return;
    }
    char *data = NULL;
    u_int n = 0;
    if (xdr_bytes(x, &data, &n, len) && xdr_getpos(x) == len) {
        unsigned char md[32];
        unsigned mdlen = 0;
        EVP_Digest(data, n, md, &mdlen, EVP_sha256(), NULL);
        printf(" opaque=%u sha256=", n);
        for (unsigned i = 0; i < mdlen; ++i) printf("%02x", md[i]);
        free(data);
        return;
    }
    free(data);
    (void)rec;
    printf(" %s=%u", other, len - at);
}

/* Results are read after the message, from the stream's position. */
static bool_t no_results(XDR *x, ...) {
    (void)x;
    return TRUE;
}

static const char *accept_name(enum accept_stat s) {
    switch (s) {
        case SUCCESS:
            return "SUCCESS";
        case PROG_UNAVAIL:
            return "PROG_UNAVAIL";
        case PROG_MISMATCH:
            return "PROG_MISMATCH";
        case PROC_UNAVAIL:
            return "PROC_UNAVAIL";
        case GARBAGE_ARGS:
            return "GARBAGE_ARGS";
        case SYSTEM_ERR:
            return "SYSTEM_ERR";
        default:
            return "OTHER";
    }
}

int main(void) {
    static char cred[MAX_AUTH_BYTES], verf[MAX_AUTH_BYTES];
    unsigned char head[5];
    int bad = 0;
    while (read_all(head, 5)) {
        const uint32_t len =
            (uint32_t)head[1] << 24 | (uint32_t)head[2] << 16 | (uint32_t)head[3] << 8 | head[4];
        uint8_t *rec = malloc(len ? len : 1);
        if (rec == NULL || !read_all(rec, len)) {
            printf("bad truncated input\n");
            return 1;
        }
        XDR x;
        xdrmem_create(&x, (caddr_t)rec, len, XDR_DECODE);
        struct rpc_msg m;
        memset(&m, 0, sizeof m);
        if (head[0] == 'C') {
            m.rm_call.cb_cred.oa_base = cred;
            m.rm_call.cb_verf.oa_base = verf;
            if (!xdr_callmsg(&x, &m) || m.rm_direction != CALL) {
                printf("bad call of %u bytes\n", len);
                bad = 1;
            } else {
                printf("call xid=%08x rpcvers=%u prog=%u vers=%u proc=%u cred=%d/%u verf=%d/%u",
                       (unsigned)m.rm_xid, (unsigned)m.rm_call.cb_rpcvers, (unsigned)m.rm_call.cb_prog,
                       (unsigned)m.rm_call.cb_vers, (unsigned)m.rm_call.cb_proc, m.rm_call.cb_cred.oa_flavor,
                       m.rm_call.cb_cred.oa_length, m.rm_call.cb_verf.oa_flavor, m.rm_call.cb_verf.oa_length);
                rest(&x, rec, len, "args", "args");
                printf("\n");
            }
        } else {
            m.rm_reply.rp_acpt.ar_verf.oa_base = verf;
            m.rm_reply.rp_acpt.ar_results.where = NULL;
            m.rm_reply.rp_acpt.ar_results.proc = no_results;
            if (!xdr_replymsg(&x, &m) || m.rm_direction != REPLY) {
                printf("bad reply of %u bytes\n", len);
                bad = 1;
            } else if (m.rm_reply.rp_stat == MSG_ACCEPTED) {
                printf("reply xid=%08x accepted verf=%d/%u stat=%s", (unsigned)m.rm_xid,
                       m.rm_reply.rp_acpt.ar_verf.oa_flavor, m.rm_reply.rp_acpt.ar_verf.oa_length,
                       accept_name(m.rm_reply.rp_acpt.ar_stat));
                if (m.rm_reply.rp_acpt.ar_stat == SUCCESS)
                    rest(&x, rec, len, "results", "results");
                else if (xdr_getpos(&x) != len)
                    printf(" trailing=%u", len - xdr_getpos(&x));
                printf("\n");
            } else if (m.rm_reply.rp_rjct.rj_stat == AUTH_ERROR) {
                printf("reply xid=%08x denied AUTH_ERROR why=%d\n", (unsigned)m.rm_xid,
                       m.rm_reply.rp_rjct.rj_why);
            } else {
                printf("reply xid=%08x denied RPC_MISMATCH low=%u high=%u\n", (unsigned)m.rm_xid,
                       (unsigned)m.rm_reply.rp_rjct.rj_vers.low, (unsigned)m.rm_reply.rp_rjct.rj_vers.high);
            }
        }
        xdr_destroy(&x);
        free(rec);
    }
    return bad;
}
