#pragma once

// The built module loaded through JUCE's own VST3 hosting, as a DAW would load it.
// Needs tarnvel_host_juce and a JUCE message manager (JuceTestEnvironment.h).
#include <juce_audio_processors/juce_audio_processors.h>

#include "TestPaths.h"

inline std::unique_ptr<juce::PluginDescription> describeBridge()
{
    juce::VST3PluginFormat format;
    juce::OwnedArray<juce::PluginDescription> types;
    format.findAllTypesForFile (types, modulePath());
    if (types.size() != 1)
        return {};
    return std::make_unique<juce::PluginDescription> (*types[0]);
}

// A new plug-in instance (a new processor, with its own pipe worker), or nullptr.
inline std::unique_ptr<juce::AudioPluginInstance> loadBridge (double sampleRate = 48000.0, int blockSize = 512)
{
    const auto description = describeBridge();
    if (description == nullptr)
        return {};

    juce::AudioPluginFormatManager formats;
    formats.addDefaultFormats();
    juce::String error;
    return formats.createPluginInstance (*description, sampleRate, blockSize, error);
}
