// What the monitor reads before it starts: its environment and the failover-secondary section of the
// stored configuration.
#pragma once

#include <string>

// 1 when text is a dotted IPv4 address (four decimal numbers of at most 255, nothing after the fourth),
// with the four values in bytes (when given); 0 otherwise.
int CheckIPAddr(const char *text, unsigned char bytes[4]);

// 1 when the name can stand for one folder of <home>/etc: not empty, ".", "..", no '/', no control
// character, at most 127 characters.
int fm_valid_folder_name(const char *name);

// The environment variables, read once into the globals; 13824 is recorded when BVFCFORPCTO is set.
void fm_read_environment();
// FM_LOG_SIZE, into log_size (the default stays for a missing, malformed or negative value).
void fm_read_log_size();

// Mode 0: the whole section into the globals; 0 on success, -1 with the reasons on standard error and
// in the trace. Mode 1: only the heartbeat interval and the auto-recovery delay.
int GetFailoverInfo(int mode);
// The file GetFailoverInfo reads: this server's own static configuration (empty when none is named).
std::string fm_own_conf_path();

// 1 when <home>/etc/<primary>/ holds brevan.conf (kind 0), brevan.dat (1) or brevan.ssv (2).
int IsBackupFileExisted(int kind);
// The primary-side failover state the dynamic configuration records for szPrimary, or -1.
int GetPrevFoStateEx();

// The settings lines of -d.
void fm_print_settings();
