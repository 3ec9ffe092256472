#pragma once

// JUCE's message manager for the whole test program: include this header in one source file.
#include <gtest/gtest.h>

#include <juce_events/juce_events.h>
#include <juce_gui_basics/juce_gui_basics.h>

class JuceTestEnvironment : public testing::Environment
{
public:
    void SetUp() override { juce = std::make_unique<juce::ScopedJuceInitialiser_GUI>(); }
    void TearDown() override { juce.reset(); }

private:
    std::unique_ptr<juce::ScopedJuceInitialiser_GUI> juce;
};

inline testing::Environment* const juceTestEnvironment = testing::AddGlobalTestEnvironment (new JuceTestEnvironment);
