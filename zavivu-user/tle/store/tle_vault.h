// The vault of a repository: virtual tapes in no library and no drive. The vault area holds a control
// block, a bitmap of 65536 entries and one block per entry (the 216-byte VAULT_ENTRY); memory holds
// the control block (pRep->pVault) with the entry list.
//
// Statuses: 0, 100 no memory, 103 invalid, not found or refused, 104 the vault is full, 108 no such
// repository, else the failed read's, write's or key wrap's status. The on-disk count and bitmap
// change only after the entry block is written.
//
// Threads: one vault mutex for the server (LockVault), statically initialised, guards the entry
// lists, counts and bLocked marks; the operations here that change them take it. The lookups walk the
// lists without it: their callers hold it (library threads add entries at any time; only management
// commands remove them). The on-disk writers take no lock. Lock order: the management lock, then a
// library's CmdActive, then the vault lock.
#pragma once

#include <cstdint>

#include "tle_records.h"

void LockVault();
void UnlockVault();

// Loads the vault at attach from the control block image as read (pRCBOnDisk, 64 KB; its version
// picks the conversion). Version 3 gets a new empty vault at block 819200 (ulVVaultFirstBlock changes
// in the image and in pRepCur); version 2 with tapes keeps its control block without entries;
// otherwise the entries of the set bits are loaded, up to the stored count. A failed load leaves the
// repository without a vault.
uint32_t InitVault(int hAttach, uint8_t *pRCBOnDisk, REP_CONTROL_BLOCK *pRepCur);
// Frees the entries (taking each delayed one off the delayed-delete list) and the control block; 0.
uint32_t CleanupVault(REP_CONTROL_BLOCK *pRep);
// A zeroed control block, or null.
VAULT_CONTROL_BLOCK *AllocVCB();

// 0 with the repository and entry (each may be null); 1 when no vault holds the tape. The search ends
// at the first repository without a vault. The caller holds LockVault (a library thread may add
// entries meanwhile), or uses CopyVaultEntry.
int CheckIfTapeInVault(VIRTUAL_ID VID, REP_CONTROL_BLOCK **ppRep, VAULT_ENTRY **ppVE);
// CheckIfTapeInVault's answer with a copy of the entry (*pCopy) taken under the vault lock, for a
// caller that reads it while a library thread may add entries or a command free it.
int CopyVaultEntry(VIRTUAL_ID VID, REP_CONTROL_BLOCK **ppRep, VAULT_ENTRY *pCopy);
// The entry whose barcode equals the string exactly, in any repository with a vault; null otherwise.
PVAULT_ENTRY CheckIfTapeInVaultFromBarCode(const char *sBarCode);
// 0 with at most 12 characters of the tape's barcode (vault first, then the libraries); 103.
uint32_t GetVirtualTapeBarCode(VIRTUAL_ID TapeVID, char *sBarCode);
// 0 once marked, -1 when already marked, 1 when not in a vault. Memory only.
int V_LockTapeInVaultNoWait(VIRTUAL_ID TapeVID);
// 0 once cleared, 1 when not in a vault.
int V_FreeTapeInVault(VIRTUAL_ID TapeVID);

// Gives a direct-access tape's cartridge back to its home slot (when its physical drive is in a
// library), frees the physical drive and deletes the dummy tape's device; the record stays the
// caller's. 0 (nothing done) for any other tape, 103 for none, else the unload's status.
uint32_t _DeleteDAVirtualTape(VIRTUAL_TAPE *pTape);
// A vault entry for a tape record (103 when its VID is in a vault already), and the location notice.
uint32_t _AddTapeToVault(REP_CONTROL_BLOCK *pRep, VIRTUAL_TAPE *pTape);
// Moves a library's tape into the vault and frees the record (the caller clears its slot or drive).
// Direct-access tapes and stub tapes give their cartridge back and are deleted instead.
uint32_t AddTapeToVault(VIRTUAL_LIBRARY *pLib, VIRTUAL_TAPE *pTape);
// Removes the entry from disk, then from memory; when the disk removal fails the entry stays and its
// status is answered. 103 when no vault holds the tape.
uint32_t DelTapeFromVault(VIRTUAL_ID TapeVID);

// On-disk writers. Add takes the first clear bit and stores it in uiLocInRep (a repository in
// recovery mode: 103). Update rewrites the entry's block at its uiLocInRep. Del (pRep may be null: the
// repository whose vault lists the VID) clears the bit and counts the entry out.
uint32_t Rep_AddVaultEntry(REP_CONTROL_BLOCK *pRep, VAULT_ENTRY *pVE);
uint32_t Rep_UpdateVaultEntry(REP_CONTROL_BLOCK *pRep, VAULT_ENTRY *pVE);
uint32_t Rep_DelVaultEntry(REP_CONTROL_BLOCK *pRep, VAULT_ENTRY *pVE);

// Command 35 (S_GET_VAULT_INFO): the vault's entry count, 0 without a vault; 108 for an unknown
// repository.
uint32_t M_GetVaultInfo(void *pCmd);
