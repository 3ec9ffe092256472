#include "editor/CompanionLauncher.h"

#include <windows.h>

#include <cstring>

namespace
{
    constexpr const char* uninstallKey =
        "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\{3A9C1E70-6B2D-4F58-9E14-C07D2B5A8F36}_is1";
    constexpr const char* installLocationValue = "InstallLocation";
    constexpr const char* executableName = "tarnvel.exe";
    constexpr const char* argument = "--fromdaw";
    constexpr DWORD bufferSize = 2048;

    // The install folder as stored, zero-terminated within the buffer; false when it cannot be read.
    bool readInstallFolder (char (&folder)[bufferSize])
    {
        HKEY key = nullptr;

        if (RegOpenKeyExA (HKEY_LOCAL_MACHINE, uninstallKey, 0, KEY_READ, &key) != ERROR_SUCCESS)
            return false;

        std::memset (folder, 0, sizeof (folder));
        DWORD size = 0;

        auto ok = RegQueryValueExA (key, installLocationValue, nullptr, nullptr, nullptr, &size) == ERROR_SUCCESS;

        if (ok)
        {
            size = bufferSize;
            ok = RegQueryValueExA (key, installLocationValue, nullptr, nullptr,
                                   reinterpret_cast<BYTE*> (folder), &size) == ERROR_SUCCESS
              && std::memchr (folder, 0, sizeof (folder)) != nullptr;
        }

        RegCloseKey (key);
        return ok;
    }
}

void launchCompanionApp()
{
    char folder[bufferSize];

    if (! readInstallFolder (folder))
        return;

    char commandLine[bufferSize];
    std::memset (commandLine, 0, sizeof (commandLine));

    const auto folderLength = std::strlen (folder);
    const auto length = 1 + folderLength + 1 + std::strlen (executableName) + 1 + 1 + std::strlen (argument);

    if (length + 1 > sizeof (commandLine))
        return;

    auto* out = commandLine;
    const auto append = [&out] (const char* text, size_t count) { std::memcpy (out, text, count); out += count; };
    append ("\"", 1);
    append (folder, folderLength);
    append ("\\", 1);
    append (executableName, std::strlen (executableName));
    append ("\" ", 2);
    append (argument, std::strlen (argument));

    STARTUPINFOA startupInfo {};
    startupInfo.cb = sizeof (startupInfo);
    PROCESS_INFORMATION processInfo {};

    if (! CreateProcessA (nullptr, commandLine, nullptr, nullptr, FALSE, 0, nullptr, folder,
                          &startupInfo, &processInfo))
        return;

    CloseHandle (processInfo.hProcess);
    CloseHandle (processInfo.hThread);
}
