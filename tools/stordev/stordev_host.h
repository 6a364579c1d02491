// The console's host commands (stordev_host.cpp).
#pragma once

// Runs the host command argv[0] with its arguments: its exit status, or -1 when argv[0] is none of them.
int stordev_host(int argc, char **argv);
