#pragma once

// Where the build put the things the tests run, as Windows paths (Wine maps / to Z:).
#include <string>

inline std::string windowsPath (const char* unixPath)
{
    std::string path = "Z:";
    for (const char* c = unixPath; *c != 0; ++c)
        path += (*c == '/') ? '\\' : *c;
    return path;
}

#ifdef TARNVEL_MODULE_FILE
// The inner DLL of the built bundle, …/TarnvelBridge.vst3/Contents/x86_64-win/TarnvelBridge.vst3.
inline std::string modulePath()     { return windowsPath (TARNVEL_MODULE_FILE); }
// The companion stand-in that writes note messages into the pipe.
inline std::string companionPath()  { return windowsPath (TARNVEL_COMPANION_FILE); }
#endif
