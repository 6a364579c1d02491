// The bodies of the device threads that ring creation starts when no other body is installed
// (TLESetDeviceThreadBodies), each handed its device record.
//
// The library thread is a placeholder until the library emulation lands; the drive body here serves a
// drive whose emulation is not installed (the server installs the drive emulation's TDEThread at
// start-up). Each names itself ("tde_%d" / "rae_%d"), signals its start condition and serves its ring:
// a SCSI request gets the illegal-request answer, a load, unload or drive-information command 102 and
// its sender woken, a terminate ends the thread after signalling its sender; other kinds are dropped.
#pragma once

void *TLEUninstalledDriveThread(void *drive);  // VIRTUAL_TAPE_DRIVE
void *RAEThread(void *lib);                    // VIRTUAL_LIBRARY
