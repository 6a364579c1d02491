/*
 * Builds test documents by walking the record tables, and offers small helpers for files, schemas
 * and child processes. Filling and making records call each other down the table tree, sharing one
 * counter and one text cycle so values vary across the document. References need their targets to
 * exist, so linking is a separate last pass over the devices and groups collected on the way.
 */
#include "qlnxml_fixture.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "bvtest_sysroot.h"
#include "qlnxml_internal.h"
#include "qxutil.h"

using namespace qlnxml;

namespace qlnxml_test {
namespace {

// The first entry must not be null, as it stands in when a required field draws the null one. The
// space after \x01 ends the escape; without it the c of the next word would be read as another hex
// digit.
const char *const kTexts[] = {
    "plain text",
    "quote \" apostrophe ' less < greater > amp & done",
    "line\nfeed\ttab\rreturn",
    "control \x01 character",
    "not UTF-8 \xff\xfe\xc0\x80 bytes",
    "",
    "UTF-8 \xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x93\xbc",
    nullptr,  // absent, beside the empty one
};

class Filler {
  public:
    void fill(const RecType &t, void *rec) {
        for (const Field &f : t.fields) fillField(f, rec);
    }
    // Points every parent at another device (the first at phantomParent) and every second device at
    // the snapshot group.
    void link(void *lookupHolder, const Field *lookup) {
        // With three devices, the second's parent is the first and the third's is the second, and
        // only the second gets the group.
        for (size_t i = 0; i < vdevs_.size(); ++i) {
            VirtualDev *v = vdevs_[i];
            v->parent = i == 0 ? &phantomParent : vdevs_[i - 1];
            if (!groups_.empty() && i % 2) v->snapshotGroup = groups_[0];
        }
        if (lookupHolder && lookup && !vdevs_.empty())
            member<void *>(lookupHolder, lookup->off) = vdevs_.back();
    }
    // Holds pointers into the document without owning them. A device is added after its own fields
    // are filled, so nested ones come before their holder.
    std::vector<VirtualDev *> vdevs_;
    std::vector<SnapshotGroup *> groups_;
    bool holeMade = false;

  private:
    char *text(const Field &f, bool key) {
        const char *s = kTexts[texts_++ % (sizeof kTexts / sizeof kTexts[0])];
        if (s == nullptr && (f.flags & kRequired)) s = kTexts[0];
        if (s == nullptr) return nullptr;
        std::string v = s;
        if (key) v += " " + std::to_string(++counter_);  // identity keys stay unique
        // Cutting a key could drop the number that makes it unique, so a long key shrinks to the
        // number alone: with room 8, "plain text 12" becomes "12", while a non-key text is cut to
        // "plain te".
        if (f.room > 0 && v.size() > size_t(f.room))
            v = key ? std::to_string(counter_) : v.substr(0, size_t(f.room));
        return strdup(v.c_str());
    }

    int64_t number(const Field &f) {
        int64_t lo;
        uint64_t hi;
        numberRange(f.kind, &lo, &hi);
        int n = ++counter_;
        // Keys skip the range ends, which could repeat. The tally is per kind for the whole
        // document, not per field.
        if (!(f.flags & kKey)) {
            // The range's ends first, then values inside it.
            int seen = edges_[int(f.kind)]++;
            if (seen == 0) return lo;
            if (seen == 1) return int64_t(hi);  // UINT64_MAX comes back as -1 and is stored unsigned
        }
        if (f.kind == Kind::I8 || f.kind == Kind::U8) return lo + n % 200;
        // Widened before multiplying so a large counter cannot overflow an int. Counter 3 gives
        // 3000009 and counter 4 gives -4000012.
        if (f.kind == Kind::I32) return (n % 2 ? 1 : -1) * (int64_t(n) * 1000003 % 2000000000);
        // Above INT32_MAX (2147483647), so handling it as a signed int would lose the value.
        if (f.kind == Kind::U32) return 3000000000LL + n;
        if (f.kind == Kind::I64) return -5000000000000LL - n;
        // Above INT64_MAX, so the cast makes it negative; fillField casts it back to the same
        // unsigned value.
        return int64_t(10000000000000000000ULL - uint64_t(n));
    }

    void fillField(const Field &f, void *rec) {
        switch (f.kind) {
            case Kind::Text:
                member<char *>(rec, f.off) = text(f, f.flags & kKey);
                break;
            case Kind::I8:
            case Kind::U8:
            case Kind::I32:
            case Kind::U32:
            case Kind::I64:
                storeNumber(f, rec, number(f));
                break;
            case Kind::U64:
                member<uint64_t>(rec, f.off) = uint64_t(number(f));
                break;
            case Kind::IntArray: {
                int *v = &member<int>(rec, f.off);
                for (int i = 0; i < f.room; ++i)
                    v[i] = i == 0 ? INT_MIN : i == 1 ? INT_MAX : ++counter_ * (i % 2 ? 1 : -1);
                break;
            }
            case Kind::Bytes:
            case Kind::BytesPtr: {
                // Bytes lie in the record itself at this offset. For BytesPtr the offset holds a
                // pointer, so b moves to a new heap buffer.
                uint8_t *b = &member<uint8_t>(rec, f.off);
                if (f.kind == Kind::BytesPtr)
                    b = member<uint8_t *>(rec, f.off) = static_cast<uint8_t *>(malloc(size_t(f.room)));
                // Values wrap at 256: with the counter at 10 the bytes run 10, 27, 44, and the
                // sixteenth is 9.
                for (int i = 0; i < f.room; ++i) b[i] = uint8_t(i * 17 + counter_);
                ++counter_;
                break;
            }
            case Kind::Sub:
                member<void *>(rec, f.off) = make(*f.type);
                break;
            case Kind::Embed:
                // Filled in place, so an embedded record does not pass through make and is not
                // collected for linking.
                fill(*f.type, memberPtr(rec, f.off));
                break;
            case Kind::Repository:
                member<void *>(rec, f.off) = make(*f.type);
                break;
            case Kind::List:
            case Kind::TextList: {
                // Two entries; the first list also gets a null hole between them.
                int n = holeMade ? 2 : 3;
                void **arr = allocPtrArray(f.room > n ? f.room : n);
                for (int i = 0; i < n; ++i) {
                    if (n == 3 && i == 1) continue;
                    arr[i] = f.kind == Kind::List ? make(*f.type) : text(f, false);
                    if (arr[i] == nullptr) arr[i] = strdup("");
                }
                // Set after the loop, so a list nested in an entry of the first one can still get
                // a hole.
                holeMade = true;
                member<void **>(rec, f.off) = arr;
                member<int>(rec, f.countOff) = n;
                break;
            }
            default:
                break;  // references are linked once every record exists
        }
    }

    void *make(const RecType &t) {
        void *rec = newRec(t);
        fill(t, rec);
        if (&t == &recType<VirtualDev>()) vdevs_.push_back(static_cast<VirtualDev *>(rec));
        if (&t == &recType<SnapshotGroup>()) groups_.push_back(static_cast<SnapshotGroup *>(rec));
        return rec;
    }

    int counter_ = 0;
    unsigned texts_ = 0;
    int edges_[32] = {};
};

}  // namespace

void *fullDocument(FileKind kind, bool listedRepository) {
    const RecType &t = rootType(kind);
    void *doc = newRec(t);
    Filler filler;
    filler.fill(t, doc);
    if (kind == FileKind::Tessel && listedRepository) {
        auto *tessel = static_cast<Tessel *>(doc);
        VirtualDev *own = tessel->tleRepository;
        // Must leave the list before it is freed, or link would write through a dangling pointer.
        std::erase(filler.vdevs_, own);
        emptyVirtualDev(own);
        free(own);
        // Entry 0 is filled even in a list with a hole, which sits at index 1.
        tessel->tleRepository = tessel->virtualDevs[0];
    }
    const Field *lookup = nullptr;
    for (const Field &f : t.fields)
        if (f.kind == Kind::Runtime) lookup = &f;
    filler.link(doc, lookup);
    return doc;
}

void freeDoc(FileKind kind, void *doc) {
    emptyRec(rootType(kind), doc);
    free(doc);
}

int shell(const std::string &cmd) {
    int rc = system(cmd.c_str());
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

MemoryRoot::MemoryRoot() {
    const char *old = getenv("TMPDIR");
    // Copied because the setenv below may invalidate the pointer from getenv; old then only tells
    // whether the variable was set.
    std::string saved = old ? old : "";
    struct stat st;
    if (stat("/dev/shm", &st) == 0 && S_ISDIR(st.st_mode) && access("/dev/shm", W_OK) == 0)
        setenv("TMPDIR", "/dev/shm", 1);
    root_ = std::make_unique<BvTestSysroot>();
    if (old)
        setenv("TMPDIR", saved.c_str(), 1);
    else
        unsetenv("TMPDIR");
}

int exitStatus(pid_t pid) {
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 255;
}

Tessel *parseTessel(const std::string &body, const std::string &rootAttrs) {
    std::string doc =
        "<?xml version=\"1.0\"?>\n<Tessel name=\"srv\" " + rootAttrs + ">" + body + "</Tessel>\n";
    return readBufTessel(doc.data(), long(doc.size()));
}

std::string schemaPath(FileKind kind) {
    const char *name = kind == FileKind::Tessel      ? "tessel.xsd"
                       : kind == FileKind::Dynamic   ? "dynamic_info.xsd"
                       : kind == FileKind::NASConfig ? "nas_config.xsd"
                                                     : "windows_client_list.xsd";
    return bvtest_source_dir() + "/platform/qlnxml/" + name;
}

std::string temporaries(const std::string &dir) {
    std::string out;
    DIR *d = opendir(dir.c_str());
    if (d == nullptr) return out;
    // Matches the names replaceFile builds; readdir promises no order, so neither does the result.
    while (struct dirent *e = readdir(d))
        if (strstr(e->d_name, ".tmp.")) out += std::string(e->d_name) + " ";
    closedir(d);
    return out;
}

}  // namespace qlnxml_test
