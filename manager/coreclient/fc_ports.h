// The Fibre Channel port passes of a configuration load, a takeover and a failback: port properties,
// alias WWPNs, the identities a standby server takes over from its partner, and the ports' modes. Each
// pass sends the target commands (fc_target.h) on the load's descriptor (-1: opened for the pass),
// traces every failure and goes on with the next alias or adapter; none stops a pass.
//
// local: FC_PASS_OWN for the server's own configuration load, FC_PASS_NOT_LOCAL for a takeover of a
// partner's configuration (and a failback of one), FC_PASS_LOCAL for a takeover load of this server's
// own configuration. The first pass treats FC_PASS_OWN as not local.
//
// Adapters are visited in XMLGetPhysicalAdapterIterator's order, except the third pass, which walks
// the configuration's adapter array; only adapters in mode 1 or 2 take part in every pass but the
// first. Port WWPN texts must be 16 hexadecimal digits and an alias's loopAddress a hexadecimal byte;
// an entry that is not is skipped with a trace.
#pragma once

#include "qlnxml.h"

inline constexpr int FC_PASS_OWN = -1;
inline constexpr int FC_PASS_NOT_LOCAL = 0;
inline constexpr int FC_PASS_LOCAL = 1;

// First pass: the port properties of every adapter that is not alias-capable.
void fc_load_port_properties(Tessel *tessel, int local, int fd);
// Second pass: aliases and port identities (skipped for an own load when failoverPrimary is set).
void fc_load_aliases(Tessel *tessel, int local, int fd);
// Third pass, own configuration, after the clients: alias activation and target modes.
void fc_load_activate(Tessel *tessel, int local, int fd);
// After the clients of a takeover: aliases activated, ports into target mode (not local: mode 2 is
// also set in the caller's configuration for the ports that take a partner's identity).
void fc_takeover_activate(Tessel *tessel, int local, int fd);
// Failback: aliases deactivated, identities given back, ports into initiator or monitor mode.
void fc_failback_ports(Tessel *tessel, int local, int fd);
