/* Independent reader and writer of the difference archive's record files on libtirpc, with codecs
 * written here from the record tables (no code shared with the system's):
 *   qxdiffarc-tirpc dump FILE   prints the record: "inst r0 r1 r2 r3 r4 t n d c", then per list
 *                               "list K COUNT" and each node as "node DEPTH OP NAME", "a NAME=VALUE"
 *                               (first list) and "b NAME=VALUE" (second list) lines; exit 1 when it
 *                               does not decode
 *   qxdiffarc-tirpc make FILE   writes a record with instances 1 2 3 4 and, in its first list, a node
 *                               "Tessel" (op 4) holding "VirtualDevs" (op 3, a=1, b=2) holding an
 *                               insert "VirtualDev" with id=7; its last list holds one delete "X". */
#include <rpc/rpc.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

struct attr {
    char *name, *value;
};
struct node {
    int op;
    char *name;
    u_int na;
    struct attr *a;
    u_int nb;
    struct attr *b;
    u_int nc;
    struct node *c;
};
struct rec {
    int ints[9];
    u_int n[4];
    struct node *lists[4];
};

static bool_t x_attr(XDR *x, struct attr *p) {
    return xdr_string(x, &p->name, ~0u) && xdr_string(x, &p->value, ~0u);
}
static bool_t x_node(XDR *x, struct node *p) {
    return xdr_int(x, &p->op) && xdr_string(x, &p->name, ~0u) &&
           xdr_array(x, (char **)&p->a, &p->na, ~0u, sizeof(struct attr), (xdrproc_t)x_attr) &&
           xdr_array(x, (char **)&p->b, &p->nb, ~0u, sizeof(struct attr), (xdrproc_t)x_attr) &&
           xdr_array(x, (char **)&p->c, &p->nc, ~0u, sizeof(struct node), (xdrproc_t)x_node);
}
static bool_t x_rec(XDR *x, struct rec *p) {
    for (int i = 0; i < 9; i++)
        if (!xdr_int(x, &p->ints[i])) return FALSE;
    for (int k = 0; k < 4; k++)
        if (!xdr_array(x, (char **)&p->lists[k], &p->n[k], ~0u, sizeof(struct node), (xdrproc_t)x_node))
            return FALSE;
    return TRUE;
}

static int rd(void *h, void *buf, int len) {
    size_t n = fread(buf, 1, (size_t)len, (FILE *)h);
    return n == 0 ? -1 : (int)n;
}
static int wr(void *h, void *buf, int len) {
    return fwrite(buf, 1, (size_t)len, (FILE *)h) == (size_t)len ? len : -1;
}

static void dump_node(const struct node *p, int depth) {
    printf("node %d %d %s\n", depth, p->op, p->name);
    for (u_int i = 0; i < p->na; i++) printf("a %s=%s\n", p->a[i].name, p->a[i].value);
    for (u_int i = 0; i < p->nb; i++) printf("b %s=%s\n", p->b[i].name, p->b[i].value);
    for (u_int i = 0; i < p->nc; i++) dump_node(&p->c[i], depth + 1);
}

int main(int argc, char **argv) {
    if (argc != 3) return 2;
    int dump = strcmp(argv[1], "dump") == 0;
    FILE *f = fopen(argv[2], dump ? "rb" : "wb");
    if (!f) return 2;
    XDR x;
    xdrrec_create(&x, 32768, 32768, (char *)f, rd, wr);
    struct rec r;
    memset(&r, 0, sizeof r);
    int rc = 0;
    if (dump) {
        x.x_op = XDR_DECODE;
        xdrrec_skiprecord(&x);
        if (!x_rec(&x, &r)) {
            printf("ERROR: the record does not decode\n");
            rc = 1;
        } else {
            printf("inst");
            for (int i = 0; i < 9; i++) printf(" %d", r.ints[i]);
            printf("\n");
            for (int k = 0; k < 4; k++) {
                printf("list %d %u\n", k, r.n[k]);
                for (u_int i = 0; i < r.n[k]; i++) dump_node(&r.lists[k][i], 0);
            }
        }
        xdr_free((xdrproc_t)x_rec, (char *)&r);
    } else {
        static struct attr a1 = {"a", "1"}, b2 = {"b", "2"}, id = {"id", "7"};
        static struct node ins = {1, "VirtualDev", 1, &id, 0, NULL, 0, NULL};
        static struct node devs = {3, "VirtualDevs", 1, &a1, 1, &b2, 1, &ins};
        static struct node top = {4, "Tessel", 0, NULL, 0, NULL, 1, &devs};
        static struct node del = {2, "X", 0, NULL, 0, NULL, 0, NULL};
        for (int i = 0; i < 4; i++) r.ints[5 + i] = i + 1;
        r.n[0] = 1;
        r.lists[0] = &top;
        r.n[3] = 1;
        r.lists[3] = &del;
        x.x_op = XDR_ENCODE;
        rc = x_rec(&x, &r) && xdrrec_endofrecord(&x, TRUE) ? 0 : 1;
    }
    xdr_destroy(&x);
    fclose(f);
    return rc;
}
