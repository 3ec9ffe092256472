// The whole road of a note: the built module loaded in JUCE's VST3 host, the companion stand-in
// writing to the pipe from another process, and the MIDI that the host gets back from each block.
#include "JuceTestEnvironment.h"

#include "Companion.h"
#include "HostedBridge.h"

#include <windows.h>

#include <cstdio>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace
{
    using Events = std::vector<std::string>;  // "position: status data1 data2", status in hex
    using HostEvents = std::vector<std::pair<int, juce::MidiMessage>>;

    std::string describe (int position, const juce::uint8* d)
    {
        char text[32];
        std::snprintf (text, sizeof (text), "%d: %02x %d %d", position, d[0], d[1], d[2]);
        return text;
    }

    std::string describe (int position, const juce::MidiMessage& m)  { return describe (position, m.getRawData()); }

    bool pollUntil (const std::function<bool()>& condition, DWORD timeoutMs)
    {
        const auto deadline = GetTickCount64() + timeoutMs;
        while (! condition())
        {
            if (GetTickCount64() > deadline)
                return false;
            Sleep (1);
        }
        return true;
    }

    // The worker accepts a new client only after it has read the last one's messages to its end:
    // once this connects, everything a closed client sent is in the plug-in's queue.
    bool waitUntilServedAgain()
    {
        return pollUntil ([]
        {
            const auto pipe = CreateFileW (L"\\\\.\\pipe\\TarnvelMidiPipe", GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
            if (pipe == INVALID_HANDLE_VALUE)
                return false;
            CloseHandle (pipe);
            return true;
        }, 5000);
    }

    void sendFromCompanion (const std::string& args)
    {
        auto companion = startCompanion (args);
        ASSERT_TRUE (companion.wait (15000)) << companion.output();
        ASSERT_EQ (companion.exitCode(), 0u) << companion.output();
    }

    const auto hostNoteOn = juce::MidiMessage::noteOn (2, 40, (juce::uint8) 90);
    const auto hostNoteOff = juce::MidiMessage::noteOff (2, 40, (juce::uint8) 0);

    class EndToEnd : public testing::Test
    {
    protected:
        void SetUp() override
        {
            plugin = loadBridge (sampleRate, blockSize);
            ASSERT_NE (plugin, nullptr) << "the module did not load: " << modulePath();
            plugin->prepareToPlay (sampleRate, blockSize);
        }

        void TearDown() override
        {
            if (plugin != nullptr)
                plugin->releaseResources();
            plugin.reset();
        }

        // One block as the host runs it: its own events in, the plug-in's MIDI output back.
        Events process (const HostEvents& hostEvents = {})
        {
            const auto channels = juce::jmax (plugin->getTotalNumInputChannels(), plugin->getTotalNumOutputChannels());
            juce::AudioBuffer<float> audio (channels, blockSize);
            audio.clear();
            juce::MidiBuffer midi;
            for (const auto& [position, message] : hostEvents)
                midi.addEvent (message, position);

            plugin->processBlock (audio, midi);

            Events out;
            for (const auto metadata : midi)
                out.push_back (describe (metadata.samplePosition, metadata.data));
            return out;
        }

        static constexpr double sampleRate = 48000.0;
        static constexpr int blockSize = 512;
        std::unique_ptr<juce::AudioPluginInstance> plugin;
    };
}

TEST_F (EndToEnd, CompanionNoteLeavesAtTheStartOfTheNextBlockAfterTheHostsEventThere)
{
    const HostEvents host { { 0, hostNoteOn }, { 256, hostNoteOff } };
    const Events hostOnly { describe (0, hostNoteOn), describe (256, hostNoteOff) };
    EXPECT_EQ (process (host), hostOnly);

    sendFromCompanion ("60/1/100");
    ASSERT_TRUE (waitUntilServedAgain());

    EXPECT_EQ (process (host), (Events { describe (0, hostNoteOn), "0: 90 60 100", describe (256, hostNoteOff) }));
    EXPECT_EQ (process(), Events {}) << "a note is delivered once";
    EXPECT_EQ (process (host), hostOnly);
}

TEST_F (EndToEnd, ChordSentWhileNoBlockIsProcessedLeavesTogetherInTheNextBlock)
{
    sendFromCompanion ("60/1/100 64/1/101 67/1/102 72/1/103");
    ASSERT_TRUE (waitUntilServedAgain());

    EXPECT_EQ (process ({ { 0, hostNoteOn } }),
               (Events { describe (0, hostNoteOn), "0: 90 60 100", "0: 90 64 101", "0: 90 67 102", "0: 90 72 103" }));

    sendFromCompanion ("72/0/0 67/0/0 64/0/0 60/0/0");
    ASSERT_TRUE (waitUntilServedAgain());

    EXPECT_EQ (process(), (Events { "0: 80 72 0", "0: 80 67 0", "0: 80 64 0", "0: 80 60 0" }));
}

// A host that keeps processing: every note leaves once, at position 0 between the host's events
// of that block, in the order sent.
TEST_F (EndToEnd, NotesSentWhileTheHostKeepsProcessingEachLeaveOnceInOrder)
{
    const Events sent { "0: 90 60 100", "0: 80 60 0", "0: 90 62 90", "0: 80 62 0", "0: 90 64 80", "0: 80 64 0" };
    auto companion = startCompanion ("--gap 20 60/1/100 60/0/0 62/1/90 62/0/0 64/1/80 64/0/0");

    const HostEvents host { { 0, hostNoteOn }, { 300, hostNoteOff } };
    Events received;
    int blocks = 0;
    pollUntil ([&]
    {
        const auto out = process (host);
        ++blocks;
        EXPECT_GE (out.size(), 2u);
        if (out.size() < 2)
            return true;
        EXPECT_EQ (out.front(), describe (0, hostNoteOn)) << "block " << blocks;
        EXPECT_EQ (out.back(), describe (300, hostNoteOff)) << "block " << blocks;
        received.insert (received.end(), out.begin() + 1, out.end() - 1);
        Sleep (5);
        return received.size() >= sent.size();
    }, 10000);

    EXPECT_EQ (received, sent) << "after " << blocks << " blocks";
    ASSERT_TRUE (companion.wait (10000));
    EXPECT_EQ (companion.exitCode(), 0u) << companion.output();
}
