// The object store of a repository: up to 64 named objects, each one contiguous run of blocks of the
// object area (blocks 1024388 to 2048000), addressed by the repository's VID and a 16-byte name. The
// area starts with the 2 KB control block at block 1024000 (extents, free extents, counts) and the
// information area at block 1024004 (record k, 1 KB, at byte 0x1F400800 + 1024 k).
//
// Statuses: 0, 100 no memory, 103 invalid argument, no such object or a range outside it, 107 read
// failed, 108 repository not attached, 115 write failed, 196 no store for the repository, 197 the
// stored store is not one (bad signature, or counts and extents out of bounds: it is not reformatted),
// 198 no contiguous free space of the size, 199 all 64 object records in use.
//
// Threads: the server's store list (gpObject) and each store's record lists are searched and emptied
// under gObjmgmtAccess (statically initialised). Creation, deletion, reads and writes change a store
// without it, on the management command path (one command at a time); attach and detach open and
// close a store only while no object command refers to the repository.
#pragma once

#include <cstdint>
#include <pthread.h>

#include "tle_mgt_records.h"
#include "tle_records.h"

inline constexpr uint32_t TLE_OBJ_CB_BLOCK = 1024000;
inline constexpr uint32_t TLE_OBJ_INFO_BLOCK = 1024004;
inline constexpr uint32_t TLE_OBJ_INFO_BLOCKS = 384;
inline constexpr uint32_t TLE_OBJ_DATA_BLOCK = 1024388;
inline constexpr uint32_t TLE_OBJ_LAST_BLOCK = 2048000;

extern pthread_mutex_t gObjmgmtAccess;
extern OBJ_CONTROL_BLOCK *gpObject;

// Opens the repository's store, or creates it when the signature is missing or ucCreateNew is set.
// Without pRep the repository is looked up by rid (108). A store already open for rid is replaced.
uint32_t Obj_Initialize(VIRTUAL_ID rid, uint8_t ucCreateNew, REP_CONTROL_BLOCK *pRep);
uint32_t Obj_CleanUp(VIRTUAL_ID rid);
// An existing name answers 0 with its handle, size and open count untouched.
uint32_t Obj_Create(const char *name, uint32_t sizeBlock, VIRTUAL_ID rid, uint32_t attribute,
                    S_OBJ_HANDLER *ObjHandle);
// At an offset at or past the object's end a read answers 0 and moves nothing; a write answers 103.
uint32_t Obj_Write(const S_OBJ_HANDLER *Handle, uint32_t uiBlockOffset, uint32_t sizeInBlocks,
                   const void *buf);
uint32_t Obj_Read(const S_OBJ_HANDLER *Handle, uint32_t uiBlockOffset, uint32_t uiSizeInBlocks, void *buf);
// Decrements the open count (never below 0).
uint32_t Obj_Close(const S_OBJ_HANDLER *Handle);
// The extent goes back to the free space and the remaining records are rewritten into slots 0, 1, ...
// A failed write undoes the deletion.
uint32_t Obj_Delete(const S_OBJ_HANDLER *Handle);

OBJ_CONTROL_BLOCK *LocObjMgmtFromRepID(VIRTUAL_ID rid);
// The object record whose name matches in its 16 bytes.
OBJ_INFO *LocObjFromName(OBJ_CONTROL_BLOCK *pObj, const char *name);
// Returns an extent to the free list, merging it with its neighbours; 103 when 64 free extents are in
// use and it touches none.
uint32_t DelObjFreeSpace(OBJ_CONTROL_BLOCK *pObj, const OBJ_EXTEND *pExtend);
// Moves the record from the object list to the free list; 0.
uint32_t DelObjInfo(OBJ_CONTROL_BLOCK *pObj, OBJ_INFO *pObjInfo);
// Writes the store's 2 KB control block; 103 for a handle below 1 or no store, 115 on failure.
uint32_t PWriteObjCB(int hAttach, OBJ_CONTROL_BLOCK *pObj);

// Commands 112 to 118: each stores its status in the record's uiStatus and answers it.
uint32_t M_InitializeObjMgmt(void *pCmd);
uint32_t M_CleanUpObjMgmt(void *pCmd);
uint32_t M_CreateNewObj(void *pCmd);
uint32_t M_DeleteObj(void *pCmd);
uint32_t M_CloseObj(void *pCmd);
uint32_t M_ReadObj(void *pCmd);
uint32_t M_WriteObj(void *pCmd);
