#include "editor/NewProjectAudioProcessorEditor.h"

#include "editor/CompanionLauncher.h"
#include "processor/NewProjectAudioProcessor.h"

#include <BinaryData.h>

NewProjectAudioProcessorEditor::NewProjectAudioProcessorEditor (NewProjectAudioProcessor& owner,
                                                                juce::MidiKeyboardState& keyboardState)
    : juce::AudioProcessorEditor (owner),
      keyboard (keyboardState)
{
    addAndMakeVisible (launchButton);
    launchButton.onClick = [] { launchCompanionApp(); };

    keyboard.setName ("MIDI Keyboard");
    keyboard.setAvailableRange (24, 90);
    keyboard.setScrollButtonsVisible (false);
    addAndMakeVisible (keyboard);

    setSize (660, 100);
}

NewProjectAudioProcessorEditor::~NewProjectAudioProcessorEditor() = default;

void NewProjectAudioProcessorEditor::paint (juce::Graphics& g)
{
    const auto background = juce::ImageCache::getFromMemory (BinaryData::TarnvelBridge_png,
                                                              BinaryData::TarnvelBridge_pngSize);
    if (background.isValid())
        g.drawImageAt (background, 0, 0);
}

// Fixed places: the window is never resized.
void NewProjectAudioProcessorEditor::resized()
{
    launchButton.setBounds (5, 70, 70, 20);
    keyboard.setBounds (80, 10, 560, 80);
}
