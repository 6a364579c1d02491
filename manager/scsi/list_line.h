// The line reader of the host's small list files (the connection table, the inquiry lists): one
// character at a time up to a line feed or the end of the file, at most LIST_LINE_MAX characters a
// line (a longer line goes on as the next one), NUL read as a blank.
#pragma once

#include <cstdio>

inline constexpr int LIST_LINE_MAX = 256;

// Reads the next line into line (LIST_LINE_MAX + 1 bytes), without its line feed: its length, or -1 at
// the end of the file before any character. A line of exactly LIST_LINE_MAX characters takes its line
// feed with it, so that it is not followed by an empty line that the file does not hold.
inline int list_read_line(FILE *f, char *line) {
    int n = 0, ch = 0;
    while (n < LIST_LINE_MAX && (ch = getc(f)) != EOF && ch != '\n') line[n++] = ch == '\0' ? ' ' : char(ch);
    if (n == LIST_LINE_MAX) {
        ch = getc(f);
        if (ch != '\n' && ch != EOF) ungetc(ch, f);
    }
    line[n] = '\0';
    return n == 0 && ch == EOF ? -1 : n;
}
