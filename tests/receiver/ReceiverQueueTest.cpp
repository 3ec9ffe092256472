// The receiver's note queue, written through pushEvent and read through processMidi, the one real
// consumer. Each entry carries a serial number in its note and velocity bytes, so the MIDI that
// comes out says which entries were read and in what order.
#include "ReceiverTesting.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

namespace
{
    constexpr int capacity = MidiPipeReceiver::queueSize - 1;  // 1023
    constexpr int serialLimit = 128 * 128;

    // A note-on whose (velocity, note) spell the serial number; MIDI keeps both bytes unchanged.
    PipeNoteEvent serialEvent (int serial)
    {
        return { (std::uint8_t) (serial % 128), 1, (std::uint8_t) ((serial / 128) % 128) };
    }

    int serialOf (const PipeNoteEvent& e) { return e.velocity * 128 + e.note; }

    // Runs one block with no host MIDI and returns the serial numbers it delivered.
    std::vector<int> drain (MidiPipeReceiver& r)
    {
        juce::MidiBuffer block;
        r.processMidi (block);

        std::vector<int> serials;

        for (const auto& row : rowsOf (block))
        {
            EXPECT_EQ (row.position, 0);
            EXPECT_EQ (row.status, 0x90);
            serials.push_back (row.data2 * 128 + row.data1);
        }

        return serials;
    }

    std::vector<int> serialRange (int first, int count)
    {
        std::vector<int> v;

        for (int i = 0; i < count; ++i)
            v.push_back (first + i);

        return v;
    }

    void pushSerials (MidiPipeReceiver& r, int first, int count)
    {
        for (int i = 0; i < count; ++i)
            Access::push (r, serialEvent (first + i));
    }

    struct CountingListener : juce::MidiKeyboardState::Listener
    {
        void handleNoteOn (juce::MidiKeyboardState*, int, int, float) override  { ++calls; }
        void handleNoteOff (juce::MidiKeyboardState*, int, int, float) override { ++calls; }
        std::atomic<int> calls { 0 };
    };
}

//==============================================================================
TEST (NoteQueue, Holds1023EntriesDropsTheNextAndDeliversThemInOrder)
{
    MidiPipeReceiver r;
    auto& fifo = Access::fifo (r);

    pushSerials (r, 0, capacity + 1);  // the last one finds the queue full

    EXPECT_EQ (fifo.getNumReady(), capacity);
    EXPECT_EQ (fifo.getFreeSpace(), 0);
    EXPECT_EQ (drain (r), serialRange (0, capacity));
    EXPECT_EQ (fifo.getNumReady(), 0);

    // All storage slots are free again: a second full load fits and comes out whole.
    pushSerials (r, 2000, capacity);
    EXPECT_EQ (fifo.getNumReady(), capacity);
    EXPECT_EQ (drain (r), serialRange (2000, capacity));
    EXPECT_EQ (drain (r), std::vector<int> {});
}

TEST (NoteQueue, ReadAcrossTheEndOfStorageTakesBothRunsInOrder)
{
    MidiPipeReceiver r;
    auto& fifo = Access::fifo (r);

    placeEmptyQueueAt (r, 1000);
    pushSerials (r, 300, 50);

    // The entries sit in slots 1000-1023 and then 0-25.
    const auto& slots = Access::events (r);

    for (int i = 0; i < 50; ++i)
        EXPECT_EQ (serialOf (slots[(size_t) ((1000 + i) % 1024)]), 300 + i) << "entry " << i;

    int s1, n1, s2, n2;
    fifo.prepareToRead (MidiPipeReceiver::queueSize, s1, n1, s2, n2);
    EXPECT_EQ (s1, 1000);
    EXPECT_EQ (n1, 24);
    EXPECT_EQ (s2, 0);
    EXPECT_EQ (n2, 26);

    EXPECT_EQ (drain (r), serialRange (300, 50));
    EXPECT_EQ (fifo.getNumReady(), 0);
    EXPECT_EQ (readIndex (fifo), 26);
    EXPECT_EQ (writeIndex (fifo), 26);
}

class EmptyQueueRead : public testing::TestWithParam<int> {};

TEST_P (EmptyQueueRead, MovesNeitherIndexNorTheHostMidi)
{
    const auto start = GetParam();
    MidiPipeReceiver r;
    auto& fifo = Access::fifo (r);
    CountingListener listener;
    r.keyboardState.addListener (&listener);

    placeEmptyQueueAt (r, start);

    const std::vector<MidiRow> host { { 0, 0xb0, 7, 100 }, { 12, 0x90, 60, 90 } };
    auto block = bufferOf (host);
    r.processMidi (block);

    EXPECT_EQ (rowsOf (block), host);
    EXPECT_EQ (readIndex (fifo), start);
    EXPECT_EQ (writeIndex (fifo), start);
    EXPECT_EQ (listener.calls, 0);

    r.keyboardState.removeListener (&listener);
}

INSTANTIATE_TEST_SUITE_P (AtIndex, EmptyQueueRead, testing::Values (0, 26, 1000, 1023));

//==============================================================================
// A producer thread against the test thread calling processMidi block after block.

namespace
{
    constexpr int concurrentTotal = 16000;  // below serialLimit: every serial number is unique
    static_assert (concurrentTotal < serialLimit);

    constexpr auto concurrentDeadline = std::chrono::seconds (60);

    // Calls processMidi until `producerDone` has been seen before a drain, so the last drain
    // also takes what the producer wrote last. Returns the serials in the order they came out.
    std::vector<int> consumeUntilDone (MidiPipeReceiver& r, const std::atomic<bool>& producerDone,
                                       std::atomic<bool>& giveUp)
    {
        std::vector<int> received;
        const auto deadline = std::chrono::steady_clock::now() + concurrentDeadline;

        for (;;)
        {
            const bool finished = producerDone.load();

            for (auto s : drain (r))
                received.push_back (s);

            if (finished)
                break;

            if (std::chrono::steady_clock::now() > deadline)
            {
                giveUp = true;
                ADD_FAILURE() << "producer did not finish in time";
                break;
            }
        }

        return received;
    }
}

TEST (NoteQueueConcurrency, ProducerThatWaitsForRoomLosesNothing)
{
    MidiPipeReceiver r;
    auto& fifo = Access::fifo (r);
    std::atomic<bool> done { false }, giveUp { false };

    // Only the reader frees slots, so room seen before a push is still there at the push.
    std::thread producer ([&]
    {
        for (int i = 0; i < concurrentTotal && ! giveUp; ++i)
        {
            while (fifo.getFreeSpace() == 0 && ! giveUp)
                std::this_thread::yield();

            Access::push (r, serialEvent (i));
        }

        done = true;
    });

    const auto received = consumeUntilDone (r, done, giveUp);
    producer.join();

    EXPECT_EQ (received, serialRange (0, concurrentTotal));
    EXPECT_EQ (fifo.getNumReady(), 0);
}

TEST (NoteQueueConcurrency, ProducerThatOutrunsTheReaderLosesOnlyPushesThatFoundTheQueueFull)
{
    MidiPipeReceiver r;
    auto& fifo = Access::fifo (r);
    std::atomic<bool> done { false }, giveUp { false };
    std::atomic<int> pushed { 0 };
    std::atomic<bool> readerStarted { false };

    // No read until well past a full queue: serials 1023-1099 are dropped for certain.
    constexpr int firstRead = 1100;
    std::vector<char> foundFull ((size_t) concurrentTotal, 0);

    // Pushes without waiting. A push that saw free space is certain to be stored; one that saw
    // none may be dropped (or stored, if the reader freed a slot in between).
    std::thread producer ([&]
    {
        for (int i = 0; i < concurrentTotal && ! giveUp; ++i)
        {
            foundFull[(size_t) i] = fifo.getFreeSpace() == 0;
            Access::push (r, serialEvent (i));
            pushed = i + 1;

            if (i + 1 == firstRead)
                while (! readerStarted && ! giveUp)
                    std::this_thread::yield();

            // A few microseconds a push: still far faster than the reader, so the queue fills
            // again and again while blocks are being read.
            const auto next = std::chrono::steady_clock::now() + std::chrono::microseconds (2);

            while (std::chrono::steady_clock::now() < next) {}
        }

        done = true;
    });

    const auto deadline = std::chrono::steady_clock::now() + concurrentDeadline;

    while (pushed < firstRead && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();

    if (pushed < firstRead)
    {
        giveUp = true;
        producer.join();
        FAIL() << "producer did not fill the queue in time";
    }

    readerStarted = true;

    const auto received = consumeUntilDone (r, done, giveUp);
    producer.join();

    ASSERT_GE (received.size(), (size_t) capacity);
    EXPECT_EQ (std::vector<int> (received.begin(), received.begin() + capacity), serialRange (0, capacity));
    EXPECT_EQ (fifo.getNumReady(), 0);

    std::vector<char> delivered ((size_t) concurrentTotal, 0);
    int previous = -1;

    for (auto s : received)
    {
        ASSERT_TRUE (s > previous && s < concurrentTotal) << "serial " << s << " after " << previous;
        delivered[(size_t) s] = 1;
        previous = s;
    }

    int dropped = 0;

    for (int i = 0; i < concurrentTotal; ++i)
    {
        if (delivered[(size_t) i])
            continue;

        ++dropped;
        EXPECT_TRUE (foundFull[(size_t) i]) << "serial " << i << " lost although the queue had room";
    }

    for (int i = capacity; i < firstRead; ++i)
        EXPECT_FALSE (delivered[(size_t) i]) << "serial " << i << " was pushed into a full queue";

    EXPECT_GE (dropped, firstRead - capacity);
}

//==============================================================================
TEST (NoteQueueLifetime, DestroyingWithEntriesQueuedDiscardsThemSilently)
{
    CountingListener listener;  // outlives the receiver
    auto r = std::make_unique<MidiPipeReceiver>();
    r->keyboardState.addListener (&listener);

    pushSerials (*r, 0, 500);
    ASSERT_EQ (Access::fifo (*r).getNumReady(), 500);

    r.reset();

    EXPECT_EQ (listener.calls, 0);
}
