// Records of the two NAS files of a configuration folder: "nas.conf" (root `NASConfig`) and the
// Windows client list "nasuser.conf" (root `WindowsClientList`). The system only reads them (and
// diffs them); copies are staged by whoever changes them.
#pragma once

struct NASConfig {
    int maxConcurrentFsck;  // how many file-system checks of NAS devices may run at once; 0 no limit
};

struct WindowsClient {
    char *name;  // required
    char *ipAddress;
    char *domain;
    char *user;
};

struct WindowsClientList {
    int clientCount;  // grows by 64
    WindowsClient **clients;
};
