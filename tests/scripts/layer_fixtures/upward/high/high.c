#include "high.h"
#include "high_gen.h"
#include "low.h"
