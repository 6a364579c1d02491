// Result codes of the sector operations and the disk label (0 is success). They travel as int with
// the top bit set, so they read as negative; compare them as unsigned.
#pragma once

inline constexpr int BVPART_OK = 0;
inline constexpr int BVPART_EXISTS = int(0x80000001u);     // a label already exists
inline constexpr int BVPART_NOT_FOUND = int(0x80000002u);  // device does not answer, or a bad argument
inline constexpr int BVPART_TOO_SMALL = int(0x80000003u);  // too small or over a limit
inline constexpr int BVPART_IO_ERROR = int(0x80000004u);   // a command failed, or a request over a limit
inline constexpr int BVPART_NO_LABEL = int(0x80000005u);
inline constexpr int BVPART_MALFORMED = int(0x80000006u);
inline constexpr int BVPART_CHECKSUM = int(0x80000009u);
inline constexpr int BVPART_MISMATCH = int(0x8000000Au);
inline constexpr int BVPART_RESV_CONFLICT = int(0x8000000Bu);
