#include "mid.h"
#include <stdio.h>
#include "high_gen.h"
#include "low_rec.h"
