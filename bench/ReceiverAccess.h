#pragma once

// The benchmarks' way into the receiver: its queue, and whether its worker holds a pipe instance.
#include "processor/MidiPipeReceiver.h"

#include <windows.h>

// The receiver befriends this struct.
struct MidiPipeReceiverTestAccess
{
    static void push (MidiPipeReceiver& r, PipeNoteEvent e) { r.pushEvent (e); }
    static juce::AbstractFifo& fifo (MidiPipeReceiver& r)   { return r.fifo; }

    // Polled from another thread while the worker runs: only ever compared, never used as a handle.
    static bool holdsPipe (const MidiPipeReceiver& r)
    {
        return *static_cast<void* const volatile*> (&r.pipe) != INVALID_HANDLE_VALUE;
    }
};

using ReceiverAccess = MidiPipeReceiverTestAccess;
