/*
 * Prepares a test's home directory, with bin and a configuration directory named after this node,
 * and writes files into it.
 */
#include "fm_test_home.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "bv_sysroot.h"
#include "qlnxml.h"

FmTestHome::FmTestHome() {
    unsetenv("BVHOME");
    home_ = bv_home();
    char node[256] = "";
    getNodeName(node, sizeof node);
    conf_dir_ = home_ + "/etc/" + node;
    bv_mkdirs(home_ + "/bin");
    bv_mkdirs(conf_dir_);
}

void FmTestHome::write(const std::string &path, const std::string &text, int mode) {
    bv_mkparents(path);
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
    if (fd < 0) return;
    ssize_t w = ::write(fd, text.data(), text.size());
    (void)w;
    // The umask trims open's mode, and an existing file keeps its old one, so it is set
    // explicitly.
    fchmod(fd, mode_t(mode));
    close(fd);
}
