// Test equipment: a console over a given transport, reading a scripted input and writing into a
// temporary file whose text the test reads back.
#pragma once

#include <cstdio>
#include <regex>
#include <string>

#include "tapedesk_io.h"

struct TestConsole {
    TAPEDESK td;
    std::string input;
    FILE *in = nullptr;
    FILE *out = nullptr;

    TestConsole(const TAPEDESK_TRANSPORT &io, const std::string &script) : input(script) {
        in = input.empty() ? fopen("/dev/null", "r") : fmemopen(input.data(), input.size(), "r");
        out = tmpfile();
        td_init(&td, io, in, out);
    }
    ~TestConsole() {
        if (in) fclose(in);
        if (out) fclose(out);
    }
    TestConsole(const TestConsole &) = delete;
    TestConsole &operator=(const TestConsole &) = delete;

    // Everything written so far, with the dumps' buffer addresses shown as X.
    std::string text() {
        fflush(out);
        std::string s;
        rewind(out);
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, out)) > 0) s.append(buf, n);
        fseek(out, 0, SEEK_END);
        static const std::regex addr("Buff - (0x[0-9a-f]+|\\(nil\\))");
        return std::regex_replace(s, addr, "Buff - X");
    }
};
