// Entry point of every test program. Wine reports a crashed program as a success, so a crash
// must end the process with a failing code of its own.
#include <gtest/gtest.h>

#include <windows.h>

#include "CrashGuard.h"

#include <cstdio>
#include <exception>

int main (int argc, char** argv)
{
    installCrashGuard (3);
    std::set_terminate ([] { std::fputs ("std::terminate: test program terminated\n", stderr);
                             std::fflush (stderr);
                             TerminateProcess (GetCurrentProcess(), 4); });
    testing::InitGoogleTest (&argc, argv);
    return RUN_ALL_TESTS();
}
