/* Test equipment beside the library: only the test compiles it. */
#include "check.h"
