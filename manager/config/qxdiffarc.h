// The configuration difference archive's records and streams: one GetXMLRes_arc record per file in
// RFC 5531 record marking (fragments of at most 32,764 bytes), and the reader of a configuration
// received from elsewhere (a whole configuration, or byte 2 and a stream of element differences
// against the local one).
//
// The records are the management RPC's wire types (one codec per type): XMLAttr_diff and XMLNode_diff
// (qlnxml_diff.h) and GetXMLRes_arc {reserved0..4, tesselInstance, nasInstance, dynamicInstance,
// clientListInstance, tesselDiffs, dynamicDiffs, nasDiffs, clientListDiffs}, each list a count and its
// entries. Decoding is bounded by the codecs' nesting limit (64) and the XDR allocation limit.
//
// Thread-safe; no state between calls.
#pragma once

#include <cstdio>

#include "TesselRPC.h"
#include "qlnxml.h"
#include "qlnxml_diff.h"

using GetXMLRes_arc = mgmtrpc::GetXMLRes;

inline constexpr unsigned QXDIFFARC_SEND_SIZE = 32768;
// The first byte of a received buffer that holds differences rather than a whole configuration.
inline constexpr unsigned char QXDIFFARC_DIFF_MARK = 2;

inline mgmtrpc::bool_t xdr_XMLAttr_diff(mgmtrpc::XDR *x, XMLAttr_diff *p) {
    return mgmtrpc::xdr_XMLAttr(x, p);
}
inline mgmtrpc::bool_t xdr_XMLNode_diff(mgmtrpc::XDR *x, XMLNode_diff *p) {
    return mgmtrpc::xdr_XMLNode(x, p);
}
inline mgmtrpc::bool_t xdr_GetXMLRes_arc(mgmtrpc::XDR *x, GetXMLRes_arc *p) {
    return mgmtrpc::xdr_GetXMLRes(x, p);
}

// Writes one record to path, whole or not at all: a temporary file in its folder, encoded, synced and
// renamed over path. -1 for a null argument, a file that cannot be made, or an encoding or write
// failure (the temporary file removed, an old file at path left as it was); else 0.
int qxdiffarcAllXMLWrite(const char *path, GetXMLRes_arc *rec);
// Reads one record from a file written so; 0, or -1 (the record then holds nothing). Release with
// qxdiffarcFreeRecord.
int qxdiffarcAllXMLRead(const char *path, GetXMLRes_arc *rec);
void qxdiffarcFreeRecord(GetXMLRes_arc *rec);

// A received configuration as a Tessel (freeTessel), or null. A length of 0 or less, or a first byte
// other than 2: the bytes are a whole configuration (readBufTessel). Else the local configuration at
// localPath, with every decodable element difference of the stream after the first byte applied in
// order (one that does not decode is skipped with its record, one that does not apply is skipped);
// null when the local configuration does not read.
Tessel *getRemoteTessel(const char *localPath, const char *buffer, long length);

// Stream callbacks. handle: a FILE * for the fp forms; a QxdiffarcBuf for the buf forms. The fp forms
// answer len, or -1 when fewer bytes moved or the FILE reports an error; the buf forms the bytes
// moved (0 at the end of the buffer).
struct QxdiffarcBuf {
    char *bytes;
    size_t length;
    size_t at;
};
int writefp(void *handle, char *buf, int len);
int readfp(void *handle, char *buf, int len);
int writebuf(void *handle, char *buf, int len);
int readbuf(void *handle, char *buf, int len);

// Test seam: the n-th write of a difference file from now on fails (0: none).
void qxdiffarcInjectWriteFault(int nth);
