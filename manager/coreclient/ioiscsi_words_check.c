/* The request words of the iSCSI target-module commands as the Linux ioctl encoding makes them
 * (write direction, type 0, the record length as the size), against the words the client sends. */
#include <linux/ioctl.h>
#include <stdio.h>

struct word {
    unsigned nr;
    unsigned long linux_word, sent;
};

#define W(nr, len, sent) {nr, (unsigned long)_IOW(0, nr, char[len]), sent}

int main(void) {
    const struct word words[] = {
        W(150, 8, 0x40080096UL),   W(151, 228, 0x40E40097UL), W(152, 464, 0x41D00098UL),
        W(153, 236, 0x40EC0099UL), W(154, 228, 0x40E4009AUL), W(155, 452, 0x41C4009BUL),
        W(156, 452, 0x41C4009CUL), W(157, 228, 0x40E4009DUL), W(158, 224, 0x40E0009EUL),
    };
    int bad = 0;
    for (unsigned i = 0; i < sizeof words / sizeof words[0]; ++i)
        if (words[i].linux_word != words[i].sent) {
            printf("request %u: _IOW gives 0x%08lx, the client sends 0x%08lx\n", words[i].nr, words[i].linux_word,
                   words[i].sent);
            bad = 1;
        }
    if (!bad) printf("9 request words agree\n");
    return bad;
}
