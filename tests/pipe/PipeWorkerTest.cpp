// The pipe worker as its clients see it: real named pipes, the companion stand-in in another
// process, and the receiver's queue read the way the audio thread reads it.
#include "JuceTestEnvironment.h"

#include "processor/NewProjectAudioProcessor.h"

#include "PipeCallLog.h"
#include "PipeTestSupport.h"

#include <memory>

using Call = PipeCallLog::Call;

namespace
{
    class PipeWorker : public testing::Test
    {
    protected:
        void SetUp() override
        {
            ASSERT_TRUE (pipeCallLogInstalled);
            PipeCallLog::clear();
            receiver = std::make_unique<MidiPipeReceiver>();
            reader = std::make_unique<QueueReader> (*receiver);
        }

        std::unique_ptr<MidiPipeReceiver> receiver;
        std::unique_ptr<QueueReader> reader;
    };

    void expectCompanionSucceeded (const CompanionRun& run)
    {
        EXPECT_TRUE (run.finished && run.exitCode == 0) << describeRun (run);
    }

    // Distinct entries: the index spread over the note and kind bytes.
    Entry numbered (int i)  { return { i % 128, i / 128, 7 }; }

    std::string noteArgument (const Entry& e)
    {
        return std::to_string (e[0]) + "/" + std::to_string (e[1]) + "/" + std::to_string (e[2]);
    }
}

//==============================================================================
TEST_F (PipeWorker, CompanionNoteIsQueuedOnce)
{
    expectCompanionSucceeded (runCompanion ("60/1/100"));
    ASSERT_TRUE (waitUntilServedAgain());

    EXPECT_EQ (reader->take(), (Entries { { 60, 1, 100 } }));
}

TEST_F (PipeWorker, FiveCompanionMessagesAreQueuedInOrder)
{
    expectCompanionSucceeded (runCompanion ("60/1/100 64/1/90 67/1/80 64/0/0 60/0/0"));
    ASSERT_TRUE (waitUntilServedAgain());

    EXPECT_EQ (reader->take(), (Entries { { 60, 1, 100 }, { 64, 1, 90 }, { 67, 1, 80 }, { 64, 0, 0 }, { 60, 0, 0 } }));
}

// The pipe carries data one way: a client cannot even open it for reading, so nothing can come back.
TEST_F (PipeWorker, ClientsCannotOpenThePipeForReading)
{
    for (const DWORD access : { (DWORD) GENERIC_READ, (DWORD) (GENERIC_READ | GENERIC_WRITE) })
    {
        DWORD error = 0;
        HANDLE handle = INVALID_HANDLE_VALUE;
        ASSERT_TRUE (pollUntil ([&]
        {
            handle = tryOpenPipe (access, error);
            return handle != INVALID_HANDLE_VALUE || error != ERROR_FILE_NOT_FOUND;
        }, 5000)) << "no pipe instance appeared";

        if (handle != INVALID_HANDLE_VALUE)
            CloseHandle (handle);
        EXPECT_EQ (handle, INVALID_HANDLE_VALUE) << "access " << std::hex << access;
        EXPECT_EQ (error, (DWORD) ERROR_ACCESS_DENIED) << "access " << std::hex << access;
    }

    // The instance was free all along: writing works.
    PipeClient client;
    ASSERT_TRUE (client.connect());
    ASSERT_TRUE (client.write ({ 60, 1, 100 }));
    ASSERT_TRUE (reader->waitForCount (1));
    EXPECT_EQ (reader->take(), (Entries { { 60, 1, 100 } }));
}

TEST_F (PipeWorker, NextInstanceFollowsAboutSixHundredMsAfterTheClientLeaves)
{
    PipeClient first;
    ASSERT_TRUE (first.connect());
    ASSERT_TRUE (first.write ({ 60, 1, 100 }));
    ASSERT_TRUE (first.write ({ 60, 0, 0 }));
    ASSERT_TRUE (reader->waitForCount (2));

    const auto closedAt = nowMs();
    first.close();

    PipeClient second;
    ASSERT_TRUE (second.connect (3000)) << "no new instance within 3 s";
    const auto gapMs = nowMs() - closedAt;
    std::printf ("next client connected %.0f ms after the previous one closed\n", gapMs);

    EXPECT_GE (gapMs, 550.0);
    EXPECT_LT (gapMs, 3000.0);

    // Meanwhile there was no instance at all (not a busy one), apart from the moment the worker
    // needs to see the client's end.
    for (const auto& attempt : second.failedAttempts)
    {
        if (attempt.atMs > closedAt + 100)
        {
            EXPECT_EQ (attempt.error, (DWORD) ERROR_FILE_NOT_FOUND) << "at " << attempt.atMs - closedAt << " ms";
        }
    }

    ASSERT_TRUE (second.write ({ 62, 1, 90 }));
    ASSERT_TRUE (reader->waitForCount (3));
    EXPECT_EQ (reader->take(), (Entries { { 60, 1, 100 }, { 60, 0, 0 }, { 62, 1, 90 } }));

    // Whether the polling client came in before the worker listened is chance; shown for interest.
    const auto connects = PipeCallLog::calls (MidiPipeReceiverTestAccess::workerThreadId (*receiver), Call::connect);
    if (connects.size() == 2 && ! connects[1].pending())
        std::printf ("the worker's ConnectNamedPipe for it returned %s\n",
                     connects[1].ok ? "TRUE" : ("FALSE, error " + std::to_string (connects[1].error)).c_str());
}

//==============================================================================
// Messages of other lengths: taken in pieces of 3 bytes; only a last piece of exactly 3 bytes is
// an entry. The marker behind each message shows that the connection stayed.
struct LengthCase
{
    const char* name;
    std::vector<std::uint8_t> message;
    Entries expected;
};

void PrintTo (const LengthCase& c, std::ostream* os)  { *os << c.name; }

class PipeWorkerMessageLength : public PipeWorker, public testing::WithParamInterface<LengthCase> {};

TEST_P (PipeWorkerMessageLength, QueuesOnlyAWholeLastPieceAndKeepsTheConnection)
{
    const Entry marker { 70, 1, 1 };
    expectCompanionSucceeded (runCompanion (rawArgument (GetParam().message) + " " + noteArgument (marker)));

    auto expected = GetParam().expected;
    expected.push_back (marker);
    reader->waitForCount (expected.size());
    EXPECT_EQ (reader->take(), expected);
}

INSTANTIATE_TEST_SUITE_P (Lengths, PipeWorkerMessageLength, testing::Values (
    LengthCase { "Empty",      {},                                     {} },
    LengthCase { "OneByte",    { 60 },                                 {} },
    LengthCase { "TwoBytes",   { 60, 1 },                              {} },
    LengthCase { "FourBytes",  { 1, 2, 3, 4 },                         {} },
    LengthCase { "FiveBytes",  { 1, 2, 3, 4, 5 },                      {} },
    LengthCase { "SixBytes",   { 1, 2, 3, 4, 5, 6 },                   { { 4, 5, 6 } } },
    LengthCase { "SevenBytes", { 1, 2, 3, 4, 5, 6, 7 },                {} },
    LengthCase { "NineBytes",  { 1, 2, 3, 4, 5, 6, 7, 8, 9 },          { { 7, 8, 9 } } }),
    [] (const testing::TestParamInfo<LengthCase>& p) { return std::string (p.param.name); });

//==============================================================================
// 500 messages beyond a full queue are more than the pipe's 1024-byte buffer holds: the companion
// gets through them only because the worker goes on reading.
TEST_F (PipeWorker, FullQueueDropsFurtherMessagesWhileTheCompanionKeepsWriting)
{
    const int fill = MidiPipeReceiver::queueSize - 1, overflow = 500;
    std::vector<std::string> lines;
    Entries kept;
    for (int i = 0; i < fill + overflow; ++i)
    {
        lines.push_back (noteArgument (numbered (i)));
        if (i < fill)
            kept.push_back (numbered (i));
    }
    MessageFile file (lines);

    expectCompanionSucceeded (runCompanion (file.argument()));

    PipeClient next;
    ASSERT_TRUE (next.connect()) << "the worker did not finish the full connection";
    EXPECT_EQ (reader->take(), kept);

    ASSERT_TRUE (next.write ({ 70, 1, 1 }));
    ASSERT_TRUE (reader->waitForCount (1)) << "nothing queued after the drain";
    EXPECT_EQ (reader->take(), (Entries { { 70, 1, 1 } }));
}

TEST_F (PipeWorker, FullQueueKeepsTheConnectionOpen)
{
    const int fill = MidiPipeReceiver::queueSize - 1, overflow = 400;
    PipeClient client;
    ASSERT_TRUE (client.connect());

    Entries kept;
    for (int i = 0; i < fill; ++i)
    {
        ASSERT_TRUE (client.write (numbered (i)));
        kept.push_back (numbered (i));
    }
    ASSERT_TRUE (pollUntil ([&] { return MidiPipeReceiverTestAccess::waiting (*receiver) == fill; }, 5000));

    // FlushFileBuffers returns once the worker has read everything written.
    bool allWritten = true;
    EXPECT_TRUE (finishesWithin ([&]
    {
        for (int i = fill; i < fill + overflow; ++i)
            allWritten = allWritten && client.write (numbered (i));
        FlushFileBuffers (client.handle);
    }, 15000)) << "the worker stopped reading while the queue was full";
    EXPECT_TRUE (allWritten);

    EXPECT_EQ (reader->take(), kept);

    DWORD error = 0;
    ASSERT_TRUE (client.write ({ 70, 1, 1 }, &error)) << "connection lost, error " << error;
    ASSERT_TRUE (reader->waitForCount (1));
    EXPECT_EQ (reader->take(), (Entries { { 70, 1, 1 } }));
}

//==============================================================================
// A client that opens the pipe between CreateNamedPipeW and ConnectNamedPipe: ConnectNamedPipe
// then reports 535 (still connected) or 232 (already gone). Left to chance that gap is a few
// microseconds wide; here the worker is held before the call until the client is in.
struct EarlyClientCase
{
    const char* name;
    const char* companionArgs;
    bool closesBeforeListen;
    DWORD connectError;
};

void PrintTo (const EarlyClientCase& c, std::ostream* os)  { *os << c.name; }

class PipeWorkerEarlyClient : public testing::TestWithParam<EarlyClientCase>
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE (pipeCallLogInstalled);
        PipeCallLog::clear();
        PipeCallLog::holdNext (Call::connect);
        receiver = std::make_unique<MidiPipeReceiver>();
        reader = std::make_unique<QueueReader> (*receiver);
    }

    void TearDown() override
    {
        PipeCallLog::release();
        reader.reset();
        receiver.reset();
    }

    std::unique_ptr<MidiPipeReceiver> receiver;
    std::unique_ptr<QueueReader> reader;
};

TEST_P (PipeWorkerEarlyClient, IsServed)
{
    const auto& param = GetParam();
    ASSERT_TRUE (PipeCallLog::waitUntilHeld()) << "the worker never reached ConnectNamedPipe";
    const auto instance = PipeCallLog::heldHandle();

    auto companion = startCompanion (param.companionArgs);
    ASSERT_TRUE (pollUntil ([&]
    {
        DWORD available = 0;
        return PeekNamedPipe (instance, nullptr, 0, nullptr, &available, nullptr) && available >= 3;
    }, 10000)) << "the companion's first message never reached the instance";

    if (param.closesBeforeListen)
    {
        ASSERT_TRUE (companion.wait (10000));
        EXPECT_EQ (companion.exitCode(), 0u) << companion.output();
    }

    PipeCallLog::release();

    ASSERT_TRUE (reader->waitForCount (2));
    EXPECT_EQ (reader->take(), (Entries { { 60, 1, 100 }, { 62, 1, 100 } }));

    const auto connects = PipeCallLog::calls (MidiPipeReceiverTestAccess::workerThreadId (*receiver), Call::connect);
    ASSERT_FALSE (connects.empty());
    EXPECT_FALSE (connects.front().ok);
    EXPECT_EQ (connects.front().error, param.connectError);

    ASSERT_TRUE (companion.wait (10000));
    EXPECT_EQ (companion.exitCode(), 0u) << companion.output();

    // The connection ends as any other: the next client gets a new instance.
    EXPECT_TRUE (waitUntilServedAgain());
}

INSTANTIATE_TEST_SUITE_P (BeforeListen, PipeWorkerEarlyClient, testing::Values (
    // Still connected when the worker listens; its second message follows on that connection.
    EarlyClientCase { "StillOpen", "60/1/100 pause:1000 62/1/100", false, ERROR_PIPE_CONNECTED },
    // Wrote both messages and closed before the worker listens.
    EarlyClientCase { "AlreadyClosed", "60/1/100 62/1/100", true, ERROR_NO_DATA }),
    [] (const testing::TestParamInfo<EarlyClientCase>& p) { return std::string (p.param.name); });

//==============================================================================
// Two processors share the one pipe name: the second retries every 1000 ms and takes over once
// the first is gone.
namespace
{
    std::vector<std::string> processBlock (NewProjectAudioProcessor& processor)
    {
        juce::AudioBuffer<float> audio (2, 64);
        juce::MidiBuffer midi;
        processor.processBlock (audio, midi);

        std::vector<std::string> events;
        for (const auto metadata : midi)
        {
            char text[32];
            const auto* d = metadata.data;
            std::snprintf (text, sizeof (text), "%d: %02x %d %d", metadata.samplePosition, d[0], d[1], d[2]);
            events.push_back (text);
        }
        return events;
    }

    // Processes blocks until one carries MIDI.
    std::vector<std::string> nextBlockWithMidi (NewProjectAudioProcessor& processor, double timeoutMs = 5000)
    {
        std::vector<std::string> events;
        pollUntil ([&] { events = processBlock (processor); return ! events.empty(); }, timeoutMs);
        return events;
    }
}

TEST (PipeWorkerRivals, SecondProcessorRetriesEverySecondAndTakesOverFromTheFirst)
{
    ASSERT_TRUE (pipeCallLogInstalled);
    PipeCallLog::clear();

    auto first = std::make_unique<NewProjectAudioProcessor>();
    const auto firstThread = MidiPipeReceiverTestAccess::workerThreadId (first->pipeReceiver);
    ASSERT_TRUE (PipeCallLog::waitUntilBlockedIn (firstThread, Call::connect));

    NewProjectAudioProcessor second;
    const auto secondThread = MidiPipeReceiverTestAccess::workerThreadId (second.pipeReceiver);
    const auto failedCreates = [] (const std::vector<PipeCallLog::Record>& log)
    {
        return std::count_if (log.begin(), log.end(), [] (const auto& r) { return r.call == Call::create && ! r.pending() && ! r.ok; });
    };
    ASSERT_TRUE (PipeCallLog::waitFor (secondThread, [&] (const auto& log) { return failedCreates (log) >= 3; }, 10000))
        << describe (PipeCallLog::calls (secondThread));

    // Only the first receives notes.
    PipeClient client;
    ASSERT_TRUE (client.connect());
    ASSERT_TRUE (client.write ({ 60, 1, 100 }));
    EXPECT_EQ (nextBlockWithMidi (*first), (std::vector<std::string> { "0: 90 60 100" }));
    EXPECT_TRUE (processBlock (second).empty());

    first.reset();
    const auto firstGoneAt = nowMs();

    auto companion = startCompanion ("--connect-timeout 5000 64/1/90");
    ASSERT_TRUE (companion.wait (10000));
    EXPECT_EQ (companion.exitCode(), 0u) << companion.output();
    EXPECT_EQ (nextBlockWithMidi (second), (std::vector<std::string> { "0: 90 64 90" }));

    const auto log = PipeCallLog::calls (secondThread);
    std::vector<PipeCallLog::Record> creates;
    for (const auto& r : log)
        if (r.call == Call::create)
            creates.push_back (r);

    ASSERT_GE (creates.size(), 4u) << describe (log);
    ASSERT_TRUE (creates.back().ok) << describe (log);
    EXPECT_LT (creates.back().startMs - firstGoneAt, 1500.0) << describe (log);

    for (size_t i = 1; i < creates.size(); ++i)
    {
        const auto spacing = creates[i].startMs - creates[i - 1].startMs;
        EXPECT_GE (spacing, 950.0) << "attempt " << i << "\n" << describe (log);
        EXPECT_LT (spacing, 2000.0) << "attempt " << i << "\n" << describe (log);
    }

    // Between two attempts: one back-off wait of 1000 ms and no other pipe call.
    for (size_t i = 0; i + 1 < log.size() && log[i + 1].startMs <= creates.back().startMs; ++i)
    {
        if (log[i].call == Call::create)
        {
            EXPECT_FALSE (log[i].ok);
            EXPECT_EQ (log[i + 1].call, Call::sleep) << describe (log);
            EXPECT_EQ (log[i + 1].argument, 1000u) << describe (log);
        }
    }
}
