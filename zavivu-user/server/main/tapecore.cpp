// tapecore: the I/O core server daemon. No arguments; stopped by "exit" on its control FIFO.
#include "zv_main.h"

int main(int argc, char **argv) { return zavivu_main(argc, argv); }
