#include "brevan_resv.h"

// Nothing is reserved until the reservation commands are served.
void brevan_cleanup_reservation(brevan_t *) {}
