// Random messages of every length up to 64 bytes, from the companion stand-in in another process
// over several connections in a row, while a consumer thread drains the queue as the audio thread
// would. Exactly the entries that the message rules predict must come out, in order.
//
// The seed is printed; set TARNVEL_FUZZ_SEED to repeat a run.
#include "PipeTestSupport.h"

#include <cstdlib>
#include <optional>
#include <random>

namespace
{
    using Message = std::vector<std::uint8_t>;

    // A message whose length is a non-zero multiple of 3 is read in pieces of 3 and its last piece
    // is queued; any other message queues nothing.
    std::optional<Entry> expectedEntry (const Message& m)
    {
        if (m.empty() || m.size() % 3 != 0)
            return std::nullopt;
        const auto n = m.size();
        return Entry { m[n - 3], m[n - 2], m[n - 1] };
    }

    unsigned fuzzSeed()
    {
        if (const char* text = std::getenv ("TARNVEL_FUZZ_SEED"))
            return (unsigned) std::strtoul (text, nullptr, 10);
        return 20240611u;
    }
}

TEST (PipeFuzz, RandomMessagesQueueExactlyTheirPredictedEntries)
{
    const int connections = 6, messagesPerConnection = 400, maxLength = 64;
    const auto seed = fuzzSeed();
    std::printf ("fuzz seed %u (TARNVEL_FUZZ_SEED)\n", seed);
    std::mt19937 random (seed);

    std::vector<std::vector<Message>> sessions (connections);
    Entries expected;
    int malformed = 0;
    for (auto& session : sessions)
        for (int i = 0; i < messagesPerConnection; ++i)
        {
            Message m ((size_t) std::uniform_int_distribution<int> (0, maxLength) (random));
            for (auto& b : m)
                b = (std::uint8_t) std::uniform_int_distribution<int> (0, 255) (random);
            session.push_back (m);

            if (const auto entry = expectedEntry (m))
                expected.push_back (*entry);
            if (m.size() != 3)
                ++malformed;
        }
    std::printf ("%d messages (%d not 3 bytes long) over %d connections, %zu entries expected\n",
                 connections * messagesPerConnection, malformed, connections, expected.size());

    MidiPipeReceiver receiver;

    // The consumer: drains every millisecond, so the queue never fills.
    Entries received;
    std::atomic<size_t> receivedCount { 0 };
    std::atomic<bool> stop { false };
    std::thread consumer ([&]
    {
        while (! stop)
        {
            for (const auto& entry : MidiPipeReceiverTestAccess::drain (receiver))
                received.push_back (entry);
            receivedCount = received.size();
            Sleep (1);
        }
    });

    const auto start = nowMs();
    for (int c = 0; c < connections; ++c)
    {
        std::vector<std::string> lines;
        for (const auto& m : sessions[(size_t) c])
            lines.push_back (rawArgument (m));
        MessageFile file (lines);

        // Every write succeeds only while the connection lasts.
        const auto run = runCompanion ("--connect-timeout 10000 " + file.argument(), 60000);
        EXPECT_TRUE (run.finished && run.exitCode == 0) << "connection " << c << ": " << describeRun (run);
    }

    // A new connection is accepted only once the last one has been read to its end.
    EXPECT_TRUE (waitUntilServedAgain (10000));
    pollUntil ([&] { return receivedCount >= expected.size(); }, 10000);
    stop = true;
    consumer.join();
    std::printf ("all connections served in %.1f s\n", (nowMs() - start) / 1000.0);

    for (const auto& entry : MidiPipeReceiverTestAccess::drain (receiver))
        received.push_back (entry);

    ASSERT_EQ (received.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i)
        ASSERT_EQ (received[i], expected[i]) << "entry " << i;
}
