// Stand-in for the base runtime's thread creator until that runtime is part of the build.
#pragma once

#include <atomic>

extern std::atomic<int> giThrdCount;

// Creates one detached thread running func(arg). Returns 0 or the pthread_create error.
int CREATE_THRD(void *(*func)(void *), void *arg);
