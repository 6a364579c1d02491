// The secure-channel protocol as both ends speak it: the program's numbers and codecs, the SSL 3.0
// record and handshake layouts, the derivations of secrets, keys, Finished hashes and proofs, and the
// per-session state that holds them.
//
// The client (qln_secure.h) and the partner fake run their own state machines over these pieces, so
// a wire layout or a derivation has one owner. Nothing here logs or keeps global state, and only the
// codecs allocate (on decode, as stated for each); the state records belong to their caller and are used
// by one thread at a time.
#pragma once

#include <cstdint>

#include "crypto.h"
#include "qln_xdr.h"

namespace qlnrpc {

// ---- the secure-channel program ----

inline constexpr uint32_t QLN_SECURE_PROG = 0x20534352;
inline constexpr uint32_t QLN_SECURE_VERS = 1;
inline constexpr uint32_t QLN_SECURE_PROC_FLIGHT1 = 1;  // ClientHello -> the server's first flight
inline constexpr uint32_t QLN_SECURE_PROC_FLIGHT2 = 2;  // key exchange, CCS, Finished -> CCS, Finished
inline constexpr uint32_t QLN_SECURE_PROC_USERID = 3;   // UnicodeName -> IDResult
inline constexpr uint32_t QLN_SECURE_PROC_PROOF = 4;    // client proof -> server proof
inline constexpr uint32_t QLN_SECURE_PROC_MACHINE = 5;  // GenSecretReq -> GenSecretReply

inline constexpr uint32_t QLN_FLIGHT_BYTES = 512;    // the client's buffer for both flights
inline constexpr uint32_t QLN_HANDSHAKE_MAX = 4096;  // bytes<4096> of HandshakeReq/Reply
inline constexpr uint32_t QLN_SALT_BYTES = 32;       // the client's salt buffer
inline constexpr uint32_t QLN_PROOF_BYTES = 16;
inline constexpr uint32_t QLN_HANDLE_BYTES = 20;  // SHA-1 of a machine's UnicodeName
inline constexpr uint32_t QLN_RANDOM_BYTES = 32;
inline constexpr uint32_t QLN_SECRET_BYTES = 48;  // a machine secret, used as a master secret
inline constexpr uint32_t QLN_UNICODE_NAME_BYTES = 64;
inline constexpr uint32_t QLN_NAME_MAX_CHARS = 31;  // what a UnicodeName carries

// Labels of the proofs and of the machine-secret blocks. Protocol constants that both ends must share;
// they are not secrets.
inline constexpr char QLN_CLIENT_PROOF_LABEL[] = "CLIENTPROOF";
inline constexpr char QLN_SERVER_PROOF_LABEL[] = "SRVRPROOF";
inline constexpr const char *QLN_MACHINE_SECRET_LABELS[3] = {"A", "BB", "CCC"};
static_assert(sizeof QLN_CLIENT_PROOF_LABEL - 1 == 11 && sizeof QLN_SERVER_PROOF_LABEL - 1 == 9);

// ---- SSL 3.0 records and handshake messages ----

inline constexpr int SSL_CT_CHANGE_CIPHER_SPEC = 20;
inline constexpr int SSL_CT_HANDSHAKE = 22;
inline constexpr int SSL_HT_CLIENT_HELLO = 1;
inline constexpr int SSL_HT_SERVER_HELLO = 2;
inline constexpr int SSL_HT_SERVER_KEYX = 12;
inline constexpr int SSL_HT_SERVER_DONE = 14;
inline constexpr int SSL_HT_CLIENT_KEYX = 16;
inline constexpr int SSL_HT_FINISHED = 20;
inline constexpr int SSL_SUITE_DH_ANON_RC4_128_MD5 = 0x0018;
inline constexpr uint32_t SSL_RECORD_HEADER_BYTES = 5;   // type, 3, 0, length(2)
inline constexpr uint32_t SSL_MESSAGE_HEADER_BYTES = 4;  // type, length(3)
inline constexpr uint32_t SSL_SESSION_ID_MAX = 32;
inline constexpr uint32_t SSL_DH_MAX_BYTES = 128;
inline constexpr uint32_t SSL_MASTER_BYTES = 48;
inline constexpr uint32_t SSL_FINISHED_BYTES = QLN_MD5_BYTES + QLN_SHA1_BYTES;  // 36
inline constexpr uint32_t SSL_SENDER_CLIENT = 0x434C4E54;                       // "CLNT"
inline constexpr uint32_t SSL_SENDER_SERVER = 0x53525652;                       // "SRVR"

// One secure session's state, all zero at the start. The names say whose value a field is (the client
// write key enciphers what the client sends), so the server side keeps the same record.
struct rpc_ssl_state {
    int fatal;        // latched protocol failure
    int phase1;       // server's first flight: 0, 1 ServerHello, 2 ServerKeyExchange, 3 ServerHelloDone
    int phase2;       // server's second flight: 0, 1 ChangeCipherSpec, 2 verified Finished
    int sesid_given;  // the client offered a session id
    unsigned char client_random[QLN_RANDOM_BYTES];
    unsigned char server_random[QLN_RANDOM_BYTES];
    unsigned char session_id[SSL_SESSION_ID_MAX];  // not used by the client
    int cipher_suite;
    int machine_id;  // this and the next three are not set by the client
    int machine_id_valid;
    int uid;
    int uid_valid;
    unsigned dh_len;  // modulus bytes, 64 or 128; 48 in a resumed session
    unsigned char premaster_secret[SSL_DH_MAX_BYTES];
    unsigned char dh_private[SSL_DH_MAX_BYTES];
    unsigned char dh_public[SSL_DH_MAX_BYTES];
    unsigned char master_secret[SSL_MASTER_BYTES];
    MD5STATE client_handshake_md5;  // the client's handshake messages
    SHASTATE client_handshake_sha;
    MD5STATE server_handshake_md5;  // the server's first flight
    SHASTATE server_handshake_sha;
    unsigned char client_proof[QLN_PROOF_BYTES];
    unsigned char server_proof[QLN_PROOF_BYTES];
    MD5_SIGN client_write_mac;
    MD5_SIGN server_write_mac;
    CIPHERSTATE client_write_cipher;
    CIPHERSTATE server_write_cipher;
    unsigned char client_seq[8];  // not used: the sequences live in the MAC states
    unsigned char server_seq[8];
};

// A cursor over received bytes. Every read checks its length against what remains first.
struct sslparse {
    unsigned char *buf;
    uint32_t remain;
};
bool ssl_get_u8(sslparse *p, uint32_t *v);
bool ssl_get_u16(sslparse *p, uint32_t *v);
bool ssl_get_u24(sslparse *p, uint32_t *v);
// Takes n bytes: *out points at them (may be null when only skipping).
bool ssl_get_bytes(sslparse *p, uint32_t n, unsigned char **out);
// The next record: a version of 3.0 and a length within what remains; *payload covers its payload.
bool ssl_get_record(sslparse *p, int *type, sslparse *payload);
// The next handshake message of a record's payload; *body covers its body.
bool ssl_get_message(sslparse *p, int *type, sslparse *body);

// A builder over a caller's buffer; a write that does not fit sets overflow and writes nothing more.
struct sslbuild {
    unsigned char *buf;
    uint32_t cap;
    uint32_t len;
    bool overflow;
};
void ssl_put_u8(sslbuild *b, uint32_t v);
void ssl_put_u16(sslbuild *b, uint32_t v);
void ssl_put_u24(sslbuild *b, uint32_t v);
void ssl_put_bytes(sslbuild *b, const void *p, uint32_t n);
// Opens a record or a handshake message and answers where it starts; closing fills in its length.
uint32_t ssl_begin_record(sslbuild *b, int type);
void ssl_end_record(sslbuild *b, uint32_t start);
uint32_t ssl_begin_message(sslbuild *b, int type);
void ssl_end_message(sslbuild *b, uint32_t start);

// A Finished record: message type 20 with the 36-byte body, then a MAC of the record's type over the
// message with the whole payload's length (56), the whole payload then enciphered. The MAC takes the
// next number of the sender's sequence (0 in a handshake).
void ssl_put_finished_record(sslbuild *b, const unsigned char finished[SSL_FINISHED_BYTES], MD5_SIGN *mac,
                             CIPHERSTATE *cipher);
// Deciphers a record's payload in place and checks its 16-byte MAC (the record's type, the whole
// payload's length); on success the payload ends before the MAC.
bool decrypt_ssl_record(sslparse *payload, int type, CIPHERSTATE *cipher, MD5_SIGN *mac);

// ---- derivations ----

// Starts the four handshake hashes; feeds a message payload to the client or the server pair.
void ssl_start_handshake_hashes(rpc_ssl_state *s);
void ssl_hash_client_message(rpc_ssl_state *s, const unsigned char *p, uint32_t n);
void ssl_hash_server_message(rpc_ssl_state *s, const unsigned char *p, uint32_t n);

// MD5(secret + SHA-1(label + secret + r1 + r2)), 16 bytes: the block of every SSL 3.0 derivation here.
void hash_key(unsigned char out[QLN_MD5_BYTES], const char *label, const unsigned char *secret,
              uint32_t secret_len, const unsigned char r1[QLN_RANDOM_BYTES],
              const unsigned char r2[QLN_RANDOM_BYTES]);
// master = blocks "A", "BB", "CCC" over the first dh_len bytes of the premaster secret, client random
// first.
void compute_master_secret(rpc_ssl_state *s);
// The key block (server random first): client and server MAC keys, client and server write keys. Keys
// both MAC states (fresh sequences) and both ciphers.
void compute_keys(rpc_ssl_state *s);
// The SSL 3.0 Finished hashes (MD5 then SHA-1) of the client pair with "CLNT" or of the server pair with
// "SRVR". The running hashes are left as they are.
void finalize_client_handshake_hashes(const rpc_ssl_state *s, unsigned char out[SSL_FINISHED_BYTES]);
void finalize_server_handshake_hashes(const rpc_ssl_state *s, unsigned char out[SSL_FINISHED_BYTES]);
// Both proofs for a crypt string (without its NUL) into client_proof and server_proof.
void compute_password_proof(rpc_ssl_state *s, const char *hash, uint32_t hash_len);
// The 48-byte machine secret: the three labelled blocks over the session's master secret and the
// randoms of the registration call.
void make_new_secret(unsigned char secret[QLN_SECRET_BYTES], const unsigned char master[SSL_MASTER_BYTES],
                     const unsigned char server_random[QLN_RANDOM_BYTES],
                     const unsigned char client_random[QLN_RANDOM_BYTES]);

// ---- names ----

// 32 big-endian 16-bit units: 0 and the character while the name lasts, zero after; the last unit is
// always zero, so at most 31 characters are carried.
struct UnicodeName {
    unsigned char units[QLN_UNICODE_NAME_BYTES];
};
void MakeUnicodeName(UnicodeName *uname, const char *Name);
// The characters a UnicodeName carries, up to its first zero unit (a unit above 255 ends it too).
void unicode_name_text(const UnicodeName *uname, char out[QLN_NAME_MAX_CHARS + 1]);
void hash_unicode_machine_name(const UnicodeName *uname, unsigned char hash[QLN_HANDLE_BYTES]);
void hash_machine_name(const char *machine_name, unsigned char hash[QLN_HANDLE_BYTES]);

// ---- codecs of the program ----

// bytes<> on the wire. Decoding with val non-null reads into that buffer, len being its capacity (a
// longer value fails); with val null it allocates. Free mode releases val: use it only after a decode
// that allocated.
struct checked_bytes {
    uint32_t len;
    char *val;
};
bool_t xdr_checked_bytes(XDR *xdrs, checked_bytes *cb);

// The declared records of procedures 1 and 2 (bytes<4096>); decoding allocates.
struct HandshakeReq {
    uint32_t HandshakeReq_len;
    char *HandshakeReq_val;
};
struct HandshakeReply {
    uint32_t HandshakeReply_len;
    char *HandshakeReply_val;
};
bool_t xdr_HandshakeReq(XDR *xdrs, HandshakeReq *r);
bool_t xdr_HandshakeReply(XDR *xdrs, HandshakeReply *r);

bool_t xdr_UnicodeName(XDR *xdrs, UnicodeName *u);  // opaque[64]

// The salt decodes like checked_bytes: into salt_val when non-null, salt_len its capacity.
struct IDResult {
    int32_t userid;
    struct {
        uint32_t salt_len;
        char *salt_val;
    } salt;
};
bool_t xdr_IDResult(XDR *xdrs, IDResult *r);

struct GenSecretReq {
    UnicodeName machine_name;
    unsigned char client_random[QLN_RANDOM_BYTES];
};
bool_t xdr_GenSecretReq(XDR *xdrs, GenSecretReq *r);

struct GenSecretReply {
    uint32_t machine_id;
    unsigned char handle[QLN_HANDLE_BYTES];
    unsigned char server_random[QLN_RANDOM_BYTES];
};
bool_t xdr_GenSecretReply(XDR *xdrs, GenSecretReply *r);

}  // namespace qlnrpc
