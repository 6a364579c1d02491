/*
 * Defines base(), which takes no arguments and simply returns 0.
 */
#include "base.h"
#include <stdio.h>
#include "third_party.h"
int base(void) { return 0; }
