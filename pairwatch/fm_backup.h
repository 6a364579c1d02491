// The monitor's copies of the primary's files under <home>/etc/<primary>/ (a 0700 folder; every file in
// it 0600), the configuration-package program's wrappers and the small file helpers.
#pragma once

#include <cstddef>

#include "fm_partner.h"

inline constexpr int FM_BACKUP_STATIC = 0;   // procedure 302: the package, unpacked into the folder
inline constexpr int FM_BACKUP_DYNAMIC = 1;  // 303: brevan.dat<primary>
inline constexpr int FM_BACKUP_SECRETS = 2;  // 304: brevan.ssv<primary>, 108-byte machine images
inline constexpr int FM_BACKUP_TRIES = 5;
inline constexpr int FM_COPY_PIECE = 4096;
inline constexpr size_t FM_MACHINE_IMAGE_BYTES = 108;

// 0, -1 (a file error), -2 (another kind) or (call error << 16) | status.
int RpcCreatePrimaryBackup(int kind, const unsigned char *secret);
// The first copy when brevan.conf is missing; 0 or -1.
int FailoverInit();
// The copy made before a takeover ("unpacklatest"); 0 or -1, no event on failure.
int GetLatestSXML(const unsigned char *secret);
// The heartbeat's copy when the primary's record says its configuration changed: a good copy clears
// record->xml_modified and sets *sendBack; a failed one sets xml_modified and clears *sendBack; a failed
// call changes neither.
void fm_heartbeat_copy(BREVAN_HEALTH_STATUS *record, const unsigned char *secret, int *sendBack);
int AllFilesExisted();

// <home>/etc/<primary>, made 0700 (an existing one closed to group and others); null on failure.
const char *fm_primary_dir(bool make);

// <home>/bin/fopkg DIR OP: its exit code, -888 when a signal ended it, -1 when it could not run.
int CheckFoPackage(const char *dir);
int PackFoPackage(const char *dir);
int PackFoPackageFo(const char *dir);
int UnpackFoPackage(const char *dir, int latest);
// "check" with SIGPIPE ignored: 0 for exit code 0, else 1.
int FMCheckFoPackage(const char *dir);

// The whole file in a new buffer (free()), or null; larger than the decoders' item limit is refused.
char *ReadFile(const char *path, int *size);
// 0, 1 after a short read or write, -1 when the source cannot be used or the destination made.
int CopyFile(const char *src, const char *dst);

// Not called by the monitor; kept with the module.
int ReloadAuth();
int ReloadXML();
namespace fmproc {
// The first pid whose command line holds the pattern, 0 for none, -1 when /proc cannot be opened.
int pid_of(const char *pattern);
// 1 when /proc/modules has a line starting with the name and a blank, 0 when none, -1 without the file.
int module_of(const char *name);
}  // namespace fmproc
