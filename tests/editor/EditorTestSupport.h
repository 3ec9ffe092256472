#pragma once

// What the window tests share: a processor with its editor, audio blocks, the Win32 message loop,
// and reading pixels from snapshots and from the window on the rig's display.
#include "editor/MyKeyboardComponent.h"
#include "editor/NewProjectAudioProcessorEditor.h"
#include "processor/NewProjectAudioProcessor.h"

#include "MessagePump.h"
#include "ReceiverAccess.h"

#include <gtest/gtest.h>

#ifndef NOMINMAX
 #define NOMINMAX
#endif
#include <windows.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

inline void receiveNote (NewProjectAudioProcessor& processor, int note, bool on, int velocity = 100)
{
    // As the pipe worker does for a received message; only while no client is connected, as the
    // queue has one producer.
    MidiPipeReceiverTestAccess::push (processor.pipeReceiver, { (std::uint8_t) note, (std::uint8_t) (on ? 1 : 0), (std::uint8_t) velocity });
}

//==============================================================================
struct MidiEvent
{
    int position, status, data1, data2;
    bool operator== (const MidiEvent& other) const
    {
        return position == other.position && status == other.status && data1 == other.data1 && data2 == other.data2;
    }
};

inline std::ostream& operator<< (std::ostream& out, const MidiEvent& e)
{
    return out << "{" << e.position << ", 0x" << std::hex << e.status << std::dec << ", " << e.data1 << ", " << e.data2 << "}";
}

// One 512-sample block through the processor, as the host's audio thread would run it.
inline std::vector<MidiEvent> runBlock (NewProjectAudioProcessor& processor, const juce::MidiBuffer& hostMidi = {})
{
    juce::AudioBuffer<float> audio (2, 512);
    audio.clear();
    juce::MidiBuffer midi (hostMidi);
    processor.processBlock (audio, midi);

    std::vector<MidiEvent> events;
    for (const auto metadata : midi)
    {
        const auto* bytes = metadata.data;
        events.push_back ({ metadata.samplePosition, bytes[0],
                            metadata.numBytes > 1 ? bytes[1] : -1, metadata.numBytes > 2 ? bytes[2] : -1 });
    }
    return events;
}

// Runs blocks until `count` events have come out (the pipe worker delivers asynchronously),
// giving up after a generous time.
inline std::vector<MidiEvent> runBlocksUntil (NewProjectAudioProcessor& processor, size_t count, DWORD timeoutMs = 10000)
{
    std::vector<MidiEvent> all;
    const auto deadline = GetTickCount64() + timeoutMs;

    while (all.size() < count && GetTickCount64() < deadline)
    {
        for (const auto& e : runBlock (processor))
            all.push_back (e);
        Sleep (2);
    }
    return all;
}

//==============================================================================
// The editor's children, found as the framework sees them (in z-order, back to front).
inline juce::TextButton* launchButtonOf (juce::Component& editor)
{
    return dynamic_cast<juce::TextButton*> (editor.getChildComponent (0));
}

inline MyKeyboardComponent* keyboardOf (juce::Component& editor)
{
    return dynamic_cast<MyKeyboardComponent*> (editor.getChildComponent (1));
}

inline std::unique_ptr<juce::AudioProcessorEditor> openEditor (NewProjectAudioProcessor& processor)
{
    return std::unique_ptr<juce::AudioProcessorEditor> (processor.createEditor());
}

inline juce::Image snapshotOf (juce::Component& component)
{
    return component.createComponentSnapshot (component.getLocalBounds(), true, 1.0f);
}

//==============================================================================
inline int channelDistance (juce::Colour a, juce::Colour b)
{
    return juce::jmax (std::abs ((int) a.getRed() - (int) b.getRed()),
                       std::abs ((int) a.getGreen() - (int) b.getGreen()),
                       std::abs ((int) a.getBlue() - (int) b.getBlue()),
                       std::abs ((int) a.getAlpha() - (int) b.getAlpha()));
}

// Pixels of `a` that differ from `b` by more than `tolerance` in a channel, in the region
// both cover.
inline int countDifferentPixels (const juce::Image& a, const juce::Image& b, int tolerance = 0)
{
    if (a.getWidth() != b.getWidth() || a.getHeight() != b.getHeight())
        return -1;

    int different = 0;
    for (int y = 0; y < a.getHeight(); ++y)
        for (int x = 0; x < a.getWidth(); ++x)
            if (channelDistance (a.getPixelAt (x, y), b.getPixelAt (x, y)) > tolerance)
                ++different;
    return different;
}

// How a key is drawn in `image`, where the keyboard's top-left corner sits at `origin`:
// "down" when every sampled pixel has the key-down colour (plain or with the mouse-over tint),
// "up" when none has, else "mixed". The samples avoid separator lines, neighbouring black keys,
// the C labels and the top shadow.
inline std::string keyLook (const juce::Image& image, const juce::MidiKeyboardComponent& keyboard, int note,
                            juce::Point<int> origin = {})
{
    using KC = juce::MidiKeyboardComponent;
    const auto key = keyboard.getRectangleForKey (note);
    const bool black = juce::MidiMessage::isMidiNoteBlack (note);

    juce::Rectangle<float> sample;
    if (black)
        sample = key.reduced (2.5f, 0).withTop (8.0f).withBottom (key.getBottom() - 6.0f);
    else
        sample = key.reduced (3.0f, 0).withTop (keyboard.getBlackNoteLength() + 2.0f)
                    .withHeight (6.0f);

    const auto base = keyboard.findColour (black ? KC::blackNoteColourId : KC::whiteNoteColourId);
    const auto down = base.overlaidWith (keyboard.findColour (KC::keyDownOverlayColourId));
    const auto downOver = down.overlaidWith (keyboard.findColour (KC::mouseOverKeyOverlayColourId));

    int total = 0, drawnDown = 0;
    const auto area = sample.getSmallestIntegerContainer().reduced (1) + origin;
    for (int y = area.getY(); y < area.getBottom(); ++y)
        for (int x = area.getX(); x < area.getRight(); ++x)
        {
            const auto pixel = image.getPixelAt (x, y);
            ++total;
            if (channelDistance (pixel, down) <= 4 || channelDistance (pixel, downOver) <= 4)
                ++drawnDown;
        }

    if (total > 0 && drawnDown == total)
        return "down";
    if (drawnDown == 0)
        return "up";
    return "mixed (" + std::to_string (drawnDown) + " of " + std::to_string (total) + ")";
}

//==============================================================================
// The editor on the rig's display inside an opaque window of its own, as a host's plug-in
// wrapper shows it (JUCE's VST3 wrapper holds the editor in an opaque component). The editor
// alone is not opaque, so on the desktop it would be a layered window, which reads back black.
class HostWindow : public juce::Component
{
public:
    explicit HostWindow (juce::Component& editorToShow, juce::Point<int> topLeft = { 40, 40 })
        : editor (editorToShow)
    {
        setOpaque (true);
        addAndMakeVisible (editor);
        editor.setTopLeftPosition (0, 0);
        setBounds (editor.getBounds() + topLeft);
        addToDesktop (0);
        setVisible (true);
        pumpMessages (100);
        // Under Wine JUCE only repaints on request after the first paint.
        getPeer()->performAnyPendingRepaintsNow();
    }

    ~HostWindow() override
    {
        removeChildComponent (&editor);
    }

    void paint (juce::Graphics& g) override { g.fillAll (juce::Colours::black); }

    HWND window() const { return static_cast<HWND> (getPeer()->getNativeHandle()); }

private:
    juce::Component& editor;
};

// The window's client area as it is on the display.
inline juce::Image captureWindow (HWND window)
{
    RECT client {};
    GetClientRect (window, &client);
    const int w = client.right - client.left, h = client.bottom - client.top;
    if (w <= 0 || h <= 0)
        return {};

    BITMAPINFO info {};
    info.bmiHeader.biSize = sizeof (info.bmiHeader);
    info.bmiHeader.biWidth = w;
    info.bmiHeader.biHeight = -h;  // top-down rows
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;

    const auto windowDc = GetDC (window);
    const auto memoryDc = CreateCompatibleDC (windowDc);
    void* bits = nullptr;
    const auto bitmap = CreateDIBSection (memoryDc, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
    const auto previous = SelectObject (memoryDc, bitmap);
    BitBlt (memoryDc, 0, 0, w, h, windowDc, 0, 0, SRCCOPY);
    GdiFlush();

    juce::Image image (juce::Image::RGB, w, h, true, juce::SoftwareImageType());
    const auto* pixels = static_cast<const std::uint32_t*> (bits);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            image.setPixelAt (x, y, juce::Colour ((juce::uint32) (0xff000000u | (pixels[y * w + x] & 0x00ffffffu))));

    SelectObject (memoryDc, previous);
    DeleteObject (bitmap);
    DeleteDC (memoryDc);
    ReleaseDC (window, windowDc);
    return image;
}

// Forces the repaints that are pending, then reads the window back.
inline juce::Image repaintAndCapture (HostWindow& host)
{
    host.getPeer()->performAnyPendingRepaintsNow();
    return captureWindow (host.window());
}
