// tarnvel-demo: a small DAW stand-in. Loads the built TarnvelBridge module through JUCE's VST3
// hosting, shows its window, runs its audio in real time and has the companion stand-in play a
// chord through the pipe, printing every MIDI event that leaves the plug-in.
//
//   tarnvel-demo MODULE COMPANION OUTPUT_FOLDER
//   MODULE     the inner DLL, ...\TarnvelBridge.vst3\Contents\x86_64-win\TarnvelBridge.vst3
//   COMPANION  tarnvel-send.exe
//   OUTPUT_FOLDER  where tarnvel-demo.png (the window while the chord is held) is written
//
// Exit codes: 0 the chord came out as MIDI and the screenshot shows it, 1 bad arguments or the
// module did not load, 2 no MIDI came out, 3 the screenshot is missing or shows no lit keys,
// 4 the demo host crashed (Wine would report a crash as 0).
#include <windows.h>

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <pluginterfaces/base/ipluginbase.h>

#include "ChildProcess.h"
#include "CrashGuard.h"
#include "MessagePump.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace
{
    constexpr double sampleRate = 48000.0;
    constexpr int blockSize = 512;

    // The chord the companion plays: C major, all white keys so the screenshot check can find them.
    constexpr int chord[] { 60, 64, 67 };
    constexpr int unplayedNeighbours[] { 62, 65 };
    constexpr int holdMs = 1500;

    void say (const char* format, ...)
    {
        va_list args;
        va_start (args, format);
        std::vprintf (format, args);
        va_end (args);
        std::fputc ('\n', stdout);
        std::fflush (stdout);
    }

    juce::String noteName (int note) { return juce::MidiMessage::getMidiNoteName (note, true, true, 3); }

    //==============================================================================
    // Wall-clock time from the performance counter.
    struct HighResolutionClock
    {
        HighResolutionClock() { QueryPerformanceFrequency (&frequency); }

        std::int64_t now() const
        {
            LARGE_INTEGER ticks;
            QueryPerformanceCounter (&ticks);
            return ticks.QuadPart;
        }

        std::int64_t fromSeconds (double seconds) const { return (std::int64_t) (seconds * (double) frequency.QuadPart); }
        double toMs (std::int64_t ticks) const { return 1000.0 * (double) ticks / (double) frequency.QuadPart; }

        // Sleeps most of the way, then yields until the deadline: Sleep alone is only good to a millisecond.
        void waitUntil (std::int64_t deadline) const
        {
            for (;;)
            {
                const auto remainingMs = toMs (deadline - now());
                if (remainingMs <= 0.0)
                    return;
                Sleep (remainingMs > 2.0 ? (DWORD) (remainingMs - 1.5) : 0);
            }
        }

        LARGE_INTEGER frequency;
    };

    //==============================================================================
    // One MIDI event as it left the plug-in.
    struct OutputEvent
    {
        std::int64_t block = 0;
        int position = 0;
        juce::uint8 bytes[3] {};
        int size = 0;
    };

    // The DAW's audio thread: one processBlock per 512 samples of wall-clock time. Block n is due
    // at start + n * 512 / 48000 s, an absolute schedule, so the waits never add up to a drift.
    class AudioThread
    {
    public:
        explicit AudioThread (juce::AudioPluginInstance& p) : plugin (p) {}
        ~AudioThread() { stop(); }

        void start()
        {
            running = true;
            thread = std::thread ([this] { run(); });
        }

        void stop()
        {
            running = false;
            if (thread.joinable())
                thread.join();
        }

        // Message thread: the next event that left the plug-in, if any.
        std::optional<OutputEvent> nextEvent()
        {
            int start1, size1, start2, size2;
            fifo.prepareToRead (1, start1, size1, start2, size2);
            if (size1 == 0)
                return std::nullopt;
            const auto event = events[(size_t) start1];
            fifo.finishedRead (1);
            return event;
        }

        std::int64_t blocksDone() const { return blocks.load(); }
        double maxLateMs() const { return clock.toMs (maxLateTicks.load()); }
        double maxBlockMs() const { return clock.toMs (maxBlockTicks.load()); }
        double elapsedSeconds() const { return clock.toMs (endTicks - startTicks) / 1000.0; }
        int droppedEvents() const { return dropped.load(); }

    private:
        void run()
        {
            SetThreadPriority (GetCurrentThread(), THREAD_PRIORITY_TIME_CRITICAL);
            timeBeginPeriod (1);

            const auto numChannels = juce::jmax (plugin.getTotalNumInputChannels(), plugin.getTotalNumOutputChannels());
            juce::AudioBuffer<float> buffer (numChannels, blockSize);
            juce::MidiBuffer midi;
            midi.ensureSize (4096);

            const auto period = (double) blockSize / sampleRate;
            startTicks = clock.now();

            for (std::int64_t n = 0; running; ++n)
            {
                const auto due = startTicks + clock.fromSeconds ((double) n * period);
                clock.waitUntil (due);
                const auto began = clock.now();

                // Real-time from here to the end of the block: only the plug-in's own work and a
                // lock-free hand-over of its output.
                buffer.clear();
                midi.clear();  // the host plays no MIDI of its own: everything that comes out is the pipe's
                plugin.processBlock (buffer, midi);

                for (const auto metadata : midi)
                    push (n, metadata);

                const auto ended = clock.now();
                maxLateTicks = juce::jmax (maxLateTicks.load(), began - due);
                maxBlockTicks = juce::jmax (maxBlockTicks.load(), ended - began);
                blocks = n + 1;
            }

            endTicks = clock.now();
            timeEndPeriod (1);
        }

        void push (std::int64_t block, const juce::MidiMessageMetadata& metadata)
        {
            int start1, size1, start2, size2;
            fifo.prepareToWrite (1, start1, size1, start2, size2);
            if (size1 == 0)
            {
                ++dropped;
                return;
            }

            auto& event = events[(size_t) start1];
            event.block = block;
            event.position = metadata.samplePosition;
            event.size = juce::jmin (metadata.numBytes, 3);
            std::memcpy (event.bytes, metadata.data, (size_t) event.size);
            fifo.finishedWrite (1);
        }

        juce::AudioPluginInstance& plugin;
        HighResolutionClock clock;
        std::thread thread;
        std::atomic<bool> running { false };
        std::atomic<std::int64_t> blocks { 0 }, maxLateTicks { 0 }, maxBlockTicks { 0 };
        std::atomic<int> dropped { 0 };
        std::int64_t startTicks = 0, endTicks = 0;

        static constexpr int fifoSize = 1024;
        juce::AbstractFifo fifo { fifoSize };
        std::vector<OutputEvent> events = std::vector<OutputEvent> (fifoSize);
    };

    //==============================================================================

    // The audio module class's identifier, read from the module's own factory (JUCE keeps only a hash).
    juce::String componentClassId (const juce::String& modulePath)
    {
        const auto module = LoadLibraryW (modulePath.toWideCharPointer());
        if (module == nullptr)
            return "?";

        juce::String result = "?";
        using GetFactory = Steinberg::IPluginFactory* (PLUGIN_API*) ();

        if (const auto getFactory = reinterpret_cast<GetFactory> (reinterpret_cast<void*> (GetProcAddress (module, "GetPluginFactory"))))
        {
            if (auto* factory = getFactory())
            {
                for (Steinberg::int32 i = 0; i < factory->countClasses(); ++i)
                {
                    Steinberg::PClassInfo info {};
                    if (factory->getClassInfo (i, &info) == Steinberg::kResultOk
                        && juce::String (info.category) == "Audio Module Class")
                        result = juce::String::toHexString (info.cid, (int) sizeof (info.cid), 0).toUpperCase();
                }
                factory->release();
            }
        }

        FreeLibrary (module);
        return result;
    }

    //==============================================================================
    // The plug-in's editor in a top-level window, as a DAW shows it.
    class PluginWindow : public juce::DocumentWindow
    {
    public:
        explicit PluginWindow (juce::AudioProcessorEditor* editor)
            : juce::DocumentWindow ("TarnvelBridge - tarnvel-demo", juce::Colours::black, 0, true)
        {
            setUsingNativeTitleBar (true);
            setContentOwned (editor, true);
            // Away from the centre of the screen, where the pointer rests: no key shows a hover.
            setTopLeftPosition (40, 40);
            setVisible (true);
        }

        void closeButtonPressed() override {}

        HWND handle() const { return getPeer() != nullptr ? static_cast<HWND> (getPeer()->getNativeHandle()) : nullptr; }

        // JUCE 7.0.5 repaints after the first paint only on a vertical blank, which Wine never
        // reports, so neither the host's nor the plug-in's window would show the lit keys.
        void forceRepaint()
        {
            if (auto* peer = getPeer())
                peer->performAnyPendingRepaintsNow();
            // The plug-in's view is a child window painted by the plug-in's own copy of JUCE.
            RedrawWindow (handle(), nullptr, nullptr, RDW_INVALIDATE | RDW_UPDATENOW | RDW_ALLCHILDREN);
        }

        // What the screen shows of the whole window, title bar included, read back from the display.
        juce::Image captureFromScreen (juce::Point<int>& editorOffset) const
        {
            RECT frame {};
            GetWindowRect (handle(), &frame);
            POINT client { 0, 0 };
            ClientToScreen (handle(), &client);
            editorOffset = { client.x - frame.left, client.y - frame.top };

            const auto width = frame.right - frame.left, height = frame.bottom - frame.top;
            juce::Image image (juce::Image::ARGB, width, height, true);

            const auto screen = GetDC (nullptr);
            const auto memory = CreateCompatibleDC (screen);
            BITMAPINFO info {};
            info.bmiHeader.biSize = sizeof (info.bmiHeader);
            info.bmiHeader.biWidth = width;
            info.bmiHeader.biHeight = -height;  // top row first
            info.bmiHeader.biPlanes = 1;
            info.bmiHeader.biBitCount = 32;
            info.bmiHeader.biCompression = BI_RGB;
            void* bits = nullptr;
            const auto bitmap = CreateDIBSection (screen, &info, DIB_RGB_COLORS, &bits, nullptr, 0);

            if (bitmap != nullptr)
            {
                const auto previous = SelectObject (memory, bitmap);
                if (BitBlt (memory, 0, 0, width, height, screen, frame.left, frame.top, SRCCOPY | CAPTUREBLT))
                {
                    GdiFlush();
                    juce::Image::BitmapData pixels (image, juce::Image::BitmapData::writeOnly);
                    for (int y = 0; y < height; ++y)
                    {
                        const auto* row = static_cast<const juce::uint8*> (bits) + (size_t) y * (size_t) width * 4;
                        for (int x = 0; x < width; ++x)
                            pixels.setPixelColour (x, y, juce::Colour (row[x * 4 + 2], row[x * 4 + 1], row[x * 4], (juce::uint8) 255));
                    }
                }
                else
                {
                    image = {};
                }
                SelectObject (memory, previous);
                DeleteObject (bitmap);
            }
            else
            {
                image = {};
            }

            DeleteDC (memory);
            ReleaseDC (nullptr, screen);
            return image;
        }
    };

    // Where a white key's lower half sits in the editor: the keyboard starts at x 80 with note 24,
    // white keys are 16 pixels wide, and the black keys cover only the upper part.
    juce::Point<int> whiteKeyPoint (int note)
    {
        static constexpr int whiteInOctave[] { 0, -1, 1, -1, 2, 3, -1, 4, -1, 5, -1, 6 };
        const auto index = (note / 12 - 2) * 7 + whiteInOctave[note % 12];
        return { 80 + index * 16 + 8, 10 + 70 };
    }

    bool differs (juce::Colour a, juce::Colour b)
    {
        return std::abs (a.getRed() - b.getRed()) + std::abs (a.getGreen() - b.getGreen())
             + std::abs (a.getBlue() - b.getBlue()) > 48;
    }

    bool writePng (const juce::Image& image, const juce::File& file)
    {
        file.getParentDirectory().createDirectory();
        file.deleteFile();
        juce::FileOutputStream stream (file);
        return stream.openedOk() && juce::PNGImageFormat().writeImageToStream (image, stream);
    }

    // One line per event, e.g. "block 37  pos 0  note-on  ch 1  note 60 (C3)  vel 100".
    std::string describeEvent (const OutputEvent& event)
    {
        const auto message = juce::MidiMessage (event.bytes, event.size);
        char line[160];

        if (message.isNoteOnOrOff())
            std::snprintf (line, sizeof (line), "block %4lld  pos %3d  %-8s  ch %d  note %d (%s)  vel %d",
                           (long long) event.block, event.position, message.isNoteOn() ? "note-on" : "note-off",
                           message.getChannel(), message.getNoteNumber(),
                           noteName (message.getNoteNumber()).toRawUTF8(), (int) message.getVelocity());
        else
            std::snprintf (line, sizeof (line), "block %4lld  pos %3d  %s", (long long) event.block,
                           event.position, message.getDescription().toRawUTF8());
        return line;
    }
    // Writes what the screen shows of the window now and says whether exactly the chord's keys
    // changed since `before`, the window as it was before any note.
    bool saveScreenshot (const PluginWindow& window, const juce::Image& before, const juce::File& file, std::int64_t block)
    {
        juce::Point<int> editorOffset;
        const auto during = window.captureFromScreen (editorOffset);

        if (! during.isValid() || ! before.isValid() || ! writePng (during, file))
        {
            say ("screenshot could not be taken or written to %s", file.getFullPathName().toRawUTF8());
            return false;
        }

        const auto lit = [&] (int note)
        {
            const auto p = editorOffset + whiteKeyPoint (note);
            return differs (before.getPixelAt (p.x, p.y), during.getPixelAt (p.x, p.y));
        };

        juce::StringArray litNames;
        auto onlyChordLit = true;
        for (auto note : chord)
        {
            onlyChordLit &= lit (note);
            if (lit (note))
                litNames.add (noteName (note));
        }
        for (auto note : unplayedNeighbours)
            onlyChordLit &= ! lit (note);

        say ("screenshot %s (%d x %d, taken at block %lld; lit keys: %s)", file.getFullPathName().toRawUTF8(),
             during.getWidth(), during.getHeight(), (long long) block,
             litNames.isEmpty() ? "none" : litNames.joinIntoString (" ").toRawUTF8());
        return onlyChordLit;
    }
}

int main (int argc, char** argv)
{
    installCrashGuard (4);
    std::setvbuf (stdout, nullptr, _IONBF, 0);

    if (argc != 4)
    {
        std::fputs ("usage: tarnvel-demo MODULE COMPANION OUTPUT_FOLDER\n", stderr);
        return 1;
    }

    const juce::String modulePath (argv[1]), companionPath (argv[2]);
    const auto screenshotFile = juce::File (juce::String (argv[3])).getChildFile ("tarnvel-demo.png");

    juce::ScopedJuceInitialiser_GUI juce;

    // 1. Load the module as a DAW does and say what it is.
    juce::VST3PluginFormat vst3;
    juce::OwnedArray<juce::PluginDescription> types;
    vst3.findAllTypesForFile (types, modulePath);
    if (types.size() != 1)
    {
        say ("no VST3 plug-in found in %s", modulePath.toRawUTF8());
        return 1;
    }
    const auto description = *types[0];

    juce::AudioPluginFormatManager formats;
    formats.addDefaultFormats();
    juce::String error;
    auto plugin = formats.createPluginInstance (description, sampleRate, blockSize, error);
    if (plugin == nullptr)
    {
        say ("the module did not load: %s", error.toRawUTF8());
        return 1;
    }

    const auto yesNo = [] (bool b) { return b ? "yes" : "no"; };
    say ("plug-in   %s %s by %s, version %s", description.name.toRawUTF8(), description.pluginFormatName.toRawUTF8(),
         description.manufacturerName.toRawUTF8(), description.version.toRawUTF8());
    say ("category  %s (instrument: %s)", description.category.toRawUTF8(), yesNo (description.isInstrument));
    say ("audio     %d inputs, %d outputs; MIDI in: %s, MIDI out: %s", description.numInputChannels,
         description.numOutputChannels, yesNo (plugin->acceptsMidi()), yesNo (plugin->producesMidi()));
    say ("class id  %s (uid %08X, identifier %s)", componentClassId (modulePath).toRawUTF8(),
         (unsigned) description.uniqueId, description.createIdentifierString().toRawUTF8());

    // 2. Its window, on the rig's X display.
    plugin->prepareToPlay (sampleRate, blockSize);
    auto window = std::make_unique<PluginWindow> (plugin->createEditorIfNeeded());
    pumpMessages (500);
    window->forceRepaint();
    pumpMessages (100);

    juce::Point<int> editorOffset;
    const auto before = window->captureFromScreen (editorOffset);  // every key up
    if (auto* editor = window->getContentComponent())
        say ("window    editor %d x %d open at (%d, %d)", editor->getWidth(), editor->getHeight(),
             window->getScreenX(), window->getScreenY());

    // 3. Real-time audio.
    AudioThread audio (*plugin);
    audio.start();
    say ("audio     %.0f Hz, %d-sample blocks (%.2f ms each) on the audio thread; the host adds no MIDI",
         sampleRate, blockSize, 1000.0 * blockSize / sampleRate);
    pumpMessages (300);

    // 4. The companion plays the chord through the pipe.
    juce::StringArray steps;
    for (auto note : chord) steps.add (juce::String (note) + "/1/100");
    steps.add ("pause:" + juce::String (holdMs));
    for (auto note : chord) steps.add (juce::String (note) + "/0/0");
    const auto companionArgs = "--connect-timeout 5000 " + steps.joinIntoString (" ");
    say ("companion tarnvel-send %s", companionArgs.toRawUTF8());
    ChildProcess companion (companionPath.toStdString(), companionArgs.toStdString());
    if (! companion.started())
        say ("companion did not start: %s", companionPath.toRawUTF8());

    int eventsSeen = 0;
    std::set<int> held;
    std::int64_t shotBlock = -1;
    bool shotLit = false, releasedBeforeShot = false;

    const auto printEvents = [&]
    {
        while (const auto event = audio.nextEvent())
        {
            say ("%s", describeEvent (*event).c_str());
            ++eventsSeen;
            const auto message = juce::MidiMessage (event->bytes, event->size);
            if (message.isNoteOn())
                held.insert (message.getNoteNumber());
            else if (message.isNoteOff())
            {
                held.erase (message.getNoteNumber());
                releasedBeforeShot |= shotBlock < 0 || event->block < shotBlock;
            }
        }
    };

    const std::set<int> wholeChord (std::begin (chord), std::end (chord));
    ULONGLONG chordHeldSince = 0;

    for (const auto giveUpAt = GetTickCount64() + 15000; GetTickCount64() < giveUpAt;)
    {
        pumpMessages (10);
        printEvents();

        if (held == wholeChord && chordHeldSince == 0)
            chordHeldSince = GetTickCount64();

        // 5. While the chord is held, a little after its last note so the keyboard has caught up.
        if (held == wholeChord && shotBlock < 0 && GetTickCount64() - chordHeldSince > 250)
        {
            window->forceRepaint();
            pumpMessages (50);
            shotBlock = audio.blocksDone();
            shotLit = saveScreenshot (*window, before, screenshotFile, shotBlock);
        }

        if (! companion.started() || (companion.wait (0) && (held.empty() || shotBlock < 0)))
            break;
    }

    // Let the last notes come out, then stop like a DAW closing the project.
    pumpMessages (100);
    printEvents();
    audio.stop();

    if (companion.started())
    {
        companion.wait (2000);
        const auto companionOutput = juce::StringArray::fromLines (juce::String (companion.output()));
        say ("companion tarnvel-send ended with exit code %lu (%s)", (unsigned long) companion.exitCode(),
             companionOutput[0].trim().toRawUTF8());
    }
    say ("audio     %lld blocks in %.3f s, on schedule: each began at most %.3f ms after it was due and took at most %.3f ms%s",
         (long long) audio.blocksDone(), audio.elapsedSeconds(), audio.maxLateMs(), audio.maxBlockMs(),
         audio.droppedEvents() > 0 ? ", some events not shown" : "");

    // 6. Close the window, release the plug-in.
    window.reset();
    pumpMessages (100);
    plugin->releaseResources();
    plugin.reset();
    pumpMessages (50);
    say ("closed    window closed, plug-in released; %d MIDI events came out", eventsSeen);

    if (eventsSeen == 0)
    {
        say ("no MIDI came out of the plug-in");
        return 2;
    }
    if (! shotLit || releasedBeforeShot)
    {
        say ("the screenshot does not show the held chord");
        return 3;
    }
    return 0;
}
