// --help, --version and the error sentences every command-line tool shares.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "bv_version.h"

// When argv[1] is --help (the usage on stdout) or --version (one line: program, version, source
// revision), prints it and answers 0, the exit status; -1 for any other command line.
inline int tool_help_version(int argc, char **argv, const char *program, const char *usage) {
    if (argc < 2) return -1;
    if (strcmp(argv[1], "--help") == 0) {
        fputs(usage, stdout);
        return 0;
    }
    if (strcmp(argv[1], "--version") == 0) {
        printf("%s %s (revision %s)\n", program, BV_VERSION, BV_REVISION);
        return 0;
    }
    return -1;
}

// The symbolic name of an errno value ("ECONNREFUSED"), "E?" for one the C library does not name.
inline const char *tool_errno_name(int err) {
    const char *n = strerrorname_np(err);
    return n ? n : "E?";
}

// "program: cannot reach WHAT at WHERE: connection refused (ECONNREFUSED)" on stderr.
inline void tool_cannot_reach(const char *program, const char *what, const char *where, int err) {
    char text[128];
    snprintf(text, sizeof text, "%s", strerror(err));
    if (text[0] >= 'A' && text[0] <= 'Z') text[0] = char(text[0] - 'A' + 'a');
    fprintf(stderr, "%s: cannot reach %s at %s: %s (%s)\n", program, what, where, text, tool_errno_name(err));
}

// One sentence on stderr, "program: ...", then the line that points to --help; answers status.
inline int tool_usage_error(int status, const char *program, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));
inline int tool_usage_error(int status, const char *program, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    fprintf(stderr, "%s: ", program);
    vfprintf(stderr, fmt, ap);
    va_end(ap);
    fprintf(stderr, "\nTry '%s --help' for more information.\n", program);
    return status;
}
