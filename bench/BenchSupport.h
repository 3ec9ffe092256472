#pragma once

// Shared by the benchmark programs: the clock, statistics, table printing and the crash guard.
#include <windows.h>

#include "ChildProcess.h"
#include "CrashGuard.h"
#include "TestPaths.h"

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
    inline void fail (const char* what)
    {
        std::fprintf (stderr, "benchmark failed: %s\n", what);
        std::fflush (stderr);
        TerminateProcess (GetCurrentProcess(), 2);
    }

    // The benchmarks' client program (bench/PipeClient.cpp) in a process of its own.
    inline ChildProcess startClient (const std::string& args)
    {
        ChildProcess client (windowsPath (TARNVEL_BENCH_CLIENT_FILE), args);
        if (! client.started())
            fail ("a client process did not start");
        return client;
    }

    inline void guardAgainstCrashes()
    {
        installCrashGuard (3);
        setvbuf (stdout, nullptr, _IONBF, 0);
    }
}
