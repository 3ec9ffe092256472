#pragma once

// Shared by the receiver tests: a way into the receiver's queue, and MIDI blocks as small tables.
#include "ReceiverAccess.h"

#include <ostream>
#include <vector>

using Access = MidiPipeReceiverTestAccess;

// AbstractFifo keeps its indices private; its two prepare calls reveal them without changing anything.
inline int readIndex (const juce::AbstractFifo& fifo)
{
    int s1, n1, s2, n2;
    fifo.prepareToRead (1, s1, n1, s2, n2);

    if (n1 > 0)
        return s1;

    fifo.prepareToWrite (1, s1, n1, s2, n2);  // empty: both indices are equal
    return s1;
}

inline int writeIndex (const juce::AbstractFifo& fifo)
{
    int s1, n1, s2, n2;
    fifo.prepareToWrite (1, s1, n1, s2, n2);
    return n1 > 0 ? s1 : (readIndex (fifo) + fifo.getTotalSize() - 1) % fifo.getTotalSize();  // full
}

// Moves both indices of an empty queue to `index` without any entry passing through.
inline void placeEmptyQueueAt (MidiPipeReceiver& r, int index)
{
    auto& fifo = Access::fifo (r);
    const auto size = fifo.getTotalSize();
    const auto step = (index - writeIndex (fifo) + size) % size;
    fifo.finishedWrite (step);
    fifo.finishedRead (step);
}

//==============================================================================
struct MidiRow
{
    int position;
    int status, data1, data2;

    bool operator== (const MidiRow& o) const
    {
        return position == o.position && status == o.status && data1 == o.data1 && data2 == o.data2;
    }
};

inline std::ostream& operator<< (std::ostream& os, const MidiRow& r)
{
    return os << "{" << r.position << ", 0x" << std::hex << r.status << std::dec
              << ", " << r.data1 << ", " << r.data2 << "}";
}

// Every event of the block as a row; an event that is not 3 bytes long shows as status -size.
inline std::vector<MidiRow> rowsOf (const juce::MidiBuffer& buffer)
{
    std::vector<MidiRow> rows;

    for (const auto meta : buffer)
    {
        if (meta.numBytes != 3)
            rows.push_back ({ meta.samplePosition, -meta.numBytes, 0, 0 });
        else
            rows.push_back ({ meta.samplePosition, meta.data[0], meta.data[1], meta.data[2] });
    }

    return rows;
}

inline juce::MidiBuffer bufferOf (const std::vector<MidiRow>& rows)
{
    juce::MidiBuffer buffer;

    for (const auto& r : rows)
    {
        const juce::uint8 bytes[] { (juce::uint8) r.status, (juce::uint8) r.data1, (juce::uint8) r.data2 };
        buffer.addEvent (bytes, 3, r.position);
    }

    return buffer;
}
