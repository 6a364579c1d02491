// The configuration node's model of request 31 (a parameter line): the lines the running server
// takes on its control FIFO are handed to it there, as a loaded module would hand them to the core.
#pragma once

#include "kbv_conf.h"

// The model of nr, or null when this file does not serve it.
kbv_conf_fn kbv_param_model(unsigned nr);
