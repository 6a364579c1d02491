// Freeing, creating, copying and comparing records through their tables.
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "qlnxml_internal.h"
#include "qxutil.h"

namespace qlnxml {

// Handles records of any type by walking the field table of their RecType and switching on each
// field's kind. The kind decides who owns the memory: texts, sub-records and lists belong to the
// record, while parent and group references only point elsewhere. A repository is owned by its own
// slot unless a VirtualDev list of the same record also holds it, and freeing, copying and
// comparing all ask for that first. Copying takes two passes, records first and references after,
// and comparing reports the first difference as text with its path.
bool repositoryIsListed(const RecType &t, const void *rec, const void *repo) {
    if (repo == nullptr) return false;
    for (const Field &f : t.fields) {
        if (f.kind != Kind::List || f.type != &recType<VirtualDev>()) continue;
        void *const *arr = member<void **>(rec, f.off);
        int n = member<int>(rec, f.countOff);
        for (int i = 0; arr && i < n; ++i)
            if (arr[i] == repo) return true;
    }
    return false;
}

// Releases what one field owns and then, for the kinds that are a pointer, clears the slot in the
// shared store at the end. Kinds without a pointer at f.off return early to skip that store.
void emptyField(const RecType &t, const Field &f, void *rec) {
    switch (f.kind) {
        case Kind::Text:
        case Kind::BytesPtr:
            free(member<void *>(rec, f.off));
            break;
        // A missing sub-record needs no test: emptyRec returns on null and free accepts it.
        case Kind::Sub: {
            void *sub = member<void *>(rec, f.off);
            emptyRec(*f.type, sub);
            free(sub);
            break;
        }
        case Kind::Repository: {
            void *repo = member<void *>(rec, f.off);
            // The slot is still cleared below; the record itself is left for the list to free.
            if (repositoryIsListed(t, rec, repo)) break;  // the list owns it
            emptyRec(*f.type, repo);
            free(repo);
            break;
        }
        case Kind::Embed:
            emptyRec(*f.type, memberPtr(rec, f.off));
            return;
        case Kind::List: {
            void **arr = member<void **>(rec, f.off);
            int n = member<int>(rec, f.countOff);
            // The null test covers a count without an array, and null holes pass harmlessly
            // through both calls.
            for (int i = 0; arr && i < n; ++i) {
                emptyRec(*f.type, arr[i]);
                free(arr[i]);
            }
            freePtrArray(arr);
            // The count is cleared together with the array, so a later walk does not index a
            // missing one.
            member<int>(rec, f.countOff) = 0;
            break;
        }
        case Kind::TextList: {
            char **arr = member<char **>(rec, f.off);
            int n = member<int>(rec, f.countOff);
            for (int i = 0; arr && i < n; ++i) free(arr[i]);
            freePtrArray(reinterpret_cast<void **>(arr));
            member<int>(rec, f.countOff) = 0;
            break;
        }
        // The target belongs to someone else, so only the pointer is dropped.
        case Kind::ParentRef:
        case Kind::GroupRef:
        case Kind::Runtime:
            break;
        default:
            return;  // numbers and inline bytes own nothing
    }
    member<void *>(rec, f.off) = nullptr;
}

// Releases everything the record holds and zeroes it, but does not free the record itself, which
// may be embedded in another one. Numbers end up 0, not at their table defaults.
void emptyRec(const RecType &t, void *rec) {
    if (rec == nullptr) return;
    // The repository is emptied before the lists that may own it.
    for (const Field &f : t.fields)
        if (f.kind == Kind::Repository) emptyField(t, f, rec);
    // In the reverse order the list would be gone already, repositoryIsListed would answer false,
    // and a listed repository would be freed a second time.
    for (const Field &f : t.fields)
        if (f.kind != Kind::Repository) emptyField(t, f, rec);
    memset(rec, 0, t.size);
}

// Stores only defaults other than 0, so it counts on a zeroed record such as newRec passes; in a
// used record, fields whose default is 0 would keep their old value.
void setDefaults(const RecType &t, void *rec) {
    for (const Field &f : t.fields) {
        if (f.kind == Kind::Embed)
            setDefaults(*f.type, memberPtr(rec, f.off));
        else if (f.dflt != 0)
            storeNumber(f, rec, f.dflt);
    }
}

// The zeroed block gives null pointers and zero counts, which emptyRec can handle at once. Returns
// null when memory runs out; otherwise the caller owns the record and releases it with emptyRec
// followed by free.
void *newRec(const RecType &t) {
    void *rec = calloc(1, t.size);
    if (rec) setDefaults(t, rec);
    return rec;
}

namespace {

// Makes a shallow copy safe to free: every owned pointer of dst is cleared before the deep copy fills
// them, so a copy that runs out of memory half-way frees only what it made.
void detachOwned(const RecType &t, void *dst) {
    for (const Field &f : t.fields) {
        switch (f.kind) {
            case Kind::Text:
            case Kind::BytesPtr:
            case Kind::Sub:
            case Kind::Repository:
            // References and runtime pointers are not owned, but are cleared as well: cloneRec
            // fills in the references at the end, and runtime pointers stay null in a copy.
            case Kind::ParentRef:
            case Kind::GroupRef:
            case Kind::Runtime:
                member<void *>(dst, f.off) = nullptr;
                break;
            case Kind::List:
            case Kind::TextList:
                member<void *>(dst, f.off) = nullptr;
                member<int>(dst, f.countOff) = 0;
                break;
            case Kind::Embed:
                // The embedded bytes came along with the outer memcpy. Were their pointers left in
                // place, a failure in an earlier field would make emptyRec free the source's
                // memory.
                detachOwned(*f.type, memberPtr(dst, f.off));
                break;
            default:
                break;
        }
    }
}

// Shared by the whole recursion of one cloneRec call. A reference may name a record that is copied
// later, so its slot is only noted here and filled once copies is complete. The slots are
// addresses inside the copies, which therefore must not move.
struct CloneCtx {
    std::unordered_map<const void *, void *> copies;     // source record -> its copy
    std::vector<std::pair<void **, const void *>> refs;  // slot in the copy, source target
};

bool cloneInto(const RecType &t, const void *src, void *dst, CloneCtx &ctx);

// Makes a heap copy for the caller to own. On failure it releases the part already made and
// returns null, so the slot that takes the result never holds a half-made record.
void *cloneNew(const RecType &t, const void *src, CloneCtx &ctx) {
    // Plain malloc is enough, because cloneInto overwrites all t.size bytes first.
    void *dst = malloc(t.size);
    if (dst == nullptr) return nullptr;
    if (!cloneInto(t, src, dst, ctx)) {
        emptyRec(t, dst);
        free(dst);
        return nullptr;
    }
    return dst;
}

// Numbers and inline bytes are finished by the memcpy; only kinds with a pointer or nested record
// need a case below. Returns false when memory runs out, leaving dst partly filled but in a form
// emptyRec can release.
bool cloneInto(const RecType &t, const void *src, void *dst, CloneCtx &ctx) {
    memcpy(dst, src, t.size);
    detachOwned(t, dst);
    // An embedded record at offset 0 shares its address with its owner, and so do their copies, so
    // writing the entry twice changes nothing.
    ctx.copies[src] = dst;
    for (const Field &f : t.fields) {
        switch (f.kind) {
            case Kind::Text: {
                const char *s = member<char *>(src, f.off);
                if (s && (member<char *>(dst, f.off) = strdup(s)) == nullptr) return false;
                break;
            }
            case Kind::BytesPtr: {
                const void *s = member<void *>(src, f.off);
                if (s == nullptr) break;
                // The length comes from the table, not from the record, so each such block must
                // hold at least f.room bytes.
                void *d = malloc(size_t(f.room));
                if (d == nullptr) return false;
                memcpy(d, s, size_t(f.room));
                member<void *>(dst, f.off) = d;
                break;
            }
            case Kind::Sub: {
                const void *s = member<void *>(src, f.off);
                if (s && (member<void *>(dst, f.off) = cloneNew(*f.type, s, ctx)) == nullptr) return false;
                break;
            }
            case Kind::Embed:
                if (!cloneInto(*f.type, memberPtr(src, f.off), memberPtr(dst, f.off), ctx)) return false;
                break;
            case Kind::List:
            case Kind::TextList: {
                void *const *arr = member<void **>(src, f.off);
                int n = member<int>(src, f.countOff);
                if (arr == nullptr) break;
                // Keeps the spare capacity of the source, but never less than its count: with
                // capacity 16 and 3 entries the copy also gets 16.
                void **copy = allocPtrArray(ptrArrayCapacity(arr) > n ? ptrArrayCapacity(arr) : n);
                if (copy == nullptr) return false;
                member<void **>(dst, f.off) = copy;
                for (int i = 0; i < n; ++i) {
                    // A hole keeps its position in the copy, which relies on allocPtrArray handing
                    // out cleared slots.
                    if (arr[i] == nullptr) continue;
                    copy[i] = f.kind == Kind::List ? cloneNew(*f.type, arr[i], ctx)
                                                   : strdup(static_cast<const char *>(arr[i]));
                    // The count grows with the copied entries, so a failure frees exactly those.
                    member<int>(dst, f.countOff) = i + 1;
                    if (copy[i] == nullptr) return false;
                }
                // Holes skip the count update in the loop, so trailing ones are added here: for
                // {A, null} the loop stops at 1 and this makes it 2.
                member<int>(dst, f.countOff) = n;
                break;
            }
            case Kind::ParentRef:
            case Kind::GroupRef: {
                const void *target = member<void *>(src, f.off);
                if (target) ctx.refs.emplace_back(&member<void *>(dst, f.off), target);
                break;
            }
            case Kind::Repository: {
                const void *repo = member<void *>(src, f.off);
                if (repo == nullptr) break;
                // A listed repository is copied along with its list; cloning it here too would
                // leave the copy with two records for one device.
                if (repositoryIsListed(t, src, repo)) {
                    // Resolved once the lists are copied (they may come later in the table).
                    ctx.refs.emplace_back(&member<void *>(dst, f.off), repo);
                } else if ((member<void *>(dst, f.off) = cloneNew(*f.type, repo, ctx)) == nullptr) {
                    return false;
                }
                break;
            }
            default:
                break;
        }
    }
    return true;
}

}  // namespace

// Overwrites dst without releasing anything, so it must not own memory beforehand. References are
// redirected last: when a whole configuration is copied, a tape's parent becomes the copied
// library, whereas a tape copied alone keeps pointing at the original one.
bool cloneRec(const RecType &t, const void *src, void *dst) {
    CloneCtx ctx;
    bool ok = cloneInto(t, src, dst, ctx);
    for (auto &[slot, target] : ctx.refs) {
        auto it = ctx.copies.find(target);
        // A target outside what was copied (phantomParent, another configuration) stays as it is.
        *slot = it != ctx.copies.end() ? it->second : const_cast<void *>(target);
    }
    return ok;
}

// --- Comparison ----------------------------------------------------------------------------------------

namespace {

// Names a reference by the key number of its target, since the same device has a different address
// in each configuration. The two words keep "no parent" and the phantom parent apart from each
// other and from any number.
std::string refKeyText(const RecType &target, const void *rec) {
    if (rec == nullptr) return "null";
    if (rec == &phantomParent) return "phantom";
    return std::to_string(loadNumber(target.fields[size_t(target.refKey)], rec));
}

// The quotes tell an absent text, shown as null, from a text that reads "null" or is empty.
std::string shown(const char *s) {
    return s ? "\"" + std::string(s) + "\"" : "null";
}

// Returns the first difference in table order, or an empty string when there is none. Nested
// records extend the path, so under path T a field name that is "x" on one side and absent on the
// other gives: T/name: "x" vs null.
std::string compareInto(const RecType &t, const void *a, const void *b, const std::string &path) {
    for (const Field &f : t.fields) {
        std::string here = path + "/" + f.name;
        switch (f.kind) {
            case Kind::Text: {
                const char *x = member<char *>(a, f.off), *y = member<char *>(b, f.off);
                // The first test settles the case of one missing text, so strcmp runs only when
                // both are present.
                if ((x == nullptr) != (y == nullptr) || (x && strcmp(x, y) != 0))
                    return here + ": " + shown(x) + " vs " + shown(y);
                break;
            }
            case Kind::I8:
            case Kind::U8:
            case Kind::I32:
            case Kind::U32:
            case Kind::I64:
            case Kind::U64: {
                // Unsigned 64-bit values pass through int64_t, which does not affect equality, but
                // values above the signed range are shown as negative numbers.
                int64_t x = loadNumber(f, a), y = loadNumber(f, b);
                if (x != y) return here + ": " + std::to_string(x) + " vs " + std::to_string(y);
                break;
            }
            case Kind::IntArray:
            case Kind::Bytes: {
                // The room of an IntArray counts ints, that of Bytes counts bytes: with 4-byte
                // ints, a room of 4 means 16 bytes for the first and 4 for the second.
                size_t n = f.kind == Kind::Bytes ? size_t(f.room) : size_t(f.room) * sizeof(int);
                if (memcmp(memberPtr(a, f.off), memberPtr(b, f.off), n) != 0) return here + ": differ";
                break;
            }
            case Kind::BytesPtr: {
                const void *x = member<void *>(a, f.off), *y = member<void *>(b, f.off);
                if ((x == nullptr) != (y == nullptr) || (x && memcmp(x, y, size_t(f.room)) != 0))
                    return here + ": differ";
                break;
            }
            case Kind::Sub:
            case Kind::Repository: {
                const void *x = member<void *>(a, f.off), *y = member<void *>(b, f.off);
                if ((x == nullptr) != (y == nullptr)) return here + ": present on one side only";
                if (x == nullptr) break;
                // Equal content is not enough: a repository owned by a list differs from one that
                // stands alone, because the two are freed and copied differently.
                if (f.kind == Kind::Repository && repositoryIsListed(t, a, x) != repositoryIsListed(t, b, y))
                    return here + ": listed on one side only";
                std::string d = compareInto(*f.type, x, y, here);
                if (!d.empty()) return d;
                break;
            }
            case Kind::Embed: {
                std::string d = compareInto(*f.type, memberPtr(a, f.off), memberPtr(b, f.off), here);
                if (!d.empty()) return d;
                break;
            }
            case Kind::List:
            case Kind::TextList: {
                // Null holes are not part of the content.
                std::vector<const void *> x = entries(f, a), y = entries(f, b);
                if (x.size() != y.size())
                    return here + ": " + std::to_string(x.size()) + " vs " + std::to_string(y.size()) +
                           " entries";
                for (size_t i = 0; i < x.size(); ++i) {
                    // The index counts the entries without holes, so in {A, null, B} a difference
                    // in B is reported at [1], not [2].
                    std::string at = here + "[" + std::to_string(i) + "]";
                    if (f.kind == Kind::TextList) {
                        if (strcmp(static_cast<const char *>(x[i]), static_cast<const char *>(y[i])) != 0)
                            return at + ": " + shown(static_cast<const char *>(x[i])) + " vs " +
                                   shown(static_cast<const char *>(y[i]));
                        continue;
                    }
                    std::string d = compareInto(*f.type, x[i], y[i], at);
                    if (!d.empty()) return d;
                }
                break;
            }
            case Kind::ParentRef:
            case Kind::GroupRef: {
                const RecType &target =
                    f.kind == Kind::ParentRef ? recType<VirtualDev>() : recType<SnapshotGroup>();
                // Only the keys are compared; following the pointer would compare the target again
                // for each record that refers to it.
                std::string x = refKeyText(target, member<void *>(a, f.off));
                std::string y = refKeyText(target, member<void *>(b, f.off));
                if (x != y) return here + ": " + x + " vs " + y;
                break;
            }
            // Ignored because cloneInto leaves these pointers null; otherwise a copy could differ
            // from its source.
            case Kind::Runtime:
                break;
        }
    }
    return "";
}

}  // namespace

// Two missing records count as equal. Otherwise the type's name becomes the root of the reported
// path.
std::string compareRec(const RecType &t, const void *a, const void *b) {
    if (a == nullptr || b == nullptr) return a == b ? "" : t.name + ": present on one side only";
    return compareInto(t, a, b, t.name);
}

// Joins the key fields in table order into one string for matching records. A missing text and an
// empty one give the same key, and a type without key fields gives an empty string.
std::string keyOf(const RecType &t, const void *rec) {
    std::string key;
    for (const Field &f : t.fields) {
        if (!(f.flags & kKey)) continue;
        if (f.kind == Kind::Text) {
            const char *s = member<char *>(rec, f.off);
            std::string v = s ? s : "";
            // The cast to unsigned char is needed because tolower is undefined for negative
            // values, which a plain char may hold for non-ASCII bytes.
            if (f.flags & kKeyNoCase)
                for (char &c : v) c = char(tolower(static_cast<unsigned char>(c)));
            key += v;
        } else {
            key += std::to_string(loadNumber(f, rec));
        }
        // Closes each part, so that "ab" with "c" and "a" with "bc" give different keys. The key
        // therefore contains null bytes and must be handled as a std::string, not through a C
        // string.
        key += '\0';
    }
    return key;
}

// Serves record lists and text lists alike, leaving out holes and keeping the order. The pointers
// are borrowed from rec and last only as long as its entries do.
std::vector<const void *> entries(const Field &f, const void *rec) {
    std::vector<const void *> out;
    void *const *arr = member<void **>(rec, f.off);
    int n = member<int>(rec, f.countOff);
    for (int i = 0; arr && i < n; ++i)
        if (arr[i]) out.push_back(arr[i]);
    return out;
}

// Widens any numeric field to one signed type, so callers need no case per width. Kinds that are
// not numbers read as 0.
int64_t loadNumber(const Field &f, const void *rec) {
    const void *p = memberPtr(rec, f.off);
    switch (f.kind) {
        case Kind::I8:
            return *static_cast<const int8_t *>(p);
        case Kind::U8:
            return *static_cast<const uint8_t *>(p);
        case Kind::I32:
            return *static_cast<const int32_t *>(p);
        case Kind::U32:
            return *static_cast<const uint32_t *>(p);
        case Kind::I64:
            return *static_cast<const int64_t *>(p);
        // Values above the int64_t maximum come out negative; storeNumber casts them back to the
        // same bits.
        case Kind::U64:
            return int64_t(*static_cast<const uint64_t *>(p));
        default:
            return 0;
    }
}

// The counterpart of loadNumber. It narrows without a range check, so 300 stored in a U8 field
// becomes 44; callers must check the range where it matters.
void storeNumber(const Field &f, void *rec, int64_t v) {
    void *p = memberPtr(rec, f.off);
    switch (f.kind) {
        case Kind::I8:
            *static_cast<int8_t *>(p) = int8_t(v);
            break;
        case Kind::U8:
            *static_cast<uint8_t *>(p) = uint8_t(v);
            break;
        case Kind::I32:
            *static_cast<int32_t *>(p) = int32_t(v);
            break;
        case Kind::U32:
            *static_cast<uint32_t *>(p) = uint32_t(v);
            break;
        case Kind::I64:
            *static_cast<int64_t *>(p) = v;
            break;
        case Kind::U64:
            *static_cast<uint64_t *>(p) = uint64_t(v);
            break;
        // Other kinds are left untouched, so setDefaults can pass a field without looking at its
        // kind first.
        default:
            break;
    }
}

}  // namespace qlnxml
