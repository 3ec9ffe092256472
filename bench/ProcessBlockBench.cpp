// processBlock cost: the bridge's processor against a bare JUCE processor that only clears its
// output, for 512-sample stereo blocks, in one process, measured alternately.
#include "BenchSupport.h"
#include "ReceiverAccess.h"

#include "processor/NewProjectAudioProcessor.h"

#include <juce_gui_basics/juce_gui_basics.h>

namespace
{
    constexpr int blockSize = 512;
    constexpr double sampleRate = 48000.0;
    constexpr int batch = 256;        // blocks timed together: one block is near the clock's resolution
    // Odd, like noteRuns, so that the median is a measured value: index 50 of 101 here, index 15
    // of 31 there.
    constexpr int batchRuns = 101;
    constexpr int noteRuns = 31;
    // The receiver's queue has to take this many at once: fullQueueBlockNs pushes them all before
    // a single block drains them, and fails if the block carries another number.
    constexpr int queuedNotes = 1023;

    // 512 samples at 48 kHz last about 10666667 ns, the time a host has for one block.
    const double blockPeriodNs = 1.0e9 * blockSize / sampleRate;

    // The limit: what every instrument's processBlock does at least.
    class BareProcessor : public juce::AudioProcessor
    {
    public:
        BareProcessor() : juce::AudioProcessor (BusesProperties().withOutput ("Output", juce::AudioChannelSet::stereo(), true)) {}

        void processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer&) override
        {
            for (auto channel = 0; channel < buffer.getNumChannels(); ++channel)
                buffer.clear (channel, 0, buffer.getNumSamples());
        }
        using juce::AudioProcessor::processBlock;

        // The overrides from here on only satisfy the abstract base class; none of them does any
        // work that could add to the timing.
        const juce::String getName() const override { return "Bare"; }
        void prepareToPlay (double, int) override {}
        void releaseResources() override {}
        double getTailLengthSeconds() const override { return 0.0; }
        bool acceptsMidi() const override { return true; }
        bool producesMidi() const override { return true; }
        juce::AudioProcessorEditor* createEditor() override { return nullptr; }
        bool hasEditor() const override { return false; }
        int getNumPrograms() override { return 1; }
        int getCurrentProgram() override { return 0; }
        void setCurrentProgram (int) override {}
        const juce::String getProgramName (int) override { return {}; }
        void changeProgramName (int, const juce::String&) override {}
        void getStateInformation (juce::MemoryBlock&) override {}
        void setStateInformation (const void*, int) override {}
    };

    // Note-on / note-off pairs spread evenly over the block. For 16 events the spacing is 32
    // samples: note 60 on at 0 and off at 32, up to note 67 off at 480. With a count of 0 the loop
    // body, and so the division by count, is never reached, and the buffer stays empty.
    juce::MidiBuffer hostEvents (int count)
    {
        juce::MidiBuffer midi;
        for (int i = 0; i < count; ++i)
        {
            const auto note = 60 + i / 2;
            midi.addEvent (i % 2 == 0 ? juce::MidiMessage::noteOn (1, note, (juce::uint8) 90)
                                      : juce::MidiMessage::noteOff (1, note),
                           i * (blockSize / count));
        }
        return midi;
    }

    // The same pattern as bench::message in the client: note 48 on, 48 off, 49 on and so on up to
    // 71, then from 48 again at i = 48. A kind of 1 is a note-on, 0 a note-off.
    PipeNoteEvent queuedNote (int i)
    {
        return { (std::uint8_t) (48 + (i / 2) % 24), (std::uint8_t) (i % 2 == 0 ? 1 : 0), 100 };
    }

    // ns a block over one batch of `batch` blocks, each with its own copy of the host's MIDI.
    double timeBatch (juce::AudioProcessor& processor, const juce::MidiBuffer& host, std::vector<double>& samples)
    {
        juce::AudioBuffer<float> audio (2, blockSize);
        std::vector<juce::MidiBuffer> midi (batch);

        // Copied before the clock starts. Each block needs its own copy because processBlock may
        // change the buffer it is given, and a reused one would hand those changes to the next
        // block.
        for (auto& m : midi)
            m = host;

        const auto start = bench::now();
        for (auto& m : midi)
            processor.processBlock (audio, m);
        // The mean over 256 blocks, so the cost of the two clock readings is spread over all of
        // them.
        samples.push_back (bench::toNanoseconds (bench::now() - start) / batch);
        return samples.back();
    }

    // One block that drains `queuedNotes` entries, after `blocksBefore` such blocks in the last
    // moments: MidiKeyboardState scans the events of its last 500 ms on every note.
    double fullQueueBlockNs (NewProjectAudioProcessor& processor, int blocksBefore)
    {
        juce::AudioBuffer<float> audio (2, blockSize);
        juce::MidiBuffer midi;
        // Reset once, outside the loop, so that the keyboard state keeps the notes of the earlier
        // blocks when the last one is timed.
        processor.pipeReceiver.keyboardState.reset();

        double ns = 0;
        // Runs blocksBefore + 1 blocks. With 4, the fifth block begins with 4 * 1023 = 4092 notes
        // recorded.
        for (int block = 0; block <= blocksBefore; ++block)
        {
            // Filling the queue is left out of the timing; the clock covers processBlock alone.
            for (int i = 0; i < queuedNotes; ++i)
                MidiPipeReceiverTestAccess::push (processor.pipeReceiver, queuedNote (i));

            midi.clear();
            const auto start = bench::now();
            processor.processBlock (audio, midi);
            // Overwritten by each block, so only the last one is returned; the earlier ones just
            // build up the state.
            ns = bench::toNanoseconds (bench::now() - start);

            // Without this check, a note lost on the way would make the block look cheaper than it
            // is.
            if (midi.getNumEvents() != queuedNotes)
                bench::fail ("a block did not carry every queued note");
        }
        return ns;
    }

    // The MIDI half of the merge alone: queuedNotes events added at sample position 0.
    double bareAddEventNs()
    {
        juce::MidiBuffer midi;
        // 16 bytes a note is more than a 3-byte event takes with its position and size, so no
        // addEvent has to reallocate while the clock runs.
        midi.ensureSize (queuedNotes * 16);
        const auto start = bench::now();
        for (int i = 0; i < queuedNotes; ++i)
        {
            const auto e = queuedNote (i);
            // Channel 1 messages: the first two are 0x90 48 100 and 0x80 48 0. A note-off gets
            // velocity 0 in place of the 100 the queued note carries.
            const std::uint8_t bytes[] { (std::uint8_t) (e.kind == 1 ? 0x90 : 0x80), e.note, (std::uint8_t) (e.kind == 1 ? e.velocity : 0) };
            midi.addEvent (bytes, 3, 0);
        }
        // The time for all 1023 events together; main divides it by the number of notes.
        return bench::toNanoseconds (bench::now() - start);
    }

    // Example: 106667 ns of a 10666667 ns block gives "1.000 %".
    std::string percentOfBlock (double ns) { return bench::format ("%.3f %%", 100.0 * ns / blockPeriodNs); }
}

int main()
{
    bench::guardAgainstCrashes();
    // Declared before the processors, so JUCE is set up before they are built and shut down only
    // after they are destroyed.
    juce::ScopedJuceInitialiser_GUI juce;

    NewProjectAudioProcessor bridge;
    BareProcessor bare;
    // The casts give both pointers the same type, which the braced list needs for its element type
    // to be deduced.
    for (juce::AudioProcessor* p : { (juce::AudioProcessor*) &bridge, (juce::AudioProcessor*) &bare })
    {
        // Sets the rate and block size that the base class reports, before prepareToPlay runs, so
        // that both sources agree.
        p->setRateAndBufferSizeDetails (sampleRate, blockSize);
        p->prepareToPlay (sampleRate, blockSize);
    }

    const auto none = hostEvents (0);
    const auto sixteen = hostEvents (16);

    std::vector<double> bridgeEmpty, bareEmpty, bridgeHost, bareHost;
    // One pass more than batchRuns: the first is discarded as warm-up, which leaves 101 samples in
    // each list.
    for (int run = 0; run < batchRuns + 1; ++run)
    {
        timeBatch (bridge, none, bridgeEmpty);
        timeBatch (bare, none, bareEmpty);
        timeBatch (bridge, sixteen, bridgeHost);
        timeBatch (bare, sixteen, bareHost);
        if (run == 0)  // warm-up
            bridgeEmpty.clear(), bareEmpty.clear(), bridgeHost.clear(), bareHost.clear();
    }

    // Gives the table rows for 0, 1023, 4092 and 8184 notes recorded before the timed block.
    const int blocksBefore[] { 0, 1, 4, 8 };
    std::vector<std::vector<double>> fullNs (std::size (blocksBefore));
    std::vector<double> addEventNs;
    fullQueueBlockNs (bridge, 0);  // warm-up
    for (int run = 0; run < noteRuns; ++run)
    {
        for (size_t k = 0; k < std::size (blocksBefore); ++k)
            fullNs[k].push_back (fullQueueBlockNs (bridge, blocksBefore[k]));
        addEventNs.push_back (bareAddEventNs());
    }

    const auto emptyNs = bench::median (bridgeEmpty);
    const auto bareNs = bench::median (bareEmpty);
    const auto hostNs = bench::median (bridgeHost);
    const auto bareHostNs = bench::median (bareHost);
    // Index 0 is the case with no blocks before, so the keyboard state is fresh.
    const auto fullFreshNs = bench::median (fullNs[0]);

    std::printf ("## processBlock cost\n\n");
    std::printf ("512 samples, stereo, 48 kHz (one block lasts %.0f us); called directly, in process. Empty and\n"
                 "16-event rows: median of %d batches of %d blocks; 1023-note rows: median of %d single blocks, each\n"
                 "with a fresh keyboard state (MidiKeyboardState::reset) unless said. Bare processor: a\n"
                 "juce::AudioProcessor whose processBlock only clears its output, given the same host MIDI.\n\n",
                 blockPeriodNs / 1000.0, batchRuns, batch, noteRuns);
    bench::printHeader ({ "block", "TarnvelBridge, ns", "bare processor, ns", "ratio", "share of the block's duration" });
    bench::printRow ({ "empty queue, no host MIDI", bench::format ("%.0f", emptyNs), bench::format ("%.0f", bareNs),
                       bench::ratio (emptyNs, bareNs), percentOfBlock (emptyNs) });
    bench::printRow ({ "empty queue, 16 host events", bench::format ("%.0f", hostNs), bench::format ("%.0f", bareHostNs),
                       bench::ratio (hostNs, bareHostNs), percentOfBlock (hostNs) });
    bench::printRow ({ "1023 queued notes, no host MIDI", bench::format ("%.0f", fullFreshNs), bench::format ("%.0f", bareNs),
                       bench::ratio (fullFreshNs, bareNs), percentOfBlock (fullFreshNs) });

    const auto addNsPerNote = bench::median (addEventNs) / queuedNotes;
    std::printf ("\n## Cost per merged note\n\n");
    std::printf ("ns per note = (1023-note block - empty block) / 1023. Notes alternate on / off over two octaves, so\n"
                 "every note touches the keyboard state. MidiKeyboardState::noteOn / noteOff append to its record of\n"
                 "the last 500 ms and scan it on every call, so a note costs more the more notes came just before:\n"
                 "the rows give the notes that the state had recorded when the timed block began. Limit: the same\n"
                 "1023 events added at sample position 0 to a bare juce::MidiBuffer (room reserved), per note.\n\n");
    bench::printHeader ({ "notes in the keyboard state's last 500 ms", "block, us", "TarnvelBridge, ns per note",
                          "bare MidiBuffer::addEvent, ns per note", "ratio", "share of the block's duration" });
    for (size_t k = 0; k < std::size (blocksBefore); ++k)
    {
        const auto blockNs = bench::median (fullNs[k]);
        // Taking away the empty block leaves the cost of the notes: 103300 ns with notes and 1000
        // ns without give 102300 / 1023 = 100 ns a note.
        const auto perNote = (blockNs - emptyNs) / queuedNotes;
        bench::printRow ({ std::to_string (blocksBefore[k] * queuedNotes), bench::format ("%.1f", blockNs / 1000.0),
                           bench::format ("%.0f", perNote), bench::format ("%.0f", addNsPerNote),
                           bench::ratio (perNote, addNsPerNote), percentOfBlock (blockNs) });
    }

    std::printf ("\n");
    return 0;
}
