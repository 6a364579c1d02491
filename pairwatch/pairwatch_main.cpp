/*
 * Passes the arguments to fm_main and returns its result as exit status.
 */
#include "fm_main.h"

int main(int argc, char **argv) {
    return fm_main(argc, argv);
}
