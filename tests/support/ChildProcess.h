#pragma once

// A Windows program started by a test in a process of its own, its output captured in a file.
#include <windows.h>

#include <fstream>
#include <sstream>
#include <string>
#include <utility>

class ChildProcess
{
public:
    ChildProcess() = default;

    // Starts `exe` with the command-line arguments `args` (already quoted as needed).
    ChildProcess (const std::string& exe, const std::string& args)
    {
        char tempDir[MAX_PATH], tempFile[MAX_PATH];
        GetTempPathA (MAX_PATH, tempDir);
        GetTempFileNameA (tempDir, "chp", 0, tempFile);
        outputPath = tempFile;

        SECURITY_ATTRIBUTES inherit { sizeof (inherit), nullptr, TRUE };
        auto output = CreateFileA (outputPath.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                   &inherit, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);

        STARTUPINFOA startup {};
        startup.cb = sizeof (startup);
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdInput = GetStdHandle (STD_INPUT_HANDLE);
        startup.hStdOutput = output;
        startup.hStdError = output;

        std::string commandLine = "\"" + exe + "\" " + args;
        PROCESS_INFORMATION info {};
        if (CreateProcessA (nullptr, commandLine.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &info))
        {
            process = info.hProcess;
            CloseHandle (info.hThread);
        }
        CloseHandle (output);
    }

    ChildProcess (ChildProcess&& other) noexcept { *this = std::move (other); }
    ChildProcess& operator= (ChildProcess&& other) noexcept
    {
        std::swap (process, other.process);
        std::swap (outputPath, other.outputPath);
        return *this;
    }

    ~ChildProcess()
    {
        if (process != nullptr)
        {
            if (WaitForSingleObject (process, 0) == WAIT_TIMEOUT)
                TerminateProcess (process, 99);
            CloseHandle (process);
        }
        if (! outputPath.empty())
            DeleteFileA (outputPath.c_str());
    }

    bool started() const { return process != nullptr; }

    // True when the process has ended within `timeoutMs`.
    bool wait (DWORD timeoutMs = 30000) const
    {
        return process != nullptr && WaitForSingleObject (process, timeoutMs) == WAIT_OBJECT_0;
    }

    // The exit code once ended; STILL_ACTIVE while it runs.
    DWORD exitCode() const
    {
        DWORD code = STILL_ACTIVE;
        if (process != nullptr)
            GetExitCodeProcess (process, &code);
        return code;
    }

    // Everything the process wrote to its standard output and error so far.
    std::string output() const
    {
        std::ifstream file (outputPath, std::ios::binary);
        std::stringstream text;
        text << file.rdbuf();
        return text.str();
    }

private:
    HANDLE process = nullptr;
    std::string outputPath;
};

