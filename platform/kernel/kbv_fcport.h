// The Fibre Channel target driver's model behind the configuration node (requests 101 to 142 and the
// port queries 104 and 105). The ports are the description's <fcport> elements (san.h): their host,
// state, loop byte, alias room, logged-in initiators and name-server entries are the description's;
// their live state is one file, $BVROOT/var/lib/kbv/conf/fcports (0600, rewritten whole under
// fcports.lock), so that every process sees the same ports:
//   port <described wwpn> <mode> <current wwpn>
//   alias <described wwpn> <alias wwpn> <loop byte> <active 0|1>
//   props <port or alias wwpn> <IPv4 as 8 hex digits> <server name in hex or ->
//   client <initiator> <client id>          (109, 110)
//   option <client id> <bits>               (108)
//   blocksize <client id> <512|520>         (139)
//   assign <initiator> <target> <vid> <lun> <attribute>   (102, 103)
//   detach <initiator> <vid>                (114)
// WWPNs as 16 lower-case hex digits. A port absent from the file has its described mode and WWPN.
//
// Answers (the driver's own errno values): 101 to the mode a port already has -2002; 102 of a pair
// already assigned to the device -2041; -ENOENT for an unassign, detach, client removal or alias
// request that finds nothing; -EINVAL for a WWPN no port carries (its own or one of its aliases where a
// request may name an alias: 102, 103, 119, 126, 127); -ENOSPC for an alias beyond the port's room;
// -EEXIST for an alias a port already carries. Thread-safe and safe across processes.
#pragma once

#include <string>

#include "kbv_conf.h"

// The model of a number of the node (101 to 142, 104, 105), or null.
kbv_conf_fn kbv_fcport_model(unsigned nr);
// The state file.
std::string kbv_fcport_file();
