// The bodies of the device threads that ring creation starts when no other body is installed
// (TLESetDeviceThreadBodies), each handed its device record.
//
// They serve a device whose emulation is not installed (the server installs the drive and library
// emulation's TDEThread and RAEThread at start-up). Each names itself ("tde_%d" / "rae_%d"), signals
// its start condition and serves its ring: a SCSI request gets the illegal-request answer, a load,
// unload or drive-information command 102 and its sender woken, a terminate ends the thread after
// signalling its sender; other kinds are dropped.
#pragma once

void *TLEUninstalledDriveThread(void *drive);  // VIRTUAL_TAPE_DRIVE
void *TLEUninstalledLibThread(void *lib);      // VIRTUAL_LIBRARY
