#include "low.h"
#include "high.h"
#include "mid_conf.h"
