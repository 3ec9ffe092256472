// How long ~MidiPipeReceiver takes in each state of its worker, against the bound that state
// allows: one cancellation interval for a blocking pipe call, the back-off wait plus one interval
// for a sleep (a back-off is not cut short).
#include "BenchSupport.h"
#include "PipeClientProtocol.h"
#include "ReceiverAccess.h"

#include <functional>
#include <memory>

namespace
{
    // As in MidiPipeReceiver.cpp.
    constexpr double cancelIntervalMs = 10.0;
    constexpr double createRetryMs = 1000.0;
    constexpr double reconnectMs = 500.0;

    constexpr DWORD settleMs = 50;  // lets the worker reach its blocking call or its sleep

    std::string clientArgs (const char* mode, int count)
    {
        std::string pipe;
        for (auto* c = bench::receiverPipeName; *c != 0; ++c)
            pipe += (char) *c;
        return std::string (mode) + " " + pipe + " " + std::to_string (count);
    }

    void waitUntil (const std::function<bool()>& condition, const char* what)
    {
        const auto deadline = GetTickCount64() + 10000;
        while (! condition())
        {
            if (GetTickCount64() > deadline)
                bench::fail (what);
            Sleep (1);
        }
    }

    double destroyMs (std::unique_ptr<MidiPipeReceiver>& receiver)
    {
        const auto start = bench::now();
        receiver.reset();
        return bench::toMilliseconds (bench::now() - start);
    }

    double rightAfterConstruction()
    {
        auto receiver = std::make_unique<MidiPipeReceiver>();
        return destroyMs (receiver);
    }

    double inConnect()
    {
        auto receiver = std::make_unique<MidiPipeReceiver>();
        waitUntil ([&] { return MidiPipeReceiverTestAccess::holdsPipe (*receiver); }, "the worker created no pipe instance");
        Sleep (settleMs);
        return destroyMs (receiver);
    }

    double inReadWithSilentClient()
    {
        auto connected = CreateEventW (nullptr, TRUE, FALSE, bench::connectedEventName);
        auto receiver = std::make_unique<MidiPipeReceiver>();
        auto client = bench::startClient (clientArgs ("hold", 30000));

        if (WaitForSingleObject (connected, 10000) != WAIT_OBJECT_0)
            bench::fail ("the silent client did not connect");
        CloseHandle (connected);
        Sleep (settleMs);

        return destroyMs (receiver);
    }

    double inBackOffAfterClientLeft()
    {
        auto receiver = std::make_unique<MidiPipeReceiver>();
        auto client = bench::startClient (clientArgs ("flood", 1));
        if (! client.wait (10000) || client.exitCode() != 0)
            bench::fail ("the client did not write its message");
        waitUntil ([&] { return MidiPipeReceiverTestAccess::fifo (*receiver).getNumReady() == 1; }, "the message was not queued");
        Sleep (settleMs);
        return destroyMs (receiver);
    }

    double inBackOffWhileAnotherHoldsPipe()
    {
        auto holder = std::make_unique<MidiPipeReceiver>();
        waitUntil ([&] { return MidiPipeReceiverTestAccess::holdsPipe (*holder); }, "the first worker created no pipe instance");

        auto second = std::make_unique<MidiPipeReceiver>();
        Sleep (settleMs);
        if (MidiPipeReceiverTestAccess::holdsPipe (*second))
            bench::fail ("the second worker created a pipe instance");
        return destroyMs (second);
    }

    struct Row
    {
        const char* state;
        int runs;
        double (*measure)();
        double limitMs;
        const char* limit;
    };
}

int main()
{
    bench::guardAgainstCrashes();

    // The shared memory the client expects, unused here.
    auto mapping = CreateFileMappingW (INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, sizeof (bench::Shared),
                                       bench::sharedMemoryName);
    if (mapping == nullptr)
        bench::fail ("shared memory");

    inConnect();  // warm-up

    const Row rows[] {
        { "right after construction", 9, rightAfterConstruction, cancelIntervalMs, "cancellation interval" },
        { "in ConnectNamedPipe, no client", 9, inConnect, cancelIntervalMs, "cancellation interval" },
        { "in ReadFile, a connected client that sends nothing", 5, inReadWithSilentClient, cancelIntervalMs, "cancellation interval" },
        { "in the 500 ms back-off after the client left, 50 ms into it", 3, inBackOffAfterClientLeft,
          reconnectMs + cancelIntervalMs, "back-off + interval" },
        { "in the 1000 ms back-off, another receiver holds the pipe, 50 ms into it", 3, inBackOffWhileAnotherHoldsPipe,
          createRetryMs + cancelIntervalMs, "back-off + interval" },
    };

    std::printf ("## Shutdown\n\n");
    std::printf ("Duration of ~MidiPipeReceiver (stop flag, CancelSynchronousIo every %.0f ms until the worker has\n"
                 "ended, join, close), with the worker in each state. A blocking pipe call is cancelled at once; a\n"
                 "back-off sleep is not cut short, so those rows wait out the rest of it (the receiver was destroyed\n"
                 "%lu ms into the wait).\n\n", cancelIntervalMs, (unsigned long) settleMs);
    bench::printHeader ({ "worker state", "runs", "median, ms", "max, ms", "limit, ms", "limit is", "ratio median", "ratio max" });

    for (const auto& row : rows)
    {
        std::vector<double> ms;
        for (int run = 0; run < row.runs; ++run)
            ms.push_back (row.measure());

        const auto median = bench::median (ms), maximum = bench::maximum (ms);
        bench::printRow ({ row.state, std::to_string (row.runs), bench::format ("%.2f", median), bench::format ("%.2f", maximum),
                           bench::format ("%.0f", row.limitMs), row.limit, bench::ratio (median, row.limitMs),
                           bench::ratio (maximum, row.limitMs) });
    }

    std::printf ("\n");
    CloseHandle (mapping);
    return 0;
}
