/*
 * Declares base() and passes on rec.h and base_detail.h to its includers.
 */
#include "rec.h"
#include "base_detail.h"
int base(void);
