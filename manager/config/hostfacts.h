// Facts about the host: network interfaces, processors, memory, kernel and distribution, and the host
// name look-up. Files are read under the system root (/proc/cpuinfo, /proc/meminfo, /etc/issue);
// uname, sysinfo and the interface requests are the real ones. Re-entrant; nothing is kept.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/sysinfo.h>
#include <sys/utsname.h>

// One network interface: fixed texts, each terminated.
struct InterfaceInfo {
    char name[256];
    char ipAddress[16];    // dotted IPv4 address
    char macAddress[256];  // ether_ntoa form: hexadecimal bytes without leading zeros, colons between
    int32_t mtu;
    char netmask[16];  // dotted IPv4 netmask
};
static_assert(sizeof(InterfaceInfo) == 548);

// One processor: its model text and the integer part of its clock rate in MHz.
struct CpuInfo {
    char modelName[256];
    char mhz[256];
};
static_assert(sizeof(CpuInfo) == 512);

inline constexpr int MAX_INTERFACE_INFO = 16;

// Fills info (room for MAX_INTERFACE_INFO) with the IPv4 interfaces the kernel lists, "lo" left out:
// the number filled, 0 to 16.
int get_interface_info(InterfaceInfo *info);

// The hardware address text of the first interface get_interface_info reports into text (room bytes,
// terminated): 0, or -1 when none is reported. The management library registers it at start-up as
// the repository attach's address source (tleSetMacTextSource), which the core client cannot read.
int get_first_interface_mac(char *text, size_t room);

// One record per "cpu MHz" line of /proc/cpuinfo, with the "model name" seen before it, into info
// (room records): the number filled; -1 the file cannot be opened ("ERROR: Cannot open %s\n"), -2 a
// line of either kind without ':' ("ERROR: Parsing %s\n"). Records past room are read, not stored.
int get_cpu_info(CpuInfo *info, int room);

// Copies the first line of /etc/issue that is not empty once its newline is cut into buffer (at least
// 256 bytes; a longer line is cut at 255 characters); 0, leaving buffer untouched when every line is
// empty, or 1 when the file cannot be opened.
int get_os_version(char *buffer);

// sysinfo and uname into the caller's record: 0, or 1 with "ERROR: Cannot get the memory info.\n" or
// "ERROR: Cannot get the kernel version\n".
int get_mem_info(struct sysinfo *info);
int get_kernel_version(struct utsname *info);

// Total memory and swap in bytes from /proc/meminfo: "MemTotal:" and "SwapTotal:" (kilobytes) by key,
// or the 2.4 layout ("Mem:" and "Swap:" lines in bytes below a header line). 0, or 1 with
// "MGT_ERROR: cannot open /proc/meminfo\n", "MGT_ERROR: unsupported kernel version - /proc/meminfo\n"
// (neither layout) or "MGT_ERROR: invalid format - /proc/meminfo\n" (a value missing).
int get_mem_info_from_proc(uint64_t *memTotal, uint64_t *swapTotal);

// The first IPv4 address of host in dotted form into out (16 bytes, emptied first): 0, or -1 with
// "cannot gethostbyname: %s\n".
int name_to_ip(char *out, const char *host);

// Kept for callers that expect it: 0.
int check_san_env();
