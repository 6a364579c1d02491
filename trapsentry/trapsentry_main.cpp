/*
 * Hands the command line to tsd_main and returns its exit status.
 */
#include "ts_daemon.h"

int main(int argc, char **argv) {
    return tsd_main(argc, argv);
}
