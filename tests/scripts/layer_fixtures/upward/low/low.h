/* A header of the lowest layer reaching up. */
#include "mid/mid.h"
