#pragma once

// Watches the pipe workers' platform calls from inside this test program: the program's import
// table entries for them are pointed at recorders that call the real functions. It shows what a
// worker is doing (blocked in ConnectNamedPipe, in ReadFile, in a back-off Sleep) without guessing
// from timing, and it can hold a worker at one call so that a client can slip in before it.
//
// Pipe-server threads are those that have called CreateNamedPipeW; only their ReadFile, Sleep and
// CloseHandle calls (of pipe instances) are recorded, so the tests' own clients, JUCE's threads and
// the thread library's clean-up stay out of the log.
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "PipeTestSupport.h"

class PipeCallLog
{
public:
    enum class Call { create, connect, read, disconnect, close, sleep, cancel };

    struct Record
    {
        unsigned long long serial;
        Call call;
        DWORD thread;
        double startMs;
        double endMs;      // negative while the call has not returned
        DWORD argument;    // Sleep: milliseconds; ReadFile: bytes read
        bool ok;
        DWORD error;       // GetLastError() after a failed call
        HANDLE handle;     // the pipe handle the call was given, or the one CreateNamedPipeW made

        bool pending() const { return endMs < 0; }
    };

    // Points the import table at the recorders (once per program).
    static bool install()
    {
        static const bool installed = [] { return patchAll(); }();
        return installed;
    }

    static void clear()
    {
        Lock lock;
        records().clear();
    }

    static std::vector<Record> calls (DWORD thread)
    {
        Lock lock;
        std::vector<Record> result;
        for (const auto& r : records())
            if (r.thread == thread)
                result.push_back (r);
        return result;
    }

    static std::vector<Record> calls (DWORD thread, Call call)
    {
        auto result = calls (thread);
        result.erase (std::remove_if (result.begin(), result.end(), [call] (const Record& r) { return r.call != call; }),
                      result.end());
        return result;
    }

    // Polls until `condition` holds for `thread`'s calls.
    static bool waitFor (DWORD thread, const std::function<bool (const std::vector<Record>&)>& condition,
                         double timeoutMs = 5000)
    {
        return pollUntil ([&] { return condition (calls (thread)); }, timeoutMs);
    }

    // True while `thread`'s last recorded call is `call` and has not returned.
    static bool blockedIn (const std::vector<Record>& log, Call call)
    {
        return ! log.empty() && log.back().call == call && log.back().pending();
    }

    static bool waitUntilBlockedIn (DWORD thread, Call call, double timeoutMs = 5000)
    {
        return waitFor (thread, [call] (const std::vector<Record>& log) { return blockedIn (log, call); }, timeoutMs);
    }

    //==========================================================================
    // Holding: the next `call` (connect: before the real ConnectNamedPipe; create: after the real
    // CreateNamedPipeW, before the worker gets the handle) waits until release().
    static void holdNext (Call call)
    {
        auto& g = gate();
        ResetEvent (g.held);
        ResetEvent (g.released);
        g.heldHandle = INVALID_HANDLE_VALUE;
        g.call = call;
        g.armed = true;
    }

    static bool waitUntilHeld (double timeoutMs = 5000)
    {
        return WaitForSingleObject (gate().held, (DWORD) timeoutMs) == WAIT_OBJECT_0;
    }

    static HANDLE heldHandle() { return gate().heldHandle; }

    static void release()
    {
        gate().armed = false;
        SetEvent (gate().released);
    }

private:
    struct Lock
    {
        Lock()  { AcquireSRWLockExclusive (&srw()); }
        ~Lock() { ReleaseSRWLockExclusive (&srw()); }
    };

    struct Gate
    {
        std::atomic<bool> armed { false };
        std::atomic<Call> call { Call::connect };
        std::atomic<HANDLE> heldHandle { INVALID_HANDLE_VALUE };
        HANDLE held = CreateEventW (nullptr, TRUE, FALSE, nullptr);
        HANDLE released = CreateEventW (nullptr, TRUE, FALSE, nullptr);
    };

    static SRWLOCK& srw()                     { static SRWLOCK lock {}; return lock; }  // all zero: SRWLOCK_INIT
    static std::vector<Record>& records()     { static std::vector<Record> r; return r; }
    static Gate& gate()                       { static Gate g; return g; }
    static std::vector<HANDLE>& pipeHandles() { static std::vector<HANDLE> h; return h; }
    static DWORD serverThreadSlot()           { static const DWORD slot = TlsAlloc(); return slot; }

    // Only pipe instances' CloseHandle calls are recorded, not those of the thread library.
    static bool forgetPipeHandle (HANDLE handle)
    {
        Lock lock;
        auto& handles = pipeHandles();
        const auto found = std::find (handles.begin(), handles.end(), handle);
        if (found == handles.end())
            return false;
        handles.erase (found);
        return true;
    }

    // TlsGetValue resets the last error, so callers read it before this.
    static bool isServerThread()              { return TlsGetValue (serverThreadSlot()) != nullptr; }

    static unsigned long long begin (Call call, HANDLE handle, DWORD argument = 0)
    {
        Lock lock;
        static unsigned long long lastSerial = 0;
        records().push_back ({ ++lastSerial, call, GetCurrentThreadId(), nowMs(), -1.0, argument, false, 0, handle });
        return lastSerial;
    }

    static void end (unsigned long long serial, bool ok, DWORD error, DWORD argument, HANDLE handle)
    {
        const auto endMs = nowMs();
        Lock lock;
        auto& all = records();
        auto found = std::find_if (all.rbegin(), all.rend(), [serial] (const Record& r) { return r.serial == serial; });
        if (found == all.rend())
            return;  // cleared meanwhile
        auto& r = *found;
        r.endMs = endMs;
        r.ok = ok;
        r.error = ok ? 0 : error;
        r.handle = handle;
        if (r.call == Call::read)
            r.argument = argument;
    }

    static void waitIfHeld (Call call, HANDLE handle)
    {
        auto& g = gate();
        if (g.call != call || ! g.armed.exchange (false))
            return;
        g.heldHandle = handle;
        SetEvent (g.held);
        WaitForSingleObject (g.released, 30000);
    }

    //==========================================================================
    using CreateFn = HANDLE (WINAPI*) (LPCWSTR, DWORD, DWORD, DWORD, DWORD, DWORD, DWORD, LPSECURITY_ATTRIBUTES);
    using ConnectFn = BOOL (WINAPI*) (HANDLE, LPOVERLAPPED);
    using ReadFn = BOOL (WINAPI*) (HANDLE, LPVOID, DWORD, LPDWORD, LPOVERLAPPED);
    using HandleFn = BOOL (WINAPI*) (HANDLE);
    using SleepFn = VOID (WINAPI*) (DWORD);

    static CreateFn& realCreate()     { static CreateFn f; return f; }
    static ConnectFn& realConnect()   { static ConnectFn f; return f; }
    static ReadFn& realRead()         { static ReadFn f; return f; }
    static HandleFn& realDisconnect() { static HandleFn f; return f; }
    static HandleFn& realClose()      { static HandleFn f; return f; }
    static SleepFn& realSleep()       { static SleepFn f; return f; }
    static HandleFn& realCancel()     { static HandleFn f; return f; }

    static HANDLE WINAPI createHook (LPCWSTR name, DWORD openMode, DWORD pipeMode, DWORD instances, DWORD outSize,
                                     DWORD inSize, DWORD timeout, LPSECURITY_ATTRIBUTES security)
    {
        TlsSetValue (serverThreadSlot(), (void*) 1);
        const auto index = begin (Call::create, INVALID_HANDLE_VALUE);
        const auto result = realCreate() (name, openMode, pipeMode, instances, outSize, inSize, timeout, security);
        const auto error = GetLastError();
        end (index, result != INVALID_HANDLE_VALUE, error, 0, result);
        if (result != INVALID_HANDLE_VALUE)
        {
            Lock lock;
            pipeHandles().push_back (result);
        }
        waitIfHeld (Call::create, result);
        SetLastError (error);
        return result;
    }

    static BOOL WINAPI connectHook (HANDLE pipe, LPOVERLAPPED overlapped)
    {
        waitIfHeld (Call::connect, pipe);
        const auto index = begin (Call::connect, pipe);
        const auto result = realConnect() (pipe, overlapped);
        const auto error = GetLastError();
        end (index, result != FALSE, error, 0, pipe);
        SetLastError (error);
        return result;
    }

    static BOOL WINAPI readHook (HANDLE file, LPVOID buffer, DWORD size, LPDWORD count, LPOVERLAPPED overlapped)
    {
        if (! isServerThread())
            return realRead() (file, buffer, size, count, overlapped);

        const auto index = begin (Call::read, file);
        const auto result = realRead() (file, buffer, size, count, overlapped);
        const auto error = GetLastError();
        end (index, result != FALSE, error, count != nullptr ? *count : 0, file);
        SetLastError (error);
        return result;
    }

    static BOOL WINAPI disconnectHook (HANDLE pipe)
    {
        const auto index = begin (Call::disconnect, pipe);
        const auto result = realDisconnect() (pipe);
        const auto error = GetLastError();
        end (index, result != FALSE, error, 0, pipe);
        SetLastError (error);
        return result;
    }

    static BOOL WINAPI closeHook (HANDLE handle)
    {
        // Forgotten by whichever thread closes it: the value may come back for another object.
        const auto wasPipe = forgetPipeHandle (handle);
        if (! wasPipe || ! isServerThread())
            return realClose() (handle);

        const auto index = begin (Call::close, handle);
        const auto result = realClose() (handle);
        const auto error = GetLastError();
        end (index, result != FALSE, error, 0, handle);
        SetLastError (error);
        return result;
    }

    static VOID WINAPI sleepHook (DWORD ms)
    {
        if (! isServerThread() || ms == 0)  // Sleep (0) is the thread library's yield, not a wait
            return realSleep() (ms);

        const auto index = begin (Call::sleep, INVALID_HANDLE_VALUE, ms);
        realSleep() (ms);
        end (index, true, 0, ms, INVALID_HANDLE_VALUE);
    }

    static BOOL WINAPI cancelHook (HANDLE thread)
    {
        const auto index = begin (Call::cancel, thread);
        const auto result = realCancel() (thread);
        const auto error = GetLastError();
        end (index, result != FALSE, error, 0, thread);
        SetLastError (error);
        return result;
    }

    //==========================================================================
    // The import address table slot through which this program calls `function`.
    static void** findImportSlot (const char* function)
    {
        const auto base = reinterpret_cast<BYTE*> (GetModuleHandleW (nullptr));
        const auto dos = reinterpret_cast<IMAGE_DOS_HEADER*> (base);
        const auto nt = reinterpret_cast<IMAGE_NT_HEADERS*> (base + dos->e_lfanew);
        const auto& directory = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];

        for (auto d = reinterpret_cast<IMAGE_IMPORT_DESCRIPTOR*> (base + directory.VirtualAddress); d->Name != 0; ++d)
        {
            auto names = reinterpret_cast<IMAGE_THUNK_DATA*> (base + (d->OriginalFirstThunk != 0 ? d->OriginalFirstThunk : d->FirstThunk));
            auto slots = reinterpret_cast<IMAGE_THUNK_DATA*> (base + d->FirstThunk);

            for (; names->u1.AddressOfData != 0; ++names, ++slots)
            {
                if (IMAGE_SNAP_BY_ORDINAL (names->u1.Ordinal))
                    continue;
                const auto byName = reinterpret_cast<IMAGE_IMPORT_BY_NAME*> (base + names->u1.AddressOfData);
                if (std::strcmp (reinterpret_cast<const char*> (byName->Name), function) == 0)
                    return reinterpret_cast<void**> (&slots->u1.Function);
            }
        }
        return nullptr;
    }

    template <typename Fn>
    static bool patch (const char* function, Fn& real, Fn hook)
    {
        const auto slot = findImportSlot (function);
        if (slot == nullptr)
            return false;

        DWORD oldProtection = 0;
        if (! VirtualProtect (slot, sizeof (void*), PAGE_READWRITE, &oldProtection))
            return false;
        real = reinterpret_cast<Fn> (*slot);
        *slot = reinterpret_cast<void*> (hook);
        VirtualProtect (slot, sizeof (void*), oldProtection, &oldProtection);
        return true;
    }

    static bool patchAll()
    {
        serverThreadSlot();
        gate();
        return patch ("CreateNamedPipeW", realCreate(), &createHook)
            && patch ("ConnectNamedPipe", realConnect(), &connectHook)
            && patch ("ReadFile", realRead(), &readHook)
            && patch ("DisconnectNamedPipe", realDisconnect(), &disconnectHook)
            && patch ("CloseHandle", realClose(), &closeHook)
            && patch ("Sleep", realSleep(), &sleepHook)
            && patch ("CancelSynchronousIo", realCancel(), &cancelHook);
    }
};

inline const char* callName (PipeCallLog::Call call)
{
    switch (call)
    {
        case PipeCallLog::Call::create:     return "CreateNamedPipeW";
        case PipeCallLog::Call::connect:    return "ConnectNamedPipe";
        case PipeCallLog::Call::read:       return "ReadFile";
        case PipeCallLog::Call::disconnect: return "DisconnectNamedPipe";
        case PipeCallLog::Call::close:      return "CloseHandle";
        case PipeCallLog::Call::sleep:      return "Sleep";
        case PipeCallLog::Call::cancel:     return "CancelSynchronousIo";
    }
    return "?";
}

// The log as text, for failure messages.
inline std::string describe (const std::vector<PipeCallLog::Record>& log)
{
    std::string text;
    for (const auto& r : log)
    {
        char line[160];
        std::snprintf (line, sizeof (line), "  %9.1f ms %-20s %s arg %lu error %lu\n", r.startMs, callName (r.call),
                       r.pending() ? "(pending)" : (r.ok ? "ok" : "failed"), (unsigned long) r.argument,
                       (unsigned long) r.error);
        text += line;
    }
    return text;
}

// Installed before main(), so that the log sees every worker from its first call.
inline const bool pipeCallLogInstalled = PipeCallLog::install();
