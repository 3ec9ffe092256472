// tarnvel-send: a stand-in for the companion application. Connects to the plug-in's note pipe
// and writes the messages given on its command line, one pipe message each.
//
//   tarnvel-send [--connect-timeout MS] [--gap MS] [--hold MS] [--repeat N] MESSAGE...
//   MESSAGE:  NOTE/KIND/VELOCITY   a note message, e.g. 60/1/100 (kind 1 = on, 0 = off)
//             raw:HEX              any bytes, e.g. raw:010203040506; "raw:" alone is 0 bytes
//             pause:MS             no message: waits MS milliseconds
//             @FILE                the messages in FILE, one a line
//
// Exit codes: 0 all written, 1 bad arguments, 2 no connection within the time-out, 3 a write failed.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace
{
    // One command-line entry in parsed form: either a pause or the bytes of one pipe message,
    // which may be empty. The whole list is built before connecting, and each repeat replays it in
    // order.
    struct Step
    {
        bool isPause = false;
        DWORD pauseMs = 0;
        std::string bytes;
    };

    int hexValue (char c)
    {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    }

    // strtol stops at the first character it cannot use, so requiring the end of the text there
    // rejects "12x". Empty text would pass that check, hence the earlier test. A minus sign is
    // accepted, so callers test for negatives themselves. The value is overwritten even when the
    // result is false.
    bool parseNumber (const std::string& text, long& value)
    {
        if (text.empty())
            return false;
        char* end = nullptr;
        value = std::strtol (text.c_str(), &end, 10);
        return end != nullptr && *end == 0;
    }

    // Appends what one argument stands for. A failure part-way through an @FILE leaves its earlier
    // steps in the list; main then exits without using them.
    bool parseStep (const std::string& arg, std::vector<Step>& steps)
    {
        if (arg.rfind ("@", 0) == 0)
        {
            std::ifstream file (arg.substr (1));
            if (! file)
                return false;
            for (std::string line; std::getline (file, line);)
            {
                // A carriage return left at the end would become part of the last field and make
                // it unreadable.
                if (! line.empty() && line.back() == '\r')
                    line.pop_back();
                // Each line is parsed like an argument, so a file may hold pauses or name another
                // file. Blank lines are skipped because they would fail as note messages.
                if (! line.empty() && ! parseStep (line, steps))
                    return false;
            }
            return true;
        }

        Step step;

        if (arg.rfind ("pause:", 0) == 0)
        {
            long ms = 0;
            if (! parseNumber (arg.substr (6), ms) || ms < 0)
                return false;
            step.isPause = true;
            step.pauseMs = (DWORD) ms;
        }
        else if (arg.rfind ("raw:", 0) == 0)
        {
            const auto hex = arg.substr (4);
            if (hex.size() % 2 != 0)
                return false;
            // Two digits make one byte: "7f" gives 7 * 16 + 15 = 127. With no digits the loop does
            // not run, and an empty message is still queued.
            for (size_t i = 0; i < hex.size(); i += 2)
            {
                const auto high = hexValue (hex[i]), low = hexValue (hex[i + 1]);
                if (high < 0 || low < 0)
                    return false;
                step.bytes += (char) (high * 16 + low);
            }
        }
        else
        {
            long fields[3];
            size_t start = 0;
            for (int i = 0; i < 3; ++i)
            {
                const auto slash = arg.find ('/', start);
                const auto end = slash == std::string::npos ? arg.size() : slash;
                // The first two fields must end at a slash and the third must not: "60/1" fails at
                // the second field, "60/1/100/5" at the third.
                if ((i < 2) == (slash == std::string::npos))
                    return false;  // exactly three fields
                // The limit is only what fits in a byte, so 60/7/200 is accepted and sent as
                // given.
                if (! parseNumber (arg.substr (start, end - start), fields[i]) || fields[i] < 0 || fields[i] > 255)
                    return false;
                start = end + 1;
            }
            for (auto f : fields)
                step.bytes += (char) f;
        }

        steps.push_back (step);
        return true;
    }

    // Tries at least once, even with a time-out of 0. waitedMs is set on failure too, and the
    // caller closes the returned handle.
    HANDLE connect (DWORD timeoutMs, DWORD& waitedMs)
    {
        const auto start = GetTickCount64();

        for (;;)
        {
            auto pipe = CreateFileW (L"\\\\.\\pipe\\TarnvelMidiPipe", GENERIC_WRITE, 0, nullptr,
                                     OPEN_EXISTING, 0, nullptr);
            waitedMs = (DWORD) (GetTickCount64() - start);

            if (pipe != INVALID_HANDLE_VALUE)
                return pipe;

            const auto error = GetLastError();
            // Absent (no instance yet) or busy (another client): try again until the time is up.
            if ((error != ERROR_FILE_NOT_FOUND && error != ERROR_PIPE_BUSY) || waitedMs >= timeoutMs)
            {
                std::printf ("no connection after %lu ms (error %lu)\n", (unsigned long) waitedMs, (unsigned long) error);
                return INVALID_HANDLE_VALUE;
            }

            Sleep (10);
        }
    }

    void usage()
    {
        std::fputs ("usage: tarnvel-send [--connect-timeout MS] [--gap MS] [--hold MS] [--repeat N] "
                    "NOTE/KIND/VELOCITY | raw:HEX | pause:MS | @FILE ...\n", stderr);
    }
}

int main (int argc, char** argv)
{
    long connectTimeoutMs = 5000, gapMs = 0, holdMs = 0, repeat = 1;
    std::vector<Step> steps;

    for (int i = 1; i < argc; ++i)
    {
        const std::string arg = argv[i];
        // Points at the variable the option sets; null means the argument is a message. Options
        // apply to the whole run wherever they stand among the messages.
        long* option = arg == "--connect-timeout" ? &connectTimeoutMs
                     : arg == "--gap"             ? &gapMs
                     : arg == "--hold"            ? &holdMs
                     : arg == "--repeat"          ? &repeat
                                                  : nullptr;
        if (option != nullptr)
        {
            if (i + 1 >= argc || ! parseNumber (argv[i + 1], *option) || *option < 0)
                return usage(), 1;
            ++i;
        }
        else if (! parseStep (arg, steps))
        {
            std::fprintf (stderr, "tarnvel-send: cannot read message '%s'\n", arg.c_str());
            return usage(), 1;
        }
    }

    DWORD waitedMs = 0;
    // Connecting comes after all parsing, so bad arguments exit with 1 without opening the pipe.
    const auto pipe = connect ((DWORD) connectTimeoutMs, waitedMs);
    if (pipe == INVALID_HANDLE_VALUE)
        return 2;
    std::printf ("connected after %lu ms\n", (unsigned long) waitedMs);

    long written = 0;
    for (long round = 0; round < repeat; ++round)
    {
        for (const auto& step : steps)
        {
            if (step.isPause)
            {
                // A pause is neither counted as a message nor followed by the gap.
                Sleep (step.pauseMs);
                continue;
            }

            DWORD count = 0;
            // A short write counts as a failure. An empty message passes, since 0 bytes written
            // equals its size.
            if (! WriteFile (pipe, step.bytes.data(), (DWORD) step.bytes.size(), &count, nullptr)
                || count != step.bytes.size())
            {
                std::printf ("write %ld failed (error %lu)\n", written + 1, (unsigned long) GetLastError());
                CloseHandle (pipe);
                return 3;
            }

            ++written;
            if (repeat == 1)
            {
                std::printf ("wrote %lu bytes:", (unsigned long) count);
                // Going through unsigned char keeps bytes above 127 positive: 200 prints as 200.
                for (auto c : step.bytes)
                    std::printf (" %u", (unsigned) (unsigned char) c);
                std::printf ("\n");
            }

            // The gap also follows the last message, before any hold.
            if (gapMs > 0)
                Sleep ((DWORD) gapMs);
        }
    }

    if (repeat != 1)
        std::printf ("wrote %ld messages\n", written);

    // Keeps the client connected but silent until the handle is closed below.
    if (holdMs > 0)
    {
        Sleep ((DWORD) holdMs);
        std::printf ("held the connection %ld ms\n", holdMs);
    }

    CloseHandle (pipe);
    std::printf ("closed\n");
    std::fflush (stdout);
    return 0;
}
