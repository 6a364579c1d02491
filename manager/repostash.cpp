// repostash: saves the server's configuration and system files into the saved-file area of the tape
// library emulation's repository. One pass, no threads, no files of its own: find and parse the stored
// configuration, open the status FIFO the command IPC needs, hand the save to tleXferFiles and exit
// with its result.
#include <cstdio>
#include <unistd.h>

#include "corelink.h"
#include "qlnxml.h"
#include "tle_xfer.h"

int main(int argc, char **) {
    if (argc != 1) {
        printf("Usage: repostash\n");
        return -1;
    }
    char path[512];
    XMLGetConfFilename(path, sizeof path);
    Tessel *tessel = readTessel(path);
    if (tessel == nullptr) {
        printf("Cannot parse %s\n", path);
        return -1;
    }
    char fifo[128];
    snprintf(fifo, sizeof fifo, "/tmp/.bv/.qsresgate%ld", long(getpid()));
    printf("New IOCTLLib Status thread pipe %s for save repo", fifo);
    fflush(stdout);
    // A refused FIFO (a link or another user's folder at its place) is not used; the save goes on.
    init_mgtstatus(fifo);
    printf("BACK from IOCTLLib Status thread");
    fflush(stdout);
    int result = tleXferFiles(path, TLE_XFER_SAVE, tessel, -1);
    freeTessel(tessel);
    // The FIFO is this run's alone: leaving it would leave one behind per run.
    cleanup_mgtstatus(fifo);
    return result;
}
