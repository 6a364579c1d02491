// Every file kind, with every member of every record set, read by Python's ElementTree, agrees
// attribute by attribute with what the configuration library read from it (`confxml dump`).
#include <gtest/gtest.h>

#include <string>

#include "bvtest_sysroot.h"
#include "bvtest_util.h"
#include "qlnxml_fixture.h"

using namespace qlnxml;
using namespace qlnxml_test;

namespace {

TEST(qlnxml_ElementTree, AnotherParserReadsWhatTheLibraryRead) {
    BvTestSysroot root;
    std::string confxml = bvtest_binary_dir() + "/tools/confxml/confxml";
    std::string check = "python3 " + bvtest_source_dir() + "/tests/checkers/confxml_etree_check.py ";
    const struct {
        FileKind kind;
        const char *file;
    } files[] = {{FileKind::Tessel, "brevan.conf"},
                 {FileKind::Dynamic, "brevan.dat"},
                 {FileKind::NASConfig, "nas.conf"},
                 {FileKind::WindowsClientList, "nasuser.conf"}};
    for (const auto &f : files) {
        SCOPED_TRACE(f.file);
        std::string path = root.sub(std::string("/") + f.file);
        void *doc = fullDocument(f.kind);
        ASSERT_EQ(writeDocumentFile(f.kind, doc, "test", path.c_str()), 0);
        freeDoc(f.kind, doc);
        int rc = -1;
        std::string out = bvtest_run(confxml + " dump " + path + " > " + path + ".json", &rc);
        ASSERT_EQ(rc, 0) << out;
        out = bvtest_run(check + path + " " + path + ".json", &rc);
        EXPECT_EQ(rc, 0) << out;
    }
    // The check sees a difference: a stored configuration against another one's dump.
    std::string other = root.sub("/other.conf");
    void *doc = fullDocument(FileKind::Tessel, true);
    ASSERT_EQ(writeDocumentFile(FileKind::Tessel, doc, "test", other.c_str()), 0);
    freeDoc(FileKind::Tessel, doc);
    int rc = -1;
    bvtest_run(check + other + " " + root.sub("/brevan.conf.json"), &rc);
    EXPECT_EQ(rc, 1);
}

}  // namespace
