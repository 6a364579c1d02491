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
#include <string>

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

// --- The per-node archive -------------------------------------------------------------------------
// A configuration at <home>/etc/<node>/<file> is archived in A = <home>/archive/<node>/history (a path
// elsewhere: <path>/history, node this server's): A/stage holds the staged copies of the four files
// (brevan.conf, nas.conf, nasuser.conf, brevan.dat.cache) and the pending sets adiffNN/bdiffNN (ahead:
// staged to current; back: current to staged), A/completed the tarballs <node>-archive-<t>.tar.gz of
// every hundred sets (at most 999 kept, the oldest <t> pruned first). Counters (A/.counter,
// A/completed/.counter) and A/.instances are written whole under their qxLock files. Folders 0700.
// Tools run with argument vectors; the working directory is never changed. Processes may file at once.

// Files the differences of the node's four files against their staged copies, then refreshes the
// copies; a set that cannot be written is not filed and the copies stay. A stored configuration of
// another "Server Version" than its staged copy closes the stage first. Answers 1.
int qxdiffarcCreate(const char *path);
// Files a difference made by the caller as stage/diffNN for the configuration at confPath, srcPath
// becoming the staged copy when a stage begins: 0, or -1 (null path, the file cannot be moved).
int qxdiffarcSave(const char *diffPath, const char *confPath, const char *srcPath);
// Rolls a stage holding differences into a tarball: 0, or -1 when the archive or its stage is missing.
int qxdiffarcFlushStage(const char *node);
// stage/initdiff: the staged copies as whole inserts. 0, or -1 when the archive is missing.
int qxdiffarcCreateInitDiff(const char *node);
// Bundles the greatest count tarball names (count <= 0: every .gz) into <dest>/<packName>.tar.gz
// (default "<node>-archive-pack-YYYY-MM-DD-hh.mm.ss"), its path into result: 0 (also: nothing to
// pack), -1 (archive or destination missing, a listing fails, a tool fails), -2 (no completed folder).
int qxdiffarcPack(const char *node, int count, const char *dest, const char *packName, char *result,
                  size_t resultSize);
// Internal steps, for the tests: the archive folder and node of a path (folders made; 0 or -1), the
// stage folder, and one staging of A (0 or -1; on failure nothing of the stage is removed).
int mkFileDiffArcDir(const char *path, std::string *A, std::string *node);
std::string getArchiveStageDir(const std::string &A);
int qxdiffarcStage(const std::string &A, const std::string &node);

// Test seam: the n-th write of a difference file from now on fails (0: none).
void qxdiffarcInjectWriteFault(int nth);
