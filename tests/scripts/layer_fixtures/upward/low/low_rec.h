/* A record header that its own library never compiles, only the library above. */
#include "mid.h"
