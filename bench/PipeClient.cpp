// bench-pipe-client: the pipe client process of the pipe benchmarks, for the receiver's pipe and
// the bare loop's alike.
//
//   bench-pipe-client flood PIPE COUNT   writes COUNT 3-byte messages as fast as it can
//   bench-pipe-client ping PIPE COUNT [GAP_US]
//                                        writes COUNT messages, each GAP_US after the ack of the one before
//   bench-pipe-client hold PIPE MS       connects, signals the connected event, writes nothing
//
// Exit codes: 0 done, 1 bad arguments, 2 no connection within 10 s, 3 a write failed, 4 no ack.
#include "PipeClientProtocol.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace
{
    std::int64_t now()
    {
        LARGE_INTEGER t;
        QueryPerformanceCounter (&t);
        return t.QuadPart;
    }

    HANDLE connect (const std::wstring& name)
    {
        const auto start = GetTickCount64();

        for (;;)
        {
            auto pipe = CreateFileW (name.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
            if (pipe != INVALID_HANDLE_VALUE)
                return pipe;

            const auto error = GetLastError();
            // The receiver has no instance for 600 ms after each client: keep trying.
            if ((error != ERROR_FILE_NOT_FOUND && error != ERROR_PIPE_BUSY) || GetTickCount64() - start > 10000)
                return INVALID_HANDLE_VALUE;

            Sleep (1);
        }
    }
}

int main (int argc, char** argv)
{
    if (argc != 4 && argc != 5)
        return 1;

    const std::string mode = argv[1];
    const std::string pipeName = argv[2];
    const long count = std::strtol (argv[3], nullptr, 10);
    const long gapUs = argc == 5 ? std::strtol (argv[4], nullptr, 10) : 0;

    if ((mode != "flood" && mode != "ping" && mode != "hold") || count < 0
        || (mode == "ping" && count > bench::maxPings))
        return 1;

    auto mapping = OpenFileMappingW (FILE_MAP_ALL_ACCESS, FALSE, bench::sharedMemoryName);
    auto* shared = mapping != nullptr
                 ? static_cast<bench::Shared*> (MapViewOfFile (mapping, FILE_MAP_ALL_ACCESS, 0, 0, sizeof (bench::Shared)))
                 : nullptr;
    if (shared == nullptr)
        return 1;

    const auto pipe = connect (std::wstring (pipeName.begin(), pipeName.end()));
    if (pipe == INVALID_HANDLE_VALUE)
        return 2;

    if (mode == "hold")
    {
        if (auto connected = OpenEventW (EVENT_MODIFY_STATE, FALSE, bench::connectedEventName))
        {
            SetEvent (connected);
            CloseHandle (connected);
        }
        Sleep ((DWORD) count);
        CloseHandle (pipe);
        return 0;
    }

    auto ack = mode == "ping" ? OpenEventW (SYNCHRONIZE, FALSE, bench::ackEventName) : nullptr;
    if (mode == "ping" && ack == nullptr)
        return 1;

    shared->firstWrite = now();

    for (long i = 0; i < count; ++i)
    {
        unsigned char bytes[3];
        bench::message ((int) i, bytes);

        const auto before = now();
        shared->writeStamp = before;

        DWORD written = 0;
        if (! WriteFile (pipe, bytes, 3, &written, nullptr) || written != 3)
            return 3;

        if (ack != nullptr)
        {
            if (WaitForSingleObject (ack, 5000) != WAIT_OBJECT_0)
                return 4;
            shared->roundTrip[i] = now() - before;

            // Busy, so that the gap is exact and the client needs no wake-up of its own.
            LARGE_INTEGER frequency;
            QueryPerformanceFrequency (&frequency);
            const auto until = now() + gapUs * frequency.QuadPart / 1000000;
            while (now() < until) {}
        }
    }

    shared->lastWrite = now();
    CloseHandle (pipe);
    return 0;
}
