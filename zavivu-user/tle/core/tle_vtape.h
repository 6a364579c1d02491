// Operations on a virtual tape's own device that the repository store calls.
//
// Until they land, V_DeleteTape is a placeholder that only traces and asks nothing of the management
// side; its owner replaces the body.
#pragma once

#include <cstdint>

// Asks the management side to delete the tape's device; its status.
uint32_t V_DeleteTape(uint32_t TapeVID);
