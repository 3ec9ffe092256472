// A stand-in for the companion application "tarnvel.exe", for tests only: it writes what it was
// started with (command line, working directory, its own file, one inherited variable) into a
// record file of its own, then ends (or waits first: TARNVEL_STANDIN_WAIT_FOR below). One start,
// one record file.
//
// Records go to the folder named by TARNVEL_STANDIN_RECORDS (C:\tarnvel-standin-records when it
// is not set) as "<process id>-<counter>.rec" (process ids are reused), written under a temporary
// name and then renamed, so that a reader never sees half a record.
#include <windows.h>

#include <string>

namespace
{
    std::string variable (const char* name, const char* fallback)
    {
        char value[4096];
        const auto length = GetEnvironmentVariableA (name, value, sizeof (value));
        if (length == 0 || length >= sizeof (value))
            return fallback;
        return std::string (value, length);
    }

    std::string currentDirectory()
    {
        char directory[4096];
        const auto length = GetCurrentDirectoryA (sizeof (directory), directory);
        return length > 0 && length < sizeof (directory) ? std::string (directory, length) : std::string();
    }

    std::string ownFile()
    {
        char file[4096];
        const auto length = GetModuleFileNameA (nullptr, file, sizeof (file));
        return length > 0 && length < sizeof (file) ? std::string (file, length) : std::string();
    }
}

int main()
{
    const auto folder = variable ("TARNVEL_STANDIN_RECORDS", "C:\\tarnvel-standin-records");
    CreateDirectoryA (folder.c_str(), nullptr);

    // One field a line; the mark line tells "variable absent" apart from "variable empty".
    char mark[4096];
    SetLastError (ERROR_SUCCESS);
    const auto markLength = GetEnvironmentVariableA ("TARNVEL_TEST_MARK", mark, sizeof (mark));
    const auto hasMark = markLength > 0 || GetLastError() != ERROR_ENVVAR_NOT_FOUND;

    std::string record;
    record += "commandline=" + std::string (GetCommandLineA()) + "\n";
    record += "directory=" + currentDirectory() + "\n";
    record += "exe=" + ownFile() + "\n";
    record += "pid=" + std::to_string (GetCurrentProcessId()) + "\n";
    record += hasMark ? "mark=" + std::string (mark, markLength < sizeof (mark) ? markLength : 0) + "\n"
                      : std::string ("mark-absent\n");

    LARGE_INTEGER counter {};
    QueryPerformanceCounter (&counter);
    const auto name = folder + "\\" + std::to_string (GetCurrentProcessId()) + "-" + std::to_string (counter.QuadPart);
    const auto partial = name + ".part";
    const auto file = CreateFileA (partial.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                   FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return 1;

    DWORD written = 0;
    const auto ok = WriteFile (file, record.data(), (DWORD) record.size(), &written, nullptr)
                 && written == record.size();
    CloseHandle (file);

    if (! ok || ! MoveFileExA (partial.c_str(), (name + ".rec").c_str(), MOVEFILE_REPLACE_EXISTING))
        return 1;

    // Stays running until the file named by TARNVEL_STANDIN_WAIT_FOR exists (at most a minute), so
    // that a test can see the companion outlive whatever started it.
    const auto waitFor = variable ("TARNVEL_STANDIN_WAIT_FOR", "");
    for (int i = 0; ! waitFor.empty() && i < 3000; ++i)
    {
        if (GetFileAttributesA (waitFor.c_str()) != INVALID_FILE_ATTRIBUTES)
            break;
        Sleep (20);
    }
    return 0;
}
