// The trap-handler registry behind the "traphandle" directive: one command per trap identifier,
// plus an optional "default" command. Single-threaded, like the daemon.
#pragma once

#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>

// Registers "traphandle" for the application type; its releaser empties the registry, so the
// configuration read again after SIGHUP starts from nothing.
void tsh_register_directive(const char *app_type);

// Parses one directive line: "OID|default command [args...]". An OID the library cannot read goes to
// config_perror and the line is ignored. A later line for the same OID replaces the earlier one.
void tsh_parse_traphandle(const char *token, char *line);
void tsh_release();

// The command for a trap identifier: the exact OID, else the "default" command, else null.
const char *tsh_lookup(const oid *name, size_t len);
