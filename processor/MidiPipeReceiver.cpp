#include "processor/MidiPipeReceiver.h"

#include <windows.h>
#include <pthread.h>

#include <type_traits>

static_assert (std::is_same_v<HANDLE, void*>, "the pipe member holds a Win32 HANDLE");

namespace
{
    constexpr const wchar_t* pipeName = L"\\\\.\\pipe\\TarnvelMidiPipe";
    constexpr DWORD pipeBufferSize = 1024;

    // Only local clients: without PIPE_REJECT_REMOTE_CLIENTS Windows serves the pipe over the network.
    constexpr DWORD pipeMode = PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS;

    constexpr DWORD createRetryMs = 1000;
    constexpr DWORD reconnectMs = 500;
    constexpr DWORD afterReadMs = 100;
    constexpr DWORD malformedReadMs = 1;

    // How long shutdown waits for the worker between two cancellations of its pending call.
    constexpr DWORD cancelIntervalMs = 10;
}

MidiPipeReceiver::MidiPipeReceiver()
    : pipe (INVALID_HANDLE_VALUE),
      events (queueSize, PipeNoteEvent {})
{
    worker = std::thread ([this] { runPipeServer(); });
}

MidiPipeReceiver::~MidiPipeReceiver()
{
    stopRequested = true;

    // A cancel that lands just before the worker blocks changes nothing, so repeat until it has ended.
    const auto thread = static_cast<HANDLE> (pthread_gethandle (worker.native_handle()));

    do
        CancelSynchronousIo (thread);
    while (WaitForSingleObject (thread, cancelIntervalMs) == WAIT_TIMEOUT);

    worker.join();

    if (pipe != INVALID_HANDLE_VALUE)
    {
        DisconnectNamedPipe (pipe);
        CloseHandle (pipe);
        pipe = INVALID_HANDLE_VALUE;
    }
}

//==============================================================================
// Worker thread: the only writer of the queue and the only user of `pipe` while it runs.

void MidiPipeReceiver::runPipeServer()
{
    while (! stopRequested)
    {
        pipe = CreateNamedPipeW (pipeName, PIPE_ACCESS_INBOUND, pipeMode, 1,
                                 pipeBufferSize, pipeBufferSize, 0, nullptr);

        if (pipe == INVALID_HANDLE_VALUE)
        {
            if (stopRequested)
                return;

            Sleep (createRetryMs);  // another processor holds the pipe, most likely
            continue;
        }

        if (stopRequested)
            return;  // the destructor closes the new instance

        if (! ConnectNamedPipe (pipe, nullptr))
        {
            const auto error = GetLastError();

            // 535: the client opened before ConnectNamedPipe; 232: it has already closed again.
            if (error != ERROR_PIPE_CONNECTED && error != ERROR_NO_DATA)
            {
                CloseHandle (pipe);
                pipe = INVALID_HANDLE_VALUE;

                if (stopRequested)
                    return;

                Sleep (reconnectMs);
                continue;
            }
        }

        serveConnection();

        if (! stopRequested)
            Sleep (afterReadMs);
    }
}

void MidiPipeReceiver::serveConnection()
{
    PipeNoteEvent message {};
    DWORD bytesRead = 0;

    while (! stopRequested)
    {
        bytesRead = 0;

        if (ReadFile (pipe, &message, sizeof (message), &bytesRead, nullptr))
        {
            if (bytesRead == sizeof (message))
            {
                pushEvent (message);
                continue;
            }
        }
        else
        {
            const auto error = GetLastError();

            if (error == ERROR_BROKEN_PIPE || error == ERROR_NO_DATA)
            {
                DisconnectNamedPipe (pipe);
                CloseHandle (pipe);
                pipe = INVALID_HANDLE_VALUE;

                if (! stopRequested)
                    Sleep (reconnectMs);

                return;
            }

            if (error == ERROR_OPERATION_ABORTED)
            {
                if (pipe != INVALID_HANDLE_VALUE)
                {
                    CloseHandle (pipe);
                    pipe = INVALID_HANDLE_VALUE;
                }

                return;
            }
        }

        // A message of another length, or a piece of a longer one (ERROR_MORE_DATA): read on.
        if (stopRequested)
            return;

        Sleep (malformedReadMs);
    }
}

void MidiPipeReceiver::pushEvent (const PipeNoteEvent& event)
{
    int start1, size1, start2, size2;
    fifo.prepareToWrite (1, start1, size1, start2, size2);

    if (size1 < 1)
        return;  // queue full: dropped

    events[(size_t) (start1 % queueSize)] = event;
    fifo.finishedWrite (1);
}

//==============================================================================
// Audio thread.

void MidiPipeReceiver::processMidi (juce::MidiBuffer& midiMessages)
{
    scratch.clear();
    scratch = midiMessages;

    int start1, size1, start2, size2;
    fifo.prepareToRead (queueSize, start1, size1, start2, size2);

    const auto mergeEvent = [this] (const PipeNoteEvent& event)
    {
        if (event.note >= 128)
            return;

        const auto channel = 1;
        const auto stateVelocity = (float) event.velocity / 127.0f;

        if (event.kind == 1)
        {
            const std::uint8_t bytes[] { 0x90, event.note, (std::uint8_t) juce::jmin ((int) event.velocity, 127) };
            scratch.addEvent (bytes, 3, 0);
            keyboardState.noteOn (channel, event.note, stateVelocity);
        }
        else
        {
            const std::uint8_t bytes[] { 0x80, event.note, 0 };
            scratch.addEvent (bytes, 3, 0);
            keyboardState.noteOff (channel, event.note, stateVelocity);
        }
    };

    for (int i = 0; i < size1; ++i)
        mergeEvent (events[(size_t) ((start1 + i) % queueSize)]);

    for (int i = 0; i < size2; ++i)
        mergeEvent (events[(size_t) ((start2 + i) % queueSize)]);

    fifo.finishedRead (size1 + size2);

    midiMessages.swapWith (scratch);
}
