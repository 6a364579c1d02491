// Texts of physical-device failures: the short text of a sense key and ASC/ASCQ (events and the
// trace), the operator message of a library failure, and the library failure notice to the
// management side.
//
// Threads: any; the notice hook is set once at start-up.
#pragma once

#include <cstddef>
#include <cstdint>

struct _LCB;

inline constexpr size_t TLE_SENSE_TEXT_LEN = 96;     // room for any short text
inline constexpr size_t TLE_ATTENTION_MSG_LEN = 420;  // the operator message's buffer
inline constexpr size_t TLE_LIB_NOTICE_LEN = 480;     // the notice's text

// "kk:0xcccc Description" (lower-case hex but "0x300C"), "kk:cccc Unknown" for a code not in the
// table; cut to outlen. 0.
uint32_t GetASCASCQText(uint32_t uiSenseKey, uint32_t uiASCASCQ, char *out, size_t outlen);
// The operator message for the code, naming the library; cut to outlen. Messages that name the
// library leave out untouched when hLib is null. 0.
uint32_t GetTapeLibraryAttentionRequiredMsg(uint32_t uiSenseKey, uint32_t uiASCASCQ, const _LCB *hLib, char *out,
                                            size_t outlen);
// Builds "Library [vendor][product][VID-n]: message" from the library's last sense and hands it to
// the notice hook (the emulation's "tapelibraryfailure " line). The command name is not part of it.
void SendTapeLibraryFailureUpCall(const char *sCmd, const _LCB *hLib);
// The emulation's sender of the notice, set at start-up; until then a notice is only traced.
typedef uint32_t (*tle_lib_failure_fn)(const char *sMsg);
void TLESetLibFailureNotice(tle_lib_failure_fn fn);
