// A configured physical device with its disk's segment table loaded into it.
//
// The table is read by the disk-label code, which sits above this library; that code's user hands the
// reader in once (XMLSetPartitionReader) before the look-up is used. Without a reader every table
// counts as unreadable. The reader may be set from any thread; the look-up changes the caller's
// configuration and follows its threading rules (qlnxml_lookup.h).
#pragma once

#include "qlnxml_records.h"
#include "qlnxml_segtable.h"

// Answers the parsed segment list of the device's table (freed with freeDynamicDiskSegmentList), or
// null when the table cannot be read or does not parse.
typedef DynamicDiskSegmentList *(*XMLPartitionReader)(const PhysicalDev *pdev);
void XMLSetPartitionReader(XMLPartitionReader reader);
// The same when no reader is set yet (a reader a test set stays).
void XMLSetPartitionReaderOnce(XMLPartitionReader reader);

// The configured device with that GUID (getPhysicalDevByGuid) whose segmentCount and segments now
// hold its disk's table, replacing what they held (the stripe set is left). Null, the device left
// as it was, when no device has the GUID or its table cannot be read. emptyBrevanPartition empties
// it again.
PhysicalDev *XMLGetPhysicalDevWithPartition(Tessel *tessel, const char *guid);
