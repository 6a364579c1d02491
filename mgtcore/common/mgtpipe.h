// The management FIFO "/tmp/.quelanix": the road of text lines to the management daemon. The writer
// is shared by the server and the management library; the reading side serves the FIFO's consumer.
//
// Messages go through the trace library's debug calls under the I/O resource control identity.
// Thread safety: write_mgtpipe_cmd may be called from any thread and any process (the FIFO's file lock
// serialises writers); the consumer calls belong to one thread.
#pragma once

// Longest line, without its NUL.
inline constexpr int MGTPIPE_MAX_LINE = 511;

// Sends one line followed by one NUL byte. A final line feed or NUL of cmd is not sent. Returns the
// bytes written (line + NUL), 0 when nothing is left to send, -22 for a null line, -7 for a line longer
// than 511 characters, -13 when the path is not a safe FIFO, -11 when the FIFO is full, or another
// negative errno value (-2 when no FIFO exists).
int write_mgtpipe_cmd(const char *cmd, int len);

// Creates the management FIFO (privately, mode 0600) and opens it for reading. Returns 0 or a negative
// errno value.
int init_mgtpipe_consumer();
// The next byte of the FIFO (commands are separated by their NUL bytes), blocking until one arrives;
// a negative errno value when the FIFO cannot be made again after a failed read.
int mgtpipe_getchar();
// Empties the read buffer and closes the FIFO.
void deinit_mgtpipe_consumer();
