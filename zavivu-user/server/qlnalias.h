// What start-up, shutdown and the control FIFO call of the path alias manager. Until it lands these are
// stand-ins (qlnalias_stub.cpp): start and stop do nothing and the alias dump is empty.
#pragma once
int startup_qlnalias();
void shutdown_qlnalias();
void test_get_all_alias_info();
