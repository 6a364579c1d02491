// The record stream: RFC 5531 record marking over a byte transport, with an optional cipher and MAC hook
// per direction.
//
// A record is sent as fragments: a 4-byte big-endian header (bit 31 on the last fragment of a record,
// bits 0-30 the length L of what follows), then L bytes. With a signing hook of MAC size M, the last M
// of those L bytes are a trailer: the MAC over the header exactly as sent and the fragment's data. With a
// cipher hook, the L bytes after the header (data and trailer) are enciphered; the header never is.
// Without hooks the stream is plain RFC 5531 and the trailer is absent.
//
// A stream belongs to one client (or one file writer) and is used by one thread at a time.
#pragma once

#include <cstdint>

#include "qln_xdr.h"

namespace qlnrpc {

// The hook type of all four hooks.
//  - Cipher: transforms length bytes in place; its result is ignored. Its key stream must run on across
//    fragments and records: the stream never restarts it, and passes every byte through it exactly once,
//    also those that no decoder reads.
//  - Signing: called three times per fragment. bytes null begins a MAC for a message of length bytes;
//    bytes with a non-zero length adds them; length 0 finishes and writes the MAC to bytes. The stream
//    only calls it, never resets its state.
using xdrrec_hook = int (*)(void *state, unsigned char *bytes, uint32_t length);

// Transport callbacks: answer the byte count, or -1 on failure. A reader answering 0 for a non-zero
// request ends the input (the read fails); a writer must answer len.
using xdrrec_readit = int (*)(void *handle, char *buf, int len);
using xdrrec_writeit = int (*)(void *handle, char *buf, int len);

// Largest MAC size a stream takes.
inline constexpr uint32_t XDRREC_MAX_AUTH = 32;

// Sets up a record stream on xdrs; the mode is left to the caller. Sizes below 100 become 4000, others
// are rounded up to a multiple of 4. Answers false (and leaves x_private null) when memory is short.
bool_t qln_xdrrec_create(XDR *xdrs, uint32_t sendsize, uint32_t recvsize, void *tcp_handle,
                         xdrrec_readit readit, xdrrec_writeit writeit);

// Hooks are installed between records. The block size is kept and not used.
bool_t xdrrec_setcrypt(XDR *xdrs, xdrrec_hook cryptit, void *state, uint32_t blocksize);
bool_t xdrrec_setdecrypt(XDR *xdrs, xdrrec_hook decryptit, void *state, uint32_t blocksize);
// Reserves auth_size bytes of each send fragment for the trailer. Refused (false) for a size above
// XDRREC_MAX_AUTH or while a record is being encoded.
bool_t xdrrec_setsign(XDR *xdrs, xdrrec_hook signit, void *state, uint32_t auth_size);
// Refused for a size above XDRREC_MAX_AUTH.
bool_t xdrrec_setverify(XDR *xdrs, xdrrec_hook verifyit, void *state, uint32_t auth_size);

// Ends the record being encoded. sendnow false keeps the record in the send buffer behind the previous
// one (for calls that expect no reply) unless the buffer is nearly full, a fragment of the record was
// already sent, or any hook is installed; otherwise the last fragment goes out now.
bool_t qln_xdrrec_endofrecord(XDR *xdrs, bool_t sendnow);
// Consumes the rest of the current input record, deciphering it and checking every trailer.
bool_t xdrrec_skiprecord(XDR *xdrs);
// Whether a trailer or a header of the input failed its check; once it has, it stays so.
bool_t qln_xdrrec_input_failed(XDR *xdrs);
// Skips the rest of the current record, then answers whether no unread byte is buffered. True on a
// fresh stream; false when the rest of the record cannot be read.
bool_t qln_xdrrec_eof(XDR *xdrs);

}  // namespace qlnrpc
