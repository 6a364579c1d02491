// The flag of a takeover load, in libresgate; the load itself is resgate_fc's (resgate_load_primary.cpp).
#include "primary_loader.h"

int inAddPrimary = 0;
