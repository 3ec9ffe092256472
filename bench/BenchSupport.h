#pragma once

// Shared by the benchmark programs: the clock, statistics, table printing and the crash guard.
#include <windows.h>

#include "CrashGuard.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace bench
{
    // QueryPerformanceCounter is one clock for every process on the machine (also under Wine),
    // so a client's stamp and the server's can be subtracted.
    inline std::int64_t now()
    {
        LARGE_INTEGER t;
        QueryPerformanceCounter (&t);
        return t.QuadPart;
    }

    inline double ticksPerSecond()
    {
        LARGE_INTEGER f;
        QueryPerformanceFrequency (&f);
        return (double) f.QuadPart;
    }

    inline double toMicroseconds (std::int64_t ticks) { return (double) ticks * 1.0e6 / ticksPerSecond(); }
    inline double toNanoseconds (std::int64_t ticks)  { return (double) ticks * 1.0e9 / ticksPerSecond(); }
    inline double toMilliseconds (std::int64_t ticks) { return (double) ticks * 1.0e3 / ticksPerSecond(); }

    // The value below which a fraction q of the samples lie (nearest rank).
    inline double quantile (std::vector<double> values, double q)
    {
        if (values.empty())
            return 0.0;
        std::sort (values.begin(), values.end());
        const auto rank = (size_t) std::min ((double) values.size() - 1, q * (double) values.size());
        return values[rank];
    }

    inline double median (const std::vector<double>& values) { return quantile (values, 0.5); }
    inline double maximum (const std::vector<double>& values)
    {
        return values.empty() ? 0.0 : *std::max_element (values.begin(), values.end());
    }

    // A Markdown table, so the output can be pasted as it is.
    inline void printRow (const std::vector<std::string>& cells)
    {
        std::string line = "|";
        for (const auto& c : cells)
            line += " " + c + " |";
        std::printf ("%s\n", line.c_str());
    }

    inline void printHeader (const std::vector<std::string>& cells)
    {
        printRow (cells);
        std::string line = "|";
        for (size_t i = 0; i < cells.size(); ++i)
            line += "---|";
        std::printf ("%s\n", line.c_str());
    }

    inline std::string format (const char* pattern, double value)
    {
        char text[64];
        std::snprintf (text, sizeof (text), pattern, value);
        return text;
    }

    inline std::string ratio (double measured, double limit)
    {
        return limit > 0.0 ? format ("%.2f", measured / limit) : "-";
    }

    // Wine maps / to Z:.
    inline std::string windowsPath (const char* unixPath)
    {
        std::string path = "Z:";
        for (const char* c = unixPath; *c != 0; ++c)
            path += (*c == '/') ? '\\' : *c;
        return path;
    }

    inline void fail (const char* what)
    {
        std::fprintf (stderr, "benchmark failed: %s\n", what);
        std::fflush (stderr);
        TerminateProcess (GetCurrentProcess(), 2);
    }

    // A program started in a process of its own; ended by its handle if it is still running.
    class ChildProcess
    {
    public:
        explicit ChildProcess (std::string commandLine)
        {
            STARTUPINFOA startup {};
            startup.cb = sizeof (startup);
            PROCESS_INFORMATION info {};
            if (CreateProcessA (nullptr, commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &info))
            {
                process = info.hProcess;
                CloseHandle (info.hThread);
            }
            else
            {
                std::fprintf (stderr, "cannot start %s (error %lu)\n", commandLine.c_str(), (unsigned long) GetLastError());
                fail ("a client process did not start");
            }
        }

        ~ChildProcess()
        {
            if (process == nullptr)
                return;
            if (WaitForSingleObject (process, 0) == WAIT_TIMEOUT)
                TerminateProcess (process, 99);
            CloseHandle (process);
        }

        ChildProcess (const ChildProcess&) = delete;
        ChildProcess& operator= (const ChildProcess&) = delete;

        bool hasEnded() const { return process != nullptr && WaitForSingleObject (process, 0) == WAIT_OBJECT_0; }

        // The exit code once it has ended within timeoutMs, otherwise STILL_ACTIVE.
        DWORD wait (DWORD timeoutMs) const
        {
            DWORD code = STILL_ACTIVE;
            if (process != nullptr && WaitForSingleObject (process, timeoutMs) == WAIT_OBJECT_0)
                GetExitCodeProcess (process, &code);
            return code;
        }

    private:
        HANDLE process = nullptr;
    };

    inline void guardAgainstCrashes()
    {
        installCrashGuard (3);
        setvbuf (stdout, nullptr, _IONBF, 0);
    }
}
