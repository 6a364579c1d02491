/*
 * A program that includes pair.h and just exits with 0.
 */
#include "pair.h"
int main(void) { return 0; }
