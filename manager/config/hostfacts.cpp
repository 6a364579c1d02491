// Facts about the host.
#include "hostfacts.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "bv_sysroot.h"

int get_os_version(char *buffer) {
    FILE *f = fopen(bv_path("/etc/issue").c_str(), "re");
    if (f == nullptr) return 1;
    char line[256];
    while (fgets(line, sizeof line, f) != nullptr) {
        line[strcspn(line, "\n")] = '\0';
        if (line[0] != '\0') {
            if (buffer) memcpy(buffer, line, strlen(line) + 1);
            break;
        }
    }
    fclose(f);
    return 0;
}
