// What the console's command files share: the address of a command, argument parsing, file and output
// helpers. Usage errors end the program with status 2.
#pragma once

#include <cstdint>
#include <string>

#include "scsi_exec.h"
#include "scsi_records.h"

struct Addr {
    bool by_guid = false;
    uint32_t handle = BV_NO_DEVICE;
    int a = 0, c = 0, i = 0, l = 0;
    uint8_t guid[16] = {};
    std::string text;  // as given after "guid:"
    SCSIAddress scsi() const { return SCSIAddress{a, c, i, l}; }
};

[[noreturn]] void usage(const char *why);
// A whole decimal or 0x-hex number up to max.
uint64_t number(const std::string &s, uint64_t max, const char *what);
// H:C:I:L or guid:TEXT.
Addr parse_addr(const std::string &s);
// Bytes as sg3-utils' --inhex readers take them: 16 hex pairs a line.
void print_hex(const uint8_t *p, size_t n);
bool read_file(const std::string &path, std::string *out);
bool write_file(const std::string &path, const void *p, size_t n);
// "# result 0x%08x"; the exit status: 0 for 0, else 1.
int print_code(int r);

// The commands of stordev_records.cpp: label table|state|qguid|package, quorum, health,
// take-ownership, conf, segments. argv starts after the command's name.
int cmd_label_records(const std::string &op, int argc, char **argv);
int cmd_quorum(int argc, char **argv);
int cmd_health(int argc, char **argv);
int cmd_take_ownership(int argc, char **argv);
int cmd_conf(int argc, char **argv);
int cmd_segments(int argc, char **argv);
// The scan commands of stordev_scan.cpp (argv[0] the command): the exit status, or -1 for another
// command.
int stordev_scan(int argc, char **argv);
// "A:C:I:L-A:C:I:L" (numbers may be -1: no bound) or one address for both bounds, into range.
void parse_range(const std::string &s, int range[8]);
// The commands of stordev_confdisk.cpp: conf operations other than show (argv at the operation), and the
// rescans (argv[0] the command; -1 for another command).
int cmd_conf_disks(int argc, char **argv);
int stordev_rescan(int argc, char **argv);
