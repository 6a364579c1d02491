// san-tape: the operator of the simulated tape hardware (test equipment). It works on the shared state
// of the SAN described under $BVROOT (san_tape.h), as every process does; it takes no path from its
// arguments and runs no shell.
//
//   san-tape status [UNIT]
//   san-tape insert UNIT ELEMENT BARCODE [CAPACITY]   at an import/export element, or a stand-alone
//   san-tape remove UNIT ELEMENT                      drive (ELEMENT 0); the media file stays
//   san-tape move UNIT SRC DST                        another host's MOVE MEDIUM
//   san-tape door UNIT open|close
//   san-tape offline UNIT on|off
//   san-tape fault UNIT add FAULT | list | clear      FAULT: kind=K[,key=N,asc=N,ascq=N,count=N,skip=N,
//                                                     opcode=HH,info=N,response=70|71,ili=1,fm=1,eom=1,
//                                                     delay-ms=N]
//   san-tape log UNIT on|off|show
//   san-tape reset                                    every unit back to its description
// Exit 0, 1 when the work failed, 2 for a bad command line.
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "bv_sysroot.h"
#include "san.h"
#include "san_tape.h"
#include "tool_help.h"

namespace {

const char kUsage[] =
    "usage: san-tape status [UNIT] | insert UNIT ELEMENT BARCODE [CAPACITY] | remove UNIT ELEMENT |\n"
    "       move UNIT SRC DST | door UNIT open|close | offline UNIT on|off |\n"
    "       fault UNIT add FAULT|list|clear | log UNIT on|off|show | reset\n"
    "Operates the simulated tape hardware of the SAN described under $BVROOT (test equipment).\n"
    "FAULT: kind=K[,key=N,asc=N,ascq=N,count=N,skip=N,opcode=HH,info=N,response=70|71,ili=1,fm=1,eom=1,\n"
    "delay-ms=N]. Exit 0, 1 when the work failed, 2 for a bad command line.\n"
    "\n"
    "Options:\n"
    "  --help     print this text and exit\n"
    "  --version  print the version and the source revision and exit\n";

// Each command and the words it takes.
const std::map<std::string, const char *> kCommands = {{"status", "[UNIT]"},
                                                       {"insert", "UNIT ELEMENT BARCODE [CAPACITY]"},
                                                       {"remove", "UNIT ELEMENT"},
                                                       {"move", "UNIT SRC DST"},
                                                       {"door", "UNIT open|close"},
                                                       {"offline", "UNIT on|off"},
                                                       {"fault", "UNIT add FAULT|list|clear"},
                                                       {"log", "UNIT on|off|show"},
                                                       {"reset", "no more words"}};

// A command line that is wrong: named, then the pointer to --help; exit 2.
int usage(const std::string &why) {
    return tool_usage_error(2, "san-tape", "%s", why.c_str());
}

// The lookup uses at(), which throws on an unknown key, so cmd must be a key of kCommands; main
// checks that before it gets here.
int wrong_words(const std::string &cmd) {
    return usage(cmd + " takes " + kCommands.at(cmd));
}

int not_element(const std::string &word) {
    return usage("'" + word + "' is not an element address");
}

// Base 0 takes decimal, 0x hexadecimal and, after a leading 0, octal: "010" gives 8. A leading
// minus is refused because strtoull would wrap the value to a huge positive one. *v is written
// only on success.
bool number(const std::string &s, uint64_t *v) {
    if (s.empty() || s[0] == '-') return false;
    char *end = nullptr;
    // strtoull sets errno on overflow but does not clear it on success, so a stale value would
    // make a good number look bad.
    errno = 0;
    unsigned long long x = strtoull(s.c_str(), &end, 0);
    // A character left at end means trailing text, so "12x" is refused rather than read as 12.
    if (errno || *end) return false;
    *v = x;
    return true;
}

// Gives the index into d.units, which is what the san_tape calls take, or -1. Only SCSI device
// types 1 (tape) and 8 (medium changer) match, so another unit of the same name is passed over.
int find_unit(const san_desc &d, const std::string &name) {
    for (size_t i = 0; i < d.units.size(); ++i)
        if (d.units[i].name == name && (d.units[i].ptype == 1 || d.units[i].ptype == 8)) return int(i);
    return -1;
}

const char *type_name(san_elem_type t) {
    switch (t) {
        case SAN_ELEM_TRANSPORT:
            return "transport";
        case SAN_ELEM_SLOT:
            return "slot";
        case SAN_ELEM_IE:
            return "ie";
        default:
            return "drive";
    }
}

// Prints one unit and returns the exit status it deserves: 1 for unreadable state or a bad media
// file, else 0. Those problems go to stdout, in the unit's place in the listing.
int show(const san_desc &d, int unit) {
    const san_unit &u = d.units[size_t(unit)];
    san_tape_status_info s;
    std::string err;
    if (san_tape_status(d, unit, &s, &err) != 0) {
        printf("%s: bad state%s%s: %s\n", u.name.c_str(), s.bad_file.empty() ? "" : " file ", s.bad_file.c_str(),
               err.c_str());
        return 1;
    }
    std::string flags = std::string(s.offline ? " offline" : " online") + (s.log ? " log on" : "") +
                        (s.prevent ? " prevent" : "");
    if (u.ptype == 8) {
        // Each range prints as first address + count, so "slots 1000+20" means 20 slots from
        // address 1000 up.
        printf("%s changer: transport %d slots %d+%d ie %d+%d drives %d+%zu door %s%s\n", u.name.c_str(),
               u.transport_addr, u.first_slot, u.slots, u.first_ie, u.ie, u.first_drive, u.drives.size(),
               s.door_open ? "open" : "closed", flags.c_str());
        for (auto &e : s.elements) {
            printf("  %s %d %s", type_name(e.type), e.addr, e.full ? "full" : "empty");
            if (e.full) printf(" %s%s", e.barcode.c_str(), e.cleaning ? " cleaning" : "");
            if (e.full && e.svalid) printf(" source %d", e.source);
            // u.drives holds unit indexes in element order. With first_drive 500, element 501
            // takes u.drives[1], and that index leads to the name in d.units. A drive element
            // address outside the changer's range would index past the vector.
            if (e.type == SAN_ELEM_DRIVE) printf(" unit %s", d.units[size_t(u.drives[size_t(e.addr - u.first_drive)])].name.c_str());
            printf("\n");
        }
    } else {
        printf("%s drive", u.name.c_str());
        // A negative changer index marks a stand-alone drive. Otherwise the element address is
        // rebuilt as first_drive + drive_index, the reverse of the lookup made for a changer's
        // drive elements.
        if (u.changer >= 0)
            printf(" of %s element %d", d.units[size_t(u.changer)].name.c_str(),
                   d.units[size_t(u.changer)].first_drive + u.drive_index);
        // Taken without a size check: a successful status of a drive has to deliver at least one
        // element.
        const san_tape_element &e = s.elements[0];
        printf(": %s", s.phase.c_str());
        if (e.full) printf(" %s%s position %llu", e.barcode.c_str(), e.cleaning ? " cleaning" : "",
                           static_cast<unsigned long long>(s.position));
        printf("%s\n", flags.c_str());
        // The status call can succeed and still name a bad media file; the drive's own line is
        // printed first, then the unit counts as failed.
        if (!s.bad_file.empty()) {
            printf("  bad media file %s\n", s.bad_file.c_str());
            return 1;
        }
    }
    return 0;
}

// Splits the text at commas into NAME=VALUE items and stores each in *f; a repeated name
// overwrites the earlier value. On false, *why holds the reason and *f may be half filled, so the
// caller must drop it.
bool parse_fault_text(const std::string &text, san_fault *f, std::string *why) {
    *f = san_fault{};
    f->path = -1;
    // The text cannot produce this -1, since count= accepts only 1 and up; it stays when no count
    // is given. The same goes for path, which no name sets.
    f->count = -1;
    static const std::map<std::string, san_fault_kind> kinds = {
        {"unit-attention", SAN_F_UNIT_ATTENTION}, {"not-ready", SAN_F_NOT_READY}, {"medium-error", SAN_F_MEDIUM_ERROR},
        {"busy", SAN_F_BUSY}, {"reservation-conflict", SAN_F_RESV_CONFLICT}, {"path-down", SAN_F_PATH_DOWN},
        {"timeout", SAN_F_TIMEOUT}, {"sense", SAN_F_SENSE}};
    bool kind = false;
    size_t at = 0;
    // The last item moves at to size + 1, which ends the loop. For "kind=busy,skip=2" (16
    // characters) at goes 0, 10, 17. Because at == size still runs, an empty text or a trailing
    // comma gives an empty item, which is refused.
    while (at <= text.size()) {
        size_t comma = text.find(',', at);
        std::string item = text.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
        at = comma == std::string::npos ? text.size() + 1 : comma + 1;
        size_t eq = item.find('=');
        if (eq == std::string::npos) return *why = "'" + item + "' is not NAME=VALUE", false;
        std::string k = item.substr(0, eq), v = item.substr(eq + 1);
        uint64_t n = 0;
        // These two are written in hexadecimal without a prefix: response=70 is read as "0x70",
        // that is 112. Writing the prefix as well fails, since "0x0x70" stops at the second x.
        bool hex = k == "opcode" || k == "response";
        if (k == "kind") {
            auto it = kinds.find(v);
            if (it == kinds.end()) return *why = "unknown kind '" + v + "'", false;
            f->kind = it->second;
            kind = true;
            continue;
        }
        if (!number(hex ? "0x" + v : v, &n)) return *why = "bad number in '" + item + "'", false;
        // A value out of range falls through the whole chain to the final else, just like an
        // unknown name. The limits also keep the casts to int from overflowing.
        if (k == "key" && n <= 15) f->key = int(n);
        else if (k == "asc" && n <= 255) f->asc = int(n);
        else if (k == "ascq" && n <= 255) f->ascq = int(n);
        else if (k == "count" && n >= 1 && n <= (1u << 30)) f->count = int(n);
        else if (k == "skip" && n <= (1u << 30)) f->skip = int(n);
        else if (k == "opcode" && n <= 255) f->opcode = int(n);
        else if (k == "info" && n <= 0xFFFFFFFFu) f->info = uint32_t(n), f->info_valid = true;
        else if (k == "response" && (n == 0x70 || n == 0x71)) f->response = int(n);
        else if (k == "ili" && n <= 1) f->ili = n;
        else if (k == "fm" && n <= 1) f->fm = n;
        else if (k == "eom" && n <= 1) f->eom = n;
        else if (k == "delay-ms" && n <= 600000) f->delay_ms = int(n);
        else return *why = "bad '" + item + "'", false;
    }
    if (!kind) return *why = "a fault needs kind=", false;
    return true;
}

}  // namespace

int main(int argc, char **argv) {
    // A result of 0 or more means that --help or --version was dealt with and is the exit status;
    // a negative one means carry on.
    if (int rc = tool_help_version(argc, argv, "san-tape", kUsage); rc >= 0) return rc;
    std::vector<std::string> a(argv + 1, argv + argc);
    if (a.empty()) return usage("no command");
    // An empty first word is reported as an unknown command: a[0][0] is then the string's
    // terminating null, not a dash.
    if (kCommands.count(a[0]) == 0)
        return usage(a[0][0] == '-' ? "unknown option " + a[0] : "unknown command '" + a[0] + "'");
    std::string root = bv_root();
    // Checked before the description is loaded, so an empty root or a plain "/" ends the run
    // before any unit's state is touched.
    if (root.empty() || root == "/") {
        fprintf(stderr, "san-tape: set BVROOT to the simulated SAN's system root\n");
        return 2;
    }
    san_desc d;
    std::string err;
    if (san_desc_load(san_desc_path(), &d, &err) != 0) {
        fprintf(stderr, "san-tape: %s\n", err.c_str());
        return 1;
    }
    const std::string &cmd = a[0];
    // Handled ahead of the unit lookup because it takes no unit; further down, a lone "reset"
    // would be refused for having too few words.
    if (cmd == "reset") {
        if (a.size() != 1) return wrong_words(cmd);
        if (san_tape_reset(d, &err) != 0) return fprintf(stderr, "san-tape: %s\n", err.c_str()), 1;
        return 0;
    }
    if (cmd == "status" && a.size() == 1) {
        // The results are ORed, so one bad unit makes the exit status 1 while the units after it
        // are still shown.
        int rc = 0;
        for (size_t i = 0; i < d.units.size(); ++i)
            if (d.units[i].ptype == 1 || d.units[i].ptype == 8) rc |= show(d, int(i));
        return rc;
    }
    if (a.size() < 2) return wrong_words(cmd);
    int unit = find_unit(d, a[1]);
    if (unit < 0) {
        fprintf(stderr, "san-tape: no tape or changer unit '%s'\n", a[1].c_str());
        return 1;
    }
    int rc = -1;
    uint64_t x = 0, y = 0;
    if (cmd == "status" && a.size() == 2) {
        return show(d, unit);
    } else if (cmd == "insert" && (a.size() == 4 || a.size() == 5)) {
        // Used when no CAPACITY is given: 64 << 20 = 67108864. san_parse_capacity replaces it
        // otherwise.
        uint64_t cap = 64ULL << 20;
        // SCSI element addresses are 16 bits wide, and the bound also makes the cast to int exact.
        // A bad address is a command line error (2), not a failure of the work (1).
        if (!number(a[2], &x) || x > 0xFFFF) return not_element(a[2]);
        if (a.size() == 5 && !san_parse_capacity(a[4], &cap))
            return usage("'" + a[4] + "' is not a capacity");
        rc = san_tape_insert(d, unit, int(x), a[3], cap, &err);
    } else if (cmd == "remove" && a.size() == 3) {
        if (!number(a[2], &x) || x > 0xFFFF) return not_element(a[2]);
        rc = san_tape_remove(d, unit, int(x), &err);
    } else if (cmd == "move" && a.size() == 4) {
        if (!number(a[2], &x) || x > 0xFFFF) return not_element(a[2]);
        if (!number(a[3], &y) || y > 0xFFFF) return not_element(a[3]);
        rc = san_tape_move(d, unit, int(x), int(y), &err);
    } else if (cmd == "door" && a.size() == 3 && (a[2] == "open" || a[2] == "close")) {
        rc = san_tape_door(d, unit, a[2] == "open", &err);
    } else if (cmd == "offline" && a.size() == 3 && (a[2] == "on" || a[2] == "off")) {
        rc = san_tape_offline(d, unit, a[2] == "on", &err);
    } else if (cmd == "log" && a.size() == 3 && (a[2] == "on" || a[2] == "off")) {
        rc = san_tape_log(d, unit, a[2] == "on", &err);
    } else if (cmd == "log" && a.size() == 3 && a[2] == "show") {
        // A log that cannot be opened prints nothing and still exits 0, so a unit without a log
        // file is no error here.
        FILE *f = fopen(san_tape_log_path(d, unit).c_str(), "r");
        if (!f) return 0;
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, f)) > 0) fwrite(buf, 1, n, stdout);
        fclose(f);
        return 0;
    } else if (cmd == "fault" && a.size() == 4 && a[2] == "add") {
        san_fault f;
        std::string why;
        // The whole fault text is checked before the add call, so a bad item exits 2 with no fault
        // added.
        if (!parse_fault_text(a[3], &f, &why)) return usage(why);
        rc = san_tape_fault_add(d, unit, f, &err);
        // A positive result is a success that carries a number: it is printed, then set to 0 so
        // that the shared check below does not report it as a failure.
        if (rc > 0) printf("%d\n", rc), rc = 0;
    } else if (cmd == "fault" && a.size() == 3 && a[2] == "list") {
        std::vector<san_fault> fs;
        rc = san_tape_fault_list(d, unit, &fs, &err);
        // Values print as plain decimals, and kind as its enum number, not its word: a fault added
        // with opcode=0A is listed with opcode 10.
        for (auto &f : fs)
            printf("kind %d key %d asc %d ascq %d count %d skip %d opcode %d\n", int(f.kind), f.key, f.asc, f.ascq,
                   f.count, f.skip, f.opcode);
    } else if (cmd == "fault" && a.size() == 3 && a[2] == "clear") {
        rc = san_tape_fault_clear(d, unit, &err);
    } else {
        // Reached by a known command with the wrong number of words or a word outside its choices,
        // such as "door UNIT ajar".
        return wrong_words(cmd);
    }
    // Every branch that did not return leaves its result in rc and, on failure, its message in
    // err.
    if (rc != 0) {
        fprintf(stderr, "san-tape: %s\n", err.c_str());
        return 1;
    }
    return 0;
}
