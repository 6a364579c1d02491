// How the client calls the secure-channel program: on its own connection, with the program and version
// switched for the one call.
#pragma once

#include "qln_clnttcp.h"

namespace qlnrpc {

// The time-out of every secure-channel call; a read time-out set with CLSET_TIMEOUT governs instead.
inline constexpr timeval QLN_SECURE_TIMEOUT = {300, 0};

// Saves the program and version, sets the secure-channel program, makes the call and restores them,
// whatever its outcome. 7 when the saved pair cannot be read.
clnt_stat secure_channel_call(CLIENT *clnt, uint32_t proc, xdrproc_t xargs, void *args, xdrproc_t xres,
                              void *res);

}  // namespace qlnrpc
