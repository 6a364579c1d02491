// The ring index: a B-tree of order 5 keyed by device number, whose deleted keys stay in place.
#include <bit>
#include <cstdlib>
#include <vector>

#include "tle_cmdq.h"
#include "tle_log.h"

namespace {

constexpr int kMaxKeys = 4;

uint32_t bit(int i) {
    return 1u << i;
}

// One key travelling through an insertion, with its ring and live bit.
struct Entry {
    int32_t key;
    COMMAND_Q *q;
    bool live;
};

void put(btree_struct *n, int i, const Entry &e) {
    n->key[i] = e.key;
    n->CmdQ[i] = e.q;
    if (e.live)
        n->stored |= bit(i);
    else
        n->stored &= ~bit(i);
}

Entry get(const btree_struct *n, int i) {
    return {n->key[i], n->CmdQ[i], (n->stored & bit(i)) != 0};
}

void set_child(btree_struct *n, int i, btree_struct *child) {
    n->ptr[i] = child;
    if (child) child->parent = n;
}

}  // namespace

btree_struct *BTree_New() {
    auto *n = static_cast<btree_struct *>(calloc(1, sizeof(btree_struct)));
    if (n == nullptr) TLEDebugMsg(__FILE__, __LINE__, "BtreeNew: mem alloc failed");
    return n;
}

btree_struct *BTree_Find(btree_struct *root, int32_t key, int *pos, COMMAND_Q **ppCmdQ) {
    if (pos) *pos = -1;
    if (ppCmdQ) *ppCmdQ = nullptr;
    btree_struct *node = root;
    while (node) {
        int i = 0;
        for (; i < node->count; ++i) {
            if (key == node->key[i]) {
                // Keys are unique: one that is here but not live is nowhere else either.
                if (node->stored & bit(i)) {
                    if (pos) *pos = i;
                    if (ppCmdQ) *ppCmdQ = node->CmdQ[i];
                }
                return node;
            }
            if (key < node->key[i]) break;
        }
        if (node->ptr[i] == nullptr) return node;
        node = node->ptr[i];
    }
    return node;
}

btree_struct *BTree_Add(btree_struct *root, int32_t key, COMMAND_Q *pCmdQ, int *pos) {
    if (root == nullptr) return nullptr;
    btree_struct *node = BTree_Find(root, key, nullptr, nullptr);
    for (int i = 0; i < node->count; ++i) {
        if (node->key[i] == key) {  // live: a new ring; deleted: revived in place
            node->stored |= bit(i);
            node->CmdQ[i] = pCmdQ;
            if (pos) *pos = i;
            return node;
        }
    }

    // Every node a split needs is had first, so running out of memory leaves the tree as it was.
    size_t need = 0;
    for (btree_struct *n = node; n && n->count == kMaxKeys; n = n->parent) need += n->parent ? 1 : 2;
    std::vector<btree_struct *> spare;
    for (size_t i = 0; i < need; ++i) {
        btree_struct *n = BTree_New();
        if (n == nullptr) {
            for (btree_struct *s : spare) free(s);
            return nullptr;
        }
        spare.push_back(n);
    }

    Entry item{key, pCmdQ, true};
    btree_struct *right = nullptr;  // the child to the right of item
    bool carrying_new = true;       // item is the key being added
    btree_struct *at = nullptr;
    int at_pos = -1;
    for (btree_struct *target = node;;) {
        int i = 0;
        while (i < target->count && target->key[i] < item.key) ++i;
        if (target->count < kMaxKeys) {
            for (int k = target->count; k > i; --k) {
                put(target, k, get(target, k - 1));
                target->ptr[k + 1] = target->ptr[k];
            }
            put(target, i, item);
            set_child(target, i + 1, right);
            ++target->count;
            if (carrying_new) {
                at = target;
                at_pos = i;
            }
            break;
        }
        // Split five keys: two stay, the middle goes up, two move into a new node on the right.
        Entry keys[kMaxKeys + 1];
        btree_struct *kids[kMaxKeys + 2];
        for (int k = 0, s = 0; k <= kMaxKeys; ++k) keys[k] = k == i ? item : get(target, s++);
        for (int k = 0, s = 0; k <= kMaxKeys + 1; ++k) kids[k] = k == i + 1 ? right : target->ptr[s++];
        btree_struct *split = spare.back();
        spare.pop_back();
        target->stored = 0;
        for (int k = 0; k < 2; ++k) put(target, k, keys[k]);
        for (int k = 2; k < kMaxKeys; ++k) {
            target->key[k] = 0;
            target->CmdQ[k] = nullptr;
        }
        for (int k = 0; k < 3; ++k) set_child(target, k, kids[k]);
        target->ptr[3] = target->ptr[4] = nullptr;
        target->count = 2;
        for (int k = 0; k < 2; ++k) put(split, k, keys[k + 3]);
        for (int k = 0; k < 3; ++k) set_child(split, k, kids[k + 3]);
        split->count = 2;
        if (carrying_new && i != 2) {
            at = i < 2 ? target : split;
            at_pos = i < 2 ? i : i - 3;
            carrying_new = false;
        }
        if (target->parent == nullptr) {
            btree_struct *up = spare.back();
            spare.pop_back();
            set_child(up, 0, target);
        }
        split->parent = target->parent;
        item = keys[2];
        right = split;
        target = target->parent;
    }
    if (pos) *pos = at_pos;
    return at;
}

void BTree_Del(btree_struct *node, int pos) {
    if (node && pos >= 0 && pos < node->count) node->stored &= ~bit(pos);
}

int BTree_Count(btree_struct *root) {
    if (root == nullptr) return 0;
    int n = std::popcount(root->stored & 0xFu);
    for (int i = 0; i <= root->count; ++i) n += BTree_Count(root->ptr[i]);
    return n;
}

void BTree_Free(btree_struct *root) {
    if (root == nullptr) return;
    for (int i = 0; i <= root->count; ++i) BTree_Free(root->ptr[i]);
    free(root);
}
