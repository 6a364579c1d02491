// Argument streams of the SAN RPC layer as the device layer walks them.
#pragma once

#include <cstdint>

struct XDR;

// 1 with the position (bytes from the start of the stream), 0 on failure.
int XDR_getpos(XDR *xdr, uint32_t *pos);
// 1 when the stream was moved to pos, 0 on failure.
int XDR_setpos(XDR *xdr, uint32_t pos);
// The next contiguous piece: 1 with *ptr and *nbytes lowered to its length (the stream advanced past
// it), 0 on failure or at the end.
int XDR_getsegment(XDR *xdr, uint32_t *nbytes, void **ptr);
