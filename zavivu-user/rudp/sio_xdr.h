// XDR streams over data lists, the SAN RPC layer's encoding (RFC 4506: 32-bit big-endian units,
// opaque data padded with zero bytes to a multiple of four) straight on scatter-gather lists, so bulk
// data travels by reference:
//   XDRPUT     an output stream: small items in a 64-byte inline buffer, large data as list segments;
//   XDRMEMBUF  a flat buffer for a call header;
//   XDRSIO     an incoming record assembled from received lists and read with a cursor that crosses
//              list and segment boundaries;
//   XDRPARSER  a resumable reply parser fed piece by piece.
// Every record is one RFC 5531 record: a 4-byte mark (bit 31 last fragment, bits 0-30 the length that
// follows) and a single fragment of at most XDR_MAX_RECORD bytes.
//
// Threads: a stream is used by one thread at a time (the SAN RPC layer holds the transport's critical
// section); nothing here takes a lock. Results: 1 success, 0 failure, unless stated otherwise.
#pragma once

#include <cstdint>

#include "siodatalist.h"

inline constexpr uint32_t XDR_MAX_RECORD = 0x400000;
inline constexpr uint32_t XDRPUT_INLINE_SIZE = 64;

// ---- Output stream ----

// The client's reply advice, kept in front of its argument stream for the next call: the buffers
// the reply's data should land in (a table of entries, or one buffer when nEntries is 0).
struct XDRPUT_ADVICE {
    uint32_t nEntries;
    void *pTable;
    uint32_t nLenOffset;   // of an entry's 32-bit length
    uint32_t nAddrOffset;  // of an entry's address
    uint32_t nStride;      // entry size; with nEntries 0, the buffer's length
    uint32_t nSpare;
};

// Items go inline until one does not fit or is attached by reference; from then on (sealed) every
// item is its own segment, the inline bytes closed off as a borrowed segment in front of them. The
// first segment of a sealed stream points into the stream itself: an XDRPUT is neither copied nor
// moved while its list lives.
struct XDRPUT {
    XDRPUT_ADVICE Advice;
    SIODATALIST List;
    uint8_t Inline[XDRPUT_INLINE_SIZE];
    int bSealed;
    uint32_t nInline;  // bytes used in Inline
    int bEndSignature;
    uint32_t nSignedLen;
    int bError;  // an append failed: the message must not be sent
};

void XDRPUT_Initialize(XDRPUT *x);
int XDR_putlong(XDRPUT *x, uint32_t value);
// Raw bytes padded with zeros to a multiple of 4 (no length word), copied.
int XDR_putbytes(XDRPUT *x, uint32_t length, const void *source);
// Attaches the caller's memory without copying; it must stay alive and unchanged until the message
// has been sent. Padded to 4: the last 1 to 3 bytes of an odd length are copied with their zero pad,
// so nothing past the caller's buffer is read or sent.
int XDR_putmembuf(XDRPUT *x, uint32_t length, const void *source);
int XDRPUT_SealBuffer(XDRPUT *x);
// Frees the list's copied and owned segments and starts the stream afresh.
void XDRPUT_Destroy(XDRPUT *x);

// ---- Flat buffer ----

struct XDRMEMBUF {
    uint8_t *pBase;
    uint32_t cbCapacity;
    uint32_t cbUsed;
};

void XDRMEMBUF_Init(XDRMEMBUF *m, void *base, uint32_t capacity);
int XDRMEMBUF_putlong(XDRMEMBUF *m, uint32_t value);
int XDRMEMBUF_putbytes(XDRMEMBUF *m, uint32_t length, const void *source);
uint32_t XDRMEMBUF_getsize(const XDRMEMBUF *m);

// ---- Incoming record stream ----

// Received lists of one connection are chained through their user area, which also holds the
// number of requests (and, while the list is being fed, the arrival) still referring to the list. A
// list whose count reaches 0 goes to the stream's release function (the transport's give-back).
typedef void (*XDRSIO_RELEASE)(SIODATALIST *list);

struct SIODATAFIFOPTR {
    SIODATALIST *pList;
    SIODATAPTR Ptr;
    uint32_t nRead;  // bytes since the start of the record, mark included
};

struct XDRSIO {
    SIODATALIST *pFirst;
    SIODATAPTR StartPtr;  // the record's first byte in pFirst
    SIODATALIST *pLast;
    uint32_t nRecordBytes;  // bytes taken into the record, mark included
    uint32_t nFragSeen;     // of the current fragment, mark included
    uint32_t nFragLen;      // the fragment's length plus 4
    int bLastFrag;
    int bBad;
    SIODATAFIFOPTR Reader;
    int bStarted;
    XDRSIO_RELEASE pfnRelease;
};

void XDRSIO_Initialize(XDRSIO *xs, XDRSIO_RELEASE release);

// Feeds a received list from the cursor on. 0: the record is incomplete, the list is used up and
// *ppList is set to null; 1: the record is complete, *pPtr is the first byte after it and *ppList
// still names the list so that the next record can start there; 2: bad stream (a mark that cannot be
// read, announces more than XDR_MAX_RECORD bytes or is not a last fragment); 3: already bad. A list
// that continues a record is fed from its start. The list must carry its arrival reference, which
// keeps it alive while it is fed (XDRSIO_FeedList gives it and drops it).
int XDRSIO_OnDataArrived(XDRSIO *xs, SIODATALIST **ppList, SIODATAPTR *pPtr);

// Readers of a complete record; none reads past the record's end.
int XDR_getlong(XDRSIO *xs, uint32_t *value);
// length bytes (into destination, or skipped when it is null), then the pad up to 4.
int XDR_getbytes(XDRSIO *xs, uint32_t length, void *destination);
// The next bytes in place: *length is lowered to the contiguous part and the cursor moves past them.
int XDR_getsegment(XDRSIO *xs, uint32_t *length, void **pointer);
int XDR_getpos(XDRSIO *xs, uint32_t *position);
// 1 when exactly position was reached (an earlier position restarts from the record's start).
int XDR_setpos(XDRSIO *xs, uint32_t position);
inline int XDRSIO_getpos(XDRSIO *xs, uint32_t *position) {
    return XDR_getpos(xs, position);
}
inline int XDRSIO_setpos(XDRSIO *xs, uint32_t position) {
    return XDR_setpos(xs, position);
}

// Drops the request's reference on every list of its record; a list at 0 goes to the release
// function. The stream is empty afterwards.
void FreeReqData(XDRSIO *xs);

// Requests still referring to a received list.
uint32_t XDRSIO_ListRefs(const SIODATALIST *list);

// The server's receive path for one list of a connection. The list's user area is cleared and it gets
// the arrival reference; it is fed to *ppCurrent (a fresh stream from NewStream when that is null),
// each complete record goes to RecordComplete (which owns that stream from then on), and feeding goes
// on with a fresh stream on the rest. A record still incomplete is left in *ppCurrent, and the
// arrival reference stays with it; otherwise (the list ends exactly with a record, holds no bytes, or
// feeding stopped) it is dropped here. Answers 0, the stream's 2 or 3 (the caller abandons
// *ppCurrent with FreeReqData and hangs up) or 12 (NewStream gave nothing).
struct XDRSIO_FEEDER {
    XDRSIO *(*NewStream)(void *ctx);  // an initialised stream, null without memory
    void (*RecordComplete)(void *ctx, XDRSIO *xs);
    void *ctx;
    XDRSIO_RELEASE Release;
};
int XDRSIO_FeedList(const XDRSIO_FEEDER *feeder, XDRSIO **ppCurrent, SIODATALIST *list);

// ---- Reply parser ----

enum { XDRDELIM_READING = 0, XDRDELIM_NORMAL = 1, XDRDELIM_SLACK = 2 };
enum { XDRPARSING_NONE = 0, XDRPARSING_LONG = 1, XDRPARSING_BUF = 2 };
enum { XDR_VO_LEN = 0, XDR_VO_BUF = 1, XDR_VO_SLACK = 2 };

// INCOMPLETE: call again with the same arguments once the next piece has been given.
enum XDRPARSE_RESULT { XDRPARSE_ERROR = -1, XDRPARSE_INCOMPLETE = 0, XDRPARSE_COMPLETE = 1 };

// The parser keeps its place between pieces. Zero-filled it waits for a record mark.
struct XDRPARSER {
    uint32_t cbReplyLen;  // length from the current mark
    int DelimiterState;
    uint32_t delimiter;     // the mark being read
    uint32_t cbFragRemain;  // record bytes not yet parsed
    int ParsingState;
    int VOState;
    uint32_t recvlen;       // length word of a variable opaque
    uint32_t nBytesParsed;  // of a partly read item (or mark)
    const uint8_t *InputBuffer;
    uint32_t cbInputRemain;
    uint32_t UserState;    // the caller's step counter, cleared at each record and at XDRPARSE_done
    uint32_t ByteCounter;  // record bytes parsed
};

// A variable opaque's destination: pDest is a flat buffer, or &pTable to scatter into the table of
// entries at pTable (entry i at pTable + i * nStride, its 32-bit length at nLenOffset and its address
// at nAddrOffset; a stride of 0 copies nothing), or null to discard. At most nMax bytes are kept;
// nFound receives the length found in the stream.
struct XDRPARSE_VO {
    void *pDest;
    void *pTable;
    uint32_t nLenOffset;
    uint32_t nAddrOffset;
    uint32_t nStride;
    uint32_t nMax;
    uint32_t nFound;
};

void XDRPARSE_Initialize(XDRPARSER *p);
void XDRPARSE_NewBuffer(XDRPARSER *p, const void *data, uint32_t length);
// A word split over pieces is put together in *value: pass the same variable until COMPLETE.
XDRPARSE_RESULT XDRPARSE_getlong(XDRPARSER *p, uint32_t *value);
// length bytes and their pad; a null destination discards, the input position itself is not copied.
XDRPARSE_RESULT XDRPARSE_getbytes(XDRPARSER *p, void *destination, uint32_t length);
XDRPARSE_RESULT XDRPARSE_getbytes_sg(XDRPARSER *p, XDRPARSE_VO *vo, uint32_t length);
XDRPARSE_RESULT XDRPARSE_getvariableopaque(XDRPARSER *p, XDRPARSE_VO *vo);
// Ends the current reply: the rest of its record is skipped before the next mark is read.
void XDRPARSE_done(XDRPARSER *p);
