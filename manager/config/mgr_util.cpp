// Module and process control.
#include "mgr_util.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

#include "bv_sysroot.h"
#include "cfg_trace.h"
#include "corelink.h"
#include "mgr_spawn.h"
#include "mgt_fifo.h"
#include "qlnxml.h"

// Controls the product's modules by running helper programs, and judges their state from the
// process list, the kernel module list, a socket and an SNMP query. exec_modules turns a mask into
// script arguments through kScriptOrder, and run_and_wait starts the program and waits for it. In
// the other direction module_mask walks kChecks and turns look-ups back into mask bits, asking
// is_brevan_snmpd as well when the agent's process is found. The order of both tables matters. A
// result of 0 from a run means that the wait ended, not that the program succeeded.
extern char **environ;

namespace {

// The control script's words in the order it takes them.
struct ModuleWord {
    int bit;
    const char *word;
};
// exec_modules emits words in this order whatever the bit values are, so moving a row changes the
// order in which the script gets them. MGR_MODULE_QSHBA, MGR_MODULE_KQLNBASE and
// MGR_MODULE_IO_CORE have no row, and exec_modules passes over them silently.
const ModuleWord kScriptOrder[] = {
    {MGR_MODULE_AUTH, "auth"},
    {MGR_MODULE_SERVER, "server"},
    {MGR_MODULE_TGT, "tgt"},
    {MGR_MODULE_LOG, "log"},
    {MGR_MODULE_COMM, "comm"},
    {MGR_MODULE_NAS, "nas"},
    {MGR_MODULE_SNMPD, "snmpd"},
    {MGR_MODULE_FM, "fm"},
    {MGR_MODULE_SM, "sm"},
    {MGR_MODULE_ISCSI, "iscsi"},
    {MGR_MODULE_TLE, "tle"},
    {MGR_MODULE_BVTOP, "bvtop"},
    {MGR_MODULE_IPTRUNKING, "iptrunking"},
    {MGR_MODULE_BMR, "bmr"},
    {MGR_MODULE_CALLHOME, "callhome"},
    {MGR_MODULE_ROZADI, "rozadi"},
    {MGR_MODULE_NDMP, "ndmp"},
    {MGR_MODULE_TLEUPCALL, "tleupcall"},
};

// Copies of the argument texts, freed on every path.
struct ArgList {
    // These pointers belong to this object, so hand an ArgList on by reference: a plain copy would
    // free the same strings twice.
    std::vector<char *> v;
    ~ArgList() {
        for (char *p : v) free(p);
    }
    bool add(const char *s) {
        char *c = strdup(s ? s : "");
        if (c == nullptr) return false;
        v.push_back(c);
        return true;
    }
    // The null-terminated vector execve takes.
    std::vector<char *> argv() const {
        // Only the pointers are copied, so the ArgList must outlive the vector returned here.
        std::vector<char *> a = v;
        a.push_back(nullptr);
        return a;
    }
};

// "<home>/bin/<name>" that stat can examine, else "stat errno = %d" and false.
bool find_program(const char *name, char *path, size_t size) {
    struct stat st;
    if (mgr_bin_path(name, path, size) != 0) {
        // stat was not called here; a path that does not fit is traced in the same form, with a
        // fitting error number.
        CFG_TRACE(0, "stat errno = %d", ENAMETOOLONG);
        return false;
    }
    if (stat(path, &st) != 0) {
        CFG_TRACE(0, "stat errno = %d", errno);
        return false;
    }
    return true;
}

// Runs a program of the home's "bin" in that folder and waits for it. -1 no process, -2 failed wait;
// else 0 (also when the program could not be run: its child exits with status 1).
int run_and_wait(const char *path, const ArgList &args, const char *exec_text) {
    char bin[512];
    // When the folder's path does not fit, dir stays null and the child keeps the caller's working
    // directory.
    if (mgr_bin_path(nullptr, bin, sizeof bin) != 0) bin[0] = '\0';
    std::vector<char *> argv = args.argv();
    MgrSpawn s;
    s.path = path;
    s.argv = argv.data();
    s.dir = bin[0] ? bin : nullptr;
    s.exec_text = exec_text;
    // No exec_errno is asked for, so a failed exec shows only in the trace and the result is still
    // 0.
    pid_t pid = mgr_spawn(s, nullptr);
    if (pid < 0) return -1;
    CFG_TRACE(2, "waiting for SIGCHLD signal\n");
    return mgr_wait_child(pid) == 0 ? 0 : -2;
}

// Whether this root's I/O core server takes management commands: its command socket accepts a
// connection. The connection closes at once without a word, which the server takes as a probe.
int io_core_runs() {
    std::string path = bv_path(CL_SOCKET_PATH);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    // The copy below includes the terminating null, so a path that fills sun_path exactly is
    // already too long.
    if (path.size() >= sizeof sa.sun_path) return 0;
    memcpy(sa.sun_path, path.c_str(), path.size() + 1);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    int r;
    while ((r = connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa)) < 0 && errno == EINTR) {
    }
    close(fd);
    // A socket file left behind by a server that has gone refuses the connection, so the file's
    // existence alone does not count as running.
    return r == 0 ? 1 : 0;
}

bool positive_number(const char *s) {
    // Nine digits at most keep atoi within int: 999999999 fits, while a ten-digit number might
    // not. The final test then rejects "0" and "000".
    if (*s == '\0' || strlen(s) > 9) return false;
    for (const char *p = s; *p; ++p)
        if (!isdigit(static_cast<unsigned char>(*p))) return false;
    return atoi(s) > 0;
}

// The "Name:" field of a status file: 1 found, 0 none, -1 the file cannot be opened.
int status_name(const std::string &file, char *name, size_t size) {
    FILE *f = fopen(file.c_str(), "re");
    if (f == nullptr) return -1;
    // A line longer than 255 characters arrives in pieces, each compared with "Name:" as if it
    // were a line of its own.
    char line[256];
    int found = 0;
    while (!found && fgets(line, sizeof line, f) != nullptr) {
        if (strncmp(line, "Name:", 5) != 0) continue;
        char *v = line + 5;
        while (*v == ' ' || *v == '\t') ++v;
        v[strcspn(v, "\n")] = '\0';
        snprintf(name, size, "%s", v);
        found = 1;
    }
    fclose(f);
    return found;
}

// The command line of a process: at most 255 characters, the separators as blanks, up to a newline.
std::string command_line(const std::string &file) {
    char buf[256];
    size_t n = 0;
    int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        ssize_t r;
        // One read may return only part of the text, so reading goes on until the buffer is full
        // or the file ends. A file that cannot be opened yields an empty string, in which no
        // exclusion matches.
        while (n < sizeof buf - 1 && (r = read(fd, buf + n, sizeof buf - 1 - n)) != 0) {
            if (r < 0) {
                if (errno == EINTR) continue;
                break;
            }
            n += size_t(r);
        }
        close(fd);
    }
    std::string s(buf, n);
    // The arguments are separated by null bytes; "brevanlog", "-d" becomes "brevanlog -d " with a
    // trailing blank, so an exclusion may span several arguments.
    for (char &c : s)
        if (c == '\0') c = ' ';
    return s.substr(0, s.find('\n'));
}

bool holds(const std::string &text, const char *part) {
    // This is a plain substring test, so "log" also matches inside "brevanlog". The empty case
    // needs its own check because find would report an empty text as present everywhere.
    return part != nullptr && part[0] != '\0' && text.find(part) != std::string::npos;
}

int find_process(const char *name, bool check_cmdline, const char *ex1, const char *ex2) {
    std::string proc = bv_path("/proc");
    DIR *d = opendir(proc.c_str());
    if (d == nullptr) {
        CFG_TRACE(0, "opendir errno = %d", errno);
        return -1;
    }
    int answer = 0, restarts = 0;
    for (;;) {
        // readdir returns null both at the end and on failure; only an errno cleared beforehand
        // tells the two apart.
        errno = 0;
        dirent *e = readdir(d);
        if (e == nullptr) {
            if (errno == 0) break;
            // A failed read starts the walk again, a few times only: a broken folder must not hang us.
            if (++restarts > 3) {
                CFG_TRACE(0, "readdir errno = %d", errno);
                answer = -1;
                break;
            }
            // The walk begins again from the first entry. The count of restarts is never reset, so
            // the fourth failure in one call ends it with -1.
            rewinddir(d);
            continue;
        }
        if (!positive_number(e->d_name)) continue;
        std::string dir = proc + "/" + e->d_name;
        // Some file systems leave d_type at DT_UNKNOWN; only then is stat asked, and an entry of
        // another known type is skipped.
        if (e->d_type != DT_DIR) {
            struct stat st;
            if (e->d_type != DT_UNKNOWN || stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
        }
        char pname[256];
        int got = status_name(dir + "/status", pname, sizeof pname);
        if (got < 0) continue;  // gone meanwhile
        if (got == 0) {
            answer = -1;
            break;
        }
        // The comparison is exact and case-sensitive. A null name matches no process, so the walk
        // runs to its end and answers 0.
        if (name == nullptr || strcmp(pname, name) != 0) continue;
        if (check_cmdline) {
            // The command line is read only for a process whose name already matched, which spares
            // opening that file for the others.
            std::string cmd = command_line(dir + "/cmdline");
            if (holds(cmd, ex1) || holds(cmd, ex2)) continue;
        }
        answer = atoi(e->d_name);
        break;
    }
    closedir(d);
    return answer;
}

// The checks of the running and failed masks, in their order.
enum CheckKind { PROCESS, KERNEL_MODULE, SNMP_AGENT };
struct ModuleCheck {
    CheckKind kind;
    const char *name;
    int bit;
    int error;
    // Such a row is left out of the running mask, so get_running_modules never sets its bit even
    // when the module is up.
    bool failed_only;
};
// The first row whose look-up fails ends module_mask with that row's error, so the order decides
// which code a caller sees when several would fail.
const ModuleCheck kChecks[] = {
    {PROCESS, "pellwick", MGR_MODULE_AUTH, -1, true},
    {KERNEL_MODULE, "dudizid", MGR_MODULE_SERVER, -3, true},
    {PROCESS, "brevanlog", MGR_MODULE_LOG, -4, false},
    {PROCESS, "brevancomm", MGR_MODULE_COMM, -5, false},
    {PROCESS, "brevansmbd", MGR_MODULE_NAS, -8, false},
    {SNMP_AGENT, "brevansnmpd", MGR_MODULE_SNMPD, -10, false},
    {PROCESS, "pairwatch", MGR_MODULE_FM, -11, false},
    {PROCESS, "brevansm", MGR_MODULE_SM, -12, false},
    {PROCESS, "xbios", MGR_MODULE_BMR, -13, false},
    {PROCESS, "callhome", MGR_MODULE_CALLHOME, -14, false},
    {PROCESS, "rozadi", MGR_MODULE_ROZADI, -15, false},
    {PROCESS, "ndmp", MGR_MODULE_NDMP, -16, false},
};

// Runs the checks: the mask of modules found running (want_running) or found missing or failed.
int module_mask(bool want_running) {
    int mask = 0;
    for (const ModuleCheck &c : kChecks) {
        if (want_running && c.failed_only) continue;
        // Both look-ups answer negative for failure, 0 for absent and positive for found, so one
        // test below serves a process id and a plain 1 alike.
        int r = c.kind == KERNEL_MODULE ? module_of(c.name) : pid_of(c.name);
        // The bits gathered so far are dropped. A mask is never negative, so callers can tell the
        // codes from it by sign.
        if (r < 0) return c.error;
        bool running = r > 0;
        if (running && c.kind == SNMP_AGENT) {
            // A process of the right name is not enough; the agent that answers must report our
            // identity. An answer of 0 makes the module count as not running, which puts its bit
            // into the failed mask.
            int ours = is_brevan_snmpd();
            if (ours < 0) return c.error;
            running = ours == 1;
        }
        // One line serves both masks: with want_running false and brevanlog absent, false equals
        // false and 0x4 is added.
        if (running == want_running) mask |= c.bit;
    }
    return mask;
}

// A private snmp.conf with the read community in a fresh 0700 folder under the root's /tmp; removed
// by the destructor.
struct SnmpConf {
    std::string dir;
    ~SnmpConf() {
        // An empty dir means that make never created a folder, so there is nothing to remove.
        if (dir.empty()) return;
        unlink((dir + "/snmp.conf").c_str());
        rmdir(dir.c_str());
    }
    bool make(const char *community) {
        std::string tmpl = bv_path("/tmp") + "/.snmpconf.XXXXXX";
        // mkdtemp replaces the X characters in place, so tmpl holds the real name afterwards.
        if (mkdtemp(tmpl.data()) == nullptr) return false;
        // Recorded before the file is opened, so the destructor removes the folder even when a
        // later step fails.
        dir = tmpl;
        int fd =
            open((dir + "/snmp.conf").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) return false;
        std::string text = std::string("defCommunity ") + community + "\ndefVersion 2c\n";
        bool ok = write(fd, text.data(), text.size()) == ssize_t(text.size());
        // close comes first in the expression so that it runs even after a short write; its own
        // failure also counts, since a write error may surface only there.
        return close(fd) == 0 && ok;
    }
};

// Reads the first line of the child's output (at most 255 characters): false when there is none.
bool first_line(int fd, char *line, size_t size) {
    size_t n = 0;
    bool any = false;
    char c;
    for (;;) {
        ssize_t r = read(fd, &c, 1);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        // An empty first line still counts as output: "\n" alone gives true with line empty, and
        // only an immediate end or read error gives false.
        any = true;
        if (c == '\n') break;
        // Characters beyond the buffer are read and dropped, which leaves room for the terminating
        // null.
        if (n < size - 1) line[n++] = c;
    }
    line[n] = '\0';
    return any;
}

// One line into the core's control FIFO, echoed as the command the line stands for.
void control_line(const char *key, int level) {
    std::string fifo = bv_path("/tmp/.zavivucntl");
    char line[64];
    // The longest line sent from here, "tledebug=1\n", has 11 characters, so n is always the full
    // length and nothing is cut at 64.
    int n = snprintf(line, sizeof line, "%s=%d\n", key, level);
    // Traced before the write, so this line shows the attempt and not its success; the outcome of
    // the write is not passed on to the caller.
    CFG_TRACE(3, "echo \"%s=%d\" > /tmp/.zavivucntl\n", key, level);
    mgt_fifo_stage stage;
    int lock_err;
    mgt_fifo_write_once(fifo.c_str(), line, size_t(n), &stage, &lock_err);
}

}  // namespace

const char *mgr_module_word(int bit) {
    for (const ModuleWord &w : kScriptOrder)
        if (w.bit == bit) return w.word;
    return nullptr;
}

int exec_modules(const char *action, int mask) {
    char prod[256], path[512];
    if (XMLGetEnv("BVPRODDIR", prod, "brevan", sizeof prod) == nullptr || prod[0] == '\0' ||
        strchr(prod, '/') != nullptr || strcmp(prod, ".") == 0 || strcmp(prod, "..") == 0) {
        // The setting names a program of the home's "bin" only, never a path elsewhere.
        CFG_TRACE(0, "stat errno = %d", ENOENT);
        return -1;
    }
    if (!find_program(prod, path, sizeof path)) return -1;
    ArgList args;
    // The script sees "brevan" as its argv[0] whatever file BVPRODDIR selected.
    if (!args.add("brevan") || !args.add(action)) return -1;
    for (const ModuleWord &w : kScriptOrder)
        if ((mask & w.bit) && !args.add(w.word)) return -1;
    // The first two entries, "brevan" and the action, stay in place and only the module words turn
    // round: mask 0x5 gives "brevan start auth log" but "brevan stop log auth".
    if (action != nullptr && strcmp(action, "stop") == 0) std::reverse(args.v.begin() + 2, args.v.end());
    std::string echo;
    for (char *a : args.v) echo += (echo.empty() ? "" : " ") + std::string(a);
    CFG_TRACE(3, "%s\n", echo.c_str());
    // A missing process (-1) and a failed wait (-2) are folded into one -1 here, unlike in
    // set_option.
    return run_and_wait(path, args, "execv errno = %d") == 0 ? 0 : -1;
}

void start_modules(int mask) {
    // The result is dropped, so a caller that must know whether the script was run should use
    // exec_modules.
    exec_modules("start", mask);
}

void stop_modules(int mask) {
    exec_modules("stop", mask);
}

int restart_modules(int mask) {
    // Only a script that could not be found, started or waited for stops the restart; one that ran
    // and reported an error of its own is still followed by "start".
    if (exec_modules("stop", mask) < 0) return -1;
    return exec_modules("start", mask);
}

int restart_zavivu() {
    char path[512];
    if (!find_program("brevanio", path, sizeof path)) return -1;
    ArgList args;
    if (!args.add("brevanio") || !args.add("restart") || !args.add("-f")) return -1;
    return run_and_wait(path, args, "execl errno = %d") == 0 ? 0 : -1;
}

int set_option(const char *first, const char *second) {
    char path[512];
    if (!find_program("brevanoptions", path, sizeof path)) return -1;
    ArgList args;
    // Short memory shares -2 with a failed fork, because -1 is kept for the missing tool.
    if (!args.add("brevanoptions") || !args.add(first) || !args.add(second)) return -2;
    int r = run_and_wait(path, args, "execl errno = %d");
    // run_and_wait's codes move down by one: its -1 (no process) becomes -2 and its -2 (failed
    // wait) becomes -3.
    return r == 0 ? 0 : r == -1 ? -2 : -3;
}

int module_of(const char *name) {
    std::string path = bv_path("/proc/modules");
    FILE *f = fopen(path.c_str(), "re");
    if (f == nullptr) {
        CFG_TRACE(0, "ERROR: Cannot open %s\n", path.c_str());
        return -1;
    }
    int found = 0;
    size_t n = name ? strlen(name) : 0;
    char line[256];
    // The blank after the name prevents prefix matches: "qshba" does not match a line starting
    // "qshba_x ". With a null or empty name n is 0 and no line is read.
    while (n > 0 && !found && fgets(line, sizeof line, f) != nullptr)
        found = strncmp(line, name, n) == 0 && line[n] == ' ';
    fclose(f);
    return found;
}

int is_module_running(int mask) {
    // The tests run in this order and the first hit returns, so 0x208000 asks only the socket and
    // says nothing about kqlnbase.
    if (mask & MGR_MODULE_IO_CORE) return io_core_runs();
    if (mask & MGR_MODULE_KQLNBASE) return module_of("kqlnbase");
    if (mask & MGR_MODULE_QSHBA) return module_of("qshba");
    return 0;
}

int pid_of(const char *name) {
    return find_process(name, false, nullptr, nullptr);
}

int pid_of2(const char *name, const char *exclude1, const char *exclude2) {
    return find_process(name, true, exclude1, exclude2);
}

int get_running_modules() {
    return module_mask(true);
}

int get_failed_modules() {
    return module_mask(false);
}

int is_brevan_snmpd() {
    char path[512];
    if (mgr_bin_path("snmpget", path, sizeof path) != 0) return -1;
    char community[256];
    if (XMLGetEnv("BVSNMPCOMMUNITY", community, "public", sizeof community) == nullptr) {
        CFG_TRACE(0, "cannot execute %s\n", path);
        return -1;
    }
    for (const char *p = community; *p; ++p) {
        // A line end would add directives of its own to the agent's configuration file.
        if (static_cast<unsigned char>(*p) < 0x20 || *p == 0x7f) {
            CFG_TRACE(0, "ERROR: the read community setting holds a control character\n");
            return -1;
        }
    }
    struct stat st;
    // The destructor removes the configuration when this function returns, so each path that
    // started a child waits for it first.
    SnmpConf conf;
    if (stat(path, &st) != 0 || !conf.make(community)) {
        CFG_TRACE(0, "cannot execute %s\n", path);
        return -1;
    }
    // The child's environment: ours without SNMPCONFPATH, then the private folder.
    std::vector<std::string> env;
    for (char **e = environ; *e; ++e)
        if (strncmp(*e, "SNMPCONFPATH=", 13) != 0) env.emplace_back(*e);
    env.push_back("SNMPCONFPATH=" + conf.dir);
    // Pointers are taken only after env is complete; another string added later could move the
    // earlier ones and leave envp dangling.
    std::vector<char *> envp;
    for (std::string &e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    ArgList args;
    if (!args.add("snmpget") || !args.add("127.0.0.1") || !args.add(".1.3.6.1.2.1.1.2.0")) return -1;
    std::vector<char *> argv = args.argv();
    char bin[512];
    if (mgr_bin_path(nullptr, bin, sizeof bin) != 0) bin[0] = '\0';
    int out[2];
    // With O_CLOEXEC set at creation, a program started by another thread at the same moment
    // cannot inherit the write end and hold the pipe open.
    if (pipe2(out, O_CLOEXEC) != 0) {
        CFG_TRACE(0, "cannot execute %s\n", path);
        return -1;
    }
    MgrSpawn s;
    s.path = path;
    s.argv = argv.data();
    s.envp = envp.data();
    s.dir = bin[0] ? bin : nullptr;
    s.exec_text = "execv errno = %d";
    s.stdout_fd = out[1];
    s.close_fd = out[0];
    int exec_err = 0;
    pid_t pid = mgr_spawn(s, &exec_err);
    // The child has its own copy; while ours stayed open, first_line would never see the end of
    // the output of a silent child.
    close(out[1]);
    if (pid < 0 || exec_err != 0) {
        close(out[0]);
        // After a failed exec the child has a process id and must still be reaped, while -1 from
        // mgr_spawn leaves nothing to wait for.
        if (pid > 0) mgr_wait_child(pid);
        CFG_TRACE(0, "cannot execute %s\n", path);
        return -1;
    }
    char line[256];
    bool got = first_line(out[0], line, sizeof line);
    // Closed before the wait, so a child with more to print gets a write error and cannot block
    // for ever on a full pipe while we wait for it.
    close(out[0]);
    mgr_wait_child(pid);
    if (!got) {
        CFG_TRACE(0, "cannot read result from %s\n", path);
        return -1;
    }
    char oid[256];
    // The width 255 leaves room for the null in oid. A line of any other form, such as an error
    // message, is traced and gives -1, not 0.
    if (sscanf(line, "system.sysObjectID.0 = OID: %255s", oid) != 1) {
        CFG_TRACE(0, "ERROR: %s\n", line);
        return -1;
    }
    // The identity is accepted with either the name or the number after "enterprises", since the
    // tool may print both forms.
    return strcmp(oid, "enterprises.brevan.5.10") == 0 || strcmp(oid, "enterprises.48213.5.10") == 0 ? 1 : 0;
}

void MGR_UTIL_setDebugLevel(int coreLevel, int fcLevel, int tleLevel) {
    // The three parts are independent and report nothing back; a level outside its range, such as
    // -1, skips just its own part.
    if (coreLevel >= 0 && coreLevel <= 3) control_line("debug", coreLevel);
    if (fcLevel >= 1 && fcLevel <= 7) {
        char word[32], path[512];
        // Level 3 gives "fc-debug3". Level 0 never gets here, so this call cannot send
        // "fc-debug0".
        snprintf(word, sizeof word, "fc-debug%d", fcLevel);
        CFG_TRACE(3, "brevan_test %s\n", word);
        ArgList args;
        if (find_program("brevan_test", path, sizeof path) && args.add("brevan_test") && args.add(word))
            run_and_wait(path, args, "execv errno = %d");
    }
    if (tleLevel >= 0 && tleLevel <= 1) control_line("tledebug", tleLevel);
}
