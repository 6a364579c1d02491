// The console's frame: the transport its items send through, its input and output, the emulation
// subcommand call with the console's own result word, and the hex dump.
//
// The items never call the command-IPC library directly: the program hands them a transport on the
// library's client (tapedesk_main.cpp) and the tests one that records and scripts every call. One
// thread; every call waits for its answer.
#pragma once

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>

// What the items send through; ctx is the transport's own.
struct TAPEDESK_TRANSPORT {
    int (*exec_mgtcmd)(void *ctx, int code, void *record, int length);
    int (*init_mgtstatus)(void *ctx, const char *path);
    int (*cleanup_mgtstatus)(void *ctx, const char *path);
    void *ctx;
};

// One console: its transport, streams and the little input state the answers need.
struct TAPEDESK {
    TAPEDESK_TRANSPORT io;
    FILE *in;
    FILE *out;
    bool pause;       // "Enter to continue.." after each item (standard input is a terminal)
    bool clear;       // run "clear" before the menu (standard output is a terminal)
    bool line_start;  // the last answer ended its line
    bool ended;       // standard input ended, or a signal asked the console to end
    const volatile sig_atomic_t *signalled;  // set by the program's handler; null in tests
    char pipe[64];                           // the status FIFO's documented path
};

// Fills a console over a transport and two streams; pause and clear follow the streams' terminals.
void td_init(TAPEDESK *td, const TAPEDESK_TRANSPORT &io, FILE *in, FILE *out);

// Output: printf to the console's output stream.
void td_print(TAPEDESK *td, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// The line of text and a line end.
void td_line(TAPEDESK *td, const char *text);
// Trace through the trace library, when its level admits errors (the console's lines are level 0).
void td_trace(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// Input. Each answers true with a value, or false ("no value") at end of input, after a signal, or
// on a token that is not what was asked (which prints one line saying so and drops the rest of its
// line). An item that gets no value sends nothing more and returns to the menu.
// A number read as "%d".
bool td_get_int(TAPEDESK *td, int *value);
// The menu's number: as td_get_int, but a token that is not a number is dropped with its line silently.
bool td_get_selection(TAPEDESK *td, int *value);
// A number read as "%ld" (capacities).
bool td_get_long(TAPEDESK *td, int64_t *value);
// One word of at most room - 1 characters, NUL-terminated in `word`; a longer one is refused.
bool td_get_word(TAPEDESK *td, char *word, size_t room);
// The next character that is not blank or a line end.
bool td_get_char(TAPEDESK *td, char *c);
// Drops what is left of the current line.
void td_skip_line(TAPEDESK *td);

// The prompt, then the value.
bool td_ask_int(TAPEDESK *td, const char *prompt, int *value);
bool td_ask_long(TAPEDESK *td, const char *prompt, int64_t *value);
bool td_ask_word(TAPEDESK *td, const char *prompt, char *word, size_t room);
// A number into an unsigned field.
bool td_ask_u32(TAPEDESK *td, const char *prompt, uint32_t *value);

// Runs "clear" when the output is a terminal (fork, execvp, wait; never a shell).
void td_clear_screen(TAPEDESK *td);
// "Enter to continue.." and one line, when the input is a terminal.
void td_pause(TAPEDESK *td);

// Sends emulation subcommand `sub` with its record as management code 100: 0, or the console's
// result word 0x80000000 | ((sub * 256) & 0xFF00) | (error & 0xFF), the error being a positive
// result or else errno. A null record is not sent and answers 0x8000000C + (sub << 8).
int tleioctl(TAPEDESK *td, int sub, void *record);
// Sends one management code with its record; the transport's raw result (0 success).
int td_exec(TAPEDESK *td, int code, void *record, int length);

// Writes the dump of at most the first 1024 bytes of buf, 16 to a line, to the console's output.
void TLEHexDump(TAPEDESK *td, const char *label, const void *buf, int length);

inline constexpr int TD_RESULT_FAILED = int(0x80000000u);
inline constexpr int TD_RESULT_NO_RECORD = int(0x8000000Cu);
inline constexpr int TD_HEXDUMP_MAX = 1024;
