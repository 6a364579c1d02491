// The bridge's configuration: BVSGBRIDGE, entries separated by ";", each PATH=TARGET[,options], where
// TARGET is a VID (the host channel), iscsi://HOST:PORT/IQN/LUN, or node:PATH (a node of the simulated
// SAN's SCSI layer under $BVROOT, such as node:/dev/sg3).
// A tape node (the st interface: read/write of blocks and the mtio ioctls) is the same TARGET after
// "st:", for example /dev/nst0=st:5,client=7 or /dev/nst1=st:iscsi://HOST:PORT/IQN/LUN. It does not
// rewind at close; with the option "rewind" it does, as /dev/st0 does. An sg entry and an st entry
// may name the same device.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

struct sgb_entry {
    int index = 0;     // position in BVSGBRIDGE
    std::string path;  // absolute, without "." and ".." parts
    bool iscsi = false;
    bool node = false;
    bool st = false;         // a tape node rather than an sg node
    bool st_rewind = false;  // the tape node rewinds at close
    std::string node_path;  // node: the documented path of the SCSI layer's node
    uint32_t vid = 0;  // channel
    int client = -1;
    bool ro = false;
    std::string portal;  // iSCSI: "HOST:PORT"
    std::string iqn;
    int lun = 0;
    std::string initiator = "iqn.2024-01.local.sgbridge:host";
    int host = 0, channel = 0, id = -1, idlun = 0;  // for SCSI_IOCTL_GET_IDLUN; id -1: the index
};

// Parses the text; each malformed entry adds one line to *errors and is left out. cwd makes a
// relative PATH absolute.
std::vector<sgb_entry> sgb_parse(const std::string &text, const std::string &cwd,
                                 std::vector<std::string> *errors);

// p as an absolute path without ".", ".." or repeated slashes, taken from base when relative. The path
// need not exist: nothing is resolved on disk.
std::string sgb_normalize(const std::string &base, const std::string &p);

// The pieces of s between the separators, empty ones kept.
inline std::vector<std::string> sgb_split(const std::string &s, char sep) {
    std::vector<std::string> out;
    size_t at = 0;
    for (;;) {
        size_t k = s.find(sep, at);
        out.push_back(s.substr(at, k == std::string::npos ? std::string::npos : k - at));
        if (k == std::string::npos) return out;
        at = k + 1;
    }
}
