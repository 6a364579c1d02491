// LSI persistent binding through the adapter utility.
#include "fc_lsi.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "mgr_spawn.h"
#include "mgr_trace.h"
#include "mtwrap.h"
#include "qlnxml.h"

namespace {

// One leading field, one target id, 8 node name bytes, 8 port name bytes, the flag and the number:
// 1 + 1 + 8 + 8 + 2 = 20.
constexpr int kFields = 20;
constexpr uint8_t kFlagUnbound = 0xFF, kFlagNotPersistent = 0x80;
// A regular line is 40 digits, 6 commas and a newline, 47 characters, so this leaves ample room.
constexpr size_t kLine = 1024;

// Runs the utility with its options; its exit status, or -1 when the wait failed. text is the
// command's trace text.
int run_lsiutil(const std::vector<std::string> &args, const std::string &text, bool set) {
    char path[512];
    if (!XML_BREVAN_SUBDIR_FILE("util", "lsiutil", path, sizeof path)) return -1;
    RESGATE_TRACE(3, "command path [%s]", path);
    RESGATE_TRACE(3, "exec command \"%s\"", text.c_str());
    std::vector<char *> argv;
    std::string name = "lsiutil";
    argv.push_back(name.data());
    // argv needs writable strings and args is const, hence the copy. argv points into name and
    // copy, so both must stay alive and unchanged until the child has been started.
    std::vector<std::string> copy = args;
    // The loop variable must be a reference; pointers into a by-value copy would dangle after each
    // turn.
    for (std::string &a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    MgrSpawn s;
    s.path = path;
    s.argv = argv.data();
    s.exec_text = "exec command lsiutil return error: errno %d";
    // A failed exec thus comes back as exit status 127, not as -1, which is kept for a missing
    // path, a failed start or a failed wait.
    s.exec_fail_status = LSI_EXEC_FAILED;
    int exec_errno = 0;
    pid_t pid = mgr_spawn(s, &exec_errno);
    if (pid < 0) return -1;
    int status = 0;
    if (mgr_wait_child(pid, &status) != 0) {
        char buf[STRERROR_MT_LEN];
        RESGATE_TRACE(0, "Waiting for child process failed: %s", strerror_mt(errno, buf));
        return -1;
    }
    // The exit status sits in bits 8 to 15 of the wait status: 0x7F00 gives 127.
    int rc = (status >> 8) & 0xFF;
    RESGATE_TRACE(3, "waitpid ret = %d, status = %d", int(pid), status);
    if (set)
        RESGATE_TRACE(3, "exec command \"%s\" returns %d errno %d", text.c_str(), rc, exec_errno);
    else
        RESGATE_TRACE(3, "exec command \"%s\" returns %d", text.c_str(), rc);
    return rc;
}

// Used for the trace only; the utility gets its arguments from the vector. A format without a
// third conversion, as for -Z, simply ignores the extra file argument.
std::string command_text(const char *fmt, int port, const char *file) {
    char path[512] = "";
    XML_BREVAN_SUBDIR_FILE("util", "lsiutil", path, sizeof path);
    char buf[1200];
    snprintf(buf, sizeof buf, fmt, path, port, file ? file : "");
    return buf;
}

// <home>/etc/lsiport<port>.pbind.
bool table_file(int port, char *buf, size_t size) {
    char etc[512];
    if (!XML_BREVAN_SUBDIR("etc", etc, sizeof etc)) return false;
    // snprintf returns the length the whole name needs, so a name that would be cut is refused
    // instead of naming another file.
    return snprintf(buf, size, "%s%clsiport%d.pbind", etc, '/', port) < int(size);
}

}  // namespace

int getLSIPersistentBindingToFile(int port, const char *file) {
    if (port < 0 || !file) return -1;
    return run_lsiutil({"-p", std::to_string(port), "-X", file}, command_text("%s -p %d -X %s", port, file), false);
}

int setLSIPersistentBindingFromFile(int port, const char *file) {
    if (port < 0 || !file) return -1;
    // The -Z run comes first and -Y follows whatever its result. If the second cannot be started
    // or waited for, the first one's status is returned.
    int first = run_lsiutil({"-p", std::to_string(port), "-Z"}, command_text("%s -p %d -Z", port, nullptr), true);
    int second =
        run_lsiutil({"-p", std::to_string(port), "-Y", file}, command_text("%s -p %d -Y %s", port, file), true);
    return second >= 0 ? second : first;
}

int getLSIPersistentBinding(int port, LSIPortMapping **entries, int *count) {
    // The outputs are cleared only after this test. Past it the caller may free *entries on every
    // return, as it is null or a malloc'ed array.
    if (!entries || !count || port < 0) return LSI_BINDING_FAILED;
    *entries = nullptr;
    *count = 0;
    char file[600];
    if (!table_file(port, file, sizeof file)) return LSI_BINDING_FAILED;
    RESGATE_TRACE(3, "port = %d", port);
    RESGATE_TRACE(3, "filename = %s", file);
    // With the old table removed, an export that writes nothing shows up as a failing fopen and
    // not as stale entries. That is why the utility's status is not looked at.
    unlink(file);
    getLSIPersistentBindingToFile(port, file);
    FILE *f = fopen(file, "re");
    if (!f) return LSI_BINDING_FAILED;
    int rc = 0, room = 0;
    char line[kLine + 1];
    while (fgets(line, sizeof line, f)) {
        unsigned v[kFields];
        // The width 2 splits the unseparated digits into bytes: "50060b00" is read as 50, 06, 0b,
        // 00.
        int n = sscanf(line, "%2x,%2x,%2x%2x%2x%2x,%2x%2x%2x%2x,%2x%2x%2x%2x,%2x%2x%2x%2x,%2x%2x", &v[0], &v[1], &v[2],
                       &v[3], &v[4], &v[5], &v[6], &v[7], &v[8], &v[9], &v[10], &v[11], &v[12], &v[13], &v[14],
                       &v[15], &v[16], &v[17], &v[18], &v[19]);
        RESGATE_TRACE(3, "number of argument parsed %d", n);
        if (n != kFields) continue;
        if (*count == room) {
            // A failed realloc leaves the old block valid, so its result goes to a separate
            // pointer and the entries read so far stay with the caller.
            auto *grown = static_cast<LSIPortMapping *>(realloc(*entries, sizeof(LSIPortMapping) * size_t(room + 1)));
            if (!grown) {
                RESGATE_TRACE(0, "Try to expand port mapping array: out of memory");
                rc = LSI_BINDING_FAILED;
                break;
            }
            *entries = grown;
            ++room;
        }
        LSIPortMapping &m = (*entries)[(*count)++];
        m.targetId = int32_t(v[1]);
        // In a line the node name comes before the port name, the reverse of their order in the
        // struct.
        for (int i = 0; i < 8; ++i) {
            m.nodeName[i] = uint8_t(v[2 + i]);
            m.portName[i] = uint8_t(v[10 + i]);
        }
        // Flag FF gives bound 0 and persistent 1, 80 gives 1 and 0, 00 gives 1 and 1. Test bound
        // before persistent, as the writer does. The number in v[19] is not kept, since writing
        // numbers the entries anew.
        m.bound = v[18] == kFlagUnbound ? 0 : 1;
        m.persistent = v[18] == kFlagNotPersistent ? 0 : 1;
    }
    fclose(f);
    return rc;
}

// A count of 0 is valid, also with null entries, and leads to an empty table file being imported.
int setLSIPersistentBinding(int port, const LSIPortMapping *entries, int count) {
    char file[600];
    if (port < 0 || count < 0 || (count > 0 && !entries) || !table_file(port, file, sizeof file))
        return LSI_BINDING_FAILED;
    RESGATE_TRACE(3, "port = %d", port);
    RESGATE_TRACE(3, "filename = %s", file);
    int fd = open(file, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    FILE *f = fd >= 0 ? fdopen(fd, "w") : nullptr;
    if (!f) {
        RESGATE_TRACE(0, "open filename %s errno %d", file, errno);
        // Only a failed fdopen gets here with an open descriptor; after a successful one fclose
        // closes it.
        if (fd >= 0) close(fd);
        return LSI_BINDING_FAILED;
    }
    // The mode given to open counts only when the file is created, so an existing file is set to
    // 0600 here.
    fchmod(fd, 0600);
    unsigned running = 0;
    for (int i = 0; i < count; ++i) {
        const LSIPortMapping &m = entries[i];
        const uint8_t *n = m.nodeName, *p = m.portName;
        // Three entries, persistent, unbound and bound but not persistent, end in 0000, FFFF and
        // 8001 (printed in lower case): the unbound one does not use up a number.
        unsigned flag = !m.bound ? kFlagUnbound : !m.persistent ? kFlagNotPersistent : 0;
        unsigned number = !m.bound ? kFlagUnbound : running++;
        RESGATE_TRACE(5, "write line %d", i);
        // The target id must be within 0 to 255, as %02x sets a least width and a larger value
        // would print more than two digits.
        fprintf(f, "%02x,%02x,%02x%02x%02x%02x,%02x%02x%02x%02x,%02x%02x%02x%02x,%02x%02x%02x%02x,%02x%02x\n", 0u,
                unsigned(m.targetId), n[0], n[1], n[2], n[3], n[4], n[5], n[6], n[7], p[0], p[1], p[2], p[3], p[4],
                p[5], p[6], p[7], flag, number);
    }
    // Buffered lines may reach the file only here, so a full disk can first show up in this
    // result. The file must be closed before the utility reads it.
    if (fclose(f) != 0) {
        RESGATE_TRACE(0, "open filename %s errno %d", file, errno);
        return LSI_BINDING_FAILED;
    }
    setLSIPersistentBindingFromFile(port, file);
    return 0;
}

// Reads the whole table, decides, then writes all entries back, also when none was changed.
int rebindLSIPersistentBinding(int port) {
    LSIPortMapping *e = nullptr;
    int n = 0;
    int rc = getLSIPersistentBinding(port, &e, &n);
    if (rc != 0) {
        // A failed read may still leave some entries in e. They are freed and not written, since a
        // partial table would replace the full one.
        free(e);
        return rc;
    }
    std::vector<bool> bind(size_t(n), false);
    for (int i = 0; i < n; ++i) {
        if (e[i].bound) continue;
        bool unique = true;
        // Every other entry counts, bound or not. With unbound node names A, B, B only A is bound;
        // if A also appeared in a bound entry, it would stay unbound too.
        for (int j = 0; j < n && unique; ++j) unique = j == i || memcmp(e[i].nodeName, e[j].nodeName, 8) != 0;
        bind[size_t(i)] = unique;
    }
    // Decided on the table as read, so a pair of twins stays unbound together.
    for (int i = 0; i < n; ++i)
        if (bind[size_t(i)]) e[i].bound = e[i].persistent = 1;
    rc = setLSIPersistentBinding(port, e, n);
    free(e);
    return rc;
}
