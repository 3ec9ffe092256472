#pragma once

// The tests' and benchmarks' way into a receiver (it befriends this struct): they stand in for
// the pipe worker as the queue's writer, or for the audio thread as its reader.
#include "processor/MidiPipeReceiver.h"

#include <windows.h>
#include <pthread.h>

#include <array>
#include <vector>

// One queue entry as gtest prints it: { note, kind, velocity }.
using QueueEntry = std::array<int, 3>;

struct MidiPipeReceiverTestAccess
{
    // Queues an entry as the worker does (dropped when the queue is full).
    static void push (MidiPipeReceiver& r, PipeNoteEvent e)                     { r.pushEvent (e); }

    static juce::AbstractFifo& fifo (MidiPipeReceiver& r)                       { return r.fifo; }
    static const std::vector<PipeNoteEvent>& events (const MidiPipeReceiver& r) { return r.events; }
    static int waiting (MidiPipeReceiver& r)                                    { return r.fifo.getNumReady(); }
    static bool stopRequested (MidiPipeReceiver& r)                             { return r.stopRequested; }

    // Takes every waiting entry, oldest first, as the audio thread's read does.
    static std::vector<QueueEntry> drain (MidiPipeReceiver& r)
    {
        int start1, size1, start2, size2;
        r.fifo.prepareToRead (MidiPipeReceiver::queueSize, start1, size1, start2, size2);

        std::vector<QueueEntry> taken;
        const auto take = [&] (int index)
        {
            const auto& event = r.events[(size_t) index];
            taken.push_back ({ event.note, event.kind, event.velocity });
        };

        for (int i = 0; i < size1; ++i)
            take (start1 + i);
        for (int i = 0; i < size2; ++i)
            take (start2 + i);

        r.fifo.finishedRead (size1 + size2);
        return taken;
    }

    static DWORD workerThreadId (MidiPipeReceiver& r)
    {
        return GetThreadId (static_cast<HANDLE> (pthread_gethandle (r.worker.native_handle())));
    }

    // Polled from another thread while the worker runs: only ever compared, never used as a handle.
    static bool holdsPipe (const MidiPipeReceiver& r)
    {
        return *static_cast<void* const volatile*> (&r.pipe) != INVALID_HANDLE_VALUE;
    }
};
