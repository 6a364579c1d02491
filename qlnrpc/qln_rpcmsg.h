// ONC RPC version 2 messages (RFC 5531), call status and errors, and null authentication.
#pragma once

#include <cstdint>

#include "qln_xdr.h"

namespace qlnrpc {

enum msg_type : uint32_t { CALL = 0, REPLY = 1 };
enum reply_stat : uint32_t { MSG_ACCEPTED = 0, MSG_DENIED = 1 };
enum accept_stat : uint32_t {
    SUCCESS = 0,
    PROG_UNAVAIL = 1,
    PROG_MISMATCH = 2,
    PROC_UNAVAIL = 3,
    GARBAGE_ARGS = 4,
    SYSTEM_ERR = 5,
};
enum reject_stat : uint32_t { RPC_MISMATCH = 0, AUTH_ERROR = 1 };
enum auth_stat : uint32_t {
    AUTH_OK = 0,
    AUTH_BADCRED = 1,
    AUTH_REJECTEDCRED = 2,
    AUTH_BADVERF = 3,
    AUTH_REJECTEDVERF = 4,
    AUTH_TOOWEAK = 5,
    AUTH_INVALIDRESP = 6,
    AUTH_FAILED = 7,
};

// What every call answers.
enum clnt_stat : uint32_t {
    RPC_SUCCESS = 0,
    RPC_CANTENCODEARGS = 1,
    RPC_CANTDECODERES = 2,
    RPC_CANTSEND = 3,
    RPC_CANTRECV = 4,
    RPC_TIMEDOUT = 5,
    RPC_VERSMISMATCH = 6,
    RPC_AUTHERROR = 7,
    RPC_PROGUNAVAIL = 8,
    RPC_PROGVERSMISMATCH = 9,
    RPC_PROCUNAVAIL = 10,
    RPC_CANTDECODEARGS = 11,
    RPC_SYSTEMERROR = 12,
    RPC_UNKNOWNHOST = 13,
    RPC_PMAPFAILURE = 14,
    RPC_PROGNOTREGISTERED = 15,
    RPC_FAILED = 16,
    RPC_UNKNOWNPROTO = 17,
};

inline constexpr uint32_t RPC_MSG_VERSION = 2;
inline constexpr uint32_t MAX_AUTH_BYTES = 400;

struct opaque_auth {
    uint32_t oa_flavor;
    char *oa_base;
    uint32_t oa_length;
};
// Flavor 0 with an empty body.
extern const opaque_auth _null_auth;

struct rpc_err {
    clnt_stat re_status;
    union {
        int RE_errno;      // system error number
        auth_stat RE_why;  // why authentication failed
        struct {
            uint32_t low;
            uint32_t high;
        } RE_vers;  // versions the server supports
        struct {
            int32_t s1;  // 0 accepted, 1 denied
            int32_t s2;  // the unknown code
        } RE_lb;
    } ru;
};

struct call_body {
    uint32_t cb_rpcvers;
    uint32_t cb_prog;
    uint32_t cb_vers;
    uint32_t cb_proc;
    opaque_auth cb_cred;
    opaque_auth cb_verf;
};

struct accepted_reply {
    opaque_auth ar_verf;
    accept_stat ar_stat;
    struct {
        uint32_t low;
        uint32_t high;
    } ar_vers;  // with PROG_MISMATCH
    struct {
        void *where;
        xdrproc_t proc;
    } ar_results;  // with SUCCESS: the result codec and its value
};

struct rejected_reply {
    reject_stat rj_stat;
    struct {
        uint32_t low;
        uint32_t high;
    } rj_vers;         // with RPC_MISMATCH
    auth_stat rj_why;  // with AUTH_ERROR
};

// Both arms are kept apart, so a reply of one kind never overlays the other's pointers.
struct reply_body {
    reply_stat rp_stat;
    accepted_reply rp_acpt;
    rejected_reply rp_rjct;
};

struct rpc_msg {
    uint32_t rm_xid;
    msg_type rm_direction;
    call_body rm_call;
    reply_body rm_reply;
};

// Codecs. qln_xdr_callhdr encodes only: xid, CALL, version 2, program, version (20 bytes).
bool_t qln_xdr_opaque_auth(XDR *xdrs, opaque_auth *ap);
bool_t qln_xdr_callhdr(XDR *xdrs, rpc_msg *cmsg);
bool_t qln_xdr_accepted_reply(XDR *xdrs, accepted_reply *ar);
bool_t qln_xdr_rejected_reply(XDR *xdrs, rejected_reply *rr);
bool_t qln_xdr_replymsg(XDR *xdrs, rpc_msg *rmsg);
// The status a decoded reply stands for.
void _qln_seterr_reply(const rpc_msg *msg, rpc_err *error);

struct AUTH;
struct auth_ops {
    void (*ah_nextverf)(AUTH *auth);
    bool_t (*ah_marshal)(AUTH *auth, XDR *xdrs);           // credential and verifier
    bool_t (*ah_validate)(AUTH *auth, opaque_auth *verf);  // the reply's verifier
    bool_t (*ah_refresh)(AUTH *auth, void *msg);
    void (*ah_destroy)(AUTH *auth);
};

struct AUTH {
    opaque_auth ah_cred;
    opaque_auth ah_verf;
    unsigned char ah_key[8];
    const auth_ops *ah_ops;
    void *ah_private;
};

// The one null-authentication record of the process, made on first use; never destroyed. Thread-safe.
AUTH *qln_authnone_create();

}  // namespace qlnrpc
