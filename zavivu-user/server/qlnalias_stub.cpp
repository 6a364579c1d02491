// Stand-in of the path alias manager: no alias exists.
#include "bvntrace.h"
#include "qlnalias.h"

int startup_qlnalias() { return 0; }
void shutdown_qlnalias() {}
void test_get_all_alias_info() {
    tlog_msg(0, "==== Begin alias info ====");
    tlog_msg(0, "==== End alias info ====");
}
