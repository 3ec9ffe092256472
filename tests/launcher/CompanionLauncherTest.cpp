// The companion launcher against real uninstall entries in the registry and real install folders
// holding the stand-in companion (StandinCompanion.cpp, which records how it was started).
//
// What a launch started is counted exactly: the test process sits in a job object, which every
// process it creates joins, so the job's total process count rises by one per started process.
// Whether the launch closed what it opened is seen in the number of handles the process owns.
#include <gtest/gtest.h>

#include <windows.h>

#include "editor/CompanionLauncher.h"
#include "TestPaths.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace
{
    constexpr const char* uninstallKey =
        "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\{3A9C1E70-6B2D-4F58-9E14-C07D2B5A8F36}_is1";
    constexpr const char* testRoot = "C:\\tarnvel-launcher-test";
    constexpr const char* testMark = "mark from the host 7";

    std::string standinFile() { return windowsPath (TARNVEL_STANDIN_FILE); }
    std::string recordFolder() { return std::string (testRoot) + "\\records"; }
    std::string companionFolder (const std::string& name) { return std::string (testRoot) + "\\" + name; }

    // A folder holding a copy of the stand-in as "tarnvel.exe".
    std::string makeCompanionFolder (const std::string& name)
    {
        const auto folder = companionFolder (name);
        fs::create_directories (folder);
        fs::copy_file (standinFile(), folder + "\\tarnvel.exe", fs::copy_options::overwrite_existing);
        return folder;
    }

    // `folder` lengthened to exactly `length` characters with "\." steps (and one trailing
    // backslash when the count is odd): still the same folder to Windows, whatever the length.
    std::string paddedFolder (const std::string& folder, size_t length)
    {
        auto path = folder;
        while (path.size() + 2 <= length)
            path += "\\.";
        if (path.size() < length)
            path += "\\";
        return path;
    }

    struct Record
    {
        std::map<std::string, std::string> fields;
        bool markAbsent = false;
    };

    Record readRecord (const fs::path& file)
    {
        Record record;
        std::ifstream in (file, std::ios::binary);
        for (std::string line; std::getline (in, line);)
        {
            if (line == "mark-absent")
                record.markAbsent = true;
            else if (const auto equals = line.find ('='); equals != std::string::npos)
                record.fields[line.substr (0, equals)] = line.substr (equals + 1);
        }
        return record;
    }

    std::vector<Record> records()
    {
        std::vector<Record> found;
        for (const auto& entry : fs::directory_iterator (recordFolder()))
            if (entry.path().extension() == ".rec")
                found.push_back (readRecord (entry.path()));
        return found;
    }

    // The records once there are at least `count` of them, or what there is at the deadline.
    std::vector<Record> waitForRecords (size_t count, std::chrono::milliseconds timeout = 30s)
    {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;)
        {
            auto found = records();
            if (found.size() >= count || std::chrono::steady_clock::now() > deadline)
                return found;
            std::this_thread::sleep_for (20ms);
        }
    }

    // Handles this process owns, from the system's handle table.
    long ownHandleCount()
    {
        struct Entry { ULONG ownerPid; BYTE type; BYTE flags; USHORT value; PVOID object; ULONG access; };
        struct Table { ULONG count; Entry entries[1]; };
        using Query = LONG (NTAPI*) (ULONG, PVOID, ULONG, PULONG);
        static const auto query = reinterpret_cast<Query> (
            reinterpret_cast<void*> (GetProcAddress (GetModuleHandleA ("ntdll.dll"), "NtQuerySystemInformation")));
        constexpr ULONG systemHandleInformation = 16;

        std::vector<char> buffer (1 << 20);
        for (;;)
        {
            ULONG needed = 0;
            const auto status = query (systemHandleInformation, buffer.data(), (ULONG) buffer.size(), &needed);
            if (status == 0)
                break;
            if (buffer.size() >= (64u << 20))
                return -1;
            buffer.resize (buffer.size() * 2);
        }

        const auto* table = reinterpret_cast<const Table*> (buffer.data());
        long count = 0;
        for (ULONG i = 0; i < table->count; ++i)
            count += table->entries[i].ownerPid == GetCurrentProcessId() ? 1 : 0;
        return count;
    }

    // The uninstall entry in one registry view, removed again when the case ends.
    void writeEntry (REGSAM view, DWORD type, const void* data, DWORD size, const char* valueName = "InstallLocation")
    {
        HKEY key = nullptr;
        ASSERT_EQ (RegCreateKeyExA (HKEY_LOCAL_MACHINE, uninstallKey, 0, nullptr, 0, KEY_WRITE | view,
                                    nullptr, &key, nullptr), ERROR_SUCCESS);
        const auto result = RegSetValueExA (key, valueName, 0, type, static_cast<const BYTE*> (data), size);
        RegCloseKey (key);
        ASSERT_EQ (result, ERROR_SUCCESS);
    }

    // A zero-terminated string value, the way an installer writes it.
    void writeInstallLocation (const std::string& folder, REGSAM view = KEY_WOW64_64KEY, DWORD type = REG_SZ)
    {
        writeEntry (view, type, folder.c_str(), (DWORD) folder.size() + 1);
    }

    // Exactly `text`'s bytes, no terminating zero. The byte after them must not be zero, or the
    // registry stores one anyway.
    void writeUnterminated (const std::string& text, DWORD type)
    {
        const auto withGuard = text + "X";
        writeEntry (KEY_WOW64_64KEY, type, withGuard.data(), (DWORD) text.size());
    }

    void deleteEntries()
    {
        RegDeleteKeyExA (HKEY_LOCAL_MACHINE, uninstallKey, KEY_WOW64_64KEY, 0);
        RegDeleteKeyExA (HKEY_LOCAL_MACHINE, uninstallKey, KEY_WOW64_32KEY, 0);
    }

    bool entryExists (REGSAM view)
    {
        HKEY key = nullptr;
        if (RegOpenKeyExA (HKEY_LOCAL_MACHINE, uninstallKey, 0, KEY_READ | view, &key) != ERROR_SUCCESS)
            return false;
        RegCloseKey (key);
        return true;
    }
}

class CompanionLauncher : public testing::Test
{
public:
    static void SetUpTestSuite()
    {
        std::error_code ignored;
        fs::remove_all (testRoot, ignored);
        fs::create_directories (recordFolder());
        SetEnvironmentVariableA ("TARNVEL_STANDIN_RECORDS", recordFolder().c_str());
        SetEnvironmentVariableA ("TARNVEL_TEST_MARK", testMark);
    }

    static void TearDownTestSuite()
    {
        deleteEntries();
        waitForStartedToEnd();
        std::error_code ignored;
        fs::remove_all (testRoot, ignored);
    }

protected:
    void SetUp() override
    {
        ASSERT_NE (job(), nullptr) << "the test process could not join a job object";
        deleteEntries();
        for (const auto& entry : fs::directory_iterator (recordFolder()))
            fs::remove (entry.path());
    }

    void TearDown() override
    {
        deleteEntries();
        EXPECT_FALSE (entryExists (KEY_WOW64_64KEY));
        EXPECT_FALSE (entryExists (KEY_WOW64_32KEY));
    }

    struct Outcome
    {
        unsigned long processesStarted = 0;
        long handlesLeftOpen = 0;
    };

    // One click's worth of launching, with what it started and what it left open.
    static Outcome launch()
    {
        const auto processesBefore = totalProcesses();
        const auto handlesBefore = ownHandleCount();
        launchCompanionApp();
        return { totalProcesses() - processesBefore, ownHandleCount() - handlesBefore };
    }

    static unsigned long totalProcesses()
    {
        JOBOBJECT_BASIC_ACCOUNTING_INFORMATION accounting {};
        QueryInformationJobObject (job(), JobObjectBasicAccountingInformation, &accounting, sizeof (accounting), nullptr);
        return accounting.TotalProcesses;
    }

    static unsigned long activeProcesses()
    {
        JOBOBJECT_BASIC_ACCOUNTING_INFORMATION accounting {};
        QueryInformationJobObject (job(), JobObjectBasicAccountingInformation, &accounting, sizeof (accounting), nullptr);
        return accounting.ActiveProcesses;
    }

    // Until only this process is left in the job, so that the stand-ins' files can be removed.
    static void waitForStartedToEnd()
    {
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (activeProcesses() > 1 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for (20ms);
    }

    // The job of this process and of everything it starts, made once. Its handle closes only when
    // the process ends, and takes any stand-in still running with it.
    static HANDLE job()
    {
        static const HANDLE handle = []() -> HANDLE
        {
            const auto created = CreateJobObjectA (nullptr, nullptr);
            JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits {};
            limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
            if (created == nullptr
                || ! SetInformationJobObject (created, JobObjectExtendedLimitInformation, &limits, sizeof (limits))
                || ! AssignProcessToJobObject (created, GetCurrentProcess()))
                return nullptr;
            return created;
        }();
        return handle;
    }
};

// --- Launches that start nothing ------------------------------------------------------------------

struct NothingStartsCase
{
    const char* name;
    std::function<void()> arrange;   // the registry entry and folders of the case
};

void PrintTo (const NothingStartsCase& testCase, std::ostream* out) { *out << testCase.name; }

class CompanionLauncherStartsNothing : public CompanionLauncher,
                                       public testing::WithParamInterface<NothingStartsCase>
{
};

TEST_P (CompanionLauncherStartsNothing, StartsNothingLeavesNothingOpenAndCanBeClickedAgain)
{
    GetParam().arrange();
    if (HasFatalFailure())
        return;

    const auto first = launch();
    EXPECT_EQ (first.processesStarted, 0u);
    EXPECT_EQ (first.handlesLeftOpen, 0) << "the launch left a key or process handle open";

    const auto second = launch();
    EXPECT_EQ (second.processesStarted, 0u);
    EXPECT_EQ (second.handlesLeftOpen, 0);

    std::this_thread::sleep_for (1500ms);
    EXPECT_TRUE (records().empty()) << "a stand-in companion ran";
}

const NothingStartsCase nothingStartsCases[] = {
    { "NotInstalled", [] {} },

    { "KeyWithoutInstallLocation", [] {
        const std::string name = "Tarnvel";
        writeEntry (KEY_WOW64_64KEY, REG_SZ, name.c_str(), (DWORD) name.size() + 1, "DisplayName");
    } },

    // The empty text gives "\tarnvel.exe" in the current directory "": process creation refuses it.
    { "EmptyInstallLocation", [] { writeInstallLocation (""); } },

    { "FolderWithoutCompanion", [] {
        const auto folder = companionFolder ("no companion here");
        fs::create_directories (folder);
        fs::copy_file (standinFile(), folder + "\\tarnvel-helper.exe", fs::copy_options::overwrite_existing);
        writeInstallLocation (folder);
    } },

    { "FolderThatDoesNotExist", [] { writeInstallLocation (companionFolder ("never made")); } },

    // A 64-bit host reads the 64-bit view only.
    { "EntryOnlyIn32BitView", [] {
        writeInstallLocation (makeCompanionFolder ("32-bit view"), KEY_WOW64_32KEY);
    } },

    // Read in full (2047 characters and the zero fit the 2048-byte buffer), but the command line
    // would take 2072 bytes. Windows would start it: only the launcher's own limit stops it.
    { "InstallLocationOf2047Characters", [] {
        writeInstallLocation (paddedFolder (makeCompanionFolder ("long"), 2047));
    } },

    // The first length whose command line misses the 2048-byte buffer by one byte.
    { "CommandLineOneByteTooLong", [] {
        writeInstallLocation (paddedFolder (makeCompanionFolder ("long"), 2048 - 24));
    } },

    // 2048 characters and the zero: the registry reports that more room is needed.
    { "InstallLocationOneByteLongerThanTheBuffer", [] {
        writeInstallLocation (paddedFolder (makeCompanionFolder ("long"), 2048));
    } },

    { "InstallLocationFarLongerThanTheBuffer", [] {
        writeInstallLocation (paddedFolder (makeCompanionFolder ("long"), 6000));
    } },

    // Data that fills the buffer exactly, without a zero byte: too large, never read past.
    { "UnterminatedBinaryValueFillingTheBuffer", [] {
        writeUnterminated (paddedFolder (makeCompanionFolder ("long"), 2048), REG_BINARY);
    } },

    { "UnterminatedStringValueFillingTheBuffer", [] {
        writeUnterminated (paddedFolder (makeCompanionFolder ("long"), 2048), REG_SZ);
    } },
};

INSTANTIATE_TEST_SUITE_P (Cases, CompanionLauncherStartsNothing, testing::ValuesIn (nothingStartsCases),
                          [] (const auto& testCase) { return std::string (testCase.param.name); });

// --- Launches that start the companion -------------------------------------------------------------

struct StartsCase
{
    const char* name;
    const char* folderName;                                       // under the test root
    std::function<std::string (const std::string&)> storedValue; // from the real folder
    DWORD type;
};

void PrintTo (const StartsCase& testCase, std::ostream* out) { *out << testCase.name; }

class CompanionLauncherStarts : public CompanionLauncher, public testing::WithParamInterface<StartsCase>
{
};

TEST_P (CompanionLauncherStarts, StartsTheCompanionInTheStoredFolderWithTheHostsEnvironment)
{
    const auto& param = GetParam();
    const auto folder = makeCompanionFolder (param.folderName);
    const auto stored = param.storedValue (folder);
    writeInstallLocation (stored, KEY_WOW64_64KEY, param.type);

    const auto outcome = launch();
    EXPECT_EQ (outcome.handlesLeftOpen, 0) << "the process or thread handle was left open";
    ASSERT_EQ (outcome.processesStarted, 1u);

    const auto found = waitForRecords (1);
    ASSERT_EQ (found.size(), 1u) << "no record from the stand-in companion";
    const auto& record = found[0];

    // The folder exactly as stored, one backslash, the file name, quoted; then the argument.
    EXPECT_EQ (record.fields.at ("commandline"), "\"" + stored + "\\tarnvel.exe\" --fromdaw");
    EXPECT_TRUE (_stricmp (record.fields.at ("exe").c_str(), (folder + "\\tarnvel.exe").c_str()) == 0)
        << record.fields.at ("exe");

    // Windows reports the working directory in its canonical form: no "\." steps, no trailing
    // backslash. It is the stored folder.
    EXPECT_TRUE (_stricmp (record.fields.at ("directory").c_str(), folder.c_str()) == 0)
        << record.fields.at ("directory");

    EXPECT_FALSE (record.markAbsent) << "the host's environment was not inherited";
    EXPECT_EQ (record.fields.count ("mark") ? record.fields.at ("mark") : "", testMark);
}

const StartsCase startsCases[] = {
    { "FolderWithBlanks", "dir with blanks", [] (const std::string& f) { return f; }, REG_SZ },

    // Passed on unchanged: two backslashes before the file name.
    { "FolderWithTrailingBackslash", "trailing", [] (const std::string& f) { return f + "\\"; }, REG_SZ },

    // The longest folder whose command line, with its zero byte, fills the 2048-byte buffer exactly.
    { "CommandLineFillingTheBufferExactly", "longest",
      [] (const std::string& f) { return paddedFolder (f, 2048 - 25); }, REG_SZ },

    // The value's type plays no part: its bytes are the folder.
    { "BinaryValue", "binary", [] (const std::string& f) { return f; }, REG_BINARY },

    // Taken as stored: "%TARNVEL_ELSEWHERE%" is a folder name here, never expanded.
    { "ExpandableValueTakenLiterally", "%TARNVEL_ELSEWHERE%",
      [] (const std::string& f) {
          SetEnvironmentVariableA ("TARNVEL_ELSEWHERE", "expanded");
          fs::create_directories (companionFolder ("expanded"));
          return f;
      },
      REG_EXPAND_SZ },
};

INSTANTIATE_TEST_SUITE_P (Cases, CompanionLauncherStarts, testing::ValuesIn (startsCases),
                          [] (const auto& testCase) { return std::string (testCase.param.name); });

TEST_F (CompanionLauncher, EveryClickStartsOneMoreCompanion)
{
    writeInstallLocation (makeCompanionFolder ("twice"));

    EXPECT_EQ (launch().processesStarted, 1u);
    EXPECT_EQ (launch().processesStarted, 1u);

    const auto found = waitForRecords (2);
    ASSERT_EQ (found.size(), 2u);
    EXPECT_NE (found[0].fields.at ("pid"), found[1].fields.at ("pid"));
    for (const auto& record : found)
        EXPECT_EQ (record.fields.at ("commandline"), "\"" + companionFolder ("twice") + "\\tarnvel.exe\" --fromdaw");
}

// Each click looks the folder up again: nothing of an earlier launch is remembered.
TEST_F (CompanionLauncher, EachClickReadsTheEntryAfresh)
{
    writeInstallLocation (makeCompanionFolder ("first"));
    EXPECT_EQ (launch().processesStarted, 1u);
    ASSERT_EQ (waitForRecords (1).size(), 1u);

    writeInstallLocation (makeCompanionFolder ("second"));
    EXPECT_EQ (launch().processesStarted, 1u);

    deleteEntries();
    EXPECT_EQ (launch().processesStarted, 0u);

    const auto found = waitForRecords (2);
    ASSERT_EQ (found.size(), 2u);
    std::vector<std::string> folders;
    for (const auto& record : found)
        folders.push_back (record.fields.at ("directory"));
    std::sort (folders.begin(), folders.end());
    EXPECT_EQ (folders, (std::vector<std::string> { companionFolder ("first"), companionFolder ("second") }));
}

// The handle count that the cases rely on sees a key left open.
TEST_F (CompanionLauncher, HandleCountSeesAKeyLeftOpen)
{
    writeInstallLocation (companionFolder ("unused"));
    const auto before = ownHandleCount();
    HKEY key = nullptr;
    ASSERT_EQ (RegOpenKeyExA (HKEY_LOCAL_MACHINE, uninstallKey, 0, KEY_READ, &key), ERROR_SUCCESS);
    EXPECT_EQ (ownHandleCount() - before, 1);
    RegCloseKey (key);
    EXPECT_EQ (ownHandleCount() - before, 0);
}
