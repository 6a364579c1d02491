// The emulation's management channel: management code 100, registered at start under the name
// "BREVAN_TLE_IOCTL". Commands above 99 are dispatched to TLEioctl, never through this entry.
#pragma once

// Code 100: buffer is a TLE_IOCTL_REQ of exactly its size. 103 for a missing or wrong-sized envelope
// and while the emulation stops; else the command handler's status.
int MgmtIOCTLCallBack(int function_code, void *buffer, int buffer_length);

// The command handler the channel calls; until one is set every command answers 138.
typedef int (*TLE_MGMT_CMD_ENTRY)(void *pCmd, int iCmd);
void TLESetMgmtCmdEntry(TLE_MGMT_CMD_ENTRY fn);
