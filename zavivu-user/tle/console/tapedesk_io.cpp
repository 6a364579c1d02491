/*
 * Reads blank-separated answers from the console's input, prints to its output and hands
 * management commands to the transport. Numbers and words go through read_token, which draws
 * characters from next_char, the one place that notices end of input and signals. Two flags tie
 * the calls together: ended makes later reads give up, and line_start tells whether the last
 * answer's line is used up, which decides if a refusal or a pause must drop the rest of it.
 * td_init has to run first. Subcommands pass from tleioctl through td_exec, which flushes pending
 * output before it sends.
 */
#include "tapedesk_io.h"

#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "bvntrace.h"
#include "tle_ioctl_req.h"
#include "tle_mgt_records.h"

namespace {

constexpr size_t kTokenMax = 4096;  // longer tokens are refused whole
constexpr size_t kShownMax = 40;    // characters of a refused token shown back

// Copies a signal into ended, so a later test of that one flag sees both reasons to stop.
bool stopped(TAPEDESK *td) {
    if (td->signalled && *td->signalled) td->ended = true;
    return td->ended;
}

bool blank(int c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// The next character, or EOF at end of input or when a signal interrupted the read.
int next_char(TAPEDESK *td) {
    if (stopped(td)) return EOF;
    int c = getc(td->in);
    if (c == EOF) td->ended = true;
    return c;
}

// One blank-separated token; false at end of input. *overlong when it had more than kTokenMax
// characters (the rest is consumed).
bool read_token(TAPEDESK *td, std::string *tok, bool *overlong) {
    tok->clear();
    *overlong = false;
    // Prompts carry no line end, so they could sit in the buffer while the read waits.
    fflush(td->out);
    int c;
    do {
        c = next_char(td);
        if (c == EOF) return false;
    } while (blank(c));
    while (c != EOF && !blank(c)) {
        if (tok->size() < kTokenMax)
            tok->push_back(char(c));
        else
            *overlong = true;
        c = next_char(td);
    }
    if (c == EOF) {
        // The last token of the input still counts; the next read finds the end.
        if (td->signalled && *td->signalled) return false;
        td->ended = false;
        // Nothing is left to skip, so refusing this last token must not read further.
        td->line_start = true;
        return true;
    }
    // A token ended by a newline has used up its line, and skipping then would swallow the next
    // answer. In "5 7" the 5 ends at a blank and the 7 stays for the next read.
    td->line_start = c == '\n';
    return true;
}

std::string shown(const std::string &tok) {
    return tok.size() > kShownMax ? tok.substr(0, kShownMax) + "..." : tok;
}

void refuse_number(TAPEDESK *td, const std::string &tok) {
    td_print(td, "'%s' is not a number\n", shown(tok).c_str());
    if (!td->line_start) td_skip_line(td);
}

bool get_number(TAPEDESK *td, int64_t lo, int64_t hi, int64_t *value, bool quiet = false) {
    std::string tok;
    bool overlong;
    if (!read_token(td, &tok, &overlong)) return false;
    // strtoll sets errno on overflow but does not clear it, so an old ERANGE would refuse a good
    // number.
    errno = 0;
    char *end = nullptr;
    long long v = strtoll(tok.c_str(), &end, 10);
    // Refuses "abc" (no digits), "12x" (something after the digits), a value that overflows and
    // one outside lo to hi.
    if (overlong || end == tok.c_str() || *end != '\0' || errno == ERANGE || v < lo || v > hi) {
        if (quiet) {
            if (!td->line_start) td_skip_line(td);
        } else {
            refuse_number(td, tok);
        }
        return false;
    }
    *value = v;
    return true;
}

}  // namespace

// The struct is zeroed first, so signalled and pipe must be set after this call.
void td_init(TAPEDESK *td, const TAPEDESK_TRANSPORT &io, FILE *in, FILE *out) {
    *td = TAPEDESK{};
    td->io = io;
    td->in = in;
    td->out = out;
    td->pause = isatty(fileno(in)) == 1;
    td->clear = isatty(fileno(out)) == 1;
    td->line_start = true;
}

void td_print(TAPEDESK *td, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vfprintf(td->out, fmt, ap);
    va_end(ap);
}

void td_line(TAPEDESK *td, const char *text) {
    fputs(text, td->out);
    fputc('\n', td->out);
}

void td_trace(const char *fmt, ...) {
    if (tlog_level.load() < 0) return;
    va_list ap;
    va_start(ap, fmt);
    tlog_vmsg(0, fmt, ap);
    va_end(ap);
}

bool td_get_int(TAPEDESK *td, int *value) {
    int64_t v;
    if (!get_number(td, INT_MIN, INT_MAX, &v)) return false;
    *value = int(v);
    return true;
}

bool td_get_selection(TAPEDESK *td, int *value) {
    int64_t v;
    if (!get_number(td, INT_MIN, INT_MAX, &v, true)) return false;
    *value = int(v);
    return true;
}

bool td_get_long(TAPEDESK *td, int64_t *value) {
    return get_number(td, INT64_MIN, INT64_MAX, value);
}

bool td_get_word(TAPEDESK *td, char *word, size_t room) {
    std::string tok;
    bool overlong;
    if (!read_token(td, &tok, &overlong)) return false;
    // The terminator counts: with room 16 a word of 15 characters fits and one of 16 is refused.
    if (overlong || tok.size() + 1 > room) {
        td_print(td, "'%s' is longer than %zu characters\n", shown(tok).c_str(), room - 1);
        if (!td->line_start) td_skip_line(td);
        return false;
    }
    memcpy(word, tok.c_str(), tok.size() + 1);
    return true;
}

bool td_get_char(TAPEDESK *td, char *c) {
    fflush(td->out);
    int ch;
    do {
        ch = next_char(td);
        if (ch == EOF) return false;
    } while (blank(ch));
    *c = char(ch);
    td->line_start = false;
    return true;
}

void td_skip_line(TAPEDESK *td) {
    int c;
    do {
        c = next_char(td);
    } while (c != EOF && c != '\n');
    td->line_start = true;
}

bool td_ask_int(TAPEDESK *td, const char *prompt, int *value) {
    fputs(prompt, td->out);
    return td_get_int(td, value);
}

bool td_ask_long(TAPEDESK *td, const char *prompt, int64_t *value) {
    fputs(prompt, td->out);
    return td_get_long(td, value);
}

bool td_ask_word(TAPEDESK *td, const char *prompt, char *word, size_t room) {
    fputs(prompt, td->out);
    return td_get_word(td, word, room);
}

bool td_ask_u32(TAPEDESK *td, const char *prompt, uint32_t *value) {
    int v;
    if (!td_ask_int(td, prompt, &v)) return false;
    *value = uint32_t(v);
    return true;
}

void td_clear_screen(TAPEDESK *td) {
    if (!td->clear) return;
    fflush(td->out);
    pid_t pid = fork();
    if (pid == 0) {
        char name[] = "clear";
        char *argv[] = {name, nullptr};
        execvp(name, argv);
        // _exit skips the stdio cleanup, which in the child would work on copies of the parent's
        // streams.
        _exit(127);
    }
    if (pid < 0) return;
    int status;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

void td_pause(TAPEDESK *td) {
    if (!td->pause || stopped(td)) return;
    // Drops what is left of the last answer's line, or its newline would count as the Enter waited
    // for below.
    if (!td->line_start) td_skip_line(td);
    if (td->ended) return;
    fputs("Enter to continue..", td->out);
    fflush(td->out);
    td_skip_line(td);
}

int td_exec(TAPEDESK *td, int code, void *record, int length) {
    fflush(td->out);
    return td->io.exec_mgtcmd(td->io.ctx, code, record, length);
}

int tleioctl(TAPEDESK *td, int sub, void *record) {
    if (record == nullptr) return int(uint32_t(TD_RESULT_NO_RECORD) + (uint32_t(sub) << 8));
    TLE_IOCTL_REQ req{};
    req.iCmd = sub;
    req.pCmd = record;
    int rc = td_exec(td, TLE_IOCTL_MGMT_CMD, &req, int(sizeof req));
    if (rc == 0) return 0;
    if (rc > 0) errno = rc;
    // Subcommand 6 failing with error 5 gives 0x80000605. Only the low 8 bits of each number
    // survive.
    return int(uint32_t(TD_RESULT_FAILED) | ((uint32_t(sub) * 256) & 0xFF00u) | (uint32_t(errno) & 0xFFu));
}

void TLEHexDump(TAPEDESK *td, const char *label, const void *buf, int length) {
    if (label)
        td_print(td, "[%s] (--------hexdump------- Buff - %p, Len - %d)\n", label, buf, length);
    else
        td_print(td, "(--------hexdump------- Buff - %p, Len - %d)\n", buf, length);
    constexpr int kPerLine = 16, kTextCol = 51, kWidth = 67;
    // A negative length counts as 0, though the heading above prints the length as given.
    int n = length < 0 ? 0 : (length > TD_HEXDUMP_MAX ? TD_HEXDUMP_MAX : length);
    const auto *p = static_cast<const uint8_t *>(buf);
    static const char hex[] = "0123456789abcdef";
    int off = 0;
    // Runs at least once, so an empty buffer still gets one line, with offset 0000 and blank
    // columns.
    do {
        char text[kWidth + 1];
        memset(text, ' ', kWidth);
        text[kWidth] = '\0';
        for (int k = 0; k < kPerLine && off + k < n; ++k) {
            uint8_t b = p[off + k];
            // Three columns a byte plus one extra gap after the eighth: byte 7 starts at 21, byte
            // 8 at 25, byte 15 at 46, short of the text at 51.
            int col = 3 * k + (k >= 8 ? 1 : 0);
            text[col] = hex[b >> 4];
            text[col + 1] = hex[b & 15];
            text[kTextCol + k] = (b >= 32 && b <= 127) ? char(b) : '.';
        }
        td_print(td, " %04x:  %s\n", off, text);
        off += kPerLine;
    } while (off < n);
}
