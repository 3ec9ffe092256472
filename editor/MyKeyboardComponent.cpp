#include "editor/MyKeyboardComponent.h"

MyKeyboardComponent::MyKeyboardComponent (juce::MidiKeyboardState& stateToShow)
    : juce::MidiKeyboardComponent (stateToShow, juce::KeyboardComponentBase::horizontalKeyboard)
{
}

MyKeyboardComponent::~MyKeyboardComponent() = default;

bool MyKeyboardComponent::mouseDownOnKey (int, const juce::MouseEvent&) { return true; }
bool MyKeyboardComponent::mouseDraggedToKey (int, const juce::MouseEvent&) { return true; }
void MyKeyboardComponent::mouseUpOnKey (int, const juce::MouseEvent&) {}
