// tapecore's own command line (--help, --version) and the checks and messages of a start-up that
// cannot go on: one line on stderr for the operator beside the trace's lines.
#pragma once

// --help or --version printed: 0; any other argument named on stderr: 2; no arguments: -1 (start).
int zv_command_line(int argc, char **argv);

// The environment's settings: 0 when each one set is a value of its range; otherwise the first one
// that is not is named on stderr and at error level in the trace, and -1 (the server does not start).
int zv_check_settings();

// "tapecore: <text>; trace: <trace file>" on stderr.
void zv_fatal(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// "tapecore: cannot open <path>: <strerror> (<ERRNO NAME>); trace: <trace file>" on stderr.
void zv_fatal_open(const char *path, int err);

// Start-up is done: with the command socket and the control FIFO accepting work (both true), one
// trace line says so and, when NOTIFY_SOCKET names a service manager's socket, "READY=1" goes to it
// (one datagram). When either does not accept work, the trace says which and nothing is sent.
void zv_notify_ready(bool command_socket, bool control_fifo);
