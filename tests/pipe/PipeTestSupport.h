#pragma once

// Shared by the pipe test programs: a look into the receiver's queue, in-process pipe clients,
// clocks and the companion stand-in's message files.
#include <gtest/gtest.h>

#include <windows.h>
#include <pthread.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "processor/MidiPipeReceiver.h"

#include "Companion.h"
#include "ReceiverAccess.h"

// One queue entry as gtest prints it: { note, kind, velocity }.
using Entry = QueueEntry;
using Entries = std::vector<Entry>;

//==============================================================================
// Milliseconds on a monotonic clock.
inline double nowMs()
{
    static const auto frequency = []
    {
        LARGE_INTEGER f;
        QueryPerformanceFrequency (&f);
        return (double) f.QuadPart;
    }();

    LARGE_INTEGER counter;
    QueryPerformanceCounter (&counter);
    return (double) counter.QuadPart * 1000.0 / frequency;
}

// Polls `condition` every millisecond until it holds or `timeoutMs` has passed.
inline bool pollUntil (const std::function<bool()>& condition, double timeoutMs)
{
    const auto deadline = nowMs() + timeoutMs;

    for (;;)
    {
        if (condition())
            return true;
        if (nowMs() > deadline)
            return false;
        Sleep (1);
    }
}

// Collects what a receiver queues, draining as it goes.
class QueueReader
{
public:
    explicit QueueReader (MidiPipeReceiver& r) : receiver (r) {}

    void drainNow()
    {
        for (const auto& entry : MidiPipeReceiverTestAccess::drain (receiver))
            received.push_back (entry);
    }

    // True once at least `count` entries have been received in all.
    bool waitForCount (size_t count, double timeoutMs = 5000)
    {
        return pollUntil ([&] { drainNow(); return received.size() >= count; }, timeoutMs);
    }

    // Everything received so far, forgotten afterwards.
    Entries take()
    {
        drainNow();
        return std::exchange (received, {});
    }

private:
    MidiPipeReceiver& receiver;
    Entries received;
};

//==============================================================================
// An in-process client of the plug-in's pipe.

inline const wchar_t* const notePipeName = L"\\\\.\\pipe\\TarnvelMidiPipe";

inline HANDLE tryOpenPipe (DWORD access, DWORD& error)
{
    const auto handle = CreateFileW (notePipeName, access, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    error = handle == INVALID_HANDLE_VALUE ? GetLastError() : ERROR_SUCCESS;
    return handle;
}

struct PipeClient
{
    struct Attempt { double atMs; DWORD error; };

    HANDLE handle = INVALID_HANDLE_VALUE;
    std::vector<Attempt> failedAttempts;  // CreateFileW's errors before it succeeded

    PipeClient() = default;
    PipeClient (const PipeClient&) = delete;
    PipeClient& operator= (const PipeClient&) = delete;
    ~PipeClient() { close(); }

    // Tries to open the pipe for writing every millisecond until `timeoutMs` has passed.
    bool connect (double timeoutMs = 5000)
    {
        return pollUntil ([&]
        {
            DWORD error = 0;
            handle = tryOpenPipe (GENERIC_WRITE, error);
            if (handle == INVALID_HANDLE_VALUE)
                failedAttempts.push_back ({ nowMs(), error });
            return handle != INVALID_HANDLE_VALUE;
        }, timeoutMs);
    }

    bool writeBytes (const std::vector<std::uint8_t>& bytes, DWORD* error = nullptr)
    {
        DWORD written = 0;
        const auto ok = WriteFile (handle, bytes.data(), (DWORD) bytes.size(), &written, nullptr)
                        && written == bytes.size();
        if (error != nullptr)
            *error = ok ? ERROR_SUCCESS : GetLastError();
        return ok;
    }

    bool write (const Entry& e, DWORD* error = nullptr)
    {
        return writeBytes ({ (std::uint8_t) e[0], (std::uint8_t) e[1], (std::uint8_t) e[2] }, error);
    }

    void close()
    {
        if (handle != INVALID_HANDLE_VALUE)
            CloseHandle (handle);
        handle = INVALID_HANDLE_VALUE;
    }
};

// Waits until the receiver serves a new client, then leaves again. A new connection is accepted
// only after the worker has read the previous client's messages up to its end, so this orders
// every message of a client that has closed before everything the test does afterwards.
inline bool waitUntilServedAgain (double timeoutMs = 5000)
{
    PipeClient client;
    return client.connect (timeoutMs);
}

//==============================================================================
// The companion stand-in in another process.

struct CompanionRun
{
    bool finished = false;
    DWORD exitCode = STILL_ACTIVE;
    std::string output;
};

inline CompanionRun runCompanion (const std::string& args, DWORD timeoutMs = 30000)
{
    auto child = startCompanion (args);
    CompanionRun run;
    run.finished = child.wait (timeoutMs);
    run.exitCode = child.exitCode();
    run.output = child.output();
    return run;
}

// A message as tarnvel-send's raw:HEX argument.
inline std::string rawArgument (const std::vector<std::uint8_t>& bytes)
{
    static const char* digits = "0123456789abcdef";
    std::string text = "raw:";
    for (auto b : bytes)
    {
        text += digits[b >> 4];
        text += digits[b & 15];
    }
    return text;
}

// A file of messages for tarnvel-send's @FILE argument, deleted with this object.
class MessageFile
{
public:
    explicit MessageFile (const std::vector<std::string>& lines)
    {
        char dir[MAX_PATH], file[MAX_PATH];
        GetTempPathA (MAX_PATH, dir);
        GetTempFileNameA (dir, "msg", 0, file);
        path = file;

        std::ofstream out (path, std::ios::binary);
        for (const auto& line : lines)
            out << line << "\n";
    }

    ~MessageFile() { DeleteFileA (path.c_str()); }

    std::string argument() const { return "\"@" + path + "\""; }

private:
    std::string path;
};

inline std::string describeRun (const CompanionRun& run)
{
    return "tarnvel-send " + std::string (run.finished ? "exited " + std::to_string (run.exitCode) : "did not end")
           + ", output:\n" + run.output.substr (0, 2000);
}

//==============================================================================
// Runs `work` on a thread of its own and waits up to `timeoutMs` for it. A blocking pipe call
// that is still pending then is cancelled (again and again until the thread ends), so a fault
// fails the test instead of hanging it.
inline bool finishesWithin (const std::function<void()>& work, double timeoutMs)
{
    std::atomic<bool> done { false };
    std::thread thread ([&] { work(); done = true; });
    const auto handle = static_cast<HANDLE> (pthread_gethandle (thread.native_handle()));

    const auto inTime = pollUntil ([&] { return done.load(); }, timeoutMs);
    while (! done)
    {
        CancelSynchronousIo (handle);
        Sleep (10);
    }
    thread.join();
    return inTime;
}
