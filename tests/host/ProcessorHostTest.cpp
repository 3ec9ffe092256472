// The processor as a DAW meets it: the built module loaded through JUCE's own VST3 hosting.
#include <gtest/gtest.h>

#include <windows.h>

#include <string>
#include <vector>

#include "Companion.h"
#include "HostedBridge.h"
#include "JuceTestEnvironment.h"
#include "MidiText.h"

namespace
{
constexpr double sampleRate = 48000.0;
constexpr int blockSize = 512;

juce::MidiBuffer midiOf (std::initializer_list<std::pair<int, juce::MidiMessage>> events)
{
    juce::MidiBuffer midi;
    for (const auto& [position, message] : events)
        midi.addEvent (message, position);
    return midi;
}

juce::AudioBuffer<float> prefilled (int channels, int samples)
{
    juce::AudioBuffer<float> buffer (channels, samples);
    for (int channel = 0; channel < channels; ++channel)
        juce::FloatVectorOperations::fill (buffer.getWritePointer (channel), 0.5f, samples);
    return buffer;
}

// The first channel and sample that is not silent, or "" when every sample is zero.
std::string firstSound (const juce::AudioBuffer<float>& buffer)
{
    for (int channel = 0; channel < buffer.getNumChannels(); ++channel)
        for (int i = 0; i < buffer.getNumSamples(); ++i)
            if (buffer.getSample (channel, i) != 0.0f)
                return "channel " + std::to_string (channel) + " sample " + std::to_string (i)
                       + " = " + std::to_string (buffer.getSample (channel, i));
    return {};
}

class HostedProcessor : public testing::Test
{
protected:
    void SetUp() override
    {
        plugin = loadBridge (sampleRate, blockSize);
        ASSERT_NE (plugin, nullptr) << "the module did not load through JUCE's VST3 host";
    }

    void TearDown() override
    {
        if (plugin != nullptr)
            plugin->releaseResources();
        plugin.reset();
    }

    void prepare() { plugin->prepareToPlay (sampleRate, blockSize); }

    // The block's MIDI as it comes back from the plug-in.
    juce::MidiBuffer process (juce::AudioBuffer<float>& audio, juce::MidiBuffer midi = {})
    {
        plugin->processBlock (audio, midi);
        return midi;
    }

    std::unique_ptr<juce::AudioPluginInstance> plugin;
};

//==============================================================================
TEST_F (HostedProcessor, IsAnInstrumentWithNoInputAndOneStereoOutput)
{
    const auto description = describeBridge();
    ASSERT_NE (description, nullptr);
    EXPECT_TRUE (description->isInstrument);
    EXPECT_EQ (description->name, "TarnvelBridge");
    EXPECT_EQ (description->manufacturerName, "qorb");
    EXPECT_EQ (description->version, "1.54.0");
    EXPECT_EQ (description->category, "Instrument|Synth|Tools");
    EXPECT_EQ (description->numInputChannels, 0);
    EXPECT_EQ (description->numOutputChannels, 2);

    EXPECT_EQ (plugin->getName(), "TarnvelBridge");
    EXPECT_EQ (plugin->getBusCount (true), 0);
    ASSERT_EQ (plugin->getBusCount (false), 1);
    EXPECT_EQ (plugin->getBus (false, 0)->getName(), "Output");
    EXPECT_TRUE (plugin->getBus (false, 0)->isEnabled());
    EXPECT_EQ (plugin->getChannelLayoutOfBus (false, 0), juce::AudioChannelSet::stereo());
    EXPECT_EQ (plugin->getTotalNumInputChannels(), 0);
    EXPECT_EQ (plugin->getTotalNumOutputChannels(), 2);

    // One MIDI bus each way, no tail.
    EXPECT_TRUE (plugin->acceptsMidi());
    EXPECT_TRUE (plugin->producesMidi());
    EXPECT_EQ (plugin->getTailLengthSeconds(), 0.0);
}

//==============================================================================
struct LayoutCase
{
    const char* name;
    juce::AudioChannelSet output;
    bool accepted;
};

juce::AudioChannelSet channels (std::initializer_list<juce::AudioChannelSet::ChannelType> types)
{
    return juce::AudioChannelSet::channelSetWithChannels (types);
}

const LayoutCase acceptedLayouts[] = {
    { "Stereo",             juce::AudioChannelSet::stereo(),              true },
    { "Mono",               juce::AudioChannelSet::mono(),                true },
};

const LayoutCase refusedLayouts[] = {
    { "FivePointOne",       juce::AudioChannelSet::create5point1(),       false },
    { "TwoDiscrete",        juce::AudioChannelSet::discreteChannels (2),  false },
    { "LeftAlone",          channels ({ juce::AudioChannelSet::left }),   false },
    { "LfeAlone",           channels ({ juce::AudioChannelSet::LFE }),    false },
    { "LeftAndCentre",      channels ({ juce::AudioChannelSet::left, juce::AudioChannelSet::centre }), false },
};

class HostedLayout : public HostedProcessor, public testing::WithParamInterface<LayoutCase>
{
protected:
    static juce::AudioProcessor::BusesLayout withOutput (const juce::AudioChannelSet& output)
    {
        juce::AudioProcessor::BusesLayout layout;
        layout.outputBuses.add (output);
        return layout;
    }
};

TEST_P (HostedLayout, IsJudgedByTheProcessor)
{
    const auto& layoutCase = GetParam();
    const auto layout = withOutput (layoutCase.output);

    EXPECT_EQ (plugin->checkBusesLayoutSupported (layout), layoutCase.accepted);
    EXPECT_EQ (plugin->setBusesLayout (layout), layoutCase.accepted);

    const auto expected = layoutCase.accepted ? layoutCase.output : juce::AudioChannelSet::stereo();
    EXPECT_EQ (plugin->getChannelLayoutOfBus (false, 0), expected);
    EXPECT_EQ (plugin->getTotalNumOutputChannels(), expected.size());
}

const auto layoutName = [] (const auto& info) { return std::string (info.param.name); };

INSTANTIATE_TEST_SUITE_P (Accepted, HostedLayout, testing::ValuesIn (acceptedLayouts), layoutName);
INSTANTIATE_TEST_SUITE_P (Refused, HostedLayout, testing::ValuesIn (refusedLayouts), layoutName);

class HostedAcceptedLayout : public HostedLayout {};

TEST_P (HostedAcceptedLayout, PrefilledOutputComesBackSilent)
{
    const auto& layoutCase = GetParam();
    ASSERT_TRUE (plugin->setBusesLayout (withOutput (layoutCase.output)));
    prepare();

    for (int block = 0; block < 3; ++block)
    {
        auto audio = prefilled (layoutCase.output.size(), blockSize);
        process (audio);
        EXPECT_EQ (firstSound (audio), "") << "block " << block;
    }
}

INSTANTIATE_TEST_SUITE_P (Accepted, HostedAcceptedLayout, testing::ValuesIn (acceptedLayouts), layoutName);

// VST3 lets a host switch any bus off: JUCE's host accepts a disabled output whatever the processor
// answers (the processor's refusal is checked in-process), and the wrapper keeps the processor's own
// output enabled. The block's MIDI still goes through.
TEST_F (HostedProcessor, OutputSwitchedOffByTheHostStillPassesMidi)
{
    juce::AudioProcessor::BusesLayout layout;
    layout.outputBuses.add (juce::AudioChannelSet::disabled());
    ASSERT_TRUE (plugin->setBusesLayout (layout));
    ASSERT_EQ (plugin->getTotalNumOutputChannels(), 0);
    prepare();

    const auto hostMidi = midiOf ({ { 0, juce::MidiMessage::noteOn (1, 60, (juce::uint8) 100) },
                                    { 99, juce::MidiMessage::noteOff (1, 60, (juce::uint8) 0) } });
    juce::AudioBuffer<float> noAudio (0, blockSize);
    EXPECT_EQ (describe (process (noAudio, hostMidi)), describe (hostMidi));
}

//==============================================================================
TEST_F (HostedProcessor, HostMidiComesBackUnchangedWhileNothingIsQueued)
{
    prepare();
    const auto hostMidi = midiOf ({
        { 0,   juce::MidiMessage::noteOn (1, 60, (juce::uint8) 100) },
        { 0,   juce::MidiMessage::noteOn (2, 64, (juce::uint8) 127) },
        { 17,  juce::MidiMessage::aftertouchChange (1, 60, 32) },
        { 17,  juce::MidiMessage::noteOff (1, 60, (juce::uint8) 0) },
        { 300, juce::MidiMessage::noteOff (2, 64, (juce::uint8) 64) },
        { 511, juce::MidiMessage::noteOn (16, 127, (juce::uint8) 1) },
    });

    for (int block = 0; block < 3; ++block)
    {
        auto audio = prefilled (2, blockSize);
        EXPECT_EQ (describe (process (audio, hostMidi)), describe (hostMidi)) << "block " << block;
    }

    auto audio = prefilled (2, blockSize);
    EXPECT_EQ (describe (process (audio)), std::vector<std::string> {}) << "no MIDI in, none out";
}

TEST_F (HostedProcessor, ZeroSampleBlockPassesHostMidi)
{
    prepare();
    const auto hostMidi = midiOf ({
        { 0, juce::MidiMessage::noteOn (1, 48, (juce::uint8) 90) },
        { 0, juce::MidiMessage::noteOff (3, 50, (juce::uint8) 10) },
    });

    juce::AudioBuffer<float> empty (2, 0);
    EXPECT_EQ (describe (process (empty, hostMidi)), describe (hostMidi));

    // And a full block after it is still processed as before.
    auto audio = prefilled (2, blockSize);
    EXPECT_EQ (describe (process (audio, hostMidi)), describe (hostMidi));
    EXPECT_EQ (firstSound (audio), "");
}

TEST_F (HostedProcessor, ZeroSampleBlockDrainsTheQueuedNotes)
{
    prepare();
    auto companion = startCompanion ("--connect-timeout 20000 60/1/100 60/0/0");
    ASSERT_TRUE (companion.started());
    ASSERT_TRUE (companion.wait (30000));
    ASSERT_EQ (companion.exitCode(), 0u) << companion.output();

    // The worker may still be handing the notes over: keep processing empty blocks until they leave.
    std::vector<std::string> received;
    for (const auto deadline = GetTickCount64() + 20000; received.size() < 2 && GetTickCount64() < deadline;)
    {
        juce::AudioBuffer<float> empty (2, 0);
        for (const auto& event : describe (process (empty)))
            received.push_back (event);
        if (received.size() < 2)
            Sleep (5);
    }

    EXPECT_EQ (received, (std::vector<std::string> { "0: 90 3C 64", "0: 80 3C 00" }));
}

//==============================================================================
TEST_F (HostedProcessor, RefusesDoublePrecision)
{
    EXPECT_FALSE (plugin->supportsDoublePrecisionProcessing());
}

//==============================================================================
// The plug-in component's part of a state the host saved: the processor's own bytes, followed by
// the framework's trailer (8 zero bytes, its private data, the private data's size, "JUCEPrivateData").
struct ComponentState
{
    juce::MemoryBlock bytes;
    bool found = false;

    explicit ComponentState (const juce::MemoryBlock& hostState)
    {
        const auto xml = juce::AudioProcessor::getXmlFromBinary (hostState.getData(), (int) hostState.getSize());
        if (xml == nullptr)
            return;
        if (const auto* component = xml->getChildByName ("IComponent"))
            found = bytes.fromBase64Encoding (component->getAllSubText());
    }

    // How many bytes precede the framework's trailer, or -1 when there is no trailer.
    juce::int64 processorPartSize() const
    {
        static const juce::String magic ("JUCEPrivateData");
        const auto size = (juce::int64) bytes.getSize();
        const auto magicSize = (juce::int64) magic.length();
        if (size < magicSize + 16)
            return -1;
        const auto* data = static_cast<const char*> (bytes.getData());
        if (juce::String (data + size - magicSize, (size_t) magicSize) != magic)
            return -1;
        const auto privateSize = (juce::int64) juce::ByteOrder::littleEndianInt64 (data + size - magicSize - 8);
        return size - magicSize - 8 - privateSize - 8;
    }
};

juce::MemoryBlock hostStateOf (juce::AudioPluginInstance& plugin)
{
    juce::MemoryBlock state;
    plugin.getStateInformation (state);
    return state;
}

// A host state whose component part is `componentBytes`, as if a host had saved it.
juce::MemoryBlock hostStateWithComponent (const juce::MemoryBlock& componentBytes)
{
    juce::XmlElement state ("VST3PluginState");
    state.createNewChildElement ("IComponent")->addTextElement (componentBytes.toBase64Encoding());
    juce::MemoryBlock result;
    juce::AudioProcessor::copyXmlToBinary (state, result);
    return result;
}

// What a host can ask the plug-in, for before/after comparisons.
std::vector<std::string> answersOf (juce::AudioPluginInstance& plugin)
{
    const ComponentState state (hostStateOf (plugin));
    return {
        plugin.getName().toStdString(),
        std::to_string (plugin.getNumPrograms()),
        std::to_string (plugin.getCurrentProgram()),
        plugin.getProgramName (0).toStdString(),
        std::to_string (plugin.getTailLengthSeconds()),
        std::to_string (plugin.getTotalNumOutputChannels()),
        std::to_string (plugin.getParameters().size()),
        juce::String::toHexString (state.bytes.getData(), (int) state.bytes.getSize()).toStdString(),
    };
}

// The wrapper publishes a program-change parameter only for two or more programs, so JUCE's host
// lists none for the single one (its VST3 program list is checked through the raw interfaces).
TEST_F (HostedProcessor, ProgramSelectionChangesNothing)
{
    EXPECT_EQ (plugin->getNumPrograms(), 0);
    const auto before = answersOf (*plugin);

    for (const auto program : { 3, 1, 0, -1 })
    {
        plugin->setCurrentProgram (program);
        EXPECT_EQ (plugin->getCurrentProgram(), 0) << program;
        EXPECT_EQ (plugin->getProgramName (0), "") << program;
        EXPECT_EQ (answersOf (*plugin), before) << program;
    }
}

TEST_F (HostedProcessor, SavedStateHoldsNothingOfTheProcessor)
{
    const ComponentState state (hostStateOf (*plugin));
    ASSERT_TRUE (state.found) << "the host state has no component part";
    EXPECT_EQ (state.processorPartSize(), 0);
}

TEST_F (HostedProcessor, StateGivenBackChangesNothing)
{
    const auto before = answersOf (*plugin);
    const auto saved = hostStateOf (*plugin);

    plugin->setStateInformation (saved.getData(), (int) saved.getSize());
    EXPECT_EQ (answersOf (*plugin), before);
    EXPECT_EQ (hostStateOf (*plugin), saved);
}

TEST_F (HostedProcessor, ArbitraryStateChangesNothing)
{
    const auto before = answersOf (*plugin);

    juce::Random random (1234);
    juce::MemoryBlock noise (4096);
    random.fillBitsRandomly (noise.getData(), noise.getSize());
    const juce::MemoryBlock componentParts[] = { juce::MemoryBlock(), juce::MemoryBlock ("x", 1), noise };

    for (const auto& part : componentParts)
    {
        const auto state = hostStateWithComponent (part);
        plugin->setStateInformation (state.getData(), (int) state.getSize());
        EXPECT_EQ (answersOf (*plugin), before) << part.getSize() << " bytes";
    }

    // The audio and MIDI paths are untouched too.
    prepare();
    const auto hostMidi = midiOf ({ { 5, juce::MidiMessage::noteOn (1, 70, (juce::uint8) 80) } });
    auto audio = prefilled (2, blockSize);
    EXPECT_EQ (describe (process (audio, hostMidi)), describe (hostMidi));
    EXPECT_EQ (firstSound (audio), "");
}
}
