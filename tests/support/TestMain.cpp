// Entry point of every test program. Wine reports a crashed program as a success, so a crash
// must end the process with a failing code of its own.
#include <gtest/gtest.h>

#include <windows.h>

#include <cstdio>
#include <exception>

static LONG WINAPI terminateOnCrash (EXCEPTION_POINTERS* info)
{
    std::fprintf (stderr, "unhandled exception 0x%08lx: test program terminated\n",
                  info != nullptr ? info->ExceptionRecord->ExceptionCode : 0ul);
    std::fflush (stderr);
    TerminateProcess (GetCurrentProcess(), 3);
    return EXCEPTION_EXECUTE_HANDLER;
}

int main (int argc, char** argv)
{
    SetUnhandledExceptionFilter (terminateOnCrash);
    std::set_terminate ([] { std::fputs ("std::terminate: test program terminated\n", stderr);
                             std::fflush (stderr);
                             TerminateProcess (GetCurrentProcess(), 4); });
    testing::InitGoogleTest (&argc, argv);
    return RUN_ALL_TESTS();
}
