#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include "editor/MyKeyboardComponent.h"

class NewProjectAudioProcessor;

// The plug-in window: background picture, "Launch" button and the on-screen keyboard, 660 x 100.
class NewProjectAudioProcessorEditor : public juce::AudioProcessorEditor
{
public:
    NewProjectAudioProcessorEditor (NewProjectAudioProcessor& processor, juce::MidiKeyboardState& keyboardState);
    ~NewProjectAudioProcessorEditor() override;

    void paint (juce::Graphics& g) override;
    void resized() override;

private:
    juce::TextButton launchButton { "Launch" };
    MyKeyboardComponent keyboard;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (NewProjectAudioProcessorEditor)
};
