// The output stream and the flat buffer.
#include <cstring>

#include "bv_byteorder.h"
#include "sio_xdr.h"

namespace {

// The low bits choose between borrowing the memory (0) and copying it (2); the 0x80 bit asks for
// zero padding to 4 bytes.
constexpr int kBorrowedPadded = 0x80;
constexpr int kCopiedPadded = 0x82;

// The flag is sticky: the XDR_put calls refuse further items until XDRPUT_Destroy or
// XDRPUT_Initialize clears it.
int fail(XDRPUT *x) {
    x->bError = 1;
    return 0;
}

int append(XDRPUT *x, const void *p, uint32_t len, int disposition) {
    if (SIODATALIST_AppendSegment(&x->List, const_cast<void *>(p), len, disposition) != 0) return fail(x);
    return 1;
}

}  // namespace

void XDRPUT_Initialize(XDRPUT *x) {
    memset(x, 0, sizeof *x);
    SIODATALIST_Initialize(&x->List);
}

// Links the inline bytes into the list as a borrowed segment. From then on the inline area must
// not grow, and the XDRPUT must stay where it is while the list is in use.
int XDRPUT_SealBuffer(XDRPUT *x) {
    if (x->bSealed) return 1;
    if (x->nInline && !append(x, x->Inline, x->nInline, 0)) return 0;
    x->bSealed = 1;
    return 1;
}

int XDR_putlong(XDRPUT *x, uint32_t value) {
    if (x->bError) return 0;
    if (!x->bSealed && x->nInline + 4 <= XDRPUT_INLINE_SIZE) {
        store_be32(x->Inline + x->nInline, value);
        x->nInline += 4;
        return 1;
    }
    uint8_t word[4];
    store_be32(word, value);
    // The word lives on this stack frame, so the list has to copy it.
    return XDRPUT_SealBuffer(x) && append(x, word, 4, kCopiedPadded);
}

int XDR_putbytes(XDRPUT *x, uint32_t length, const void *source) {
    if (x->bError) return 0;
    const uint64_t padded = uint64_t(length) + xdr_pad(length);
    if (!x->bSealed && x->nInline + padded <= XDRPUT_INLINE_SIZE) {
        if (length) memcpy(x->Inline + x->nInline, source, length);
        memset(x->Inline + x->nInline + length, 0, size_t(padded - length));
        x->nInline += uint32_t(padded);
        return 1;
    }
    // Sealing first keeps the inline bytes ahead of this item.
    if (!XDRPUT_SealBuffer(x)) return 0;
    return length == 0 || append(x, source, length, kCopiedPadded);
}

// Borrows the whole words and copies the last 1 to 3 bytes: length 5 gives a borrowed segment of 4
// and a copied one padded to 4. The caller's memory must outlive the list's use of it.
int XDR_putmembuf(XDRPUT *x, uint32_t length, const void *source) {
    if (x->bError || !XDRPUT_SealBuffer(x)) return 0;
    const uint32_t aligned = length & ~3u;
    if (aligned && !append(x, source, aligned, kBorrowedPadded)) return 0;
    // Padding a borrowed segment would send whatever lies behind the caller's buffer.
    if (length > aligned &&
        !append(x, static_cast<const uint8_t *>(source) + aligned, length - aligned, kCopiedPadded))
        return 0;
    return 1;
}

void XDRPUT_Destroy(XDRPUT *x) {
    SIODATALIST_Destroy(&x->List);
    XDRPUT_Initialize(x);
}

void XDRMEMBUF_Init(XDRMEMBUF *m, void *base, uint32_t capacity) {
    m->pBase = static_cast<uint8_t *>(base);
    m->cbCapacity = capacity;
    m->cbUsed = 0;
}

int XDRMEMBUF_putlong(XDRMEMBUF *m, uint32_t value) {
    // cbUsed never passes cbCapacity, so the subtraction cannot wrap.
    if (m->cbCapacity - m->cbUsed < 4) return 0;
    store_be32(m->pBase + m->cbUsed, value);
    m->cbUsed += 4;
    return 1;
}

int XDRMEMBUF_putbytes(XDRMEMBUF *m, uint32_t length, const void *source) {
    const uint64_t padded = uint64_t(length) + xdr_pad(length);
    // The padded size has to fit; otherwise nothing is written.
    if (m->cbCapacity - m->cbUsed < padded) return 0;
    if (length) memcpy(m->pBase + m->cbUsed, source, length);
    memset(m->pBase + m->cbUsed + length, 0, size_t(padded - length));
    m->cbUsed += uint32_t(padded);
    return 1;
}

uint32_t XDRMEMBUF_getsize(const XDRMEMBUF *m) {
    return m->cbUsed;
}
