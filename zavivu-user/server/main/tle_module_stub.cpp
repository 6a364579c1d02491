// Stand-ins of the emulation's entry points whose modules have not landed: the management codes
// above 99 are answered as commands without a handler, the emulation commands go to the interim
// switch of the commands built so far, and the control FIFO's emulation lines and summary have
// nothing to show.
#include "bvntrace.h"
#include "tle_mgmt_cmds.h"
#include "tle_module.h"

int TLEioctl(int, void *) {
    return -25;
}

int TLEMgmtCmdHandler(void *buffer, int command) {
    return TLEMgmtCmdSwitch(buffer, command);
}

int TLEProcMemWrite(const char *, int) {
    return 0;
}

void ProcDumpSummaryToLog() {
    tlog_msg(0, "TLE summary: no libraries, drives or repositories");
}
