#include "top_gen.h"
