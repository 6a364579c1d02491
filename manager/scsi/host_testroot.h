// Test fixture of the host environment: a private root laid out by the SAN's tree writer from a
// description of the test's own, with helpers to read the kernel's view of requests (var/san/requests,
// written by the SCSI layer stand-in), to plant files in the trees and to read the trace.
#pragma once

#include <algorithm>
#include <set>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "bvntrace.h"
#include "mgr_testroot.h"

class HostTest : public MgrTest {
  protected:
    // The lines of a file ("" lines kept out).
    static std::vector<std::string> lines_of(const std::string &text) {
        std::vector<std::string> out;
        std::istringstream in(text);
        for (std::string l; std::getline(in, l);)
            if (!l.empty()) out.push_back(l);
        return out;
    }
    // The kernel's journal of accepted requests, and a fresh start for it.
    std::vector<std::string> requests() const {
        return lines_of(bvtest_read_file(root.sub("/var/san/requests")));
    }
    void clear_requests() const { bvtest_write_file(root.sub("/var/san/requests"), ""); }
    // Host scans in the journal ("scan H C I L"), as numbers.
    std::vector<std::vector<int>> scans() const {
        std::vector<std::vector<int>> out;
        for (const std::string &l : requests()) {
            std::istringstream in(l);
            std::string w;
            std::vector<int> v(4);
            if (in >> w && w == "scan" && in >> v[0] >> v[1] >> v[2] >> v[3]) out.push_back(v);
        }
        return out;
    }
    std::set<int> scanned_adapters() const {
        std::set<int> s;
        for (auto &v : scans()) s.insert(v[0]);
        return s;
    }
    bool attached(const std::string &hctl) const {
        struct stat st;
        return lstat(root.sub("/sys/class/scsi_device/" + hctl).c_str(), &st) == 0;
    }
    void write(const std::string &rel, const std::string &text) const {
        bvtest_write_file(root.sub(rel), text);
    }
    std::string trace() const { return bvtest_read_file(tlog_path()); }
    // The node of an address in a family ("/dev/sg", "/dev/st", "/dev/sd": whole disks only), as
    // var/san/nodes names it; "" when none.
    std::string node_of(const std::string &prefix, const std::string &hctl) const {
        for (const std::string &l : lines_of(bvtest_read_file(root.sub("/var/san/nodes")))) {
            std::istringstream in(l);
            std::string n, h;
            if (!(in >> n >> h) || h != hctl || n.rfind(prefix, 0) != 0 || n.size() == prefix.size())
                continue;
            std::string rest = n.substr(prefix.size());
            bool letters = prefix == "/dev/sd";
            if (std::all_of(rest.begin(), rest.end(),
                            [&](char c) { return letters ? islower(c) : isdigit(c); }))
                return n;
        }
        return "";
    }
};
