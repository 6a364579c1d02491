// Whether this server reaches the back-end disks its stored configuration uses, and the command that
// moves a LUN of a Vantrix array to the controller behind this server's path.
//
// A disk is healthy when TEST UNIT READY by its GUID completes (the executor's answer 0 or above) with
// host status 0, 2 or 8 (no error, bus busy, reset); an error in the sense (not ready, unit attention
// after the executor's retries) or a lost path is not. The checks fail open, as the failover monitor's
// takeover decision expects: a configured disk whose GUID no device answers counts as connected, and
// a configuration that cannot be read answers 1 after a line on standard error. The all-devices check
// reads this server's stored configuration afresh on each call and tests its category-1 devices (disks
// carrying the label) in list order, stopping at the first unhealthy one.
//
// VantrixTakeOwnership sends MODE SELECT(6) with page 22h (16 bytes: header 0 0 0 8, a block descriptor
// of 512-byte blocks, then 22h 02h 01h LUN) to LUN 0 of the target and answers 0 whatever the command
// answered (the outcome is traced): callers that need to know check the LUN's owner themselves.
//
// No state; re-entrant.
#pragma once

#include "qlnxml_records.h"

// 1 healthy, 0 not, 0x80000002 when no device answers INQUIRY for the GUID text.
int IsDeviceConnectionOkayByGUID(const char *guid);
// 0 when the device's GUID answers 0, else 1 (a device that is not found counts as connected).
int IsDeviceConnectionOkay(const PhysicalDev *device);
int IsAllBrevanPhyDevOkay();
// The same; on 0 acsl (room for 64 bytes) holds "%d-%d-%d-%d" of the first unhealthy device, otherwise
// the empty text.
int IsAllBrevanPhyDevOkayEx(char *acsl);
// 0, or 0x80000002 when LUN 0 of the target does not answer (nothing sent).
int VantrixTakeOwnership(int adapter, int channel, int id, int lun);
// The same command to the device with the GUID text; 0x80000002 when it does not answer.
int ConsoleVantrixTakeOwnershipGUID(const char *guid, int lun);
