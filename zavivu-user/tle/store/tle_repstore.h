// The emulation's persistent store on a repository device: synchronous block I/O, the record images,
// the repository layout with its job and saved-file areas, the device records, the vault and the
// object store, and the hooks through which it calls the layers above. One include for its users.
#pragma once

#include "tle_blockio.h"
#include "tle_devrec.h"
#include "tle_objstore.h"
#include "tle_repimage.h"
#include "tle_repository.h"
#include "tle_store_hooks.h"
#include "tle_vault.h"
