// The processor class in-process, for what a host cannot see: the audio thread's SSE control word,
// the exact channels and samples a block touches, layouts with input buses, the editors it creates.
#include <gtest/gtest.h>

#include <xmmintrin.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "JuceTestEnvironment.h"
#include "MidiText.h"
#include "processor/NewProjectAudioProcessor.h"

#include <juce_audio_utils/juce_audio_utils.h>

#include "ReceiverAccess.h"

namespace
{
constexpr unsigned int flushToZeroAndDenormalsAreZero = 0x8040;
// The control bits of the word; bits 0-5 are sticky status flags that arithmetic inside the block raises.
constexpr unsigned int controlBits = 0xFFC0;

// Runs `body` with the thread's control word set to `word`; returns the word found right after it.
template <typename Body>
unsigned int controlWordAfter (unsigned int word, Body&& body)
{
    const auto original = _mm_getcsr();
    _mm_setcsr (word);
    try
    {
        body();
    }
    catch (...)
    {
        _mm_setcsr (original);
        throw;
    }
    const auto after = _mm_getcsr();
    _mm_setcsr (original);
    return after;
}

// Records the control word in force whenever the merge reports a note to the keyboard state.
class ControlWordProbe : public juce::MidiKeyboardState::Listener
{
public:
    void handleNoteOn (juce::MidiKeyboardState*, int, int, float) override
    {
        seen.push_back (_mm_getcsr());
        if (throwOnNote)
            throw std::runtime_error ("listener failed");
    }

    void handleNoteOff (juce::MidiKeyboardState*, int, int, float) override { seen.push_back (_mm_getcsr()); }

    std::vector<unsigned int> seen;
    bool throwOnNote = false;
};

class Processor : public testing::Test
{
protected:
    void TearDown() override { processor.pipeReceiver.keyboardState.removeListener (&probe); }

    void queue (std::uint8_t note, std::uint8_t kind, std::uint8_t velocity)
    {
        MidiPipeReceiverTestAccess::push (processor.pipeReceiver, PipeNoteEvent { note, kind, velocity });
    }

    NewProjectAudioProcessor processor;
    ControlWordProbe probe;
};

//==============================================================================
// Starting words with rounding-mode bits (and a sticky flag) that differ from the default 0x1F80.
const unsigned int startingWords[] = {
    0x1F80 | 0x6000,           // round toward zero
    0x1F80 | 0x2000 | 0x0001,  // round down, invalid-operation flag raised
    0x1F80 | 0x8040,           // flush-to-zero and denormals-are-zero already on
};

class ControlWord : public Processor, public testing::WithParamInterface<unsigned int> {};

TEST_P (ControlWord, IsTheSameAfterABlockAndHasDenormalsOffDuringIt)
{
    const auto word = GetParam();
    processor.pipeReceiver.keyboardState.addListener (&probe);
    queue (60, 1, 100);
    queue (60, 0, 0);

    juce::AudioBuffer<float> audio (2, 64);
    juce::MidiBuffer midi;
    const auto after = controlWordAfter (word, [&] { processor.processBlock (audio, midi); });

    EXPECT_EQ (after, word);  // flags raised inside the block included
    ASSERT_EQ (probe.seen.size(), 2u) << "the merge did not report both notes";
    for (const auto seen : probe.seen)
        EXPECT_EQ (seen & controlBits, (word | flushToZeroAndDenormalsAreZero) & controlBits);
}

TEST_P (ControlWord, IsRestoredWhenTheMergeThrows)
{
    const auto word = GetParam();
    processor.pipeReceiver.keyboardState.addListener (&probe);
    probe.throwOnNote = true;
    queue (64, 1, 90);

    juce::AudioBuffer<float> audio (2, 64);
    juce::MidiBuffer midi;
    unsigned int after = 0;
    const auto original = _mm_getcsr();
    _mm_setcsr (word);
    try
    {
        processor.processBlock (audio, midi);
        after = _mm_getcsr();
        _mm_setcsr (original);
        FAIL() << "the listener's exception did not leave processBlock";
    }
    catch (const std::runtime_error&)
    {
        after = _mm_getcsr();
        _mm_setcsr (original);
    }

    EXPECT_EQ (after, word);
    ASSERT_EQ (probe.seen.size(), 1u);
    EXPECT_EQ (probe.seen[0] & controlBits, (word | flushToZeroAndDenormalsAreZero) & controlBits);
}

INSTANTIATE_TEST_SUITE_P (StartingWords, ControlWord, testing::ValuesIn (startingWords),
                          [] (const auto& info) { return "Mxcsr" + juce::String::toHexString ((int) info.param).toStdString(); });

//==============================================================================
struct LayoutCase
{
    const char* name;
    std::vector<juce::AudioChannelSet> inputs;
    std::vector<juce::AudioChannelSet> outputs;
    bool accepted;
};

using Set = juce::AudioChannelSet;

const LayoutCase layoutCases[] = {
    { "StereoOut",                     {},                 { Set::stereo() },                         true },
    { "MonoOut",                       {},                 { Set::mono() },                           true },
    { "CentreAloneIsMono",             {},                 { Set::channelSetWithChannels ({ Set::centre }) },            true },
    { "RightLeftIsStereo",             {},                 { Set::channelSetWithChannels ({ Set::right, Set::left }) }, true },
    { "FivePointOneOut",               {},                 { Set::create5point1() },                  false },
    { "TwoDiscreteOut",                {},                 { Set::discreteChannels (2) },             false },
    { "OneDiscreteOut",                {},                 { Set::discreteChannels (1) },             false },
    { "LeftAloneOut",                  {},                 { Set::channelSetWithChannels ({ Set::left }) },              false },
    { "LeftCentreOut",                 {},                 { Set::channelSetWithChannels ({ Set::left, Set::centre }) }, false },
    { "DisabledOut",                   {},                 { Set::disabled() },                       false },
    { "NoOutputBus",                   {},                 {},                                        false },
    { "StereoInStereoOut",             { Set::stereo() },  { Set::stereo() },                         true },
    { "FivePointOneInMonoOut",         { Set::create5point1() }, { Set::mono() },                    true },
    { "StereoInFivePointOneOut",       { Set::stereo() },  { Set::create5point1() },                  false },
    { "MonoInNoOutputBus",             { Set::mono() },    {},                                        false },
    { "StereoMainWithSurroundSecond",  {},                 { Set::stereo(), Set::create5point1() },   true },
    { "SurroundMainWithStereoSecond",  {},                 { Set::create5point1(), Set::stereo() },   false },
};

class Layout : public Processor, public testing::WithParamInterface<LayoutCase> {};

TEST_P (Layout, IsJudgedByTheMainOutputAlone)
{
    juce::AudioProcessor::BusesLayout layout;
    for (const auto& set : GetParam().inputs)
        layout.inputBuses.add (set);
    for (const auto& set : GetParam().outputs)
        layout.outputBuses.add (set);

    EXPECT_EQ (processor.isBusesLayoutSupported (layout), GetParam().accepted);
}

INSTANTIATE_TEST_SUITE_P (Layouts, Layout, testing::ValuesIn (layoutCases),
                          [] (const auto& info) { return std::string (info.param.name); });

//==============================================================================
constexpr int guardSamples = 8;
constexpr float filled = 0.5f;

struct BlockCase
{
    const char* name;
    juce::AudioChannelSet output;
    int bufferChannels;  // the host's buffer may have more channels than the processor's buses
    int samples;
};

const BlockCase blockCases[] = {
    { "StereoFullBuffer",     Set::stereo(), 2, 512 },
    { "StereoOneSample",      Set::stereo(), 2, 1 },
    { "StereoOddLength",      Set::stereo(), 2, 333 },
    { "StereoExtraChannel",   Set::stereo(), 3, 128 },
    { "MonoFullBuffer",       Set::mono(),   1, 512 },
    { "MonoInStereoBuffer",   Set::mono(),   2, 256 },
    { "StereoZeroSamples",    Set::stereo(), 2, 0 },
    { "MonoZeroSamples",      Set::mono(),   1, 0 },
};

class Block : public Processor, public testing::WithParamInterface<BlockCase> {};

TEST_P (Block, ClearsExactlyTheOutputChannelsOverTheBlock)
{
    const auto& blockCase = GetParam();
    juce::AudioProcessor::BusesLayout layout;
    layout.outputBuses.add (blockCase.output);
    ASSERT_TRUE (processor.setBusesLayout (layout));
    const auto outputs = processor.getTotalNumOutputChannels();
    ASSERT_EQ (outputs, blockCase.output.size());

    // Every channel has guard samples after the block that must stay as they were.
    std::vector<std::vector<float>> storage ((size_t) blockCase.bufferChannels,
                                             std::vector<float> ((size_t) (blockCase.samples + guardSamples), filled));
    std::vector<float*> channels;
    for (auto& channel : storage)
        channels.push_back (channel.data());
    juce::AudioBuffer<float> audio (channels.data(), blockCase.bufferChannels, blockCase.samples);

    juce::MidiBuffer midi;
    processor.processBlock (audio, midi);

    for (int channel = 0; channel < blockCase.bufferChannels; ++channel)
    {
        int changedInBlock = 0, changedAfter = 0, soundInBlock = 0;
        for (int i = 0; i < blockCase.samples + guardSamples; ++i)
        {
            const auto sample = storage[(size_t) channel][(size_t) i];
            if (i < blockCase.samples)
            {
                changedInBlock += sample != filled;
                soundInBlock += sample != 0.0f;
            }
            else
            {
                changedAfter += sample != filled;
            }
        }

        if (channel < outputs)
            EXPECT_EQ (soundInBlock, 0) << "output channel " << channel << " not cleared";
        else
            EXPECT_EQ (changedInBlock, 0) << "channel " << channel << " beyond the outputs was written";
        EXPECT_EQ (changedAfter, 0) << "channel " << channel << " written past the block";
    }
}

INSTANTIATE_TEST_SUITE_P (Blocks, Block, testing::ValuesIn (blockCases),
                          [] (const auto& info) { return std::string (info.param.name); });

TEST_F (Processor, ZeroSampleBlockStillDrainsTheQueue)
{
    queue (62, 1, 70);
    juce::AudioBuffer<float> audio (2, 0);
    juce::MidiBuffer midi;
    midi.addEvent (juce::MidiMessage::noteOn (2, 40, (juce::uint8) 20), 0);

    processor.processBlock (audio, midi);
    EXPECT_EQ (describe (midi), (std::vector<std::string> { "0: 91 28 14", "0: 90 3E 46" }));
}

//==============================================================================
TEST_F (Processor, StateLeavesTheDestinationAsItCame)
{
    juce::MemoryBlock empty;
    processor.getStateInformation (empty);
    EXPECT_EQ (empty.getSize(), 0u);

    const juce::MemoryBlock original ("host data", 9);
    auto withData = original;
    processor.getStateInformation (withData);
    EXPECT_EQ (withData, original);
}

TEST_F (Processor, ProgramAndStateCallsChangeNothing)
{
    juce::Random random (99);
    juce::MemoryBlock noise (1000);
    random.fillBitsRandomly (noise.getData(), noise.getSize());

    processor.setStateInformation (nullptr, 0);
    processor.setStateInformation (noise.getData(), (int) noise.getSize());
    processor.setCurrentProgram (3);
    processor.setCurrentProgram (-1);
    processor.changeProgramName (0, "renamed");
    processor.changeProgramName (7, "renamed");

    // The host cannot see a single program (no program-change parameter), so check it here.
    EXPECT_EQ (processor.getNumPrograms(), 1);
    EXPECT_EQ (processor.getCurrentProgram(), 0);
    for (const auto index : { 0, 1, 3, -1 })
        EXPECT_EQ (processor.getProgramName (index), "") << index;

    juce::MemoryBlock state;
    processor.getStateInformation (state);
    EXPECT_EQ (state.getSize(), 0u);
}

TEST_F (Processor, AnswersAsAnInstrumentWithMidiInAndOut)
{
    // The VST3 wrapper's MIDI buses come from build settings, not from these answers.
    EXPECT_TRUE (processor.acceptsMidi());
    EXPECT_TRUE (processor.producesMidi());
    EXPECT_FALSE (processor.isMidiEffect());
    EXPECT_TRUE (processor.hasEditor());
    EXPECT_EQ (processor.getTailLengthSeconds(), 0.0);
}

//==============================================================================
juce::MidiKeyboardComponent* keyboardOf (juce::Component& editor)
{
    for (auto* child : editor.getChildren())
        if (auto* keyboard = dynamic_cast<juce::MidiKeyboardComponent*> (child))
            return keyboard;
    return nullptr;
}

bool samePixels (const juce::Image& a, const juce::Image& b)
{
    if (a.getWidth() != b.getWidth() || a.getHeight() != b.getHeight())
        return false;
    for (int y = 0; y < a.getHeight(); ++y)
        for (int x = 0; x < a.getWidth(); ++x)
            if (a.getPixelAt (x, y) != b.getPixelAt (x, y))
                return false;
    return true;
}

TEST_F (Processor, EachEditorIsNewAndShowsTheProcessorsKeyboardState)
{
    std::unique_ptr<juce::AudioProcessorEditor> first (processor.createEditor());
    std::unique_ptr<juce::AudioProcessorEditor> second (processor.createEditor());
    ASSERT_NE (first, nullptr);
    ASSERT_NE (second, nullptr);
    EXPECT_NE (first.get(), second.get());
    EXPECT_EQ (first->getAudioProcessor(), &processor);
    EXPECT_EQ (second->getAudioProcessor(), &processor);

    auto* firstKeyboard = keyboardOf (*first);
    auto* secondKeyboard = keyboardOf (*second);
    ASSERT_NE (firstKeyboard, nullptr);
    ASSERT_NE (secondKeyboard, nullptr);
    EXPECT_NE (firstKeyboard, secondKeyboard);

    // A note held in the processor's state shows as a pressed key in both.
    const auto firstBefore = firstKeyboard->createComponentSnapshot (firstKeyboard->getLocalBounds());
    const auto secondBefore = secondKeyboard->createComponentSnapshot (secondKeyboard->getLocalBounds());
    processor.pipeReceiver.keyboardState.noteOn (1, 60, 1.0f);
    const auto firstHeld = firstKeyboard->createComponentSnapshot (firstKeyboard->getLocalBounds());
    const auto secondHeld = secondKeyboard->createComponentSnapshot (secondKeyboard->getLocalBounds());
    processor.pipeReceiver.keyboardState.allNotesOff (1);

    EXPECT_FALSE (samePixels (firstBefore, firstHeld));
    EXPECT_FALSE (samePixels (secondBefore, secondHeld));
    EXPECT_TRUE (samePixels (firstHeld, secondHeld));
}
}
