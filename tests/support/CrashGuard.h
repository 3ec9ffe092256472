#pragma once

// Wine reports a crashed program as a success: every test, benchmark and demo program ends
// itself with a failing code of its own on an unhandled exception instead.
#include <windows.h>

#include <cstdio>

inline UINT& crashExitCode()
{
    static UINT code = 3;
    return code;
}

inline LONG WINAPI terminateOnUnhandledException (EXCEPTION_POINTERS* info)
{
    std::fprintf (stderr, "unhandled exception 0x%08lx: program terminated\n",
                  info != nullptr ? info->ExceptionRecord->ExceptionCode : 0ul);
    std::fflush (stderr);
    TerminateProcess (GetCurrentProcess(), crashExitCode());
    return EXCEPTION_EXECUTE_HANDLER;
}

inline void installCrashGuard (UINT exitCode)
{
    crashExitCode() = exitCode;
    SetUnhandledExceptionFilter (terminateOnUnhandledException);
}
