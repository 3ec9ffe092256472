// The on-screen keyboard: notes from the pipe and from the mouse, as the window on the display
// and the keyboard's own painting show them.
#include "EditorTestSupport.h"
#include "JuceTestEnvironment.h"

#include "Companion.h"
#include "TestPaths.h"

namespace
{
    constexpr int noteOn = 0x90, noteOff = 0x80;

    class Keyboard : public testing::Test
    {
    protected:
        void SetUp() override
        {
            SetCursorPos (1200, 1000);  // away from the window, which an earlier case may have left it over
            open();
        }

        void open()
        {
            editor = openEditor (processor);
            ASSERT_NE (editor, nullptr);
            keyboard = keyboardOf (*editor);
            ASSERT_NE (keyboard, nullptr);
        }

        void show() { host = std::make_unique<HostWindow> (*editor); }

        juce::MidiKeyboardState& state() { return processor.pipeReceiver.keyboardState; }

        // Sends the messages through the pipe from a companion process, then runs blocks until
        // `expectedEvents` MIDI events have come out.
        std::vector<MidiEvent> sendFromCompanion (const std::string& messages, size_t expectedEvents)
        {
            auto companion = startCompanion (messages);
            EXPECT_TRUE (companion.started());
            EXPECT_TRUE (companion.wait (30000)) << "the companion did not finish";
            EXPECT_EQ (companion.exitCode(), 0u) << companion.output();
            return runBlocksUntil (processor, expectedEvents);
        }

        // A point on the key in the window's coordinates, clear of neighbouring keys and labels.
        juce::Point<int> pointOnKey (int note) const
        {
            const auto key = keyboard->getRectangleForKey (note);
            const auto y = juce::MidiMessage::isMidiNoteBlack (note) ? key.getHeight() / 2
                                                                     : keyboard->getBlackNoteLength() + 8.0f;
            return keyboard->getPosition() + juce::Point<float> (key.getCentreX(), y).roundToInt();
        }

        // Mouse messages as Windows delivers them to the window (the editor sits at its top-left
        // corner, so editor and window coordinates agree); the real pointer goes there too,
        // so that the window's idea of where the mouse is stays true.
        void mouse (UINT message, juce::Point<int> where)
        {
            const auto window = host->window();
            POINT screen { where.x, where.y };
            ClientToScreen (window, &screen);
            SetCursorPos (screen.x, screen.y);
            const WPARAM buttons = message == WM_LBUTTONDOWN ? MK_LBUTTON : 0;
            SendMessageW (window, message, buttons, MAKELPARAM (where.x, where.y));
        }

        std::string lookOnScreen (int note)
        {
            return keyLook (repaintAndCapture (*host), *keyboard, note, keyboard->getPosition());
        }

        // Lets the message loop run until the window shows the key as `look`, or a generous time
        // has passed; returns what it shows then. A few of the keyboard's 50 ms checks run first:
        // a check repaints a key only when the state differs from what the previous check saw, so
        // a press that another repaint happened to draw must pass a check before its release shows.
        std::string waitForLookOnScreen (int note, const std::string& look, DWORD timeoutMs = 5000)
        {
            pumpMessages (200);
            std::string shown;
            for (const auto deadline = GetTickCount64() + timeoutMs; GetTickCount64() < deadline;)
            {
                pumpMessages (25);
                shown = lookOnScreen (note);
                if (shown == look)
                    break;
            }
            return shown;
        }

        std::string lookInSnapshot (int note)
        {
            return keyLook (snapshotOf (*keyboard), *keyboard, note);
        }

        NewProjectAudioProcessor processor;
        std::unique_ptr<juce::AudioProcessorEditor> editor;
        MyKeyboardComponent* keyboard = nullptr;
        std::unique_ptr<HostWindow> host;  // declared last: goes before the editor
    };

    const std::vector<MidiEvent> noMidi;
}

TEST_F (Keyboard, NoteFromThePipeLightsItsKeyAtTheNextRepaintCheck)
{
    show();
    const auto before = repaintAndCapture (*host);
    ASSERT_EQ (keyLook (before, *keyboard, 60, keyboard->getPosition()), "up");

    ASSERT_EQ (sendFromCompanion ("60/1/100", 1), (std::vector<MidiEvent> { { 0, noteOn, 60, 100 } }));
    ASSERT_TRUE (state().isNoteOn (1, 60));

    // Nothing has run the keyboard's check yet, so nothing asked for a repaint.
    EXPECT_EQ (lookOnScreen (60), "up");

    EXPECT_EQ (waitForLookOnScreen (60, "down"), "down");

    // Only key 60 changed on the display.
    auto lit = repaintAndCapture (*host);
    const auto keyArea = keyboard->getRectangleForKey (60).getSmallestIntegerContainer() + keyboard->getPosition();
    juce::Graphics (lit).drawImage (before.getClippedImage (keyArea), keyArea.toFloat());
    EXPECT_EQ (countDifferentPixels (lit, before), 0) << "more than key 60 changed";

    ASSERT_EQ (sendFromCompanion ("60/0/0", 1), (std::vector<MidiEvent> { { 0, noteOff, 60, 0 } }));
    EXPECT_EQ (waitForLookOnScreen (60, "up"), "up");
    EXPECT_EQ (countDifferentPixels (repaintAndCapture (*host), before), 0);
}

TEST_F (Keyboard, ChordFromThePipeShowsEachOfItsKeysPressed)
{
    show();
    const auto sent = sendFromCompanion ("36/1/90 60/1/100 63/1/100 67/1/100", 4);
    ASSERT_EQ (sent.size(), 4u);

    EXPECT_EQ (waitForLookOnScreen (67, "down"), "down");
    const auto onScreen = repaintAndCapture (*host);
    const auto snapshot = snapshotOf (*editor);

    struct Case { int note; const char* look; };
    const Case cases[] {
        { 36, "down" }, { 60, "down" }, { 63, "down" }, { 67, "down" },
        { 24, "up" }, { 37, "up" }, { 59, "up" }, { 61, "up" }, { 62, "up" }, { 64, "up" },
        { 66, "up" }, { 68, "up" }, { 72, "up" }, { 83, "up" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.note);
        EXPECT_EQ (keyLook (snapshot, *keyboard, c.note, keyboard->getPosition()), c.look) << "in the snapshot";
        EXPECT_EQ (keyLook (onScreen, *keyboard, c.note, keyboard->getPosition()), c.look) << "on the display";
    }

    // For a person to look at: the window with the chord held.
    for (const auto& [image, name] : { std::pair { snapshot, "editor-chord.png" }, std::pair { onScreen, "editor-chord-window.png" } })
    {
        juce::File file (juce::String (windowsPath (TARNVEL_SNAPSHOT_DIR)) + "\\" + name);
        file.deleteFile();
        juce::FileOutputStream stream (file);
        EXPECT_TRUE (stream.openedOk() && juce::PNGImageFormat().writeImageToStream (image, stream)) << file.getFullPathName();
    }
}

TEST_F (Keyboard, NotesBeyondTheVisibleKeysLightNothing)
{
    const auto before = snapshotOf (*keyboard);

    // Below the range, in the range but past the right edge, above the range.
    for (const int note : { 0, 23, 84, 88, 90, 91, 100, 127 })
    {
        SCOPED_TRACE (note);
        receiveNote (processor, note, true);
        ASSERT_EQ (runBlock (processor), (std::vector<MidiEvent> { { 0, noteOn, note, 100 } }));
        EXPECT_TRUE (state().isNoteOn (1, note)) << "the state does not hold the note";
        EXPECT_EQ (countDifferentPixels (snapshotOf (*keyboard), before), 0);

        receiveNote (processor, note, false);
        runBlock (processor);
    }
}

TEST_F (Keyboard, MouseClickLightsTheKeyButMakesNoMidi)
{
    show();
    const auto onKey = pointOnKey (60);
    mouse (WM_MOUSEMOVE, onKey);
    pumpMessages (50);

    mouse (WM_LBUTTONDOWN, onKey);
    EXPECT_TRUE (state().isNoteOn (1, 60));
    EXPECT_FALSE (state().isNoteOnForChannels (0xfffe, 60)) << "played on a channel other than 1";
    EXPECT_EQ (lookInSnapshot (60), "down");
    EXPECT_EQ (waitForLookOnScreen (60, "down"), "down");
    EXPECT_EQ (runBlock (processor), noMidi);

    mouse (WM_LBUTTONUP, onKey);
    EXPECT_FALSE (state().isNoteOnForChannels (0xffff, 60));
    EXPECT_EQ (lookInSnapshot (60), "up");
    EXPECT_EQ (waitForLookOnScreen (60, "up"), "up");
    EXPECT_EQ (runBlock (processor), noMidi);
}

TEST_F (Keyboard, ReopenedWindowShowsTheNotesHeldMeanwhile)
{
    ASSERT_EQ (sendFromCompanion ("60/1/100 64/1/100", 2).size(), 2u);

    editor.reset();
    keyboard = nullptr;

    // With the window closed the pipe still serves, and the state follows.
    EXPECT_EQ (sendFromCompanion ("64/0/0 67/1/100", 2),
               (std::vector<MidiEvent> { { 0, noteOff, 64, 0 }, { 0, noteOn, 67, 100 } }));

    open();
    show();
    const auto firstPaint = captureWindow (host->window());
    const auto snapshot = snapshotOf (*keyboard);

    struct Case { int note; const char* look; };
    for (const auto& c : { Case { 60, "down" }, Case { 64, "up" }, Case { 67, "down" }, Case { 62, "up" } })
    {
        SCOPED_TRACE (c.note);
        EXPECT_EQ (keyLook (firstPaint, *keyboard, c.note, keyboard->getPosition()), c.look) << "on the display";
        EXPECT_EQ (keyLook (snapshot, *keyboard, c.note), c.look) << "in the snapshot";
    }
}

TEST_F (Keyboard, MouseWheelNeverScrolls)
{
    struct Moves : juce::ChangeListener
    {
        void changeListenerCallback (juce::ChangeBroadcaster*) override { ++count; }
        int count = 0;
    } moves;
    keyboard->addChangeListener (&moves);

    show();
    const auto onKey = pointOnKey (60);
    mouse (WM_MOUSEMOVE, onKey);
    pumpMessages (50);
    const auto before = snapshotOf (*keyboard);
    const auto beforeOnScreen = repaintAndCapture (*host);

    struct Wheel { const char* what; float deltaX, deltaY; };
    const Wheel wheels[] {
        { "up", 0.0f, 1.0f }, { "down", 0.0f, -1.0f }, { "left", -0.5f, 0.0f }, { "right", 0.5f, 0.0f },
        { "far down", 0.0f, -8.0f },
    };

    for (const auto& w : wheels)
    {
        SCOPED_TRACE (w.what);
        juce::MouseWheelDetails wheel {};
        wheel.deltaX = w.deltaX;
        wheel.deltaY = w.deltaY;

        // Where the window's WM_MOUSEWHEEL handling hands the wheel to the framework.
        host->getPeer()->handleMouseWheel (juce::MouseInputSource::InputSourceType::mouse, onKey.toFloat(),
                                             juce::Time::currentTimeMillis(), wheel);

        EXPECT_EQ (keyboard->getLowestVisibleKey(), 24);
        EXPECT_EQ (keyboard->getKeyStartPosition (24), 0.0f);
        EXPECT_EQ (countDifferentPixels (snapshotOf (*keyboard), before), 0);
    }

    pumpMessages (100);
    EXPECT_GT (moves.count, 0) << "no wheel turn reached the keyboard";
    EXPECT_EQ (countDifferentPixels (repaintAndCapture (*host), beforeOnScreen), 0);
    keyboard->removeChangeListener (&moves);
}

TEST_F (Keyboard, FirstNoteOffFromEitherSideReleasesANoteBothHold)
{
    show();
    const auto onKey = pointOnKey (60);
    mouse (WM_MOUSEMOVE, onKey);
    pumpMessages (50);

    for (const bool pipeReleasesFirst : { true, false })
    {
        SCOPED_TRACE (pipeReleasesFirst ? "the pipe releases first" : "the mouse releases first");

        receiveNote (processor, 60, true);
        ASSERT_EQ (runBlock (processor), (std::vector<MidiEvent> { { 0, noteOn, 60, 100 } }));
        mouse (WM_LBUTTONDOWN, onKey);
        ASSERT_TRUE (state().isNoteOn (1, 60));
        EXPECT_EQ (lookInSnapshot (60), "down");

        const std::vector<MidiEvent> pipeOff { { 0, noteOff, 60, 0 } };

        if (pipeReleasesFirst)
        {
            receiveNote (processor, 60, false);
            EXPECT_EQ (runBlock (processor), pipeOff);
        }
        else
        {
            mouse (WM_LBUTTONUP, onKey);
            EXPECT_EQ (runBlock (processor), noMidi);
        }

        EXPECT_FALSE (state().isNoteOnForChannels (0xffff, 60));
        EXPECT_EQ (lookInSnapshot (60), "up");
        EXPECT_EQ (waitForLookOnScreen (60, "up"), "up");

        // The other side's note-off changes nothing more.
        if (pipeReleasesFirst)
        {
            mouse (WM_LBUTTONUP, onKey);
            EXPECT_EQ (runBlock (processor), noMidi);
        }
        else
        {
            receiveNote (processor, 60, false);
            EXPECT_EQ (runBlock (processor), pipeOff);
        }

        EXPECT_FALSE (state().isNoteOnForChannels (0xffff, 60));
        EXPECT_EQ (lookInSnapshot (60), "up");
    }
}
