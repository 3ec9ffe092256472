#pragma once

// A block's MIDI as readable text, one "position: HEX BYTES" line per event, in buffer order.
#include <juce_audio_basics/juce_audio_basics.h>

#include <string>
#include <vector>

inline std::vector<std::string> describe (const juce::MidiBuffer& midi)
{
    std::vector<std::string> events;
    for (const auto metadata : midi)
    {
        auto text = std::to_string (metadata.samplePosition) + ":";
        for (int i = 0; i < metadata.numBytes; ++i)
            text += " " + juce::String::toHexString (metadata.data[i]).paddedLeft ('0', 2).toUpperCase().toStdString();
        events.push_back (text);
    }
    return events;
}
