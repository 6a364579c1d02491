// The array families of the simulated SAN: the registry and the built-in family tables.
#include <cstring>
#include <mutex>

#include "san.h"

namespace {

// Bytes of the T300 port descriptor (type 15). Mode 1: the host moves a unit between controllers
// with a vendor command. State 0: the port's controller serves the unit (every path, until units
// carry controller ownership).
constexpr uint8_t kT300FailoverMode = 1;
constexpr uint8_t kT300PortServes = 0;

void t300_identity(const san_unit &u, int path, int page, std::vector<uint8_t> &d, void *) {
    if (page != 0x83 || d.size() < 4) return;
    uint32_t port = u.paths[size_t(path)].rel_port;
    const uint8_t lu_port[] = {0x01, 0x04, 0, 4, 0, 0, uint8_t(port >> 8), uint8_t(port)};
    const uint8_t port_desc[] = {0x01, 0x0F, 0, 2, kT300FailoverMode, kT300PortServes};
    d.insert(d.end(), lu_port, lu_port + sizeof lu_port);
    d.insert(d.end(), port_desc, port_desc + sizeof port_desc);
    size_t n = d.size() - 4;
    d[2] = uint8_t(n >> 8);
    d[3] = uint8_t(n);
}

// Families whose identity is all data of the description keep null hooks; the names let a
// description say which array a unit stands for.
const san_family_ops kBuiltin[] = {
    {"generic", nullptr, nullptr, nullptr, nullptr},
    {"lsi", nullptr, nullptr, nullptr, nullptr},         // dual-active mode page 2Ch
    {"vantrix", nullptr, nullptr, nullptr, nullptr},     // mode page 22h, VPD page C0h
    {"t300", nullptr, t300_identity, nullptr, nullptr},  // per-path port descriptors in page 83h
    {"hsg80", nullptr, nullptr, nullptr, nullptr},       // recognised by its product id
    {"msa1000", nullptr, nullptr, nullptr, nullptr},     // by vendor and product
    {"mylex", nullptr, nullptr, nullptr, nullptr},       // by vendor
    {"hitachi", nullptr, nullptr, nullptr, nullptr},     // model and serial in INQUIRY bytes 36-47
    {"nec", nullptr, nullptr, nullptr, nullptr},         // logical-disk number in INQUIRY bytes 36-39
};

std::mutex g_family_mu;
std::vector<const san_family_ops *> &families() {
    static std::vector<const san_family_ops *> list = [] {
        std::vector<const san_family_ops *> v;
        for (const san_family_ops &f : kBuiltin) v.push_back(&f);
        return v;
    }();
    return list;
}

}  // namespace

int san_family_register(const san_family_ops *ops) {
    if (!ops || !ops->name) return -1;
    std::lock_guard<std::mutex> g(g_family_mu);
    for (auto *f : families())
        if (strcmp(f->name, ops->name) == 0) return -1;
    families().push_back(ops);
    return 0;
}

const san_family_ops *san_family_find(const std::string &name) {
    std::lock_guard<std::mutex> g(g_family_mu);
    for (auto *f : families())
        if (name == f->name) return f;
    return nullptr;
}
