// RPC message codecs and the mapping of a reply to a call status.
#include "qln_rpcmsg.h"

namespace qlnrpc {

// Encodes and decodes RPC messages field by field, then turns a decoded reply into an error
// record. A reply passes through qln_xdr_replymsg, which reads the xid and direction and lets the
// arm table choose the accepted or the denied codec. Codes without a known body still decode, so
// that _qln_seterr_reply can report them afterwards. The codecs return 0 on failure and leave in
// the message what they had read by then.
const opaque_auth _null_auth = {0, nullptr, 0};

namespace {

// An enumeration field through its one unit.
template <class E>
bool_t xdr_enum_field(XDR *xdrs, E *ep) {
    // Goes through a plain 32-bit local, so a failed decode leaves the caller's enumeration
    // unchanged.
    uint32_t v = static_cast<uint32_t>(*ep);
    if (!qln_xdr_enum(xdrs, &v)) return 0;
    *ep = static_cast<E>(v);
    return 1;
}

bool_t reply_accepted_arm(XDR *xdrs, reply_body *rb) {
    return qln_xdr_accepted_reply(xdrs, &rb->rp_acpt);
}
bool_t reply_denied_arm(XDR *xdrs, reply_body *rb) {
    return qln_xdr_rejected_reply(xdrs, &rb->rp_rjct);
}

// Each arm gets the whole reply_body and picks its own member, since the two bodies do not
// overlap. The null entry ends the table.
const xdr_discrim k_reply_arms[] = {
    {MSG_ACCEPTED, xdr_proc<reply_accepted_arm>},
    {MSG_DENIED, xdr_proc<reply_denied_arm>},
    {0, nullptr},
};

}  // namespace

bool_t qln_xdr_opaque_auth(XDR *xdrs, opaque_auth *ap) {
    return qln_xdr_enum(xdrs, &ap->oa_flavor) &&
           qln_xdr_bytes(xdrs, &ap->oa_base, &ap->oa_length, MAX_AUTH_BYTES);
}

// Sets the direction and RPC version itself, so the caller fills in only xid, program and vers.
// The procedure, credential and verifier are not written here.
bool_t qln_xdr_callhdr(XDR *xdrs, rpc_msg *cmsg) {
    if (xdrs->x_op != XDR_ENCODE) return 0;
    cmsg->rm_direction = CALL;
    cmsg->rm_call.cb_rpcvers = RPC_MSG_VERSION;
    return qln_xdr_u_int(xdrs, &cmsg->rm_xid) && xdr_enum_field(xdrs, &cmsg->rm_direction) &&
           qln_xdr_u_int(xdrs, &cmsg->rm_call.cb_rpcvers) && qln_xdr_u_int(xdrs, &cmsg->rm_call.cb_prog) &&
           qln_xdr_u_int(xdrs, &cmsg->rm_call.cb_vers);
}

bool_t qln_xdr_accepted_reply(XDR *xdrs, accepted_reply *ar) {
    if (!qln_xdr_opaque_auth(xdrs, &ar->ar_verf) || !xdr_enum_field(xdrs, &ar->ar_stat)) return 0;
    switch (ar->ar_stat) {
        case SUCCESS:
            // The caller must set proc and where before decoding. If proc fails, ar_stat already
            // says SUCCESS, so the return value has to be checked before the status is mapped.
            return ar->ar_results.proc(xdrs, ar->ar_results.where);
        case PROG_MISMATCH:
            return qln_xdr_u_int(xdrs, &ar->ar_vers.low) && qln_xdr_u_int(xdrs, &ar->ar_vers.high);
        // The other codes carry no body here; an unknown one, such as 77, decodes too.
        default:
            return 1;
    }
}

bool_t qln_xdr_rejected_reply(XDR *xdrs, rejected_reply *rr) {
    if (!xdr_enum_field(xdrs, &rr->rj_stat)) return 0;
    switch (rr->rj_stat) {
        case RPC_MISMATCH:
            return qln_xdr_u_int(xdrs, &rr->rj_vers.low) && qln_xdr_u_int(xdrs, &rr->rj_vers.high);
        case AUTH_ERROR:
            return xdr_enum_field(xdrs, &rr->rj_why);
        default:
            return 1;  // an unknown reason maps to RPC_FAILED
    }
}

bool_t qln_xdr_replymsg(XDR *xdrs, rpc_msg *rmsg) {
    if (!qln_xdr_u_int(xdrs, &rmsg->rm_xid) || !xdr_enum_field(xdrs, &rmsg->rm_direction)) return 0;
    // A message that is not a reply is refused after its xid has been stored.
    if (rmsg->rm_direction != REPLY) return 0;
    int32_t stat = static_cast<int32_t>(rmsg->rm_reply.rp_stat);
    bool_t ok = qln_xdr_union(xdrs, &stat, &rmsg->rm_reply, k_reply_arms, nullptr);
    // Stored even when the arm failed.
    rmsg->rm_reply.rp_stat = static_cast<reply_stat>(stat);
    return ok;
}

// Fills only the part of ru that belongs to the status; plain statuses such as RPC_SUCCESS leave
// ru untouched.
void _qln_seterr_reply(const rpc_msg *msg, rpc_err *error) {
    const reply_body &rb = msg->rm_reply;
    switch (rb.rp_stat) {
        case MSG_ACCEPTED: {
            const accepted_reply &ar = rb.rp_acpt;
            switch (ar.ar_stat) {
                case SUCCESS:
                    error->re_status = RPC_SUCCESS;
                    return;
                case PROG_UNAVAIL:
                    error->re_status = RPC_PROGUNAVAIL;
                    return;
                case PROG_MISMATCH:
                    error->re_status = RPC_PROGVERSMISMATCH;
                    error->ru.RE_vers.low = ar.ar_vers.low;
                    error->ru.RE_vers.high = ar.ar_vers.high;
                    return;
                case PROC_UNAVAIL:
                    error->re_status = RPC_PROCUNAVAIL;
                    return;
                case GARBAGE_ARGS:
                    error->re_status = RPC_CANTDECODEARGS;
                    return;
                case SYSTEM_ERR:
                    error->re_status = RPC_SYSTEMERROR;
                    return;
            }
            // Reached by unknown accept codes: 77 gives s1 0 and s2 77.
            error->re_status = RPC_FAILED;
            error->ru.RE_lb.s1 = MSG_ACCEPTED;
            error->ru.RE_lb.s2 = static_cast<int32_t>(ar.ar_stat);
            return;
        }
        case MSG_DENIED: {
            const rejected_reply &rr = rb.rp_rjct;
            switch (rr.rj_stat) {
                case RPC_MISMATCH:
                    error->re_status = RPC_VERSMISMATCH;
                    error->ru.RE_vers.low = rr.rj_vers.low;
                    error->ru.RE_vers.high = rr.rj_vers.high;
                    return;
                case AUTH_ERROR:
                    error->re_status = RPC_AUTHERROR;
                    error->ru.RE_why = rr.rj_why;
                    return;
            }
            // Likewise for unknown reject codes: 9 gives s1 1 and s2 9.
            error->re_status = RPC_FAILED;
            error->ru.RE_lb.s1 = MSG_DENIED;
            error->ru.RE_lb.s2 = static_cast<int32_t>(rr.rj_stat);
            return;
        }
    }
    // For an rp_stat that is neither accepted nor denied, s1 holds that value itself.
    error->re_status = RPC_FAILED;
    error->ru.RE_lb.s1 = static_cast<int32_t>(rb.rp_stat);
}

}  // namespace qlnrpc
