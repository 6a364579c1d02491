// Facts about the host.
#include "hostfacts.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstring>
#include <net/if.h>
#include <netinet/ether.h>
#include <netinet/in.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "bv_sysroot.h"
#include "cfg_trace.h"
#include "mtwrap.h"
#include "tleobj.h"

namespace {

void dotted(const sockaddr &sa, char *out, size_t size) {
    in_addr a = reinterpret_cast<const sockaddr_in &>(sa).sin_addr;
    if (inet_ntop(AF_INET, &a, out, socklen_t(size)) == nullptr) out[0] = '\0';
}

// One interface's facts, asked on its name. Failed requests leave zeros.
void ask_interface(int sock, const char *name, InterfaceInfo *out) {
    memset(out, 0, sizeof *out);
    snprintf(out->name, sizeof out->name, "%s", name);
    ifreq r;
    memset(&r, 0, sizeof r);
    snprintf(r.ifr_name, sizeof r.ifr_name, "%s", name);
    ioctl(sock, SIOCGIFADDR, &r);
    dotted(r.ifr_addr, out->ipAddress, sizeof out->ipAddress);

    // The answers share one union inside ifreq. Clearing it before each request keeps a failed one
    // from passing off the previous answer as its own; ifr_name lies outside the union and stays
    // set for the next request.
    memset(&r.ifr_ifru, 0, sizeof r.ifr_ifru);
    ioctl(sock, SIOCGIFHWADDR, &r);
    ether_addr mac;
    memcpy(mac.ether_addr_octet, r.ifr_hwaddr.sa_data, sizeof mac.ether_addr_octet);
    char text[32];
    snprintf(out->macAddress, sizeof out->macAddress, "%s", ether_ntoa_r(&mac, text));

    memset(&r.ifr_ifru, 0, sizeof r.ifr_ifru);
    ioctl(sock, SIOCGIFMTU, &r);
    out->mtu = r.ifr_mtu;

    memset(&r.ifr_ifru, 0, sizeof r.ifr_ifru);
    ioctl(sock, SIOCGIFNETMASK, &r);
    dotted(r.ifr_netmask, out->netmask, sizeof out->netmask);
}

// The value after ": " of a /proc/cpuinfo line, without its line end; null without ':'.
const char *cpu_value(char *line) {
    // Cuts at the first colon and edits the line in place: "cpu MHz\t\t: 2793.012\n" gives
    // "2793.012". The result points into the caller's line, so it must be used before the next
    // fgets overwrites it.
    char *colon = strchr(line, ':');
    if (colon == nullptr) return nullptr;
    char *v = colon + 1;
    if (*v == ' ') ++v;
    v[strcspn(v, "\n")] = '\0';
    return v;
}

// The key must open the line. sscanf skips the blanks after it, so "MemTotal:  1024 kB" gives
// 1024, while "MemTotal:  x kB" gives false and leaves *v as it was.
bool key_value(const char *line, const char *key, unsigned long long *v) {
    size_t n = strlen(key);
    return strncmp(line, key, n) == 0 && sscanf(line + n, "%llu", v) == 1;
}

}  // namespace

// A null info, a failed socket and a host with no interface but loopback all answer 0, so a caller
// cannot tell them apart.
int get_interface_info(InterfaceInfo *info) {
    if (info == nullptr) return 0;
    // The socket is never connected; it only serves as the handle for the interface requests.
    int sock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (sock < 0) return 0;
    alignas(ifreq) char buf[4096];
    memset(buf, 0, sizeof buf);
    ifconf conf;
    // ifc_len goes in as the buffer's size and comes back as the number of bytes filled, which
    // bounds the loop below. With 40-byte records, 4096 bytes hold 102 entries, and "lo" does not
    // use up any of the 16 places.
    conf.ifc_len = sizeof buf;
    conf.ifc_buf = buf;
    int count = 0;
    if (ioctl(sock, SIOCGIFCONF, &conf) == 0) {
        // Entries are native ifreq records (40 bytes on this platform).
        for (size_t off = 0; off + sizeof(ifreq) <= size_t(conf.ifc_len) && count < MAX_INTERFACE_INFO;
             off += sizeof(ifreq)) {
            const ifreq *e = reinterpret_cast<const ifreq *>(buf + off);
            char name[IFNAMSIZ + 1] = {};
            // The kernel's name field is copied whole into an array one byte longer and already
            // zeroed, so the name is terminated even when it fills the field.
            memcpy(name, e->ifr_name, IFNAMSIZ);
            if (name[0] == '\0') break;
            if (strcmp(name, "lo") == 0) continue;
            ask_interface(sock, name, &info[count++]);
        }
    }
    close(sock);
    return count;
}

int get_first_interface_mac(char *text, size_t room) {
    if (text == nullptr || room == 0) return -1;
    InterfaceInfo info[MAX_INTERFACE_INFO];
    // On -1 the caller's text is left untouched. "First" means the first entry in the kernel's
    // list that is not "lo", whatever its state or hardware type.
    if (get_interface_info(info) < 1) return -1;
    snprintf(text, room, "%s", info[0].macAddress);
    return 0;
}

namespace {

// Start-up of the management library (loaded, or linked into a program): the repository attach below
// it learns where the host's address comes from.
[[maybe_unused]] const bool g_mac_source_registered = (tleSetMacTextSource(get_first_interface_mac), true);

}  // namespace

// The model text is kept from line to line, so a "cpu MHz" line without a model of its own takes
// the last one seen, or an empty text if there was none. On -2, records filled before the bad line
// stay in info. A null info is allowed and gives a count of 0.
int get_cpu_info(CpuInfo *info, int room) {
    std::string path = bv_path("/proc/cpuinfo");
    FILE *f = fopen(path.c_str(), "re");
    if (f == nullptr) {
        CFG_TRACE(0, "ERROR: Cannot open %s\n", "/proc/cpuinfo");
        return -1;
    }
    char line[256], model[256] = "";
    int count = 0, answer = 0;
    while (fgets(line, sizeof line, f) != nullptr) {
        bool is_model = strstr(line, "model name") != nullptr;
        bool is_mhz = !is_model && strstr(line, "cpu MHz") != nullptr;
        if (!is_model && !is_mhz) continue;
        const char *v = cpu_value(line);
        if (v == nullptr) {
            CFG_TRACE(0, "ERROR: Parsing %s\n", "/proc/cpuinfo");
            answer = -2;
            break;
        }
        if (is_model) {
            snprintf(model, sizeof model, "%s", v);
            continue;
        }
        if (info != nullptr && count < room) {
            // Keeps what stands before the last dot: "2793.012" is stored as "2793", and "1000",
            // having no dot, is stored whole.
            const char *dot = strrchr(v, '.');
            int len = dot ? int(dot - v) : int(strlen(v));
            snprintf(info[count].modelName, sizeof info[count].modelName, "%s", model);
            snprintf(info[count].mhz, sizeof info[count].mhz, "%.*s", len, v);
            ++count;
        }
    }
    fclose(f);
    return answer < 0 ? answer : count;
}

int get_os_version(char *buffer) {
    FILE *f = fopen(bv_path("/etc/issue").c_str(), "re");
    if (f == nullptr) return 1;
    char line[256];
    while (fgets(line, sizeof line, f) != nullptr) {
        line[strcspn(line, "\n")] = '\0';
        if (line[0] != '\0') {
            // fgets reads at most 255 characters, so this copy with its terminator never exceeds
            // 256 bytes. A null buffer skips the copy and the answer is still 0.
            if (buffer) memcpy(buffer, line, strlen(line) + 1);
            break;
        }
    }
    fclose(f);
    return 0;
}

int get_mem_info(struct sysinfo *info) {
    if (info == nullptr || sysinfo(info) != 0) {
        CFG_TRACE(0, "ERROR: Cannot get the memory info.\n");
        return 1;
    }
    return 0;
}

int get_kernel_version(struct utsname *info) {
    if (info == nullptr || uname(info) != 0) {
        CFG_TRACE(0, "ERROR: Cannot get the kernel version\n");
        return 1;
    }
    return 0;
}

int get_mem_info_from_proc(uint64_t *memTotal, uint64_t *swapTotal) {
    FILE *f = fopen(bv_path("/proc/meminfo").c_str(), "re");
    if (f == nullptr) {
        CFG_TRACE(0, "MGT_ERROR: cannot open /proc/meminfo\n");
        return 1;
    }
    // The layout is told by the file itself: the 2.4 one opens with a header line of columns and gives
    // bytes on "Mem:" and "Swap:"; later ones give "MemTotal:" and "SwapTotal:" in kilobytes wherever
    // the kernel puts them.
    char line[256];
    int lineNo = 0;
    // keyed records that a "MemTotal:" or "SwapTotal:" line was seen, haveMem and haveSwap that
    // its number was read. So "Memory 1024" ends as an unsupported layout, while "MemTotal:  x kB"
    // ends as an invalid format.
    bool old_layout = false, keyed = false, haveMem = false, haveSwap = false;
    unsigned long long mem = 0, swap = 0;
    while (fgets(line, sizeof line, f) != nullptr) {
        ++lineNo;
        if (lineNo == 1 && strstr(line, "total:") != nullptr && strncmp(line, "MemTotal:", 9) != 0)
            old_layout = true;
        // A 2.4 file may also carry "MemTotal:" lines in kilobytes further down. The continue
        // keeps them from replacing the byte values already taken.
        if (old_layout) {
            if (strncmp(line, "Mem:", 4) == 0) haveMem = key_value(line, "Mem:", &mem);
            if (strncmp(line, "Swap:", 5) == 0) haveSwap = key_value(line, "Swap:", &swap);
            continue;
        }
        if (strncmp(line, "MemTotal:", 9) == 0) {
            keyed = true;
            haveMem = key_value(line, "MemTotal:", &mem);
        } else if (strncmp(line, "SwapTotal:", 10) == 0) {
            keyed = true;
            haveSwap = key_value(line, "SwapTotal:", &swap);
        }
    }
    fclose(f);
    if (!old_layout && !keyed) {
        CFG_TRACE(0, "MGT_ERROR: unsupported kernel version - /proc/meminfo\n");
        return 1;
    }
    if (!haveMem || !haveSwap) {
        CFG_TRACE(0, "MGT_ERROR: invalid format - /proc/meminfo\n");
        return 1;
    }
    // Only the keyed layout is in kilobytes: 1024 kB becomes 1048576 bytes. Scaling the old layout
    // as well would make its totals 1024 times too large.
    if (!old_layout) {
        mem *= 1024;
        swap *= 1024;
    }
    // The results are stored only after every check has passed, so a failure leaves the caller's
    // values alone. Either pointer may be null.
    if (memTotal) *memTotal = mem;
    if (swapTotal) *swapTotal = swap;
    return 0;
}

int name_to_ip(char *out, const char *host) {
    if (out == nullptr) return -1;
    out[0] = '\0';
    if (getHostDotNotation(host, out) == nullptr) {
        CFG_TRACE(0, "cannot gethostbyname: %s\n", host ? host : "(null)");
        return -1;
    }
    return 0;
}

int check_san_env() {
    return 0;
}
