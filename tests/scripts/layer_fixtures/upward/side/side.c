#include "low.h"
#include "vendor/mid.h"
#include "mid.h"
