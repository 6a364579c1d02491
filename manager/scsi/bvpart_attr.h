// The header sector's attributes: the editors the label code works with, the change-token guard of
// `checksum`, and the operations that read and renew the disk's GUID and check and claim its owner.
//
// Editors work on a 512-byte header buffer. An attribute is found by the first occurrence of its name
// with one leading blank (" size=", " guid=", " qguid=", " owner=", " checksum=", " signature=") in
// the text (bytes 0-510 up to the first NUL); its value is the text between the next two double
// quotes. An edit rebuilds the whole sector from the text before the old value, the new value and the
// text after it (an insertion takes the place of the blank in front of the following attribute, with
// one blank on either side), zero-filled: so byte 511, the failover state byte, becomes 0 on every
// successful edit. A refused edit leaves the buffer as it was.
//
// Values written are checked before anything else (0x80000002): no '"', '<', '>', '&', '\'', control
// character or NUL, and none of the names above inside (bvlabel_is_safe_value); a GUID is a UUID text
// (8-4-4-4-12 hex digits); an owner has at most 255 characters, a token at most 32. A GUID read from a
// header must be such a UUID text too (else 0x80000006). An edit whose text would no longer fit in 511
// bytes with its NUL answers 0x80000003.
//
// Change token: updateBrevanChecksum stores the new token when the stored one equals the expected one
// byte for byte, or when the expected token is BVPART_TOKEN_BYPASS (compared without regard to case);
// a header without `checksum` takes the new token in front of `signature` whatever is expected.
//
// Operations run the common road (bvpart_road.h) and answer 0 or a label code; the Console...GUID forms
// take the GUID as text, ignore their first argument and use label type 1. No lock is taken: two
// writers on one disk can overwrite each other's edit (the token guards segment-table writes only).
#pragma once

#include <cstdint>

#include "bvpart.h"
#include "scsi_records.h"

inline constexpr char BVPART_TOKEN_BYPASS[] = "*any-token*";
inline constexpr int BVPART_GUID_TEXT_LEN = 37;  // a UUID text and its NUL
inline constexpr int BVPART_OWNER_MAX = 255;
inline constexpr int BVPART_TOKEN_MAX = 32;

// Editors. Null arguments answer 0x80000002.
int retrieveBrevanSize(const char *header, int *size);    // 0 first; plain decimal up to 0x500000
int retrieveBrevanGUID(const char *header, char *guid);   // BVPART_GUID_TEXT_LEN bytes, emptied first
int retrieveBrevanQGUID(const char *header, char *guid);  // likewise
int updateBrevanSize(char *header, int length);           // 0 to 0x500000, else 0x80000003
int updateBrevanGUID(char *header, const char *guid);
int updateBrevanQGuid(char *header, const char *guid);        // inserted in front of owner= when absent
int updateBrevanOwner2(char *header, const char *owner);      // inserted in front of size= when absent
int updateBrevanOwner(char *header);                          // this host's name
int checdUdizidOwner(const char *header, const char *owner);  // 0 equal (any case), 0x8000000A, 0x80000006
int updateBrevanChecksum(const char *expected, const char *token, char *header);

// Operations, address family.
int GetBrevanPartitionGUID(int type, const SCSIAddress *addr, char *guid);  // null guid: -1, nothing sent
int UpdateBrevanPartitionGUID(int type, const SCSIAddress *addr, const char *guid);  // null: a new UUID
int ChecdUdizidPartitionsOwnership(int type, const SCSIAddress *addr, const char *owner);
int UpdateBrevanPartitionsOwnership2(int type, const SCSIAddress *addr, const char *owner);
int UpdateBrevanPartitionsOwnership(int type, const SCSIAddress *addr);

// GUID family.
int GetBrevanPartitionGUID_guid(int type, const uint8_t *disk, char *guid);
int UpdateBrevanPartitionGUID_guid(int type, const uint8_t *disk, const char *guid);
int ChecdUdizidPartitionsOwnership_guid(int type, const uint8_t *disk, const char *owner);
int UpdateBrevanPartitionsOwnership2_guid(int type, const uint8_t *disk, const char *owner);
int UpdateBrevanPartitionsOwnership_guid(int type, const uint8_t *disk);

// Console entry points (the disk's GUID as text; a malformed text answers 0x80000002).
int ConsoleChecdUdizidPartitionsOwnershipGUID(int ignored, const char *disk, const char *owner);
int ConsoleUpdateBrevanPartitionsOwnership2GUID(int ignored, const char *disk, const char *owner);
int ConsoleUpdateBrevanPartitionsOwnershipGUID(int ignored, const char *disk);

// The checks of values written into a header: true when the value may be written.
bool bvpart_owner_ok(const char *owner);
bool bvpart_guid_ok(const char *guid);
bool bvpart_token_ok(const char *token);
// A new UUID's lower-case text into out (BVPART_GUID_TEXT_LEN bytes).
void bvpart_new_guid(char *out);
