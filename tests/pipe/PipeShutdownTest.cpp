// Destroying a receiver, whatever its worker is doing at that moment: it always returns, in time,
// leaves no pipe instance behind and lets the next receiver serve at once.
#include "PipeCallLog.h"
#include "PipeTestSupport.h"

#include <algorithm>
#include <memory>

using Call = PipeCallLog::Call;
using Log = std::vector<PipeCallLog::Record>;

namespace
{
    class PipeShutdown : public testing::Test
    {
    protected:
        void SetUp() override
        {
            ASSERT_TRUE (pipeCallLogInstalled);
            PipeCallLog::clear();
        }
    };

    double destroy (std::unique_ptr<MidiPipeReceiver>& receiver)
    {
        const auto start = nowMs();
        receiver.reset();
        return nowMs() - start;
    }

    // The calls that follow the last one of kind `call`.
    Log after (const Log& log, Call call)
    {
        const auto last = std::find_if (log.rbegin(), log.rend(), [call] (const auto& r) { return r.call == call; });
        return Log (last.base(), log.end());
    }

    bool contains (const Log& log, Call call)
    {
        return std::any_of (log.begin(), log.end(), [call] (const auto& r) { return r.call == call; });
    }

    // No instance is left, and a new receiver creates one at once (a receiver that found the name
    // taken would only retry after 1000 ms).
    void expectNoInstanceAndTheNextReceiverServesAtOnce()
    {
        DWORD error = 0;
        const auto leftover = tryOpenPipe (GENERIC_WRITE, error);
        if (leftover != INVALID_HANDLE_VALUE)
            CloseHandle (leftover);
        EXPECT_EQ (leftover, INVALID_HANDLE_VALUE) << "a pipe instance outlived its receiver";
        EXPECT_EQ (error, (DWORD) ERROR_FILE_NOT_FOUND);

        PipeClient client;  // outlives the receiver, whose shutdown then meets a silent connection
        MidiPipeReceiver next;
        QueueReader reader (next);
        const auto start = nowMs();
        ASSERT_TRUE (client.connect (3000));
        EXPECT_LT (nowMs() - start, 500.0);
        ASSERT_TRUE (client.write ({ 61, 1, 1 }));
        ASSERT_TRUE (reader.waitForCount (1));
        EXPECT_EQ (reader.take(), (Entries { { 61, 1, 1 } }));
    }
}

//==============================================================================
TEST_F (PipeShutdown, WhileWaitingForAClientReturnsPromptly)
{
    auto receiver = std::make_unique<MidiPipeReceiver>();
    const auto worker = MidiPipeReceiverTestAccess::workerThreadId (*receiver);
    ASSERT_TRUE (PipeCallLog::waitUntilBlockedIn (worker, Call::connect));

    const auto ms = destroy (receiver);
    EXPECT_LT (ms, 500.0);

    const auto log = PipeCallLog::calls (worker);
    const auto connects = PipeCallLog::calls (worker, Call::connect);
    ASSERT_EQ (connects.size(), 1u) << describe (log);
    EXPECT_EQ (connects.back().error, (DWORD) ERROR_OPERATION_ABORTED) << describe (log);

    // The instance is closed, and the worker ends without waiting and without a new instance.
    const auto rest = after (log, Call::connect);
    ASSERT_EQ (rest.size(), 1u) << describe (log);
    EXPECT_EQ (rest[0].call, Call::close);
    EXPECT_EQ (rest[0].handle, connects.back().handle);
    EXPECT_EQ (PipeCallLog::calls (worker, Call::create).size(), 1u) << describe (log);

    expectNoInstanceAndTheNextReceiverServesAtOnce();
}

TEST_F (PipeShutdown, WhileReadingASilentConnectionReturnsPromptlyAndDisconnectsTheClient)
{
    auto receiver = std::make_unique<MidiPipeReceiver>();
    const auto worker = MidiPipeReceiverTestAccess::workerThreadId (*receiver);
    QueueReader reader (*receiver);

    PipeClient client;
    ASSERT_TRUE (client.connect());
    ASSERT_TRUE (client.write ({ 60, 1, 100 }));
    ASSERT_TRUE (reader.waitForCount (1));
    ASSERT_TRUE (PipeCallLog::waitUntilBlockedIn (worker, Call::read));

    const auto ms = destroy (receiver);
    EXPECT_LT (ms, 500.0);

    const auto log = PipeCallLog::calls (worker);
    const auto reads = PipeCallLog::calls (worker, Call::read);
    ASSERT_EQ (reads.size(), 2u) << describe (log);
    EXPECT_EQ (reads.back().error, (DWORD) ERROR_OPERATION_ABORTED) << describe (log);

    // No wait after the cancelled read (neither the 100 ms nor the 500 ms one).
    const auto rest = after (log, Call::read);
    EXPECT_FALSE (contains (rest, Call::sleep)) << describe (log);
    EXPECT_FALSE (contains (rest, Call::create)) << describe (log);

    DWORD error = 0;
    EXPECT_FALSE (client.write ({ 62, 1, 100 }, &error)) << "the client is still connected";
    std::printf ("the client's write after the shutdown failed with error %lu\n", (unsigned long) error);

    expectNoInstanceAndTheNextReceiverServesAtOnce();
}

// Another receiver holds the pipe: this one waits 1000 ms between attempts. The wait is not cut
// short, but no new attempt follows it.
TEST_F (PipeShutdown, DuringTheBackOffEndsWhenTheWaitIsOver)
{
    auto holder = std::make_unique<MidiPipeReceiver>();
    const auto holderWorker = MidiPipeReceiverTestAccess::workerThreadId (*holder);
    ASSERT_TRUE (PipeCallLog::waitUntilBlockedIn (holderWorker, Call::connect));

    auto rival = std::make_unique<MidiPipeReceiver>();
    const auto rivalWorker = MidiPipeReceiverTestAccess::workerThreadId (*rival);
    ASSERT_TRUE (PipeCallLog::waitUntilBlockedIn (rivalWorker, Call::sleep)) << describe (PipeCallLog::calls (rivalWorker));

    const auto ms = destroy (rival);
    std::printf ("shutdown during the back-off took %.0f ms\n", ms);
    EXPECT_LT (ms, 1000.0 + 700.0);

    const auto log = PipeCallLog::calls (rivalWorker);
    const auto creates = PipeCallLog::calls (rivalWorker, Call::create);
    ASSERT_EQ (creates.size(), 1u) << describe (log);
    EXPECT_FALSE (creates[0].ok);
    ASSERT_EQ (log.size(), 2u) << describe (log);
    EXPECT_EQ (log[1].call, Call::sleep);
    EXPECT_EQ (log[1].argument, 1000u);

    // The holder's instance is untouched and still serves.
    {
        QueueReader reader (*holder);
        PipeClient client;
        ASSERT_TRUE (client.connect());
        ASSERT_TRUE (client.write ({ 60, 1, 100 }));
        ASSERT_TRUE (reader.waitForCount (1));
        EXPECT_EQ (reader.take(), (Entries { { 60, 1, 100 } }));
        EXPECT_LT (destroy (holder), 500.0);
    }

    expectNoInstanceAndTheNextReceiverServesAtOnce();
}

// The worker has made its last test of the stop flag before the flag is set, but enters
// ConnectNamedPipe only after a cancellation has found nothing to cancel: a later one must end it.
TEST_F (PipeShutdown, BlockingCallEnteredAfterACancellationIsStillEnded)
{
    PipeCallLog::holdNext (Call::connect);
    auto receiver = std::make_unique<MidiPipeReceiver>();
    const auto worker = MidiPipeReceiverTestAccess::workerThreadId (*receiver);
    ASSERT_TRUE (PipeCallLog::waitUntilHeld());

    auto* alive = receiver.get();  // the worker is held, so the receiver cannot be gone before release()
    std::atomic<DWORD> destroyingThread { 0 };
    std::atomic<bool> returned { false };
    std::thread destruction ([&]
    {
        destroyingThread = GetCurrentThreadId();
        receiver.reset();
        returned = true;
    });

    EXPECT_TRUE (pollUntil ([&] { return destroyingThread != 0 && MidiPipeReceiverTestAccess::stopRequested (*alive); }, 5000));
    EXPECT_TRUE (PipeCallLog::waitFor (destroyingThread, [] (const Log& log)
    {
        return std::any_of (log.begin(), log.end(), [] (const auto& r) { return r.call == Call::cancel && ! r.pending() && ! r.ok; });
    })) << "no cancellation that found nothing pending";
    PipeCallLog::release();

    const auto endedInTime = pollUntil ([&] { return returned.load(); }, 3000);
    if (! endedInTime)
    {
        PipeClient unblock;  // a connection lets the worker see the flag
        unblock.connect (3000);
    }
    destruction.join();
    ASSERT_TRUE (endedInTime) << "the destructor did not end a blocking call entered after its cancellation";

    const auto connects = PipeCallLog::calls (worker, Call::connect);
    ASSERT_EQ (connects.size(), 1u);
    EXPECT_EQ (connects[0].error, (DWORD) ERROR_OPERATION_ABORTED) << describe (PipeCallLog::calls (worker));

    expectNoInstanceAndTheNextReceiverServesAtOnce();
}

// The worker has just created an instance when the stop flag is set: it never listens, and the
// destructor closes the instance.
TEST_F (PipeShutdown, RightAfterTheInstanceIsCreatedClosesIt)
{
    PipeCallLog::holdNext (Call::create);
    auto receiver = std::make_unique<MidiPipeReceiver>();
    const auto worker = MidiPipeReceiverTestAccess::workerThreadId (*receiver);
    ASSERT_TRUE (PipeCallLog::waitUntilHeld());
    ASSERT_NE (PipeCallLog::heldHandle(), INVALID_HANDLE_VALUE);

    auto* alive = receiver.get();  // the worker is held, so the receiver cannot be gone before release()
    std::atomic<double> ms { 0 };
    std::thread destruction ([&] { ms = destroy (receiver); });
    EXPECT_TRUE (pollUntil ([&] { return MidiPipeReceiverTestAccess::stopRequested (*alive); }, 5000));
    PipeCallLog::release();
    destruction.join();

    EXPECT_LT (ms.load(), 500.0);
    const auto log = PipeCallLog::calls (worker);
    ASSERT_EQ (log.size(), 1u) << describe (log);
    EXPECT_EQ (log[0].call, Call::create);

    expectNoInstanceAndTheNextReceiverServesAtOnce();
}

// Destroying at once after constructing, with the worker caught wherever it happens to be (before
// its first step, just after Create, in ConnectNamedPipe): which of these a round hits is chance,
// so the rounds vary the delay and the mix is printed.
TEST_F (PipeShutdown, AtOnceAfterConstructionNeverHangsNorLeavesAnInstance)
{
    const int rounds = 200;
    double slowestMs = 0;
    int noCall = 0, createdOnly = 0, listened = 0;

    for (int round = 0; round < rounds; ++round)
    {
        PipeCallLog::clear();
        auto receiver = std::make_unique<MidiPipeReceiver>();
        const auto worker = MidiPipeReceiverTestAccess::workerThreadId (*receiver);

        const auto spinUntil = nowMs() + (round % 4) * 0.3 * (round % 7);
        while (nowMs() < spinUntil) {}

        slowestMs = std::max (slowestMs, destroy (receiver));

        const auto log = PipeCallLog::calls (worker);
        if (log.empty())                          ++noCall;
        else if (! contains (log, Call::connect)) ++createdOnly;
        else                                      ++listened;

        DWORD error = 0;
        const auto leftover = tryOpenPipe (GENERIC_WRITE, error);
        if (leftover != INVALID_HANDLE_VALUE)
            CloseHandle (leftover);
        ASSERT_EQ (leftover, INVALID_HANDLE_VALUE) << "round " << round << ": an instance was left\n" << describe (log);
        ASSERT_EQ (error, (DWORD) ERROR_FILE_NOT_FOUND) << "round " << round;
    }

    std::printf ("%d rounds: %d ended before any pipe call, %d right after Create, %d in or after Listen; "
                 "slowest shutdown %.1f ms\n", rounds, noCall, createdOnly, listened, slowestMs);
    EXPECT_LT (slowestMs, 500.0);

    expectNoInstanceAndTheNextReceiverServesAtOnce();
}
