/*
 * Includes two headers; main returns 0 without using either of them.
 */
#include "low.h"

#include "mid.h"
int main(void) { return 0; }
