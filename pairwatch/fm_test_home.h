// A private system root with a product home for the monitor's unit tests.
#pragma once

#include <string>

#include "bvtest_sysroot.h"

class FmTestHome {
  public:
    FmTestHome();
    std::string home() const { return home_; }
    std::string bin(const std::string &name) const { return home_ + "/bin/" + name; }
    std::string etc(const std::string &name) const { return home_ + "/etc/" + name; }
    // This server's configuration folder, <home>/etc/<node>.
    std::string conf_dir() const { return conf_dir_; }
    std::string root(const std::string &p) const { return root_.sub(p); }
    // Writes a file (and its folders) with the mode.
    static void write(const std::string &path, const std::string &text, int mode = 0644);

  private:
    BvTestSysroot root_;
    std::string home_, conf_dir_;
};
