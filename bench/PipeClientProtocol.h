#pragma once

// What bench-pipe-client and the benchmarks that start it share: the pipe names, the named
// objects and the layout of the shared memory through which they exchange clock readings.
#include <windows.h>

#include <atomic>
#include <cstdint>

namespace bench
{
    constexpr const wchar_t* receiverPipeName = L"\\\\.\\pipe\\TarnvelMidiPipe";
    constexpr const wchar_t* barePipeName     = L"\\\\.\\pipe\\TarnvelBenchBarePipe";

    // The receiver's CreateNamedPipeW arguments, for the bare loop's own pipe.
    constexpr DWORD pipeOpenMode   = PIPE_ACCESS_INBOUND;
    constexpr DWORD pipeMode       = PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS;
    constexpr DWORD pipeBufferSize = 1024;

    constexpr const wchar_t* sharedMemoryName = L"TarnvelBenchShared";
    constexpr const wchar_t* ackEventName     = L"TarnvelBenchAck";        // server: "your message is in"
    constexpr const wchar_t* connectedEventName = L"TarnvelBenchConnected"; // client: "I hold the pipe"

    constexpr int maxPings = 8192;

    // Clock readings are QueryPerformanceCounter ticks.
    struct Shared
    {
        std::atomic<std::int64_t> firstWrite;  // just before the client's first WriteFile
        std::atomic<std::int64_t> lastWrite;   // just after its last WriteFile returned
        std::atomic<std::int64_t> writeStamp;  // ping: just before the current WriteFile
        std::int64_t roundTrip[maxPings];      // ping: from before WriteFile until the ack was seen
    };

    static_assert (std::atomic<std::int64_t>::is_always_lock_free, "shared between processes");

    // The i-th message a client sends: note-on / note-off pairs over two octaves.
    inline void message (int i, unsigned char (&bytes)[3])
    {
        bytes[0] = (unsigned char) (48 + (i / 2) % 24);
        bytes[1] = (unsigned char) (i % 2 == 0 ? 1 : 0);
        bytes[2] = 100;
    }
}
