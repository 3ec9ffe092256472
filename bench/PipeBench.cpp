// Pipe ingest and latency: a client process writes 3-byte messages into the receiver's pipe, and
// the same client writes into a bare ReadFile loop on a pipe of its own created with the same
// arguments. The two are measured run by run, alternately, in this one process.
#include "BenchSupport.h"
#include "PipeClientProtocol.h"
#include "ReceiverAccess.h"

#include <memory>
#include <thread>

namespace
{
    // Ping runs. Odd run counts give the median a true middle value: quantile takes index 2 of 5
    // sorted runs here, and index 4 of the 9 ingest runs.
    constexpr int runs = 5;
    constexpr int ingestRuns = 9;
    constexpr int ingestMessages = 6000;
    // Must not exceed bench::maxPings (8192): the client refuses a larger ping count, and
    // roundTrip in the shared memory has only that many slots.
    constexpr int pingMessages = 2000;
    // Between an ack and the next ping, so that the reader is blocked in ReadFile when the message
    // comes, as it is for notes played by hand. Back to back, the bare loop's next ReadFile often
    // finds the message already there, and the receiver's (acked by another thread) does not.
    constexpr int pingGapUs = 300;
    // Longer than the 10 s for which the client keeps trying to connect, so a client that finds no
    // pipe ends with its own exit code before this limit runs out.
    constexpr DWORD runTimeoutMs = 20000;

    // Cuts each wide character down to one char, which is right only for ASCII text such as the
    // pipe names here. The client widens them again character by character.
    std::string narrow (const wchar_t* text)
    {
        std::string s;
        for (; *text != 0; ++text)
            s += (char) *text;
        return s;
    }

    // Builds for example "ping \\.\pipe\TarnvelBenchBarePipe 2000 300"; a flood gets no fourth
    // argument. Nothing is quoted, so a pipe name must not contain a space.
    std::string clientArgs (const char* mode, const wchar_t* pipe, int count)
    {
        return std::string (mode) + " " + narrow (pipe) + " " + std::to_string (count) + (std::string (mode) == "ping" ? " " + std::to_string (pingGapUs) : "");
    }

    void expectClientSucceeded (const ChildProcess& client)
    {
        // A client still running at the timeout is given STILL_ACTIVE (259), which is not 0, so a
        // hang and a bad exit code end the benchmark on the same path.
        const auto code = client.wait (runTimeoutMs) ? client.exitCode() : STILL_ACTIVE;
        if (code != 0)
        {
            std::fprintf (stderr, "bench-pipe-client exit code %lu\n", (unsigned long) code);
            bench::fail ("the pipe client did not finish its run");
        }
    }

    // The figures of one run. Flood runs fill the two rates and ping runs fill the two sample
    // lists; whatever a run does not measure stays 0 or empty.
    struct RunResult
    {
        double messagesPerSecond = 0;
        double clientWritesPerSecond = 0;
        int delivered = 0;
        std::vector<double> oneWayUs, roundTripUs;
    };

    //==============================================================================
    // The limit: one thread that does nothing but ReadFile on its own pipe instance.
    class BareReader
    {
    public:
        // Creates the pipe before the constructor returns, so the caller can start the client
        // straight afterwards. The thread captures this, so the object has to stay in place until
        // finish() has joined it.
        BareReader (bench::Shared& s, HANDLE ackEvent, int count, bool ping)
            : shared (s), ack (ackEvent), expected (count), pingMode (ping)
        {
            // One instance at most, under a fixed name: the reader of one run must have closed its
            // pipe in finish() before the next run creates its own.
            pipe = CreateNamedPipeW (bench::barePipeName, bench::pipeOpenMode, bench::pipeMode, 1,
                                     bench::pipeBufferSize, bench::pipeBufferSize, 0, nullptr);
            if (pipe == INVALID_HANDLE_VALUE)
                bench::fail ("CreateNamedPipeW for the bare loop");
            // Reserved up front so that no push_back reallocates between two timed messages.
            if (pingMode)
                result.oneWayUs.reserve ((size_t) count);
            // Started last, because run() uses the pipe and the result from its first moment.
            thread = std::thread ([this] { run(); });
        }

        // Waits for run() to end, which happens once the client has closed its end and the pipe is
        // empty. The join also makes it correct to read result without a lock. Has to be called
        // once for each reader, since destroying a joinable std::thread terminates the process.
        RunResult finish()
        {
            thread.join();
            CloseHandle (pipe);
            return result;
        }

    private:
        void run()
        {
            // The client may be quicker than this thread. ERROR_PIPE_CONNECTED means it opened the
            // pipe before this call, ERROR_NO_DATA that it has already closed its end too; in both
            // cases the read loop takes over from there.
            if (! ConnectNamedPipe (pipe, nullptr) && GetLastError() != ERROR_PIPE_CONNECTED && GetLastError() != ERROR_NO_DATA)
                bench::fail ("ConnectNamedPipe for the bare loop");

            unsigned char message[3];
            int received = 0;
            std::int64_t end = 0;

            for (;;)
            {
                DWORD count = 0;
                if (ReadFile (pipe, message, 3, &count, nullptr))
                {
                    // A read of another length is neither counted, timed nor acknowledged.
                    if (count != 3)
                        continue;

                    if (pingMode)
                    {
                        // The clock is read before the ack, because the client overwrites
                        // writeStamp for its next message once it has been acknowledged. With one
                        // message in flight, a single stamp is enough.
                        result.oneWayUs.push_back (bench::toMicroseconds (bench::now() - shared.writeStamp));
                        SetEvent (ack);
                    }
                    else if (++received == expected)
                    {
                        // Read once, at the last expected message (the 6000th in a measured run),
                        // so the flood loop does not pay for a clock call on each message.
                        end = bench::now();
                    }
                }
                else if (GetLastError() == ERROR_BROKEN_PIPE || GetLastError() == ERROR_NO_DATA)
                {
                    // The client has closed its handle and everything it wrote has been read: the
                    // normal end of a run.
                    break;
                }
            }

            DisconnectNamedPipe (pipe);
            // The ping branch does not increment received, so there the number of samples is the
            // count.
            result.delivered = pingMode ? (int) result.oneWayUs.size() : received;
            // With messages missing, end would still be 0, so the rate is left at 0. Example: 6000
            // messages in 12000 us give 6000 / 0.012 = 500000 a second.
            if (! pingMode && received == expected)
                result.messagesPerSecond = expected / (bench::toMicroseconds (end - shared.firstWrite) * 1.0e-6);
        }

        // Borrowed from PipeBench, like the ack event: both outlive the reader and are not
        // released here.
        bench::Shared& shared;
        HANDLE ack;
        int expected;
        bool pingMode;
        HANDLE pipe;
        std::thread thread;
        RunResult result;
    };

    //==============================================================================
    class PipeBench
    {
    public:
        // The mapping and the event must exist before any client starts, since the client only
        // opens them by name and exits with code 1 if it finds no mapping, or no event in ping
        // mode.
        PipeBench()
        {
            // INVALID_HANDLE_VALUE asks for memory backed by the paging file, with no file of its
            // own; it starts out zeroed.
            mapping = CreateFileMappingW (INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, sizeof (bench::Shared),
                                          bench::sharedMemoryName);
            shared = mapping != nullptr
                   ? static_cast<bench::Shared*> (MapViewOfFile (mapping, FILE_MAP_ALL_ACCESS, 0, 0, sizeof (bench::Shared)))
                   : nullptr;
            // Auto-reset and initially unsignalled: each SetEvent lets one wait of the client
            // through, and the event is then ready for the next message without a ResetEvent.
            ack = CreateEventW (nullptr, FALSE, FALSE, bench::ackEventName);
            if (shared == nullptr || ack == nullptr)
                bench::fail ("shared memory or ack event");
        }

        ~PipeBench()
        {
            UnmapViewOfFile (shared);
            CloseHandle (mapping);
            CloseHandle (ack);
        }

        // The order matters: the reader creates the pipe, the client fills it and exits, and only
        // then does finish() join the thread, which ends when the client's handle is gone.
        RunResult bareFlood (int count)
        {
            BareReader reader (*shared, ack, count, false);
            auto client = bench::startClient (clientArgs ("flood", bench::barePipeName, count));
            expectClientSucceeded (client);
            auto result = reader.finish();
            // The bare loop is the yardstick for every ratio, so a run with a loss is not used but
            // ends the benchmark.
            if (result.delivered != count)
                bench::fail ("the bare loop lost messages");
            result.clientWritesPerSecond = clientWriteRate (count);
            return result;
        }

        // Needs no check of the delivered count: a message without an ack makes the client give up
        // after 5 s with exit code 4, which expectClientSucceeded turns into a failure.
        RunResult barePing (int count)
        {
            BareReader reader (*shared, ack, count, true);
            auto client = bench::startClient (clientArgs ("ping", bench::barePipeName, count));
            expectClientSucceeded (client);
            auto result = reader.finish();
            result.roundTripUs = roundTrips (count);
            return result;
        }

        // The queue read as the audio thread would, but by a thread that spins on it.
        RunResult receiverFloodToFifo (int count)
        {
            // Emptied before the client starts, so entries left from an earlier run are not
            // counted in seen.
            auto& fifo = drainedFifo();
            auto client = bench::startClient (clientArgs ("flood", bench::receiverPipeName, count));

            int seen = 0;
            std::int64_t end = 0;
            // Tested only when the queue is empty, so a pass that finds entries does not pay for
            // the check.
            const auto deadline = GetTickCount64() + runTimeoutMs;

            while (seen < count)
            {
                if (fifo.getNumReady() > 0)
                {
                    int s1, n1, s2, n2;
                    // The queue is a ring, so the ready entries may lie in two pieces: 10 entries
                    // of which 4 sit before the end give n1 = 4 and n2 = 6. Only the indices are
                    // moved; the notes themselves are not read.
                    fifo.prepareToRead (fifo.getNumReady(), s1, n1, s2, n2);
                    fifo.finishedRead (n1 + n2);
                    seen += n1 + n2;
                    // Overwritten at each drain, so the value that stays is the moment the last
                    // message was seen.
                    end = bench::now();
                }
                else if (GetTickCount64() > deadline)
                {
                    bench::fail ("the receiver did not queue every message");
                }
            }

            // Checked after the loop, not before: waiting for the client first would leave the
            // queue undrained while it writes.
            expectClientSucceeded (client);
            RunResult result;
            result.delivered = seen;
            result.messagesPerSecond = count / (bench::toMicroseconds (end - shared->firstWrite) * 1.0e-6);
            result.clientWritesPerSecond = clientWriteRate (count);
            return result;
        }

        // processMidi called in a loop, as fast as it returns; what the queue could not hold is dropped.
        RunResult receiverFloodToProcessMidi (int count)
        {
            auto& fifo = drainedFifo();
            // Starts each run without the notes recorded in the one before, whose scan would add
            // to the cost of processMidi.
            receiver->keyboardState.reset();
            auto client = bench::startClient (clientArgs ("flood", bench::receiverPipeName, count));

            juce::MidiBuffer midi;
            int delivered = 0;
            std::int64_t lastDelivery = 0;
            auto lastActivity = GetTickCount64();
            const auto deadline = GetTickCount64() + runTimeoutMs;

            while (delivered < count)
            {
                // Cleared each time round, so that getNumEvents() counts the events of this call
                // alone.
                midi.clear();
                receiver->processMidi (midi);

                if (const auto n = midi.getNumEvents(); n > 0)
                {
                    delivered += n;
                    // The rate ends here, at the last delivery, so the 200 ms of silence that end
                    // a lossy run do not lower it.
                    lastDelivery = bench::now();
                    lastActivity = GetTickCount64();
                }
                else if (client.wait (0) && fifo.getNumReady() == 0 && GetTickCount64() - lastActivity > 200)
                {
                    break;  // the rest was dropped while the queue was full
                }
                else if (GetTickCount64() > deadline)
                {
                    bench::fail ("processMidi run did not end");
                }
            }

            expectClientSucceeded (client);
            RunResult result;
            result.delivered = delivered;
            // Divides what was delivered, not what was sent: 5400 of 6000 messages in 20 ms count
            // as 270000 a second, and the table shows 90.0 % queued.
            result.messagesPerSecond = delivered / (bench::toMicroseconds (lastDelivery - shared->firstWrite) * 1.0e-6);
            result.clientWritesPerSecond = clientWriteRate (count);
            return result;
        }

        RunResult receiverPing (int count)
        {
            auto& fifo = drainedFifo();
            auto client = bench::startClient (clientArgs ("ping", bench::receiverPipeName, count));

            RunResult result;
            result.oneWayUs.reserve ((size_t) count);
            const auto deadline = GetTickCount64() + runTimeoutMs;

            while ((int) result.oneWayUs.size() < count)
            {
                if (fifo.getNumReady() > 0)
                {
                    // Sample, release the entry, then acknowledge. Acknowledging first would let
                    // the client overwrite writeStamp, and an entry not yet released could be
                    // taken for the next message.
                    result.oneWayUs.push_back (bench::toMicroseconds (bench::now() - shared->writeStamp));
                    fifo.finishedRead (1);
                    SetEvent (ack);
                }
                else if (GetTickCount64() > deadline)
                {
                    bench::fail ("the receiver did not queue every ping");
                }
            }

            expectClientSucceeded (client);
            result.delivered = count;
            // Read after the client has exited, because it stores each round trip only after it
            // has seen the ack, the last one included.
            result.roundTripUs = roundTrips (count);
            return result;
        }

    private:
        // Marks all ready entries as read without looking at them. This makes the calling thread
        // the queue's reader, so nothing else may read from it during a run.
        juce::AbstractFifo& drainedFifo()
        {
            auto& fifo = MidiPipeReceiverTestAccess::fifo (*receiver);
            fifo.finishedRead (fifo.getNumReady());
            return fifo;
        }

        // Valid only once the client has exited, since it stores lastWrite after its loop. Used
        // for floods: in a ping run the span would include the acks and gaps.
        double clientWriteRate (int count) const
        {
            return count / (bench::toMicroseconds (shared->lastWrite - shared->firstWrite) * 1.0e-6);
        }

        // Copies the first count slots only; those beyond may hold values from a longer earlier
        // run.
        std::vector<double> roundTrips (int count) const
        {
            std::vector<double> values;
            for (int i = 0; i < count; ++i)
                values.push_back (bench::toMicroseconds (shared->roundTrip[i]));
            return values;
        }

        HANDLE mapping = nullptr;
        bench::Shared* shared = nullptr;
        HANDLE ack = nullptr;
        std::unique_ptr<MidiPipeReceiver> receiver = std::make_unique<MidiPipeReceiver>();
    };

    // Takes a plain function pointer, so the lambdas passed as pick must not capture anything.
    std::vector<double> each (const std::vector<RunResult>& results, double (*pick) (const RunResult&))
    {
        std::vector<double> values;
        for (const auto& r : results)
            values.push_back (pick (r));
        return values;
    }
}

int main()
{
    // Comes before PipeBench, so that its constructor is covered by the crash guard as well.
    bench::guardAgainstCrashes();
    PipeBench pipes;

    // Warm-up: process start, first connection, caches.
    pipes.bareFlood (2000);
    pipes.receiverFloodToFifo (2000);
    pipes.barePing (200);
    pipes.receiverPing (200);

    std::vector<RunResult> bareFlood, fifoFlood, midiFlood, barePing, receiverPing;

    // Runs 0 to 4 do floods and pings, runs 5 to 8 floods only. Taking turns within each pass
    // spreads a slow drift of the machine over all the paths instead of loading it onto one.
    for (int run = 0; run < std::max (runs, ingestRuns); ++run)
    {
        if (run < ingestRuns)
        {
            bareFlood.push_back (pipes.bareFlood (ingestMessages));
            fifoFlood.push_back (pipes.receiverFloodToFifo (ingestMessages));
            midiFlood.push_back (pipes.receiverFloodToProcessMidi (ingestMessages));
        }
        if (run < runs)
        {
            barePing.push_back (pipes.barePing (pingMessages));
            receiverPing.push_back (pipes.receiverPing (pingMessages));
        }
    }

    const auto rate = [] (const RunResult& r) { return r.messagesPerSecond; };
    const auto queued = [] (const RunResult& r) { return 100.0 * r.delivered / ingestMessages; };
    const auto clientRate = [] (const RunResult& r) { return r.clientWritesPerSecond; };
    const auto bareRate = bench::median (each (bareFlood, rate));
    const auto range = [&] (const std::vector<RunResult>& results)
    {
        const auto values = each (results, rate);
        return bench::format ("%.0f", *std::min_element (values.begin(), values.end())) + " - "
             + bench::format ("%.0f", *std::max_element (values.begin(), values.end()));
    };

    std::printf ("## Pipe ingest\n\n");
    std::printf ("A client process writes %d 3-byte messages as fast as WriteFile returns; the clock runs from\n"
                 "the client's first WriteFile to the last message being readable at the server (QueryPerformanceCounter,\n"
                 "one clock for all processes). Bare loop: a thread that only calls ReadFile on a pipe of its own,\n"
                 "created with the receiver's CreateNamedPipeW arguments, fed by the same client. Median of %d runs,\n"
                 "run alternately; the range shows the spread between runs.\n\n", ingestMessages, ingestRuns);
    bench::printHeader ({ "path", "messages/s", "range over runs", "bare ReadFile loop, messages/s", "ratio",
                          "queued of sent", "client's WriteFile calls/s" });
    // The ratio and the 100 % can be fixed text: this row is compared with itself, and bareFlood
    // ends the benchmark if a message is missing.
    bench::printRow ({ "bare ReadFile loop (the limit)", bench::format ("%.0f", bareRate), range (bareFlood),
                       bench::format ("%.0f", bareRate), "1.00", "100.0 %",
                       bench::format ("%.0f", bench::median (each (bareFlood, clientRate))) });
    for (const auto* row : { &fifoFlood, &midiFlood })
    {
        const auto measured = bench::median (each (*row, rate));
        bench::printRow ({ row == &fifoFlood ? "worker -> queue, drained by a thread spinning on the queue"
                                             : "worker -> queue -> processMidi called in a loop",
                           bench::format ("%.0f", measured), range (*row), bench::format ("%.0f", bareRate),
                           bench::ratio (measured, bareRate),
                           bench::format ("%.1f %%", bench::median (each (*row, queued))),
                           bench::format ("%.0f", bench::median (each (*row, clientRate))) });
    }

    std::printf ("\n## Pipe latency\n\n");
    std::printf ("One message in flight: the client stores QueryPerformanceCounter in shared memory just before\n"
                 "WriteFile; the server takes the clock when the entry is readable (receiver: a thread spinning on the\n"
                 "queue sees it; bare loop: ReadFile has returned) and then signals a named event, which the client\n"
                 "waits for, and %d us later it sends the next message, so that the reader is blocked in ReadFile\n"
                 "when it comes (round trip: the client's own clock, WriteFile to the event). %d messages a run; each\n"
                 "figure is the median over %d runs of that run's percentile.\n\n",
                 pingGapUs, pingMessages, runs);

    // Takes the percentile within each run and then the median of those, so one disturbed run does
    // not set the figure. For 2000 samples, p99 is index 1980 of the sorted values; q = 1.0 goes
    // to maximum() instead.
    const auto stat = [] (const std::vector<RunResult>& results, bool oneWay, double q)
    {
        std::vector<double> perRun;
        for (const auto& r : results)
            perRun.push_back (q >= 1.0 ? bench::maximum (oneWay ? r.oneWayUs : r.roundTripUs)
                                       : bench::quantile (oneWay ? r.oneWayUs : r.roundTripUs, q));
        return bench::median (perRun);
    };

    bench::printHeader ({ "figure", "receiver (worker -> queue), us", "bare ReadFile loop, us", "ratio" });
    const struct { const char* name; bool oneWay; double q; } figures[] {
        { "one way, p50", true, 0.50 }, { "one way, p99", true, 0.99 }, { "one way, max", true, 1.0 },
        { "round trip, p50", false, 0.50 }, { "round trip, p99", false, 0.99 }, { "round trip, max", false, 1.0 },
    };
    for (const auto& f : figures)
    {
        const auto measured = stat (receiverPing, f.oneWay, f.q);
        const auto limit = stat (barePing, f.oneWay, f.q);
        bench::printRow ({ f.name, bench::format ("%.1f", measured), bench::format ("%.1f", limit), bench::ratio (measured, limit) });
    }

    std::printf ("\n");
    return 0;
}
