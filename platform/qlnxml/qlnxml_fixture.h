// Test fixtures of the configuration library: documents in which every member of every record holds a
// value, walked from the record tables so a member added to a table is covered at once. The texts
// cycle through quotes, '<', '&', line ends, tabs, a control character, bytes that are not UTF-8,
// empty texts and absent ones.
#pragma once

#include <memory>
#include <string>
#include <sys/types.h>

#include "bvtest_sysroot.h"
#include "qlnxml_model.h"

namespace qlnxml_test {

// A full document of the kind; listedRepository makes a Tessel's repository one of its listed
// devices (written as a reference) instead of a record of its own. Free with freeDoc.
void *fullDocument(qlnxml::FileKind kind, bool listedRepository = false);
void freeDoc(qlnxml::FileKind kind, void *doc);

// A stored configuration from a small document: <Tessel name="srv" rootAttrs>body</Tessel>. Null when
// the library refuses it (the refusal is traced); free with freeTessel.
Tessel *parseTessel(const std::string &body, const std::string &rootAttrs = "");

// A private system root on a memory file system where there is one, for tests of lost updates and
// torn reads between processes rather than of durability: there the writers' syncs cost nothing, so
// hundreds of replacements take a second or two rather than the disk's time.
class MemoryRoot {
  public:
    MemoryRoot();
    std::string sub(const std::string &p) const { return root_->sub(p); }

  private:
    std::unique_ptr<BvTestSysroot> root_;
};

// Waits for a child process: its exit status, 255 when a signal ended it, -1 when it cannot be waited for.
int exitStatus(pid_t pid);

// Runs a shell command and answers its exit status.
int shell(const std::string &cmd);
// The committed schema of a kind in the source tree.
std::string schemaPath(qlnxml::FileKind kind);
// The names of the temporary files in a folder (".<name>.tmp.XXXXXX").
std::string temporaries(const std::string &dir);

}  // namespace qlnxml_test
