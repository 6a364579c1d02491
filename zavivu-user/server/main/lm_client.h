// The library-manager client's registration (its module replaces lm_client_stub.cpp).
#pragma once
// Marks the library-manager client registered; 0.
int init_main();
