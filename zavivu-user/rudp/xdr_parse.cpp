// The resumable reply parser: every call takes what the current piece holds and answers INCOMPLETE
// when its item goes on in the next piece.
#include <algorithm>
#include <cstring>

#include "bv_byteorder.h"
#include "sio_xdr.h"

namespace {

// Where the bytes of an item go.
struct Sink {
    // With flat and table both null, put drops the bytes; XDRPARSE_getvariableopaque uses such a
    // sink to skip data it does not keep.
    uint8_t *flat = nullptr;
    const XDRPARSE_VO *table = nullptr;
};

// Works in 64 bits so that a huge length cannot wrap: 0xFFFFFFFF becomes 0x100000000, which then
// fails the comparison with cbFragRemain.
uint64_t padded(uint32_t n) {
    return uint64_t(n) + xdr_pad(n);
}

void consume(XDRPARSER *p, uint32_t n) {
    p->InputBuffer += n;
    p->cbInputRemain -= n;
}

// The record counters move only when a whole item is finished, so during a half-read item
// cbFragRemain still includes the bytes already taken. XDRPARSE_done relies on this.
void item_done(XDRPARSER *p, uint32_t n) {
    p->ParsingState = XDRPARSING_NONE;
    p->nBytesParsed = 0;
    p->cbFragRemain -= n;
    p->ByteCounter += n;
}

// Copies n bytes to destination offset `at` of the sink.
void put(const Sink &s, uint32_t at, const uint8_t *src, uint32_t n) {
    if (s.flat) {
        memcpy(s.flat + at, src, n);
        return;
    }
    if (s.table == nullptr || s.table->nStride == 0) return;
    const uint8_t *entry = static_cast<const uint8_t *>(s.table->pTable);
    // Walks the entries until it reaches the one holding offset at. With lengths 24 and 40 and at
    // = 30, the first entry is passed, at becomes 6, and up to 34 bytes go into the second. No
    // entry count is known here, so the lengths must add up to at least at + n.
    while (n) {
        uint32_t len;
        uint8_t *addr;
        memcpy(&len, entry + s.table->nLenOffset, sizeof len);
        memcpy(&addr, entry + s.table->nAddrOffset, sizeof addr);
        entry += s.table->nStride;
        if (at >= len) {
            at -= len;
            continue;
        }
        const uint32_t c = std::min(len - at, n);
        memcpy(addr + at, src, c);
        src += c;
        n -= c;
        at = 0;
    }
}

// Reads the mark of the next record first, after skipping what is left of the previous one.
XDRPARSE_RESULT enter_record(XDRPARSER *p) {
    // The skip may itself span several pieces; the state stays SLACK until cbFragRemain reaches 0.
    if (p->DelimiterState == XDRDELIM_SLACK) {
        const uint32_t skip = std::min(p->cbFragRemain, p->cbInputRemain);
        consume(p, skip);
        p->cbFragRemain -= skip;
        if (p->cbFragRemain) return XDRPARSE_INCOMPLETE;
        p->DelimiterState = XDRDELIM_READING;
        p->nBytesParsed = 0;
    }
    if (p->DelimiterState == XDRDELIM_READING) {
        // nBytesParsed counts the bytes of the mark here, so the mark can arrive one byte at a
        // time.
        if (p->nBytesParsed == 0) p->delimiter = 0;
        for (; p->nBytesParsed < 4 && p->cbInputRemain; ++p->nBytesParsed) {
            p->delimiter = p->delimiter << 8 | *p->InputBuffer;
            consume(p, 1);
        }
        if (p->nBytesParsed < 4) return XDRPARSE_INCOMPLETE;
        p->nBytesParsed = 0;
        if (!rpc_recmark_last(p->delimiter) || rpc_recmark_len(p->delimiter) > XDR_MAX_RECORD)
            return XDRPARSE_ERROR;
        p->cbReplyLen = p->cbFragRemain = rpc_recmark_len(p->delimiter);
        p->DelimiterState = XDRDELIM_NORMAL;
        p->ParsingState = XDRPARSING_NONE;
        p->VOState = XDR_VO_LEN;
        p->UserState = 0;
        p->ByteCounter = 0;
    }
    return XDRPARSE_COMPLETE;
}

XDRPARSE_RESULT take_bytes(XDRPARSER *p, const Sink &s, uint32_t length) {
    XDRPARSE_RESULT r = enter_record(p);
    if (r != XDRPARSE_COMPLETE) return r;
    const uint64_t full = padded(length);
    // A resumed call must ask for the same item with the same length and destination as the call
    // that answered INCOMPLETE.
    if (p->ParsingState == XDRPARSING_LONG) return XDRPARSE_ERROR;  // a word was left half read
    if (p->ParsingState == XDRPARSING_NONE) {
        if (full > p->cbFragRemain) return XDRPARSE_ERROR;
        if (p->cbInputRemain >= full) {
            // Reading in place passes the input pointer as the destination; copying is then
            // skipped, since memcpy must not be given overlapping areas.
            if (s.flat != p->InputBuffer) put(s, 0, p->InputBuffer, length);
            consume(p, uint32_t(full));
            item_done(p, uint32_t(full));
            return XDRPARSE_COMPLETE;
        }
        p->ParsingState = XDRPARSING_BUF;
        p->nBytesParsed = 0;
    }
    // Counts the pad with the data but stores only the data. For length 5 (8 padded) in pieces of
    // 6 and 2, the first call stores 5 bytes and the second stores none.
    const uint32_t take = uint32_t(std::min<uint64_t>(p->cbInputRemain, full - p->nBytesParsed));
    if (p->nBytesParsed < length)
        put(s, p->nBytesParsed, p->InputBuffer, std::min(take, length - p->nBytesParsed));
    consume(p, take);
    p->nBytesParsed += take;
    if (p->nBytesParsed < full) return XDRPARSE_INCOMPLETE;
    item_done(p, uint32_t(full));
    return XDRPARSE_COMPLETE;
}

Sink sink_of(XDRPARSE_VO *vo) {
    Sink s;
    // A destination that points at the object's own pTable field selects the scatter table. The
    // test compares addresses, so a copied XDRPARSE_VO needs pDest set again.
    if (vo->pDest == &vo->pTable)
        s.table = vo;
    else
        s.flat = static_cast<uint8_t *>(vo->pDest);
    return s;
}

}  // namespace

void XDRPARSE_Initialize(XDRPARSER *p) {
    memset(p, 0, sizeof *p);
}

// Replaces the current piece, and what was unread in it is forgotten. After INCOMPLETE nothing is
// unread, because each such answer has used up the piece.
void XDRPARSE_NewBuffer(XDRPARSER *p, const void *data, uint32_t length) {
    p->InputBuffer = static_cast<const uint8_t *>(data);
    p->cbInputRemain = data ? length : 0;
}

// The caller's variable also gathers the bytes of a split word, so a resumed call must pass the
// same one, unchanged.
XDRPARSE_RESULT XDRPARSE_getlong(XDRPARSER *p, uint32_t *value) {
    XDRPARSE_RESULT r = enter_record(p);
    if (r != XDRPARSE_COMPLETE) return r;
    if (p->ParsingState == XDRPARSING_BUF) return XDRPARSE_ERROR;  // bytes were left half read
    if (p->ParsingState == XDRPARSING_NONE) {
        if (p->cbFragRemain < 4) return XDRPARSE_ERROR;
        if (p->cbInputRemain >= 4) {
            *value = load_be32(p->InputBuffer);
            consume(p, 4);
            item_done(p, 4);
            return XDRPARSE_COMPLETE;
        }
        p->ParsingState = XDRPARSING_LONG;
        p->nBytesParsed = 0;
        *value = 0;
    }
    for (; p->nBytesParsed < 4 && p->cbInputRemain; ++p->nBytesParsed) {
        *value = *value << 8 | *p->InputBuffer;
        consume(p, 1);
    }
    if (p->nBytesParsed < 4) return XDRPARSE_INCOMPLETE;
    item_done(p, 4);
    return XDRPARSE_COMPLETE;
}

XDRPARSE_RESULT XDRPARSE_getbytes(XDRPARSER *p, void *destination, uint32_t length) {
    Sink s;
    s.flat = static_cast<uint8_t *>(destination);
    return take_bytes(p, s, length);
}

XDRPARSE_RESULT XDRPARSE_getbytes_sg(XDRPARSER *p, XDRPARSE_VO *vo, uint32_t length) {
    Sink s;
    s.table = vo;
    return take_bytes(p, s, length);
}

// Runs through length, kept data and skipped rest, with VOState remembering the phase between
// calls. The parser holds recvlen, but keep is worked out again from nMax each time, so nMax must
// not change in between.
XDRPARSE_RESULT XDRPARSE_getvariableopaque(XDRPARSER *p, XDRPARSE_VO *vo) {
    // Must come before VOState is tested, because starting a new record resets it.
    XDRPARSE_RESULT r = enter_record(p);
    if (r != XDRPARSE_COMPLETE) return r;
    if (p->VOState == XDR_VO_LEN) {
        r = XDRPARSE_getlong(p, &p->recvlen);
        if (r != XDRPARSE_COMPLETE) return r;
        vo->nFound = p->recvlen;
        if (p->recvlen == 0) return XDRPARSE_COMPLETE;
        if (padded(p->recvlen) > p->cbFragRemain) return XDRPARSE_ERROR;
        p->VOState = XDR_VO_BUF;
    }
    const uint32_t keep = std::min(p->recvlen, vo->nMax);
    if (p->VOState == XDR_VO_BUF) {
        r = take_bytes(p, sink_of(vo), keep);
        if (r != XDRPARSE_COMPLETE) return r;
        // Compares padded sizes. For 7 bytes received and 6 kept both are 8, so the seventh byte
        // went by as padding; for 10 and 8 they are 12 and 8, and 4 bytes remain to skip.
        if (padded(keep) == padded(p->recvlen)) {
            p->VOState = XDR_VO_LEN;
            return XDRPARSE_COMPLETE;
        }
        p->VOState = XDR_VO_SLACK;
    }
    r = take_bytes(p, Sink{}, uint32_t(padded(p->recvlen) - padded(keep)));
    if (r == XDRPARSE_COMPLETE) p->VOState = XDR_VO_LEN;
    return r;
}

void XDRPARSE_done(XDRPARSER *p) {
    if (p->DelimiterState == XDRDELIM_NORMAL) {
        // The bytes taken from an unfinished item are not yet charged to cbFragRemain. With 104
        // left and 22 of them taken, 82 remain to be skipped before the next mark.
        if (p->ParsingState != XDRPARSING_NONE && p->nBytesParsed < p->cbFragRemain)
            p->cbFragRemain -= p->nBytesParsed;
        p->nBytesParsed = 0;
        p->DelimiterState = XDRDELIM_SLACK;
    }
    p->UserState = 0;
    p->VOState = XDR_VO_LEN;
    p->ParsingState = XDRPARSING_NONE;
}
