// Stand-in of the library-manager client: no library manager is reached yet, so nothing is registered.
#include "lm_client.h"

int init_main() { return 0; }
