// The differ and patcher: patch(b, diff(a, b)) = a over chains of random edits of full documents, the
// shape of a difference, and differences that do not apply.
#include <gtest/gtest.h>
#include <libxml/tree.h>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "qlnxml_diff.h"
#include "qlnxml_fixture.h"
#include "qlnxml_model.h"

namespace {

using namespace qlnxml;

// Records are compared through their canonical text, so the tests need no field-by-field
// comparison. EXPECT is used because ASSERT cannot stand in a function that returns a value.
std::string bytesOf(FileKind kind, const void *rec) {
    std::string out, why;
    EXPECT_TRUE(writeDocument(kind, rec, &out, &why)) << why;
    return out;
}

// Every element below n in document order, a parent before its children; n itself is not included.
std::vector<xmlNode *> allElements(xmlNode *n) {
    std::vector<xmlNode *> out;
    for (xmlNode *c = n->children; c; c = c->next)
        if (c->type == XML_ELEMENT_NODE) {
            out.push_back(c);
            for (xmlNode *d : allElements(c)) out.push_back(d);
        }
    return out;
}

// One random edit of the document's tree: an attribute changed or removed, an element removed,
// copied or moved before a sibling. Null when the edited text does not read back.
void *randomEdit(FileKind kind, const void *rec, std::mt19937 &rng) {
    std::string text = bytesOf(kind, rec), why;
    xmlDoc *doc = parseXmlText(text.data(), text.size(), &why);
    if (!doc) return nullptr;
    xmlNode *root = xmlDocGetRootElement(doc);
    std::vector<xmlNode *> els = allElements(root);
    // The root joins the candidates for attribute edits; the cases that remove, copy or move an
    // element skip it.
    els.push_back(root);
    xmlNode *e = els[rng() % els.size()];
    std::vector<xmlAttr *> attrs;
    for (xmlAttr *a = e->properties; a; a = a->next) attrs.push_back(a);
    // Six equal chances, two of them for changing an attribute. An edit that cannot be made on the
    // chosen element does nothing, and the document comes back as it was.
    switch (rng() % 6) {
    case 0:
    case 1:
        if (!attrs.empty()) {
            xmlAttr *a = attrs[rng() % attrs.size()];
            xmlChar *v = xmlNodeGetContent(reinterpret_cast<xmlNode *>(a));
            std::string nv = reinterpret_cast<const char *>(v);
            xmlFree(v);
            const char *numbers[] = {"0", "1", "7", "42"};
            // A value starting with a digit gets a small number, so that many numeric fields still
            // read; other text grows by one letter. The number drawn may equal the old value.
            nv = !nv.empty() && isdigit(static_cast<unsigned char>(nv[0])) ? numbers[rng() % 4] : nv + "z";
            xmlSetProp(e, a->name, reinterpret_cast<const xmlChar *>(nv.c_str()));
        }
        break;
    case 2:
        if (!attrs.empty()) xmlRemoveProp(attrs[rng() % attrs.size()]);
        break;
    case 3:
        if (e != root) {
            xmlUnlinkNode(e);
            xmlFreeNode(e);
        }
        break;
    case 4:
        // The copy is deep and lands right after its source. Whether two such siblings may stand
        // is left to the reader.
        if (e != root) xmlAddNextSibling(e, xmlCopyNode(e, 1));
        break;
    default:
        // An element with nothing before it is already first, so there is nothing to move.
        if (e != root && e->prev) {
            xmlNode *first = e->parent->children;
            while (first && first->type != XML_ELEMENT_NODE) first = first->next;
            // The earlier sibling may have been plain text, in which case e is itself the first
            // element.
            if (first && first != e) {
                xmlUnlinkNode(e);
                xmlAddPrevSibling(first, e);
            }
        }
        break;
    }
    xmlChar *mem = nullptr;
    int size = 0;
    xmlDocDumpMemory(doc, &mem, &size);
    xmlFreeDoc(doc);
    // Reading the edited text back filters the edits: only a document that the reader accepts
    // becomes a new version.
    void *out = readDocument(kind, reinterpret_cast<const char *>(mem), size_t(size), "test", "edit");
    xmlFree(mem);
    return out;
}

// Sends a record of unknown type to the public function of its kind, so the tests use the same
// entry points as callers do. The two functions below do likewise.
int diffOf(FileKind kind, const void *a, const void *b, XMLDiffList *l) {
    switch (kind) {
    case FileKind::Tessel:
        return xdDiffTessel(static_cast<const Tessel *>(a), static_cast<const Tessel *>(b), l);
    case FileKind::Dynamic:
        return diffDTessel(static_cast<const DynamicInfo *>(a), static_cast<const DynamicInfo *>(b), l);
    case FileKind::NASConfig:
        return xdDiffNASConfig(static_cast<const NASConfig *>(a), static_cast<const NASConfig *>(b), l);
    default:
        return xdDiffWindowsClientList(static_cast<const WindowsClientList *>(a),
                                       static_cast<const WindowsClientList *>(b), l);
    }
}
int insertOf(FileKind kind, const void *a, XMLDiffList *l) {
    switch (kind) {
    case FileKind::Tessel:
        return xdInsertTessel(static_cast<const Tessel *>(a), l);
    case FileKind::Dynamic:
        return insertDTessel(static_cast<const DynamicInfo *>(a), l);
    case FileKind::NASConfig:
        return xdInsertNASConfig(static_cast<const NASConfig *>(a), l);
    default:
        return xdInsertWindowsClientList(static_cast<const WindowsClientList *>(a), l);
    }
}
int patchOf(FileKind kind, void *rec, const XMLNode_diff *n) {
    switch (kind) {
    case FileKind::Tessel:
        return xdPatchDiffTessel(static_cast<Tessel *>(rec), n);
    case FileKind::Dynamic:
        return xdPatchDiffDTessel(static_cast<DynamicInfo *>(rec), n);
    case FileKind::NASConfig:
        return xdPatchDiffNASConfig(static_cast<NASConfig *>(rec), n);
    default:
        return xdPatchDiffWindowsClientList(static_cast<WindowsClientList *>(rec), n);
    }
}

TEST(bvnmgr_differ, PatchOfTheDifferenceGivesTheNewVersionOverRandomEdits) {
    struct {
        FileKind kind;
        int edits;
    } kinds[] = {{FileKind::Tessel, 200}, {FileKind::Dynamic, 50}, {FileKind::NASConfig, 50},
                 {FileKind::WindowsClientList, 5}};
    for (auto &k : kinds) {
        SCOPED_TRACE(fileKindName(k.kind));
        // A fixed seed makes a failing chain of edits repeat exactly.
        std::mt19937 rng(20261218);
        void *b = qlnxml_test::fullDocument(k.kind);
        ASSERT_NE(nullptr, b);
        int done = 0, tries = 0;
        // Refused edits and edits without effect do not count, so tries are capped at 20 per
        // wanted edit: 4000 for the 200 of Tessel. The check after the loop notices a chain that
        // fell short.
        while (done < k.edits && tries++ < k.edits * 20) {
            void *a = randomEdit(k.kind, b, rng);
            if (!a) continue;
            // Both texts are taken before the patch, because it rewrites b in place.
            std::string want = bytesOf(k.kind, a), before = bytesOf(k.kind, b);
            XMLDiffList l;
            int rc = diffOf(k.kind, a, b, &l);
            // An edit that leaves the text the same must give no difference at all, rather than an
            // empty one.
            ASSERT_EQ(want == before ? 0 : 1, rc);
            if (rc == 1) {
                ASSERT_EQ(1u, l.count);
                // The patched b is the base of the next edit, so an error in one step would be
                // carried along and show up later in the chain.
                ASSERT_EQ(0, patchOf(k.kind, b, &l.nodes[0])) << "edit " << done;
                ASSERT_EQ(want, bytesOf(k.kind, b)) << "edit " << done;
                done++;
            }
            xdFreeDiffList(&l);
            // The whole document as one insert gives it on any record of the kind.
            if (done % 25 == 0) {
                void *other = qlnxml_test::fullDocument(k.kind, true);
                // The list can be reused after its release, since the differ empties it before
                // filling it.
                ASSERT_EQ(1, insertOf(k.kind, a, &l));
                ASSERT_EQ(0, patchOf(k.kind, other, &l.nodes[0]));
                EXPECT_EQ(want, bytesOf(k.kind, other));
                xdFreeDiffList(&l);
                qlnxml_test::freeDoc(k.kind, other);
            }
            qlnxml_test::freeDoc(k.kind, a);
        }
        EXPECT_EQ(k.edits, done);
        qlnxml_test::freeDoc(k.kind, b);
    }
}

// The wire shape other programs read: codes, identities and the removal marker.
TEST(bvnmgr_differ, TheShapeOfADifference) {
    // A format string: conf fills in the id, which is 7 for both versions, and the name. The equal
    // id makes the two devices match as one.
    const std::string dev = "<VirtualDevs><VirtualDev id=\"%d\" name=\"%s\" type=\"1\" firstSector=\"0\" "
                            "lastSector=\"9\"/></VirtualDevs>";
    auto conf = [&](const char *name, const char *root) {
        char body[512];
        snprintf(body, sizeof body, dev.c_str(), 7, name);
        return qlnxml_test::parseTessel(body, root);
    };
    // The versions differ in three ways: port is new in a, ipAddress exists only in b, and the
    // device's name goes from old to new.
    Tessel *b = conf("old", "ipAddress=\"10.0.0.1\""), *a = conf("new", "port=\"99\"");
    ASSERT_NE(nullptr, a);
    ASSERT_NE(nullptr, b);
    XMLDiffList l;
    ASSERT_EQ(1, xdDiffTessel(a, b, &l));
    const XMLNode_diff &root = l.nodes[0];
    EXPECT_EQ(XD_OP_MODIFY, root.op);
    EXPECT_STREQ("Tessel", root.nodeName);
    std::map<std::string, std::string> changed;
    // Collected in a map, so the test does not depend on the order of the changed attributes.
    for (uint32_t i = 0; i < root.attrs2_len; i++) changed[root.attrs2_val[i].attrName] = root.attrs2_val[i].attrValue;
    EXPECT_EQ("99", changed["port"]);
    EXPECT_EQ(XD_ATTR_REMOVED, changed["ipAddress"]);
    ASSERT_EQ(1u, root.children_len);
    const XMLNode_diff &list = root.children_val[0];
    // The list has no attribute changes of its own, so it appears only as the way down to the
    // device.
    EXPECT_EQ(XD_OP_DESCEND, list.op);
    EXPECT_STREQ("VirtualDevs", list.nodeName);
    ASSERT_EQ(1u, list.children_len);
    const XMLNode_diff &d = list.children_val[0];
    EXPECT_EQ(XD_OP_MODIFY, d.op);
    // Identity holds the key attribute alone, and attrs2 only what changed: type and the sectors
    // are equal and must not appear.
    ASSERT_EQ(1u, d.attrs_len);
    EXPECT_STREQ("id", d.attrs_val[0].attrName);
    EXPECT_STREQ("7", d.attrs_val[0].attrValue);
    ASSERT_EQ(1u, d.attrs2_len);
    EXPECT_STREQ("name", d.attrs2_val[0].attrName);
    EXPECT_STREQ("new", d.attrs2_val[0].attrValue);
    xdFreeDiffList(&l);
    // Equal records: nothing.
    EXPECT_EQ(0, xdDiffTessel(a, a, &l));
    EXPECT_EQ(0u, l.count);
    freeTessel(a);
    freeTessel(b);
}

TEST(bvnmgr_differ, ADifferenceThatDoesNotApplyChangesNothing) {
    Tessel *t = qlnxml_test::parseTessel(
        "<VirtualDevs><VirtualDev id=\"7\" name=\"d\" type=\"1\" firstSector=\"0\" lastSector=\"9\"/></VirtualDevs>");
    ASSERT_NE(nullptr, t);
    std::string before = bytesOf(FileKind::Tessel, t);
    // The texts are writable arrays because the wire records hold char pointers. Stack storage
    // will do, as the patcher does not free the difference. The control text is split in two
    // literals, since "\x02b" would be read as one longer hex escape.
    char tessel[] = "Tessel", devs[] = "VirtualDevs", dev[] = "VirtualDev", id[] = "id", eight[] = "8",
         seven[] = "7", bad[] = "x=\"1\" y", unknown[] = "colour", red[] = "red", pos[] = "#pos",
         zero[] = "0", nameAttr[] = "name", control[] = "a\x02" "b", notUtf8[] = "\xff\xfe", typeAttr[] = "type",
         one[] = "1", first[] = "firstSector", last[] = "lastSector", nine[] = "9", fine[] = "e";
    // The injected name would add a second attribute if it were pasted into text. The unknown one
    // is a valid XML name, so the tree accepts it and the refusal has to come from reading the
    // records.
    XMLAttr_diff missing{id, eight}, present{id, seven}, injected{bad, red}, nosuch{unknown, red}, at{pos, zero};
    // Texts a file could not carry, which the patched records must not take either.
    XMLAttr_diff ctlName{nameAttr, control}, rawName{nameAttr, notUtf8};
    // The device list is keyless: named by its place among its kind.
    char nth[] = "#n";
    XMLAttr_diff firstList{nth, zero};
    // A complete device apart from its name, with place 1, right after device 7. Only the control
    // character stands in the way of this insert.
    XMLAttr_diff newDev[] = {{id, eight}, {nameAttr, control}, {typeAttr, one},
                             {first, zero}, {last, nine},       {pos, one}};
    auto node = [](int32_t op, char *n, XMLAttr_diff *attrs, uint32_t na, XMLAttr_diff *attrs2, uint32_t na2,
                   XMLNode_diff *kids, uint32_t nk) {
        XMLNode_diff d{};
        d.op = op;
        d.nodeName = n;
        d.attrs_len = na;
        d.attrs_val = attrs;
        d.attrs2_len = na2;
        d.attrs2_val = attrs2;
        d.children_len = nk;
        d.children_val = kids;
        return d;
    };
    XMLNode_diff delMissing = node(XD_OP_DELETE, dev, &missing, 1, nullptr, 0, nullptr, 0);
    XMLNode_diff modInjected = node(XD_OP_MODIFY, dev, &present, 1, &injected, 1, nullptr, 0);
    XMLNode_diff modUnknown = node(XD_OP_MODIFY, dev, &present, 1, &nosuch, 1, nullptr, 0);
    // The device exists, so the search succeeds and the unknown code itself must cause the
    // refusal.
    XMLNode_diff badOp = node(99, dev, &present, 1, nullptr, 0, nullptr, 0);
    // Carries an id but no place among the siblings.
    XMLNode_diff insNoPos = node(XD_OP_INSERT, dev, &present, 1, nullptr, 0, nullptr, 0);
    // The opposite: a valid place but none of a device's attributes, so the element can be built
    // and must fail on reading.
    XMLNode_diff insIncomplete = node(XD_OP_INSERT, dev, &at, 1, nullptr, 0, nullptr, 0);
    XMLNode_diff modControl = node(XD_OP_MODIFY, dev, &present, 1, &ctlName, 1, nullptr, 0);
    XMLNode_diff modNotUtf8 = node(XD_OP_MODIFY, dev, &present, 1, &rawName, 1, nullptr, 0);
    XMLNode_diff insControl = node(XD_OP_INSERT, dev, newDev, 6, nullptr, 0, nullptr, 0);
    XMLNode_diff cases[][2] = {{delMissing, {}}, {modInjected, {}}, {modUnknown, {}}, {badOp, {}},
                               {insNoPos, {}},   {insIncomplete, {}}, {modControl, {}}, {modNotUtf8, {}},
                               {insControl, {}}};
    for (auto &c : cases) {
        // Each case is wrapped in the path from the root through the device list, so that it
        // reaches the level where devices are matched.
        XMLNode_diff inDevs = node(XD_OP_DESCEND, devs, &firstList, 1, nullptr, 0, &c[0], 1);
        XMLNode_diff top = node(XD_OP_DESCEND, tessel, nullptr, 0, nullptr, 0, &inDevs, 1);
        EXPECT_EQ(-1, xdPatchDiffTessel(t, &top)) << c[0].op;
        // Checked after every case, because one damaged record would spoil the cases that follow.
        EXPECT_EQ(before, bytesOf(FileKind::Tessel, t));
    }
    // Another root, a delete of the root, a whole document of another root, and a nesting deeper than
    // the records carry.
    XMLNode_diff other = node(XD_OP_DESCEND, devs, nullptr, 0, nullptr, 0, nullptr, 0);
    // The name fits the root here, so the code alone makes it fail.
    XMLNode_diff delRoot = node(XD_OP_DELETE, tessel, nullptr, 0, nullptr, 0, nullptr, 0);
    XMLNode_diff insOther = node(XD_OP_INSERT, devs, nullptr, 0, nullptr, 0, nullptr, 0);
    EXPECT_EQ(-1, xdPatchDiffTessel(t, &other));
    EXPECT_EQ(-1, xdPatchDiffTessel(t, &delRoot));
    EXPECT_EQ(-1, xdPatchDiffTessel(t, &insOther));
    // Sized up front, as each node points at the next one inside the same vector, and growth would
    // move them.
    std::vector<XMLNode_diff> chain(100);
    for (size_t i = 0; i < chain.size(); i++)
        chain[i] = node(XD_OP_DESCEND, i == 0 ? tessel : devs, nullptr, 0, nullptr, 0,
                        i + 1 < chain.size() ? &chain[i + 1] : nullptr, i + 1 < chain.size() ? 1 : 0);
    EXPECT_EQ(-1, xdPatchDiffTessel(t, &chain[0]));
    EXPECT_EQ(before, bytesOf(FileKind::Tessel, t));
    // The refused insert with a name a file carries applies.
    newDev[1].attrValue = fine;
    // insControl points at newDev, so it already carries the corrected name and needs no
    // rebuilding. This shows that the name alone caused the earlier refusal.
    XMLNode_diff inDevs = node(XD_OP_DESCEND, devs, &firstList, 1, nullptr, 0, &insControl, 1);
    XMLNode_diff top = node(XD_OP_DESCEND, tessel, nullptr, 0, nullptr, 0, &inDevs, 1);
    ASSERT_EQ(0, xdPatchDiffTessel(t, &top)) << lastRefusal();
    ASSERT_EQ(2, t->virtualDevCount);
    // Place 1 puts the new device behind the existing one, at index 1.
    EXPECT_STREQ("e", t->virtualDevs[1]->name);
    freeTessel(t);
}

// The patched records are read as a tree, never as text: a result whose file would exceed the reader's
// 64 MiB is refused all the same, though each value alone is within its limits.
TEST(bvnmgr_differ, APatchWhoseFileWouldExceedTheSizeLimitIsRefused) {
    std::string body = "<VirtualDevs>";
    for (int id = 1; id <= 190; id++)
        body += "<VirtualDev id=\"" + std::to_string(id) +
                "\" name=\"d\" type=\"1\" firstSector=\"0\" lastSector=\"9\"/>";
    Tessel *t = qlnxml_test::parseTessel(body + "</VirtualDevs>");
    ASSERT_NE(nullptr, t);
    // Quotes are written as 6 bytes each: 190 names of 60,000 make a file of more than 64 MiB.
    std::string quotes(60000, '"');
    std::vector<std::string> ids;
    // All strings are in place before their data pointers are taken below; adding more later could
    // move them.
    for (int id = 1; id <= 190; id++) ids.push_back(std::to_string(id));
    char idAttr[] = "id", nameAttr[] = "name", devName[] = "VirtualDev", devs[] = "VirtualDevs",
         tessel[] = "Tessel", nth[] = "#n", zero[] = "0";
    // The 190 name changes share a single buffer, which keeps the test small although the
    // resulting text would be large.
    std::vector<XMLAttr_diff> idents(190), names(190, XMLAttr_diff{nameAttr, quotes.data()});
    std::vector<XMLNode_diff> mods(190);
    for (size_t i = 0; i < mods.size(); i++) {
        idents[i] = {idAttr, ids[i].data()};
        mods[i] = XMLNode_diff{};
        mods[i].op = XD_OP_MODIFY;
        mods[i].nodeName = devName;
        mods[i].attrs_len = 1;
        mods[i].attrs_val = &idents[i];
        mods[i].attrs2_len = 1;
        mods[i].attrs2_val = &names[i];
    }
    XMLAttr_diff first{nth, zero};
    // Applies the first count changes as one difference, so the same data serves a result that is
    // too large and one that fits.
    auto patch = [&](uint32_t count) {
        XMLNode_diff list{}, top{};
        list.op = XD_OP_DESCEND;
        list.nodeName = devs;
        list.attrs_len = 1;
        list.attrs_val = &first;
        list.children_len = count;
        list.children_val = mods.data();
        top.op = XD_OP_DESCEND;
        top.nodeName = tessel;
        top.children_len = 1;
        top.children_val = &list;
        return xdPatchDiffTessel(t, &top);
    };
    // Each change is charged 4 + 4 + 360,000 bytes. 186 of them take 66,961,488, and the next
    // would pass the limit of 67,108,864.
    EXPECT_EQ(-1, patch(190));
    // The refusal comes after many names were already changed in the scratch tree, yet the record
    // shows none of it.
    EXPECT_STREQ("d", t->virtualDevs[189]->name);
    // 150 changes take 54,001,200 bytes and fit, so neither the long names nor the quotes are the
    // reason for the refusal above.
    ASSERT_EQ(0, patch(150));
    // Index 149 is the last device changed and 150 the first left alone.
    EXPECT_EQ(quotes, t->virtualDevs[149]->name);
    EXPECT_STREQ("d", t->virtualDevs[150]->name);
    freeTessel(t);
}

}  // namespace
