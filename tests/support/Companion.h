#pragma once

// The companion stand-in (tools/companion/tarnvel-send.cpp) as a pipe client in another process.
#include "ChildProcess.h"
#include "TestPaths.h"

inline ChildProcess startCompanion (const std::string& args)
{
    return ChildProcess (companionPath(), args);
}
