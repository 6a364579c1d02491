// The monitor's entry: environment, health record, options, the stop and status commands, the
// configuration, the daemon and the heartbeat loop, in that order.
#pragma once

// The local health record, attached at start (null when there is none).
extern unsigned char *pLocalHealth;

int fm_main(int argc, char **argv);
