// The texts of a disk label that the configuration library reads and writes: a disk's segment table
// (its segments, or the stripe set of a stripe-set member) and the header sector's section.
//
// Segment-table text. One line per record, each the record's element as the stored configuration
// writes it (every member an attribute, texts XML cannot carry in their ".hex" form, so a line never
// holds a line end of its own), and last an end line
//   <SegmentTableEnd length="N" crc32="xxxxxxxx"/>
// carrying the byte length of the text before it and that text's CRC-32 (zlib's: reflected 0xEDB88320,
// start 0xFFFFFFFF, final inversion; eight lower-case hex digits). The text is built in an output buffer
// (newXout ... readXoutBufData ... deleteXout); the parsers answer null unless the end line stands at the
// very end of the given length and both its values match, so a table torn by an interrupted write, one
// cut short, or one with bytes behind it never parses, and never to a mix of two tables.
//
// Header section. readBVPhysicalSection reads the NUL-ended text in the first 511 bytes of a header
// sector as two XML elements, <BrevanPartition .../> then <PhysicalDev .../>, with blanks around them
// and nothing else; attributes it does not use are passed over.
//
// Records made here are the caller's; nothing is shared or locked, so calls on different records may
// run on any threads at once.
#pragma once

#include <cstdint>

#include "qlnxml_records.h"

// --- Output buffer ---------------------------------------------------------------------------------------
struct Xout;
// A new, empty buffer (the argument is not used); null when out of memory.
Xout *newXout(int reserved);
// Appends the segment's line (the device names it in the trace only; may be null). A line begun by
// another call is ended first. 0; -EINVAL (traced at level 0, the buffer unchanged) for a null
// argument or a segment that would not read back; -ENOMEM.
int printDynamicDiskSegmentEx(Xout *out, const DynamicDiskSegment *segment, const PhysicalDev *device);
// The same for a stripe set, its members inside its element on the same line.
int printStripeSetEx(Xout *out, const StripeSet *stripeSet, const PhysicalDev *device);
// Ends the current line. 0, or -EINVAL for a null buffer.
int nextLine(Xout *out);
// A malloc'ed copy of the text, NUL-terminated (the caller frees it), its length without the NUL in
// *length. When the buffer holds segment-table lines the copy ends with the end line (the last line
// ended first); otherwise it is the buffer's bytes as they are. Null (and *length 0) when out of memory.
char *readXoutBufData(Xout *out, int *length);
// Frees the buffer (the second argument is not used: copies handed out are the caller's).
void deleteXout(Xout *out, int reserved);

// --- Parsing --------------------------------------------------------------------------------------------
// A parsed segment table: count segments in a pointer array of the utility library, owned.
struct DynamicDiskSegmentList {
    int count;
    DynamicDiskSegment **segments;
};
// Null when the text is not a complete segment table of DynamicDiskSegment lines (traced at level 1 with
// the reason); a table with no segment answers a list of 0.
DynamicDiskSegmentList *readDynamicDiskSegmentList(const char *text, int length);
void freeDynamicDiskSegmentList(DynamicDiskSegmentList *list);
// The stripe set of a complete table of exactly one StripeSet line, else null.
StripeSet *XMLReadStripeSet(const char *text, int length);
void freeStripeSet(StripeSet *stripeSet);

// Orders a device's segments by first sector, keeping the order of equal ones; null entries go last.
// 0, or -1 for a null device.
int sort_segments(PhysicalDev *device);

// --- Header section -------------------------------------------------------------------------------------
struct BVPhysicalSection {
    char *owner;                   // null when the header has none; at most 255 characters
    uint32_t dataStartAtSectorNo;  // the first data sector (plain decimal in the header)
    char *checksum;                // the change token; null when absent; at most 32 characters
    int category;                  // 6 when the header names category 6's text, else 1
    char guid[37];                 // the label's GUID, 8-4-4-4-12 hexadecimal digits
    char *logvol;                  // the logical volume's text; null when absent; at most 32 characters
};
// Parses a header sector of length bytes (512). Null (traced at level 1) when the text is not the two
// elements, a required value (dataStartAtSectorNo, guid) is missing, or a value breaks its rule: a
// value holding '"', '<', '>', '&', '\'' or a control character, an owner over 255 characters, a
// checksum or logvol over 32, a GUID not in UUID form, a data start that is not plain decimal or above
// 2^32 - 1.
BVPhysicalSection *readBVPhysicalSection(const void *sector, int length);
void freeBVPhysicalSection(BVPhysicalSection *section);
