// The Windows half of the on-screen window test (editor-window-test.sh drives it from Linux).
// It loads the built module through JUCE's VST3 hosting, shows the plug-in's editor in a
// top-level window, processes audio blocks, writes the window's screen bounds to "window.txt" in
// the work folder and serves the window until the driver, done with capturing, sending notes and
// clicking, creates "close" there.
// Then it checks that the companions the clicks started outlive the window and the plug-in, lets
// them end, and checks that none is left running.
//
// Environment: TARNVEL_WINDOW_WORK (the work folder), plus the stand-in companion's variables,
// which reach the companion through the plug-in's launch.
#include <gtest/gtest.h>

#include <windows.h>
#include <tlhelp32.h>

#include "HostedBridge.h"
#include "JuceTestEnvironment.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace
{
    constexpr int windowX = 120, windowY = 140;

    std::string variable (const char* name)
    {
        char value[4096];
        const auto length = GetEnvironmentVariableA (name, value, sizeof (value));
        return length > 0 && length < sizeof (value) ? std::string (value, length) : std::string();
    }

    // JUCE 7.0.5 under Wine paints a window once and then waits for vertical blanks that never
    // come; this test host redraws the whole window tree itself, the plug-in's child window with it.
    class Redrawer : private juce::Timer
    {
    public:
        explicit Redrawer (juce::Component& windowToRedraw) : window (&windowToRedraw) { startTimer (40); }
        ~Redrawer() override { stopTimer(); }

        void redrawNow()
        {
            if (auto* peer = window != nullptr ? window->getPeer() : nullptr)
                RedrawWindow (static_cast<HWND> (peer->getNativeHandle()), nullptr, nullptr,
                              RDW_INVALIDATE | RDW_UPDATENOW | RDW_ALLCHILDREN);
        }

    private:
        void timerCallback() override { redrawNow(); }
        juce::Component::SafePointer<juce::Component> window;   // the test closes the window first
    };

    // Runs the message loop for a while: JUCE's messages and the windows' ones are all Windows messages.
    void dispatchMessagesFor (DWORD milliseconds)
    {
        MsgWaitForMultipleObjects (0, nullptr, FALSE, milliseconds, QS_ALLINPUT);
        for (MSG message; PeekMessageW (&message, nullptr, 0, 0, PM_REMOVE);)
        {
            TranslateMessage (&message);
            DispatchMessageW (&message);
        }
    }

    // The host's audio side, on the message thread for simplicity: a block every 20 ms lets the
    // notes that arrive through the pipe reach the keyboard state and so the window.
    class BlockPump : private juce::Timer
    {
    public:
        explicit BlockPump (juce::AudioPluginInstance& pluginToRun) : plugin (pluginToRun)
        {
            plugin.prepareToPlay (48000.0, 512);
            startTimer (20);
        }

        ~BlockPump() override
        {
            stopTimer();
            plugin.releaseResources();
        }

    private:
        void timerCallback() override
        {
            juce::MidiBuffer midi;
            audio.clear();
            plugin.processBlock (audio, midi);
        }

        juce::AudioPluginInstance& plugin;
        juce::AudioBuffer<float> audio { 2, 512 };
    };

    void pumpMessages (std::chrono::milliseconds duration)
    {
        const auto end = std::chrono::steady_clock::now() + duration;
        while (std::chrono::steady_clock::now() < end)
            dispatchMessagesFor (10);
    }

    bool pumpMessagesUntil (const std::function<bool()>& done, std::chrono::milliseconds timeout)
    {
        const auto end = std::chrono::steady_clock::now() + timeout;
        while (! done())
        {
            if (std::chrono::steady_clock::now() > end)
                return false;
            dispatchMessagesFor (10);
        }
        return true;
    }

    // Process ids from the stand-in companions' records.
    std::vector<DWORD> startedCompanions()
    {
        std::vector<DWORD> ids;
        for (const auto& entry : fs::directory_iterator (variable ("TARNVEL_STANDIN_RECORDS")))
        {
            if (entry.path().extension() != ".rec")
                continue;
            std::ifstream in (entry.path());
            for (std::string line; std::getline (in, line);)
                if (line.rfind ("pid=", 0) == 0)
                    ids.push_back ((DWORD) std::stoul (line.substr (4)));
        }
        return ids;
    }

    int runningProcessesNamed (const char* exeName)
    {
        const auto snapshot = CreateToolhelp32Snapshot (TH32CS_SNAPPROCESS, 0);
        if (snapshot == INVALID_HANDLE_VALUE)
            return -1;
        PROCESSENTRY32 entry {};
        entry.dwSize = sizeof (entry);
        int count = 0;
        for (auto more = Process32First (snapshot, &entry); more; more = Process32Next (snapshot, &entry))
            count += _stricmp (entry.szExeFile, exeName) == 0 ? 1 : 0;
        CloseHandle (snapshot);
        return count;
    }

    bool stillRunning (HANDLE process) { return WaitForSingleObject (process, 0) == WAIT_TIMEOUT; }
}

TEST (EditorWindow, ShowsTheEditorOnScreenUntilTheDriverIsDone)
{
    const fs::path work = variable ("TARNVEL_WINDOW_WORK");
    ASSERT_FALSE (work.empty()) << "TARNVEL_WINDOW_WORK is not set";
    ASSERT_FALSE (variable ("TARNVEL_STANDIN_RECORDS").empty());
    ASSERT_FALSE (variable ("TARNVEL_STANDIN_WAIT_FOR").empty());

    auto instance = loadBridge();
    ASSERT_NE (instance, nullptr);
    auto blocks = std::make_unique<BlockPump> (*instance);
    std::unique_ptr<juce::AudioProcessorEditor> editor (instance->createEditorIfNeeded());
    ASSERT_NE (editor, nullptr);

    editor->setTopLeftPosition (windowX, windowY);
    editor->addToDesktop (0);
    editor->setVisible (true);
    Redrawer redrawer (*editor);

    // The host's window takes the plug-in view's size once the view is attached.
    ASSERT_TRUE (pumpMessagesUntil ([&] { return editor->getWidth() == 660 && editor->getHeight() == 100; }, 20s))
        << "window is " << editor->getWidth() << " x " << editor->getHeight();
    pumpMessages (300ms);
    redrawer.redrawNow();

    const auto bounds = editor->getScreenBounds();
    {
        std::ofstream out (work / "window.part", std::ios::binary);
        out << bounds.getX() << ' ' << bounds.getY() << ' ' << bounds.getWidth() << ' ' << bounds.getHeight() << '\n';
    }
    fs::rename (work / "window.part", work / "window.txt");

    ASSERT_TRUE (pumpMessagesUntil ([&] { return fs::exists (work / "close"); }, 150s))
        << "the driver never said it was done";

    std::vector<HANDLE> companions;
    for (const auto id : startedCompanions())
        if (const auto process = OpenProcess (SYNCHRONIZE, FALSE, id))
            companions.push_back (process);
    EXPECT_FALSE (companions.empty()) << "no started companion is running";

    // The companion is a process of its own: closing the window and unloading the plug-in leave it running.
    editor.reset();
    pumpMessages (200ms);
    for (const auto process : companions)
        EXPECT_TRUE (stillRunning (process)) << "a companion ended with the window";

    blocks.reset();
    instance.reset();
    pumpMessages (200ms);
    for (const auto process : companions)
        EXPECT_TRUE (stillRunning (process)) << "a companion ended with the plug-in";

    // Let them end, and leave none behind.
    std::ofstream (variable ("TARNVEL_STANDIN_WAIT_FOR")).put ('\n');
    for (const auto process : companions)
    {
        EXPECT_EQ (WaitForSingleObject (process, 30000), WAIT_OBJECT_0);
        CloseHandle (process);
    }
    EXPECT_TRUE (pumpMessagesUntil ([] { return runningProcessesNamed ("tarnvel.exe") == 0; }, 10s))
        << runningProcessesNamed ("tarnvel.exe") << " companion processes left running";
}
