/* The configuration node's request words against the kernel's ioctl macros: every documented fixed
 * request below 16384 bytes is _IOW, _IOR or _IOWR(0, nr, a record of its length); the two longer ones
 * fold their length into the type byte. Prints each mismatch; exits 1 on any. */
#include <linux/ioctl.h>
#include <stdio.h>

unsigned long kbvconf_table_word(unsigned dir, unsigned nr, unsigned long len);
int kbvconf_table_short_forms(void);

#define W(nr, len) {1, nr, len, _IOW(0, nr, char[len])}
#define R(nr, len) {2, nr, len, _IOR(0, nr, char[len])}
#define RW(nr, len) {3, nr, len, _IOWR(0, nr, char[len])}

static const struct {
    unsigned dir, nr;
    unsigned long len, word;
} kForms[] = {
    W(3, 4),      W(16, 12),    RW(17, 56),   W(39, 144),   W(45, 4),     W(46, 12),    RW(47, 48),   W(48, 28),
    W(49, 44),    RW(50, 84),   W(51, 12),    W(52, 16),    RW(53, 20),   W(54, 24),    W(55, 24),
    W(56, 16),    W(57, 52),    W(58, 8),     W(59, 12),    RW(63, 4),    W(66, 12),    RW(67, 64),   W(101, 12),
    W(102, 140),  W(103, 24),   R(104, 4),    RW(106, 12),  W(108, 8),    W(109, 288),  W(110, 8),
    W(113, 16),   W(114, 12),   W(119, 140),  W(123, 8),    RW(126, 12),  W(135, 8),    W(136, 17),
    RW(136, 17),  RW(138, 180), W(139, 8),    W(140, 16),   RW(140, 16),  W(141, 16),   RW(141, 16),
    W(142, 16),   RW(142, 16),  W(150, 8),    W(151, 228),  W(152, 464),  W(153, 236),  W(154, 228),
    W(155, 452),  W(156, 452),  W(157, 228),  W(158, 224),  W(162, 4),
};

int main(void) {
    int bad = 0;
    unsigned i;
    for (i = 0; i < sizeof kForms / sizeof kForms[0]; ++i) {
        unsigned long ours = kbvconf_table_word(kForms[i].dir, kForms[i].nr, kForms[i].len);
        if (ours != kForms[i].word) {
            printf("command %u dir %u length %lu: table 0x%08lx, kernel 0x%08lx\n", kForms[i].nr, kForms[i].dir,
                   kForms[i].len, ours, kForms[i].word);
            bad = 1;
        }
    }
    if (kbvconf_table_short_forms() != (int)i) {
        printf("the table has %d fixed forms below 16384 bytes, the kernel list %u\n", kbvconf_table_short_forms(), i);
        bad = 1;
    }
    if (kbvconf_table_word(3, 50, 21504) != 0xD4000132UL || kbvconf_table_word(3, 68, 24592) != 0xE0100144UL) {
        printf("the long forms: 0x%08lx 0x%08lx\n", kbvconf_table_word(3, 50, 21504), kbvconf_table_word(3, 68, 24592));
        bad = 1;
    }
    printf("%u forms checked\n", i);
    return bad;
}
