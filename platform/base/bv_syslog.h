// The system log and the kernel release, seen through the system root.
//
// System log: normally syslog(3). With BVROOT set, the same RFC 3164 datagram syslog(3) sends
// ("<PRI>Mmm dd hh:mm:ss ident[pid]: text") goes to the Unix datagram socket <root>/dev/log, so a test
// can read facility and level without a system logger (nothing is sent when nobody listens there).
// Thread-safe.
#pragma once

#include <string>

void bv_syslog_open(const char *ident, int option, int facility);
void bv_syslog_close();
// level is a syslog level; the facility of bv_syslog_open (LOG_USER before) is added.
void bv_syslog(int level, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// One message at a whole priority (facility | level).
void bv_syslog_send(int priority, const char *text);

// The running kernel's release: proc/sys/kernel/osrelease under the root when BVROOT is set and the file
// exists (its first line), else uname(2)'s release.
std::string bv_kernel_release();
