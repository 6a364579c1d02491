// The system root: every fixed system path (device nodes, /proc, /sys, /etc, /tmp FIFOs, /var/run
// files, the default product home) is resolved here. With BVROOT set, paths live below it, so tests,
// the demo and a second instance on one machine never collide; unset, paths are exactly as documented.
//
// Thread-safe: reads the environment on every call, so a test may change BVROOT between cases.
#pragma once

#include <string>

// "/tmp/.zavivucntl" -> "$BVROOT/tmp/.zavivucntl", or unchanged when BVROOT is unset or empty.
// A relative path is returned unchanged.
std::string bv_path(const std::string &documented);

// The system root itself ("" when unset).
std::string bv_root();

// The product home: BVHOME when set (used as given), else the default "/usr/local/brevan" under the
// system root.
std::string bv_home();

// Creates the folder and its parents (mode 0755). Returns 0 or a negative errno value.
int bv_mkdirs(const std::string &dir);

// Creates the parent folders of a file path. Returns 0 or a negative errno value.
int bv_mkparents(const std::string &file);
