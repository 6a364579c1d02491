// The emulation's common status numbers (0 success); each operation's header names the further
// numbers it answers.
#pragma once

inline constexpr int TLE_ST_OK = 0;
inline constexpr int TLE_ST_NO_MEMORY = 100;
inline constexpr int TLE_ST_NO_CMDQ = 102;  // no command ring for the VID
inline constexpr int TLE_ST_INVALID = 103;  // invalid argument or request
inline constexpr int TLE_ST_NOT_FOUND = 106;      // no library, drive or vault holds the tape
inline constexpr int TLE_ST_TAPE_IN_DRIVE = 130;  // the command needs the tape out of its drive
inline constexpr int TLE_ST_NO_HANDLER = 138;
inline constexpr int TLE_ST_DRAIN_TIMEOUT = 205;  // outstanding asynchronous writes did not finish
inline constexpr int TLE_ST_RING_FULL = -16;      // a device's command ring is full
