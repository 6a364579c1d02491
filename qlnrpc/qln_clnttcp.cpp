// The TCP RPC client over the record stream.
#include "qln_clnttcp.h"

#include <errno.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>

#include <openssl/crypto.h>

#include "bv_byteorder.h"
#include "bv_clock.h"
#include "qln_clnttcp_private.h"
#include "qln_xdrrec.h"

namespace qlnrpc {

// One per thread, so a failed connect in one thread does not overwrite the reason another is about
// to read.
constinit thread_local rpc_createerr_t qln_rpc_createerr{};

namespace {

// How long writetcp rides out a full socket buffer, sleeping a second between tries.
constexpr uint64_t k_send_window_us = 24ull * 1000000;

ct_data *ct_of(CLIENT *clnt) {
    return static_cast<ct_data *>(clnt->cl_private);
}

bool is_zero(const timeval &tv) {
    return tv.tv_sec == 0 && tv.tv_usec == 0;
}

// Rounds up, so a wait of 1 microsecond becomes 1 ms and not a poll that returns at once: {1, 500}
// gives 1000 + 1 = 1001. Negative parts give 0, because poll takes a negative timeout as no limit,
// and large values stop at INT_MAX.
int timeval_ms(const timeval &tv) {
    if (tv.tv_sec < 0 || tv.tv_usec < 0) return 0;
    int64_t ms = int64_t(tv.tv_sec) * 1000 + (tv.tv_usec + 999) / 1000;
    return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

void set_errno_status(ct_data *ct, clnt_stat stat, int err) {
    ct->ct_error.re_status = stat;
    ct->ct_error.ru.RE_errno = err;
}

// Each wait takes ct_wait afresh. poll, unlike select, takes any descriptor number.
int readtcp(void *handle, char *buf, int len) {
    ct_data *ct = static_cast<ct_data *>(handle);
    if (len == 0) return 0;
    for (;;) {
        pollfd pfd = {ct->ct_sock, POLLIN, 0};
        int r = poll(&pfd, 1, timeval_ms(ct->ct_wait));
        if (r == 0) {
            ct->ct_error.re_status = RPC_TIMEDOUT;
            return -1;
        }
        if (r < 0) {
            if (errno == EINTR) continue;
            set_errno_status(ct, RPC_CANTRECV, errno);
            return -1;
        }
        ssize_t n = recv(ct->ct_sock, buf, size_t(len), 0);
        if (n > 0) return static_cast<int>(n);
        if (n == 0) {
            // An orderly close by the peer sets no errno, so one is supplied.
            set_errno_status(ct, RPC_CANTRECV, ECONNRESET);
            return -1;
        }
        // A non-blocking socket may have nothing after all: wait again.
        if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
        set_errno_status(ct, RPC_CANTRECV, errno);
        return -1;
    }
}

int writetcp(void *handle, char *buf, int len) {
    ct_data *ct = static_cast<ct_data *>(handle);
    // Taken once, so the window covers the whole buffer and not each partial send.
    uint64_t start = bv_mono_us();
    for (int left = len; left > 0;) {
        // MSG_NOSIGNAL makes a closed connection come back as EPIPE and not as a SIGPIPE, which
        // would by default end the process.
        ssize_t n = send(ct->ct_sock, buf, size_t(left), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            if ((errno == EAGAIN || errno == EWOULDBLOCK) && bv_mono_us() - start <= k_send_window_us) {
                bv_sleep_ms(1000);
                continue;
            }
            set_errno_status(ct, RPC_CANTSEND, errno);
            return -1;
        }
        buf += n;
        left -= static_cast<int>(n);
    }
    return len;
}

// Sends one call record and reads records until one carries its transaction id, then checks the
// verifier before decoding the results. readtcp and writetcp put transport errors in ct_error from
// below, so several failure paths here set a status of their own only while that still says
// RPC_SUCCESS.
clnt_stat clnttcp_call(CLIENT *clnt, uint32_t proc, xdrproc_t xdr_args, void *args, xdrproc_t xdr_results,
                       void *results, timeval timeout) {
    ct_data *ct = ct_of(clnt);
    XDR *xdrs = &ct->ct_xdrs;
    // A timeout set through CLSET_TIMEOUT outranks the argument for reads; the zero tests below
    // still look at the argument.
    if (!ct->ct_waitset) ct->ct_wait = timeout;
    // With no result decoder and a zero timeout the call is batched: its record is ended without
    // asking for it to be sent now, and success is returned without a reply.
    bool shipnow = xdr_results != nullptr || !is_zero(timeout);
    int refreshes = 2;
    // Replies on this stream can no longer be trusted: a call sent now would run on the server while
    // its answer could only be refused here.
    if (qln_xdrrec_input_failed(xdrs)) {
        ct->ct_error.re_status = RPC_AUTHERROR;
        ct->ct_error.ru.RE_why = AUTH_INVALIDRESP;
        return RPC_AUTHERROR;
    }

    for (;;) {
        // Needed on each pass, since a retry arrives here with the stream in decode mode.
        xdrs->x_op = XDR_ENCODE;
        ct->ct_error.re_status = RPC_SUCCESS;
        // The id is the first word of the header template. A new client stores 1, so its first
        // call goes out as 2; a retry also takes a new id, and a late answer to the earlier
        // attempt no longer matches.
        uint32_t x_id = load_be32(ct->ct_mcall) + 1;
        store_be32(ct->ct_mcall, x_id);
        if (!xdr_putbytes(xdrs, ct->ct_mcall, ct->ct_mpos) || !qln_xdr_u_int(xdrs, &proc) ||
            !clnt->cl_auth->ah_ops->ah_marshal(clnt->cl_auth, xdrs) || !xdr_args(xdrs, args)) {
            if (ct->ct_error.re_status == RPC_SUCCESS) ct->ct_error.re_status = RPC_CANTENCODEARGS;
            qln_xdrrec_endofrecord(xdrs, 1);
            return ct->ct_error.re_status;
        }
        if (!qln_xdrrec_endofrecord(xdrs, shipnow)) return ct->ct_error.re_status = RPC_CANTSEND;
        if (!shipnow) return RPC_SUCCESS;
        // Results were wanted but no waiting allowed: the call has been sent and its reply is not
        // read.
        if (is_zero(timeout)) return ct->ct_error.re_status = RPC_TIMEDOUT;

        xdrs->x_op = XDR_DECODE;
        rpc_msg reply{};
        for (;;) {
            reply.rm_reply.rp_acpt.ar_verf = _null_auth;
            reply.rm_reply.rp_acpt.ar_results.where = nullptr;
            // With a void decoder the results stay unread in the record until the verifier has
            // been accepted.
            reply.rm_reply.rp_acpt.ar_results.proc = qln_xdr_void;
            if (!xdrrec_skiprecord(xdrs)) {
                if (ct->ct_error.re_status == RPC_SUCCESS) {
                    ct->ct_error.re_status = RPC_AUTHERROR;
                    ct->ct_error.ru.RE_why = AUTH_INVALIDRESP;
                }
                return ct->ct_error.re_status;
            }
            bool_t decoded = qln_xdr_replymsg(xdrs, &reply);
            if (!decoded || reply.rm_xid != x_id) {
                // A verifier body of a reply that is not ours is released before the next record.
                xdrs->x_op = XDR_FREE;
                qln_xdr_opaque_auth(xdrs, &reply.rm_reply.rp_acpt.ar_verf);
                xdrs->x_op = XDR_DECODE;
                // Here only a transport error ends the wait; a garbled record or the late reply to
                // an earlier, timed-out call is skipped. If call 7 timed out, call 8 may first
                // meet reply 7 and reads on.
                if (!decoded && ct->ct_error.re_status != RPC_SUCCESS) return ct->ct_error.re_status;
                continue;
            }
            break;
        }

        _qln_seterr_reply(&reply, &ct->ct_error);
        if (ct->ct_error.re_status == RPC_SUCCESS) {
            opaque_auth *verf = &reply.rm_reply.rp_acpt.ar_verf;
            if (!clnt->cl_auth->ah_ops->ah_validate(clnt->cl_auth, verf)) {
                ct->ct_error.re_status = RPC_AUTHERROR;
                ct->ct_error.ru.RE_why = AUTH_INVALIDRESP;
            } else if (!xdr_results(xdrs, results)) {
                if (ct->ct_error.re_status == RPC_SUCCESS) {
                    // A trailer that failed inside the results shows in the skip of the rest.
                    bool_t skipped = xdrrec_skiprecord(xdrs);
                    if (ct->ct_error.re_status == RPC_SUCCESS) {
                        ct->ct_error.re_status = skipped ? RPC_CANTDECODERES : RPC_AUTHERROR;
                        if (!skipped) ct->ct_error.ru.RE_why = AUTH_INVALIDRESP;
                    }
                }
            } else if (!xdrrec_skiprecord(xdrs)) {
                // The results decoded, but a trailer of the reply did not match.
                ct->ct_error.re_status = RPC_AUTHERROR;
                ct->ct_error.ru.RE_why = AUTH_INVALIDRESP;
            }
            // The verifier's body was allocated while decoding the reply and is released whether
            // or not the results decoded.
            if (verf->oa_base != nullptr) {
                xdrs->x_op = XDR_FREE;
                qln_xdr_opaque_auth(xdrs, verf);
            }
        } else if (refreshes-- > 0 && clnt->cl_auth->ah_ops->ah_refresh(clnt->cl_auth, &reply)) {
            // The call is encoded again from the start with the refreshed credentials, at most
            // twice, so three sends in all.
            continue;
        }
        return ct->ct_error.re_status;
    }
}

void clnttcp_abort(CLIENT *) {}

void clnttcp_geterr(CLIENT *clnt, rpc_err *errp) {
    *errp = ct_of(clnt)->ct_error;
}

bool_t clnttcp_freeres(CLIENT *clnt, xdrproc_t xdr_results, void *results) {
    XDR *xdrs = &ct_of(clnt)->ct_xdrs;
    // Leaves the stream in free mode; clnttcp_call sets the mode itself before it encodes.
    xdrs->x_op = XDR_FREE;
    return xdr_results(xdrs, results);
}

void clnttcp_destroy(CLIENT *clnt) {
    ct_data *ct = ct_of(clnt);
    if (ct->ct_closeit) close(ct->ct_sock);
    xdr_destroy(&ct->ct_xdrs);
    // The session's master secret and keys go with the handle.
    OPENSSL_cleanse(&ct->ssl_state, sizeof ct->ssl_state);
    free(ct);
    free(clnt);
}

bool_t clnttcp_control(CLIENT *clnt, uint32_t request, void *info) {
    ct_data *ct = ct_of(clnt);
    if (info == nullptr) return 0;
    uint32_t *pv = static_cast<uint32_t *>(info);
    switch (request) {
        case CLSET_TIMEOUT:
            ct->ct_wait = *static_cast<timeval *>(info);
            ct->ct_waitset = 1;
            return 1;
        // Before any CLSET_TIMEOUT this is the timeout of the latest call, as clnttcp_call stores
        // its argument in ct_wait.
        case CLGET_TIMEOUT:
            *static_cast<timeval *>(info) = ct->ct_wait;
            return 1;
        case CLGET_SERVER_ADDR:
            *static_cast<sockaddr_in *>(info) = ct->ct_addr;
            return 1;
        case CLGET_PROG_VERS:
            // Header words are 4 bytes: id at 0, direction at 4, RPC version at 8, program at 12,
            // version at 16.
            pv[0] = load_be32(ct->ct_mcall + 12);
            pv[1] = load_be32(ct->ct_mcall + 16);
            return 1;
        case CLSET_PROG_VERS:
            // Edits the template, so the change holds from the next call on the same connection.
            store_be32(ct->ct_mcall + 12, pv[0]);
            store_be32(ct->ct_mcall + 16, pv[1]);
            return 1;
    }
    return 0;
}

const clnt_ops k_tcp_ops = {clnttcp_call,    clnttcp_abort,   clnttcp_geterr,
                            clnttcp_freeres, clnttcp_destroy, clnttcp_control};

// Opens, binds and connects a socket of the client's own; -1 on failure (closed again).
int open_socket(const sockaddr_in *raddr) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    if (s < 0) return -1;
    sockaddr_in any{};
    any.sin_family = AF_INET;
    if (bind(s, reinterpret_cast<sockaddr *>(&any), sizeof any) < 0) {
        close(s);
        return -1;
    }
    // On with zero seconds: close drops unsent data and resets the connection, and does not wait.
    linger lg = {1, 0};
    (void)setsockopt(s, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    // A call of several fragments goes out whole: without this, each fragment after the first waits
    // for the server's delayed acknowledgement of the one before (tens of milliseconds a call).
    int on = 1;
    (void)setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    if (connect(s, reinterpret_cast<const sockaddr *>(raddr), sizeof *raddr) < 0) {
        qln_rpc_createerr.cf_stat = RPC_SYSTEMERROR;
        qln_rpc_createerr.cf_error.re_status = RPC_SYSTEMERROR;
        // Saved before close, which may change errno.
        qln_rpc_createerr.cf_error.ru.RE_errno = errno;
        close(s);
        return -1;
    }
    return s;
}

}  // namespace

// A negative *sockp asks for a socket of the client's own, whose descriptor is written back; any
// other is used as it is and remains the caller's to close.
CLIENT *qln_clnttcp_create(const sockaddr_in *raddr, uint32_t prog, uint32_t vers, int *sockp,
                           uint32_t sendsz, uint32_t recvsz) {
    CLIENT *clnt = static_cast<CLIENT *>(calloc(1, sizeof(CLIENT)));
    ct_data *ct = static_cast<ct_data *>(calloc(1, sizeof(ct_data)));
    if (!clnt || !ct) {
        free(clnt);
        free(ct);
        return nullptr;
    }
    if (*sockp < 0) {
        *sockp = open_socket(raddr);
        if (*sockp < 0) {
            free(clnt);
            free(ct);
            return nullptr;
        }
        ct->ct_closeit = 1;
    }
    ct->ct_sock = *sockp;
    ct->ct_addr = *raddr;

    rpc_msg call{};
    call.rm_xid = 1;
    call.rm_call.cb_prog = prog;
    call.rm_call.cb_vers = vers;
    XDR mx;
    // Encodes the fixed header once; each call only bumps the id and sends ct_mpos bytes of it.
    qln_xdrmem_create(&mx, ct->ct_mcall, sizeof ct->ct_mcall, XDR_ENCODE);
    bool ok = qln_xdr_callhdr(&mx, &call);
    ct->ct_mpos = xdr_getpos(&mx);
    xdr_destroy(&mx);
    if (ok) ok = qln_xdrrec_create(&ct->ct_xdrs, sendsz, recvsz, ct, readtcp, writetcp);
    if (!ok) {
        if (ct->ct_closeit) {
            close(ct->ct_sock);
            *sockp = -1;
        }
        free(ct);
        free(clnt);
        return nullptr;
    }
    clnt->cl_ops = &k_tcp_ops;
    clnt->cl_private = ct;
    clnt->cl_auth = qln_authnone_create();
    return clnt;
}

rpc_ssl_state *clnttcp_getssl(CLIENT *clnt) {
    // The operations table shows whether cl_private really is a ct_data before it is cast.
    if (clnt == nullptr || clnt->cl_ops != &k_tcp_ops) return nullptr;
    return &ct_of(clnt)->ssl_state;
}

// Outgoing records are signed and encrypted with the client's write keys, incoming ones checked
// and decrypted with the server's. The chain stops at the first setter that fails and returns 0.
bool_t clnttcp_setciphersuite(CLIENT *clnt) {
    rpc_ssl_state *s = clnttcp_getssl(clnt);
    if (s == nullptr) return 0;
    XDR *xdrs = &ct_of(clnt)->ct_xdrs;
    return xdrrec_setsign(xdrs, md5_signature, &s->client_write_mac, QLN_MAC_BYTES) &&
           xdrrec_setverify(xdrs, md5_signature, &s->server_write_mac, QLN_MAC_BYTES) &&
           xdrrec_setcrypt(xdrs, permutation_cipher, &s->client_write_cipher, 0) &&
           xdrrec_setdecrypt(xdrs, permutation_cipher, &s->server_write_cipher, 0);
}

}  // namespace qlnrpc
