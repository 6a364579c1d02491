// The recording core's emulation model: answers code 100's emulation commands by rules, so that a
// management client's transcript tests run without tapecore. The core journals the command and its
// record as the command-IPC table carried it (fake_core.h); the model only answers.
//
// Rules ($BVROOT/var/lib/fake-core/emulation, read afresh for every command, then those given to
// fake_emulation_rule) are "tle <N>: <action>..." lines of the core's format (fake_rules.h: result,
// bytes, delay, status, list). The result is the emulation's status as it answers it (positive). The
// rules of one command answer its requests in turn, the last one again for every later request. A
// command without a rule is answered 138, as the emulation answers a command it does not know. The
// core's own "tle N:" rules still come first.
//
// Thread-safe.
#pragma once

#include <string>

// The emulation's answer to a command it has no handler for.
inline constexpr int FAKE_EMULATION_UNSUPPORTED = 138;

// Registers the model for code 100 (once per process; later calls do nothing). 0, or -1 when code 100
// has another model.
int fake_emulation_install();
// Adds a rule after those of the file; 0, or -EINVAL for a malformed line or one that is not "tle".
int fake_emulation_rule(const std::string &line);
// Forgets fake_emulation_rule's rules and starts every command's sequence afresh.
void fake_emulation_reset();
// The rules file.
std::string fake_emulation_rules_path();
