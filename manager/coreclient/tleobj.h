// Emulation objects from the stored configuration: the repository, virtual libraries, drives and
// tapes that a configuration device of the tape library emulation stands for are created in (or
// deleted from) the running emulation, after the I/O core already knows the virtual device. Also the
// emulation's media-type table and the copy of a tape's properties from the emulation back into the
// configuration.
//
// Results: the tleioctl result word of the deciding command (tleioctl.h), -1 when the configuration
// device could not be opened or an argument is missing, or one of the fixed words below.
//
// Descriptors (conf_fd.h): tleAddLibrary, tleAddDrive, tleDelRepository, mgtLoadTape,
// tleGetMediaTypeList and upd_info_to_tape_prop open the device themselves when given -1; the others
// pass -1 on to every request, which then opens it per request.
//
// Ownership: the configuration records stay the caller's and are only read, except that
// upd_info_to_tape_prop replaces the texts it changes. A tape's key and caching flag are copied into
// the request and stay in the configuration, so a later write of the configuration keeps them.
//
// Thread safety: the media-type table is filled once under a mutex; every other call keeps no state.
// A configuration is used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>

#include "qlnxml.h"
#include "tle_mgt_records.h"

// Device types of the emulation's configuration devices.
enum TleVDevType : int {
    TLE_VDEV_REPOSITORY = 15,
    TLE_VDEV_TAPE = 16,
    TLE_VDEV_TAPE_SAN = 17,  // a tape device handled by its SAN client only at load
    TLE_VDEV_LIBRARY = 20,
    TLE_VDEV_DRIVE = 21,
};

// Fixed failure words.
inline constexpr uint32_t TLE_ERR_NO_TAPE_PROPERTIES = 0x80001516u;
inline constexpr uint32_t TLE_ERR_NO_PARENT_NOR_REPOSITORY = 0x80002513u;
inline constexpr uint32_t TLE_ERR_NO_REPOSITORY = 0x80001713u;
inline constexpr uint32_t TLE_ERR_NO_LIBRARY_MODEL = 0x80000B13u;
inline constexpr uint32_t TLE_ERR_NO_DRIVE_MODEL = 0x80000C13u;
inline constexpr uint32_t TLE_ERR_DEL_NO_REPOSITORY = 0x80000013u;

// The inquiry identity text of a device names its model from this character on.
inline constexpr int TLE_INQUIRY_MODEL_OFFSET = 16;
inline constexpr int TLE_KEY_NAME_MAX = 31;  // characters of a tape key name sent
inline constexpr int TLE_MINUTES_PER_DAY = 1440;
inline constexpr uint64_t TLE_MB = uint64_t(1) << 20;

// By device type: 15 tleAddRepository, 16 tleAddTape, 17 its SAN clients only (0), 20 tleAddLibrary,
// 21 tleAddDrive, other types 0.
int tleLoadVDev(Tessel *tessel, VirtualDev *vdev, int createNew, int fd);
// 15 tleDelRepository, 16 and 17 tleDelTape, 20 tleDelLibrary, 21 tleDelDrive, other types 0.
int tleUnloadVDev(Tessel *tessel, VirtualDev *vdev, int fd);

// Command 17 with the matched library model, then command 59 (its archive policy) whatever 17
// answered; 17's result. 0x80000B13 without a model, 0x80001713 without a repository.
int tleAddLibrary(Tessel *tessel, VirtualDev *vdev, int fd);
// Command 19 into the parent library, or 23 as a standalone drive of the repository.
int tleAddDrive(Tessel *tessel, VirtualDev *vdev, int fd);
// __tleAddTape's result.
int tleAddTape(Tessel *tessel, VirtualDev *vdev, int fd);
// A tape to the vault (37), into a standalone drive (56) or into a library (21, then 27 from its slot
// into the parent drive); 0 for a tape whose parent is phantomParent (its SAN clients only).
int __tleAddTape(Tessel *tessel, VirtualDev *vdev, int fd);
// 0 when the emulation knows the tape or it could be added; -1 otherwise.
int mgtLoadTape(Tessel *tessel, VirtualDev *vdev, int fd);
// The repository's attach and start-up.
// 0; the failure word of command 3 or 120; -1 when the device cannot be opened or the repository
// reports a failed start; 0x80000313 without a client for it. A failure records event 10496.
int tleAddRepository(Tessel *tessel, VirtualDev *repository, int createNew, int fd);
// Adds back every configured tape (class 0x20000) the repository does not hold (every one when it is
// new) and repairs the media type of imported vault tapes. 0, or -1 when the device cannot be opened
// or the tree cannot be made.
int tleAddMissingTapes(Tessel *tessel, int newRepository, int fd);
// Where the repository attach finds the first network interface's hardware address text: set by the
// layer that reads the host's interfaces (0 when a text was written, else non-zero). Unset, the
// address is sent as zero.
typedef int (*TleMacTextFn)(char *text, size_t room);
void tleSetMacTextSource(TleMacTextFn fn);

int tleDelRepository(VirtualDev *vdev, int fd);
int tleDelLibrary(Tessel *tessel, VirtualDev *vdev, int fd);
int tleDelDrive(Tessel *tessel, VirtualDev *vdev, int fd);
// 0x80000013 when the server has no repository.
int tleDelTape(Tessel *tessel, VirtualDev *vdev, int fd);

// The emulation's media types, asked once (57 and 58) and kept for the process; a failed fill keeps
// nothing, so the next call asks again. *count is set (0 on failure). The table is the library's.
MED_TYPE_STRINGS *tleGetMediaTypeList(int *count, int fd);
// The code of the first entry whose name equals name without regard to case; 0 for none or null.
int tleMapMediaTypeCode(const char *name, int fd);
// The name of the first entry with the code (inside the table, NUL-terminated), or null.
const char *tleGetMediaTypeString(int code, int fd);
// Forgets the kept table (tests, and a restarted emulation).
void tleResetMediaTypeList();

// Copies the emulation's view of a tape into its properties: the number of properties changed, or -1
// without both records or when the device cannot be opened.
int upd_info_to_tape_prop(TapeProperties *props, const VTAPE_INFO *info, int fd);
