#pragma once

#include <juce_audio_utils/juce_audio_utils.h>

// The window's piano keyboard: shows the notes the keyboard state holds and plays into it.
// Played keys change the state only; nothing turns them into MIDI output.
class MyKeyboardComponent : public juce::MidiKeyboardComponent
{
public:
    explicit MyKeyboardComponent (juce::MidiKeyboardState& state);
    ~MyKeyboardComponent() override;

    bool mouseDownOnKey (int midiNoteNumber, const juce::MouseEvent& e) override;
    bool mouseDraggedToKey (int midiNoteNumber, const juce::MouseEvent& e) override;
    void mouseUpOnKey (int midiNoteNumber, const juce::MouseEvent& e) override;

private:
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (MyKeyboardComponent)
};
