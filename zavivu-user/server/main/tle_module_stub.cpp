// Stand-ins of the emulation's entry points whose modules have not landed: the management codes
// above 99 and the emulation commands are answered as commands without a handler, and the control
// FIFO's emulation lines and summary have nothing to show.
#include "bvntrace.h"
#include "tle_module.h"

int TLEioctl(int, void *) {
    return -25;
}

int TLEMgmtCmdHandler(void *, int) {
    return 138;
}

int TLEProcMemWrite(const char *, int) {
    return 0;
}

void ProcDumpSummaryToLog() {
    tlog_msg(0, "TLE summary: no libraries, drives or repositories");
}
