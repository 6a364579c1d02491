// The secure channel of the TCP RPC client: the handshake with the partner's server (a full anonymous
// Diffie-Hellman handshake, or a resumed machine session from a stored machine secret), then user
// authentication and machine registration on a full handshake.
//
// Every operation answers a clnt_stat: 0, the status of a failed call to the secure-channel program, or
// 7 (RPC_AUTHERROR) for every protocol or check failure. A protocol failure latches the client's state,
// and a client runs at most one handshake: after any failed handshake, destroy the client and connect
// again. Each call to the secure-channel program switches the client's program and version and restores
// them whatever the outcome, so the caller's calls go where they went before. Nothing here logs.
//
// One thread per client, as for every call on it.
#pragma once

#include <cstdint>

#include "qln_clnttcp.h"
#include "qln_secure_proto.h"

namespace qlnrpc {

// The full handshake; on success every later fragment both ways is enciphered and signed.
clnt_stat qln_clnttcp_secure(CLIENT *clnt);
// The resumed session of a registered machine: the session id is hash_machine_name(machine_name) and the
// master secret is the 48 bytes kept from registration. A secret the server does not share shows as a
// server Finished that does not match (7).
clnt_stat qln_clnttcp_secure_machine(CLIENT *clnt, const char *machine_name,
                                     const unsigned char secret48[QLN_SECRET_BYTES]);
// The handshake both run; sesid null for the full one.
clnt_stat clnttcp_secure_session(CLIENT *clnt, const unsigned char *sesid, uint32_t sesidlen,
                                 const unsigned char *secret);

// Proves a user's password (hashed with the salt the server sends), or the stored crypt hash itself (at
// most 119 characters), without sending it. Needs a completed handshake; may be repeated.
clnt_stat qln_clnttcp_user_auth(CLIENT *clnt, const char *user_id, const char *password);
clnt_stat qln_clnttcp_user_auth_by_hash(CLIENT *clnt, const char *user_id, const char *hash);
clnt_stat clnttcp_user_auth_common(CLIENT *clnt, const char *user_id, const char *secret, bool is_hash);

// Registers the machine (its first 31 characters): fills *machine_id (also when the server's handle then
// fails the check) and, on success, the 48-byte machine secret. Needs a completed handshake.
clnt_stat qln_clnttcp_add_machine(CLIENT *clnt, const char *machine_name, uint32_t *machine_id,
                                  unsigned char secret48[QLN_SECRET_BYTES]);

}  // namespace qlnrpc
