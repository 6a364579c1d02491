// The emulation's management channel: management code 100, registered at start under the name
// "BREVAN_TLE_IOCTL". Commands above 99 are dispatched to TLEioctl, never through this entry.
//
// Until the channel's command table lands, the handler is a placeholder answering -25 for every code.
#pragma once

int MgmtIOCTLCallBack(int function_code, void *buffer, int buffer_length);
