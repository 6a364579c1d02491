// Port names and persistent bindings of the QLogic drivers.
#include "scsi_qlogic.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <string>

#include "bv_sysroot.h"
#include "bvnmgr_trace.h"

namespace {

// The host's file in the first QLogic folder that opens; false (traced) when there is none.
bool qlogic_file(int host, std::string *file) {
    // Order decides when several folders exist: the first that opens wins. Opening is just a
    // probe, so the folder is closed at once and the host's file itself is not checked here.
    for (const char *d : {"/proc/scsi/qla2x00", "/proc/scsi/qla2300", "/proc/scsi/qla2200"}) {
        std::string dir = bv_path(d);
        if (DIR *p = opendir(dir.c_str())) {
            closedir(p);
            *file = dir + "/" + std::to_string(host);
            return true;
        }
    }
    BVNMGR_TRACE(3, "No qlogic driver loaded!\n");
    return false;
}

// Copies up to 16 characters after the line's first '=' (not its line end) into out, NUL-ended.
bool port_name(const char *line, char *out) {
    // out needs 17 bytes. For "...=210000e08b05d2f3;" the 17 characters after '=' are cut to 16,
    // which drops the semicolon; a shorter value ends at the CR, LF or end of the text.
    const char *eq = strchr(line, '=');
    if (eq == nullptr) return false;
    size_t n = strcspn(eq + 1, "\r\n");
    if (n > 16) n = 16;
    memcpy(out, eq + 1, n);
    out[n] = '\0';
    return true;
}

}  // namespace

int get_driver_id(const char *line, int length) {
    if (line == nullptr || length <= 0) return -1;
    // The scan starts at index 1 and takes the first run of digits: "scsi-qla12-target-3=..."
    // gives 12, not 3. A digit at index 0 is not looked at, so "7ab3" gives 3.
    for (int i = 1; i < length && line[i] != '\0'; ++i) {
        if (isdigit(static_cast<unsigned char>(line[i]))) {
            int v = 0;
            for (; i < length && isdigit(static_cast<unsigned char>(line[i])); ++i)
                v = v * 10 + (line[i] - '0');
            return v;
        }
    }
    return -1;
}

int get_adapter_wwpn(int hostNumber, char *wwpn) {
    std::string file;
    if (!qlogic_file(hostNumber, &file)) return -1;
    FILE *f = fopen(file.c_str(), "re");
    if (f == nullptr) {
        BVNMGR_TRACE(1, "Can't open the file (%s)", file.c_str());
        return -1;
    }
    char line[256];
    // Stays -1 unless a port line yields a number, so a file without such a line needs no separate
    // case.
    int id = -1;
    while (fgets(line, sizeof line, f) != nullptr) {
        if (strstr(line, "-adapter-port") == nullptr) continue;
        char name[17];
        if (!port_name(line, name)) {
            BVNMGR_TRACE(0, "no port name in %s", line);
            break;
        }
        // The name is stored before the number is looked for, so wwpn can be filled although the
        // answer is -1.
        if (wwpn) memcpy(wwpn, name, sizeof name);
        id = get_driver_id(line, int(strlen(line)));
        BVNMGR_TRACE(3, "line %s, wwpn %s, driver %d", line, name, id);
        // The first port line decides; later ones are not read.
        break;
    }
    fclose(f);
    return id;
}

int get_target_binding(int hostNumber, TargetBinding **bindings, int capacity) {
    std::string file;
    if (!qlogic_file(hostNumber, &file)) return 0;
    FILE *f = fopen(file.c_str(), "re");
    if (f == nullptr) {
        BVNMGR_TRACE(0, "Can't open the file (%s)", file.c_str());
        return -1;
    }
    int count = 0;
    char line[256];
    while (fgets(line, sizeof line, f) != nullptr) {
        // The line end is removed for the traces below; port_name stops at line ends by itself.
        line[strcspn(line, "\n")] = '\0';
        const char *t = strstr(line, "-target-");
        if (t == nullptr) continue;
        int driver = get_driver_id(line, int(strlen(line)));
        char name[17];
        if (driver < 0) {
            BVNMGR_TRACE(0, "Unable to extract driver id from %s", line);
            continue;
        }
        if (!port_name(line, name)) {
            BVNMGR_TRACE(0, "no port name in %s", line);
            continue;
        }
        // A full array does not end the loop, so each binding that finds no room is still traced.
        if (bindings == nullptr || count >= capacity) {
            BVNMGR_TRACE(0, "binding %s not kept: the caller has room for %d", line, capacity);
            continue;
        }
        auto *b = static_cast<TargetBinding *>(calloc(1, sizeof(TargetBinding)));
        if (b == nullptr) {
            BVNMGR_TRACE(0, "cannot allocate memory\n");
            // Bindings stored so far are not freed here. The -1 hides their number, so a caller
            // that must release them needs slots it nulled beforehand.
            fclose(f);
            return -1;
        }
        b->driverId = driver;
        // atoi stops at the first non-digit: "-target-12=..." gives 12.
        b->targetId = atoi(t + strlen("-target-"));
        memcpy(b->wwpn, name, sizeof name);
        BVNMGR_TRACE(3, "line %s, driver_id %d, target_id %d, wwpn %s", line, b->driverId, b->targetId,
                     b->wwpn);
        bindings[count++] = b;
    }
    fclose(f);
    return count;
}
