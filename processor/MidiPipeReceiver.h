#pragma once

#include <juce_audio_basics/juce_audio_basics.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

// One note from the companion application: the pipe's 3-byte message and the queue's entry.
struct PipeNoteEvent
{
    std::uint8_t note;      // 0-127; 128 and above are passed over by the merge
    std::uint8_t kind;      // 1 = note-on, any other value = note-off
    std::uint8_t velocity;  // 0-255 as sent
};

static_assert (sizeof (PipeNoteEvent) == 3, "PipeNoteEvent is the pipe's 3-byte wire format");

// Serves the named pipe on a worker thread and hands the received notes to the audio thread
// through a lock-free single-producer, single-consumer queue.
class MidiPipeReceiver
{
public:
    static constexpr int queueSize = 1024;  // storage slots; at most queueSize - 1 wait at once

    MidiPipeReceiver();   // starts the worker thread, last of all
    ~MidiPipeReceiver();  // stops, cancels and joins the worker, then closes any pipe instance

    // Audio thread: merges the queued notes into the block's MIDI at sample position 0, after
    // the host's events there, and records them in keyboardState.
    void processMidi (juce::MidiBuffer& midiMessages);

    // Shown and played by the editor's on-screen keyboard.
    juce::MidiKeyboardState keyboardState;

private:
    friend struct MidiPipeReceiverTestAccess;

    void runPipeServer();                      // the worker thread's body
    void serveConnection();                    // reads messages until the client goes
    void pushEvent (const PipeNoteEvent& event);

    void* pipe;                                // HANDLE of the current instance, or INVALID_HANDLE_VALUE
    std::thread worker;
    std::atomic<bool> stopRequested { false };
    juce::AbstractFifo fifo { queueSize };
    std::vector<PipeNoteEvent> events;
    juce::MidiBuffer scratch;

    JUCE_DECLARE_NON_COPYABLE (MidiPipeReceiver)
};
