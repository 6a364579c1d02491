/*
 * A program that includes three headers and just exits with 0.
 */
#include "top.h"
#include "check.h"
#include "base_testutil.h"
int main(void) { return 0; }
