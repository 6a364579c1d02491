// Trace messages, hex dumps, event records and opcode names of the emulation.
#include "tle_log.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "bvntrace.h"
#include "qlnlog.h"
#include "tle_opcodes.h"

std::atomic<uint8_t> gbEnableDebug{0};
std::mutex gDbgLock;

namespace {

constexpr size_t kMsgBuf = 512;
constexpr int kMaxDump = 1024;

bool passes_filter(const char *text) {
    return gbEnableDebug.load(std::memory_order_relaxed) != 0 || strncmp(text, "TLE_", 4) == 0;
}

// Expands fmt into buf (kMsgBuf bytes) so that it always ends in a newline, even when cut.
void expand_line(char *buf, const char *fmt, va_list ap) {
    int n = vsnprintf(buf, kMsgBuf - 1, fmt, ap);
    size_t len = n < 0 ? 0 : std::min(size_t(n), kMsgBuf - 2);
    buf[len] = '\n';
    buf[len + 1] = '\0';
}

// "TLE_ERROR:" texts are errors; every other text is a notice, written at every trace level.
int level_of(const char *text) {
    return strncmp(text, "TLE_ERROR:", 10) == 0 ? TLOG_ERROR : TLOG_NOTICE;
}

void write_text(const char *text, int level) {
    std::lock_guard<std::mutex> g(gDbgLock);
    tlog_msg(level, "%s", text);
}

}  // namespace

void TLEDebugMsg(const char *, int, const char *Msg, ...) {
    if (Msg == nullptr || !passes_filter(Msg)) return;
    char buf[kMsgBuf];
    va_list ap;
    va_start(ap, Msg);
    expand_line(buf, Msg, ap);
    va_end(ap);
    write_text(buf, level_of(Msg));
}

void TLEDebugNotice(const char *, int, const char *Msg, ...) {
    if (Msg == nullptr || !passes_filter(Msg)) return;
    char buf[kMsgBuf];
    va_list ap;
    va_start(ap, Msg);
    expand_line(buf, Msg, ap);
    va_end(ap);
    write_text(buf, TLOG_NOTICE);
}

void TLEDebugText(const char *, int, const char *Text) {
    if (Text == nullptr || !passes_filter(Text)) return;
    char buf[kMsgBuf];
    size_t len = strnlen(Text, kMsgBuf - 2);
    memcpy(buf, Text, len);
    buf[len] = '\n';
    buf[len + 1] = '\0';
    write_text(buf, level_of(Text));
}

void TLEHexDump(const char *Msg, const void *Info, int len) {
    if (gbEnableDebug.load(std::memory_order_relaxed) == 0) return;
    int n = (Info == nullptr || len < 0) ? 0 : std::min(len, kMaxDump);
    const auto *p = static_cast<const uint8_t *>(Info);
    static const char hex[] = "0123456789abcdef";

    std::string out;
    char head[kMsgBuf];
    if (Msg)
        snprintf(head, sizeof head, "[%.400s] (--------hexdump------- Buff - %p, Len - %d)\n", Msg, Info,
                 len);
    else
        snprintf(head, sizeof head, "(--------hexdump------- Buff - %p, Len - %d)\n", Info, len);
    out += head;

    // One line per started group of 16; a dump of nothing still gives its line of blanks.
    int offset = 0;
    do {
        char text[68];
        memset(text, ' ', 67);
        text[67] = '\0';
        int k = std::min(16, n - offset);
        for (int i = 0; i < k; ++i) {
            uint8_t b = p[offset + i];
            int col = i < 8 ? 3 * i : 3 * (i - 8) + 25;
            text[col] = hex[b >> 4];
            text[col + 1] = hex[b & 0x0F];
            text[51 + i] = (b >= 0x20 && b <= 0x7F) ? char(b) : '.';
        }
        char line[96];
        snprintf(line, sizeof line, " %04x:  %s\n", offset, text);
        out += line;
        offset += 16;
    } while (offset < n);

    std::lock_guard<std::mutex> g(gDbgLock);
    tlog_msg(0, "%s", out.c_str());
}

void Log(char cType, int iMsgID, const char *sSysLogMsg, const char *sFormat, ...) {
    char params[kMsgBuf] = "";
    if (sFormat) {
        va_list ap;
        va_start(ap, sFormat);
        vsnprintf(params, sizeof params, sFormat, ap);
        va_end(ap);
    }
    // Each parameter runs from a "$" to the next one or the end; text before the first is not one.
    const char *argv[QLN_MAX_EVENT_PARAMS];
    int argc = 0;
    char *s = strchr(params, '$');
    while (s && argc < QLN_MAX_EVENT_PARAMS) {
        *s++ = '\0';
        argv[argc++] = s;
        s = strchr(s, '$');
    }
    if (s) *s = '\0';  // a ninth parameter and beyond are dropped

    TLEDebugText(__FILE__, __LINE__, sSysLogMsg);

    QLNLogLock();
    QLNInitEventLog("DIVOZA_ZAZE", 2);
    int rc =
        QLNRecordEventTextArr(nullptr, cType, 0, static_cast<unsigned long>(iMsgID), sSysLogMsg, argc, argv);
    QLNReleaseEventLog();
    QLNLogUnlock();
    if (rc != 0) TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: Log: event %d not recorded (%d)", iMsgID, rc);
}

const char *GetSCSICmdText(uint8_t SCSICmd) {
    for (const TLEDriveOpcodeRow &r : kTLEDriveOpcodes)
        if (r.code == SCSICmd) return r.name;
    for (const TLELibOpcodeRow &r : kTLELibOpcodes)
        if (r.code == SCSICmd) return r.name;
    // Per thread: two threads naming unknown opcodes at once must not share one buffer.
    thread_local char unknown[16];
    snprintf(unknown, sizeof unknown, "Uknown-%xh", unsigned(SCSICmd));
    return unknown;
}
