// Device nodes and kernel modules: the names and nodes of the SCSI disk, CD-ROM, tape and generic
// drivers, finding a device's node by its address, loading the SCSI modules, starting and stopping the
// I/O core's alias module and base kernel module through the product's control script, and the OEM
// mark of the configured inquiry identity.
//
// Nodes are made through the platform's mknod (mode 0600); programs are started without a shell:
// "insmod" from PATH, the control script <home>/bin/<product> (BVHOME, BVPRODDIR) with its output on
// /dev/null. Re-entrant but for the programs they start, which the caller serialises.
#pragma once

// Node families of make_dev_node.
enum { SCSI_NODE_SD = 0, SCSI_NODE_SCD, SCSI_NODE_SR, SCSI_NODE_ST, SCSI_NODE_SG, SCSI_NODE_FAMILIES };

// Results of get_gdev_by_acsl.
inline constexpr int GDEV_NO_NAME = int(0x80050101u);
inline constexpr int GDEV_NOT_FOUND = int(0x80050102u);

// prefix (null: "/dev/sg") plus the index's suffix into buffer: "%d" when numeric, else letters ("a"
// to "z", then "aa" to "iv"). 0, or -1 for letters past index 255 or a negative index.
int make_dev_name(char *buffer, const char *prefix, int index, int numeric);

// Makes the first count nodes of a family (an existing node counts as made): 0; -1 unknown type; -2 a
// name cannot be made; -3 a disk index above 127; -4 mknod failed otherwise.
int make_dev_node(int type, int count);
// Every family with its full count (128 disks, 256 scd, 256 sr, 32 st, 256 sg): 0, or 1 when any failed.
int make_node_max();

// The /dev/sg node whose SG_GET_SCSI_ID names the address, into buffer (16 bytes suffice): 0,
// GDEV_NOT_FOUND, or GDEV_NO_NAME.
int get_gdev_by_acsl(char *buffer, int adapter, int channel, int id, int lun);
// The first of /dev/sd<x>, /dev/st<n>, /dev/sr<n>, /dev/scd<n> (by index, families in that order) whose
// SCSI_IOCTL_GET_IDLUN and bus number name the address, into buffer (16 bytes suffice): 0, or -1 with an
// empty buffer when none is found below the last index a disk name reaches (255).
int get_dev_by_acsl(char *buffer, int adapter, int channel, int id, int lun);

// Loads the SCSI modules: on a "Caldera" system (first line of /etc/issue) sd_mod, sr_mod and st when
// missing; then sg when missing, answering insmod's wait status (as system(3) gives it); otherwise the
// module list's answer for sg (1 loaded, -1 unreadable).
int load_sg();

// The alias module: started ("start alias") when the I/O core server does not run, answering 1, else 0;
// stopped ("stop alias") when it runs, answering the script's wait status, else 0. -1 with nothing
// started when the home or product name is unusable (the home must be absolute, the product one path
// component).
int loadQLNAlias();
int unloadQLNAlias();
// The base kernel module kqlnbase: the same with "start qlnbase" when it is not loaded and "stop
// qlnbase" when it is.
int loadQLNBase();
int unloadQLNBase();

// 1 when the configured inquiry identity (BVINQUIRY, read once per process) holds "KWZ", else 0.
int getOEMVendor();
