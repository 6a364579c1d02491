/*
 * Includes one header; main returns 0 without using it.
 */
#include "args.h"
int main(void) { return 0; }
