// Stand-ins of the emulation's entry points whose modules have not landed: the control FIFO's
// emulation lines and summary have nothing to show.
#include "bvntrace.h"
#include "tle_module.h"

int TLEProcMemWrite(const char *, int) {
    return 0;
}

void ProcDumpSummaryToLog() {
    tlog_msg(0, "TLE summary: no libraries, drives or repositories");
}
