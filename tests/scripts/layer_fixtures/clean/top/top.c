#include "top.h"
#include "pair.h"
#include "base/base.h"
#include "rec.h"
