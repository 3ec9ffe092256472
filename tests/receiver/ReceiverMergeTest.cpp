// The block merge: queued notes become channel-1 MIDI at position 0 after the host's events there,
// and are recorded in the keyboard state. Each case feeds one block and compares the block's MIDI,
// the keyboard-state listener calls and the held notes with a table.
#include "ReceiverTesting.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>

namespace
{
    // One listener call in a form that gtest can compare and print, so a whole vector of calls can
    // be checked in a single EXPECT_EQ.
    struct KeyCall
    {
        bool on;
        int channel, note;
        float velocity;

        bool operator== (const KeyCall& o) const
        {
            // Velocities are quotients by 127, so they are compared with a tolerance. Neighbouring
            // velocity bytes lie about 0.0079 apart, so 1.0e-6 still tells each byte from the
            // next.
            return on == o.on && channel == o.channel && note == o.note
                && std::abs (velocity - o.velocity) < 1.0e-6f;
        }
    };

    std::ostream& operator<< (std::ostream& os, const KeyCall& c)
    {
        return os << (c.on ? "on(" : "off(") << c.channel << ", " << c.note << ", " << c.velocity << ")";
    }

    // The keyboard state is given the queued velocity byte over 127, unclamped.
    KeyCall on (int note, int velocityByte)  { return { true,  1, note, (float) velocityByte / 127.0f }; }
    // The velocity byte is the queued one, not the one in the MIDI: a queued { 60, 0, 64 } leaves
    // as 0x80 with velocity 0, yet the state is told 64 / 127, about 0.504.
    KeyCall off (int note, int velocityByte) { return { false, 1, note, (float) velocityByte / 127.0f }; }

    struct RecordingListener : juce::MidiKeyboardState::Listener
    {
        void handleNoteOn (juce::MidiKeyboardState*, int ch, int n, float v) override  { calls.push_back ({ true, ch, n, v }); }
        void handleNoteOff (juce::MidiKeyboardState*, int ch, int n, float v) override { calls.push_back ({ false, ch, n, v }); }
        std::vector<KeyCall> calls;
    };

    // A receiver with a listener on its keyboard state.
    struct Bench
    {
        Bench()  { r.keyboardState.addListener (&listener); }
        // Runs before either member is destroyed, so the keyboard state never holds a pointer to a
        // dead listener.
        ~Bench() { r.keyboardState.removeListener (&listener); }

        void queue (const std::vector<PipeNoteEvent>& entries)
        {
            for (const auto& e : entries)
                Access::push (r, e);
        }

        MidiPipeReceiver r;
        RecordingListener listener;
    };

    // One table row, filled by position, so the order of the fields matters. A note in neither
    // heldAfter nor releasedAfter is not checked.
    struct MergeCase
    {
        std::string name;
        std::vector<int> heldBefore;          // notes held on channel 1 before the block
        std::vector<MidiRow> host;            // the block's MIDI from the host
        std::vector<PipeNoteEvent> queued;    // {note, kind, velocity}
        std::vector<MidiRow> expected;        // the block's MIDI afterwards
        std::vector<KeyCall> calls;           // keyboard-state listener calls, in order
        std::vector<int> heldAfter;
        std::vector<int> releasedAfter;
    };

    // gtest finds this by argument lookup and shows the case name as the parameter instead of
    // dumping the struct's bytes.
    void PrintTo (const MergeCase& c, std::ostream* os) { *os << c.name; }

    // A note-off reaches the listener only if the state holds that note, so cases that expect an
    // off call either list the note in heldBefore or switch it on earlier in the same block.
    const std::vector<MergeCase> mergeCases
    {
        { "NoteOnBecomesChannelOneNoteOnAtZero",
          {}, {}, { { 60, 1, 100 } },
          { { 0, 0x90, 60, 100 } }, { on (60, 100) }, { 60 }, {} },

        { "Kind0IsNoteOffWithVelocityZero",
          { 60 }, {}, { { 60, 0, 64 } },
          { { 0, 0x80, 60, 0 } }, { off (60, 64) }, {}, { 60 } },

        { "Kind2IsNoteOff",
          { 61 }, {}, { { 61, 2, 100 } },
          { { 0, 0x80, 61, 0 } }, { off (61, 100) }, {}, { 61 } },

        { "Kind255IsNoteOffForNoteZero",
          { 0 }, {}, { { 0, 255, 127 } },
          { { 0, 0x80, 0, 0 } }, { off (0, 127) }, {}, { 0 } },

        { "NoteOffPassesVelocityAbove127ToTheStateOnly",
          { 62 }, {}, { { 62, 0, 255 } },
          { { 0, 0x80, 62, 0 } }, { off (62, 255) }, {}, { 62 } },

        { "VelocityZeroNoteOnStaysANoteOnAndHoldsTheNote",
          {}, {}, { { 63, 1, 0 } },
          { { 0, 0x90, 63, 0 } }, { on (63, 0) }, { 63 }, {} },

        { "Velocity200IsClampedTo127InMidiButNotInTheState",
          {}, {}, { { 64, 1, 200 } },
          { { 0, 0x90, 64, 127 } }, { on (64, 200) }, { 64 }, {} },

        { "Velocity127AndNote127PassUnchanged",
          {}, {}, { { 127, 1, 127 } },
          { { 0, 0x90, 127, 127 } }, { on (127, 127) }, { 127 }, {} },

        { "NotesFrom128ArePassedOverAndTheRestDelivered",
          {}, {}, { { 200, 1, 100 }, { 65, 1, 90 }, { 128, 1, 90 }, { 255, 0, 5 }, { 66, 0, 7 } },
          { { 0, 0x90, 65, 90 }, { 0, 0x80, 66, 0 } }, { on (65, 90) }, { 65 }, { 66 } },

        { "NoteOffForANoteNotHeldStillGoesOut",
          { 70 }, {}, { { 67, 0, 50 } },
          { { 0, 0x80, 67, 0 } }, {}, { 70 }, { 67 } },

        { "NoteOnAndOffOfOneNoteInOneBlockEndReleased",
          {}, {}, { { 68, 1, 100 }, { 68, 0, 0 } },
          { { 0, 0x90, 68, 100 }, { 0, 0x80, 68, 0 } }, { on (68, 100), off (68, 0) }, {}, { 68 } },

        { "ReceivedNotesGoAfterHostEventsAtZeroAndBeforeLaterOnes",
          {}, { { 0, 0xb0, 7, 100 }, { 10, 0x91, 72, 80 } }, { { 60, 1, 100 }, { 61, 1, 101 } },
          { { 0, 0xb0, 7, 100 }, { 0, 0x90, 60, 100 }, { 0, 0x90, 61, 101 }, { 10, 0x91, 72, 80 } },
          { on (60, 100), on (61, 101) }, { 60, 61 }, {} },

        { "HostEventsBeforeZeroAndSeveralAtZeroKeepTheirOrder",
          {}, { { -5, 0xb0, 1, 1 }, { 0, 0xb0, 2, 2 }, { 0, 0xb0, 3, 3 }, { 0, 0x90, 40, 40 }, { 3, 0xb0, 4, 4 } },
          { { 60, 1, 100 } },
          { { -5, 0xb0, 1, 1 }, { 0, 0xb0, 2, 2 }, { 0, 0xb0, 3, 3 }, { 0, 0x90, 40, 40 }, { 0, 0x90, 60, 100 }, { 3, 0xb0, 4, 4 } },
          { on (60, 100) }, { 60 }, { 40 } },

        // The host's own notes pass through; only received notes reach the keyboard state.
        { "EmptyQueueLeavesHostMidiAsItIs",
          {}, { { 0, 0x90, 50, 100 }, { 7, 0x80, 50, 0 }, { 20, 0xe0, 0, 64 } }, {},
          { { 0, 0x90, 50, 100 }, { 7, 0x80, 50, 0 }, { 20, 0xe0, 0, 64 } }, {}, {}, { 50 } },

        { "EmptyQueueAndNoHostMidiStayEmpty",
          {}, {}, {}, {}, {}, {}, {} },
    };

    class BlockMerge : public testing::TestWithParam<MergeCase> {};
}

TEST_P (BlockMerge, MatchesTable)
{
    const auto& c = GetParam();
    Bench bench;
    auto& fifo = Access::fifo (bench.r);

    for (auto n : c.heldBefore)
        bench.r.keyboardState.noteOn (1, n, 0.5f);

    // The listener is attached from construction, so the note-ons that set up heldBefore were
    // recorded too. Without this clear they would stand in front of the expected calls.
    bench.listener.calls.clear();
    bench.queue (c.queued);
    // Taken after the pushes, which move only the write index.
    const auto readBefore = readIndex (fifo);

    auto block = bufferOf (c.host);
    bench.r.processMidi (block);

    EXPECT_EQ (rowsOf (block), c.expected);
    EXPECT_EQ (bench.listener.calls, c.calls);

    for (auto n : c.heldAfter)
        EXPECT_TRUE (bench.r.keyboardState.isNoteOn (1, n)) << "note " << n;

    for (auto n : c.releasedAfter)
        EXPECT_FALSE (bench.r.keyboardState.isNoteOn (1, n)) << "note " << n;

    // Every entry is consumed, the passed-over ones included.
    EXPECT_EQ (fifo.getNumReady(), 0);
    // The index moves by entries, not by events sent: the case with five entries, three of them
    // from note 128 up, advances it by 5 although only two events come out.
    EXPECT_EQ (readIndex (fifo), (readBefore + (int) c.queued.size()) % MidiPipeReceiver::queueSize);
}

// gtest accepts only letters, digits and underscores in these names and needs each to be unique,
// which binds the name column of the table.
INSTANTIATE_TEST_SUITE_P (Cases, BlockMerge, testing::ValuesIn (mergeCases),
                          [] (const testing::TestParamInfo<MergeCase>& caseInfo) { return caseInfo.param.name; });

//==============================================================================
TEST (BlockMergeAcrossBlocks, EachBlockHoldsItsOwnHostEventsAndOnlyNewEntries)
{
    Bench bench;

    // The same buffer object goes back and forth, as a host's would.
    juce::MidiBuffer block = bufferOf ({ { 0, 0xb0, 1, 1 }, { 4, 0xb0, 2, 2 } });
    bench.queue ({ { 60, 1, 100 } });
    bench.r.processMidi (block);
    EXPECT_EQ (rowsOf (block), (std::vector<MidiRow> { { 0, 0xb0, 1, 1 }, { 0, 0x90, 60, 100 }, { 4, 0xb0, 2, 2 } }));

    block = bufferOf ({ { 2, 0xb0, 3, 3 } });
    // The same receiver is kept, so note 60 is still held from the block before and this note-off
    // produces a listener call.
    bench.queue ({ { 60, 0, 0 } });
    bench.r.processMidi (block);
    EXPECT_EQ (rowsOf (block), (std::vector<MidiRow> { { 0, 0x80, 60, 0 }, { 2, 0xb0, 3, 3 } }));

    block.clear();
    bench.r.processMidi (block);
    EXPECT_TRUE (block.isEmpty());

    // The calls are not cleared between blocks, so this covers all three: the last one, with
    // nothing queued, must add none.
    EXPECT_EQ (bench.listener.calls, (std::vector<KeyCall> { on (60, 100), off (60, 0) }));
}

TEST (BlockMergeAcrossBlocks, FullQueueStoredAcrossTheEndOfStorageGoesOutInOneBlock)
{
    // AbstractFifo keeps one slot free to tell full from empty, so 1024 slots hold 1023 entries.
    constexpr int count = MidiPipeReceiver::queueSize - 1;
    Bench bench;
    auto& fifo = Access::fifo (bench.r);

    placeEmptyQueueAt (bench.r, 600);  // the entries run from slot 600 over 1023 to slot 598

    // Note-ons with every velocity, note-offs of several kinds and skipped notes, mixed.
    std::vector<PipeNoteEvent> entries;
    std::vector<MidiRow> expected { { 0, 0xb0, 64, 127 } };
    int noteOns = 0;

    for (int i = 0; i < count; ++i)
    {
        // Every 37th entry gets a note from 128 to 255 (i = 5 gives 133). The others step by 7,
        // which shares no factor with 128, so all valid notes come up.
        const auto note = (i % 37 == 5) ? 128 + i % 128 : (i * 7) % 128;
        // Every fourth entry is a note-off: i = 3 gives kind 0, i = 7 gives kind 9. The range 2 to
        // 255 fits a byte and never yields 1, which would turn it into a note-on.
        const auto kind = (i % 4 == 3) ? (i % 8 == 3 ? 0 : 2 + i % 254) : 1;
        const auto velocity = i % 256;
        entries.push_back ({ (std::uint8_t) note, (std::uint8_t) kind, (std::uint8_t) velocity });

        // The entry is already in the queue by now; only its expected row is left out.
        if (note >= 128)
            continue;

        if (kind == 1)
        {
            // For i = 200 the note is 1400 % 128 = 120 and velocity 200 is expected as 127.
            expected.push_back ({ 0, 0x90, note, std::min (velocity, 127) });
            ++noteOns;
        }
        else
        {
            expected.push_back ({ 0, 0x80, note, 0 });
        }
    }

    expected.push_back ({ 5, 0xb0, 64, 0 });

    bench.queue (entries);
    // Stops here if a push was dropped, since the comparisons below assume a full queue.
    ASSERT_EQ (fifo.getNumReady(), count);

    auto block = bufferOf ({ { 0, 0xb0, 64, 127 }, { 5, 0xb0, 64, 0 } });
    bench.r.processMidi (block);

    EXPECT_EQ (rowsOf (block), expected);
    EXPECT_EQ (fifo.getNumReady(), 0);
    // (600 + 1023) % 1024 = 599, the slot after the last entry read.
    EXPECT_EQ (readIndex (fifo), (600 + count) % MidiPipeReceiver::queueSize);

    // Only note-ons are counted. Each one reaches the listener, even for a note already held,
    // while the number of off calls depends on which notes are held at that moment.
    int onCalls = 0;

    for (const auto& call : bench.listener.calls)
        onCalls += call.on ? 1 : 0;

    EXPECT_EQ (onCalls, noteOns);
}
