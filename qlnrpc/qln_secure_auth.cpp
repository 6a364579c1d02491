// User authentication and machine registration on a completed handshake.
#include <cstring>

#include <openssl/crypto.h>

#include "passwd.h"
#include "qln_secure.h"
#include "qln_secure_call.h"

namespace qlnrpc {

namespace {

// phase2 reaches 2 only when the server's Finished has been verified, so both sides then hold the
// same master secret.
bool handshake_done(const rpc_ssl_state *s) {
    return s != nullptr && !s->fatal && s->phase2 == 2;
}

// The area that holds the crypt string, wiped however the function ends.
struct HashArea {
    char text[QLN_HASH_BYTES] = {};
    ~HashArea() { OPENSSL_cleanse(text, sizeof text); }
};

}  // namespace

clnt_stat clnttcp_user_auth_common(CLIENT *clnt, const char *user_id, const char *secret, bool is_hash) {
    rpc_ssl_state *s = clnttcp_getssl(clnt);
    if (!handshake_done(s) || user_id == nullptr || secret == nullptr) return RPC_AUTHERROR;

    UnicodeName uname;
    MakeUnicodeName(&uname, user_id);
    char salt[QLN_SALT_BYTES];
    IDResult id{};
    // The length passed in is the room in salt, which xdr_IDResult hands on as the decoding limit;
    // afterwards it is the number of bytes received.
    id.salt.salt_len = sizeof salt;
    id.salt.salt_val = salt;
    clnt_stat st = secure_channel_call(clnt, QLN_SECURE_PROC_USERID, xdr_proc<xdr_UnicodeName>, &uname,
                                       xdr_proc<xdr_IDResult>, &id);
    if (st != RPC_SUCCESS) return st;
    // The salt comes with its NUL.
    if (id.salt.salt_len == 0 || salt[id.salt.salt_len - 1] != '\0') return RPC_AUTHERROR;

    HashArea hash;
    if (is_hash) {
        // strnlen returns the full size when no NUL is found within the area, so such a hash is
        // refused and n + 1 below copies the text with its NUL.
        size_t n = strnlen(secret, sizeof hash.text);
        if (n >= sizeof hash.text) return RPC_AUTHERROR;
        memcpy(hash.text, secret, n + 1);
    } else if (hashpasswd(secret, salt, hash.text) == nullptr) {
        return RPC_AUTHERROR;
    }
    // Fills both proofs in the state: client_proof to send, server_proof to compare with the
    // answer.
    compute_password_proof(s, hash.text, uint32_t(strlen(hash.text)));

    checked_bytes proof{QLN_PROOF_BYTES, reinterpret_cast<char *>(s->client_proof)};
    char answer[QLN_PROOF_BYTES];
    checked_bytes reply{sizeof answer, answer};
    st = secure_channel_call(clnt, QLN_SECURE_PROC_PROOF, xdr_proc<xdr_checked_bytes>, &proof,
                             xdr_proc<xdr_checked_bytes>, &reply);
    if (st != RPC_SUCCESS) return st;
    // The server must show that it knows the same hash. The length is tested first because a
    // shorter reply would leave part of answer unset.
    if (reply.len != QLN_PROOF_BYTES || CRYPTO_memcmp(answer, s->server_proof, QLN_PROOF_BYTES) != 0)
        return RPC_AUTHERROR;
    return RPC_SUCCESS;
}

clnt_stat qln_clnttcp_user_auth(CLIENT *clnt, const char *user_id, const char *password) {
    return clnttcp_user_auth_common(clnt, user_id, password, false);
}

clnt_stat qln_clnttcp_user_auth_by_hash(CLIENT *clnt, const char *user_id, const char *hash) {
    return clnttcp_user_auth_common(clnt, user_id, hash, true);
}

clnt_stat qln_clnttcp_add_machine(CLIENT *clnt, const char *machine_name, uint32_t *machine_id,
                                  unsigned char secret48[QLN_SECRET_BYTES]) {
    rpc_ssl_state *s = clnttcp_getssl(clnt);
    if (!handshake_done(s) || machine_name == nullptr || machine_id == nullptr || secret48 == nullptr)
        return RPC_AUTHERROR;

    GenSecretReq req;
    // This random is fresh for the registration and separate from the one in the handshake.
    get_random32(req.client_random);
    MakeUnicodeName(&req.machine_name, machine_name);
    GenSecretReply reply{};
    clnt_stat st = secure_channel_call(clnt, QLN_SECURE_PROC_MACHINE, xdr_proc<xdr_GenSecretReq>, &req,
                                       xdr_proc<xdr_GenSecretReply>, &reply);
    if (st != RPC_SUCCESS) return st;
    *machine_id = reply.machine_id;
    unsigned char handle[QLN_HANDLE_BYTES];
    // The handle is recomputed from the name as it was sent, so a reply for some other name is
    // refused before secret48 is written.
    hash_unicode_machine_name(&req.machine_name, handle);
    if (CRYPTO_memcmp(handle, reply.handle, sizeof handle) != 0) return RPC_AUTHERROR;
    // The secret itself does not travel in the reply; it is derived from the channel's master
    // secret and the two randoms. It later serves as the master secret when
    // qln_clnttcp_secure_machine resumes with this name.
    make_new_secret(secret48, s->master_secret, reply.server_random, req.client_random);
    return RPC_SUCCESS;
}

}  // namespace qlnrpc
