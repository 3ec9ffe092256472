// The module file as Windows and a host's scanner read it: export and import directories, version
// resource and application manifest. Nothing here runs the module's code.
#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "TestPaths.h"

namespace
{
// The module file's bytes with the RVA lookups of its PE headers.
class PeFile
{
public:
    explicit PeFile (const std::string& path)
    {
        std::ifstream file (path, std::ios::binary);
        bytes.assign (std::istreambuf_iterator<char> (file), {});
        if (bytes.size() < sizeof (IMAGE_DOS_HEADER))
            return;

        const auto& dos = at<IMAGE_DOS_HEADER> (0);
        if (dos.e_magic != IMAGE_DOS_SIGNATURE || (size_t) dos.e_lfanew + sizeof (IMAGE_NT_HEADERS64) > bytes.size())
            return;

        const auto& nt = at<IMAGE_NT_HEADERS64> ((size_t) dos.e_lfanew);
        if (nt.Signature != IMAGE_NT_SIGNATURE || nt.OptionalHeader.Magic != IMAGE_NT_OPTIONAL_HDR64_MAGIC)
            return;

        headers = &nt;
        const auto* section = IMAGE_FIRST_SECTION (&nt);
        sections.assign (section, section + nt.FileHeader.NumberOfSections);
    }

    bool valid() const { return headers != nullptr; }

    const IMAGE_DATA_DIRECTORY& directory (int index) const { return headers->OptionalHeader.DataDirectory[index]; }

    // The file offset of an RVA, or 0 when no section holds it.
    size_t offsetOf (DWORD rva) const
    {
        for (const auto& section : sections)
            if (rva >= section.VirtualAddress && rva < section.VirtualAddress + std::max (section.Misc.VirtualSize, section.SizeOfRawData))
                return rva - section.VirtualAddress + section.PointerToRawData;
        return 0;
    }

    template <typename T>
    const T& at (size_t offset) const { return *reinterpret_cast<const T*> (bytes.data() + offset); }

    template <typename T>
    const T& atRva (DWORD rva) const { return at<T> (offsetOf (rva)); }

    std::string textAtRva (DWORD rva) const
    {
        const auto offset = offsetOf (rva);
        if (offset == 0)
            return "<outside every section>";
        const auto* begin = bytes.data() + offset;
        return std::string (begin, std::find (begin, bytes.data() + bytes.size(), '\0'));
    }

private:
    std::vector<char> bytes;
    const IMAGE_NT_HEADERS64* headers = nullptr;
    std::vector<IMAGE_SECTION_HEADER> sections;
};

std::string lowercase (std::string text)
{
    std::transform (text.begin(), text.end(), text.begin(), [] (unsigned char c) { return (char) std::tolower (c); });
    return text;
}

class ModuleFile : public testing::Test
{
protected:
    static void SetUpTestSuite() { file = new PeFile (modulePath()); }
    static void TearDownTestSuite() { delete file; file = nullptr; }

    void SetUp() override { ASSERT_TRUE (file->valid()) << "not a 64-bit PE file: " << modulePath(); }

    static PeFile* file;
};

PeFile* ModuleFile::file = nullptr;

//==============================================================================
TEST_F (ModuleFile, ExportsExactlyTheThreeEntryPointsByName)
{
    const auto& entry = file->directory (IMAGE_DIRECTORY_ENTRY_EXPORT);
    ASSERT_NE (entry.VirtualAddress, 0u);
    const auto& exports = file->atRva<IMAGE_EXPORT_DIRECTORY> (entry.VirtualAddress);

    EXPECT_EQ (file->textAtRva (exports.Name), "TarnvelBridge.vst3");
    EXPECT_EQ (exports.NumberOfFunctions, 3u);  // no further export by ordinal alone

    std::vector<std::string> names;
    for (DWORD i = 0; i < exports.NumberOfNames; ++i)
        names.push_back (file->textAtRva (file->atRva<DWORD> (exports.AddressOfNames + 4 * i)));

    EXPECT_EQ (names, (std::vector<std::string> { "ExitDll", "GetPluginFactory", "InitDll" }));
}

TEST_F (ModuleFile, ImportsOnlyWindowsSystemLibraries)
{
    const auto& entry = file->directory (IMAGE_DIRECTORY_ENTRY_IMPORT);
    ASSERT_NE (entry.VirtualAddress, 0u);

    char systemFolder[MAX_PATH] {};
    ASSERT_NE (GetSystemDirectoryA (systemFolder, MAX_PATH), 0u);

    std::vector<std::string> imported;
    for (auto rva = entry.VirtualAddress;; rva += sizeof (IMAGE_IMPORT_DESCRIPTOR))
    {
        const auto& descriptor = file->atRva<IMAGE_IMPORT_DESCRIPTOR> (rva);
        if (descriptor.Name == 0)
            break;
        imported.push_back (file->textAtRva (descriptor.Name));
    }

    ASSERT_FALSE (imported.empty());
    for (const auto& name : imported)
    {
        const auto lower = lowercase (name);
        EXPECT_EQ (lower.rfind ("libstdc++", 0), std::string::npos) << name;
        EXPECT_EQ (lower.rfind ("libgcc", 0), std::string::npos) << name;
        EXPECT_EQ (lower.rfind ("libwinpthread", 0), std::string::npos) << name;
        EXPECT_NE (GetFileAttributesA ((std::string (systemFolder) + "\\" + name).c_str()), INVALID_FILE_ATTRIBUTES)
            << name << " is not in " << systemFolder;
    }
}

//==============================================================================
class VersionResource : public testing::Test
{
protected:
    void SetUp() override
    {
        DWORD ignored = 0;
        const auto size = GetFileVersionInfoSizeA (modulePath().c_str(), &ignored);
        ASSERT_GT (size, 0u) << "no version resource, error " << GetLastError();
        data.resize (size);
        ASSERT_TRUE (GetFileVersionInfoA (modulePath().c_str(), 0, size, data.data()));
    }

    // The text value `name` of the US English, code page 1252 string table, or nullptr.
    const char* text (const char* name)
    {
        char* value = nullptr;
        UINT length = 0;
        const auto path = std::string ("\\StringFileInfo\\040904E4\\") + name;
        if (! VerQueryValueA (data.data(), path.c_str(), reinterpret_cast<void**> (&value), &length) || length == 0)
            return nullptr;
        return value;
    }

    std::vector<char> data;
};

TEST_F (VersionResource, IsUsEnglishInCodePage1252Only)
{
    WORD* translations = nullptr;
    UINT length = 0;
    ASSERT_TRUE (VerQueryValueA (data.data(), "\\VarFileInfo\\Translation", reinterpret_cast<void**> (&translations), &length));
    ASSERT_EQ (length, 4u);
    EXPECT_EQ (translations[0], 0x0409);
    EXPECT_EQ (translations[1], 1252);
}

struct VersionText
{
    const char* name;
    const char* value;
};

const VersionText versionTexts[] = {
    { "FileDescription", "TarnvelBridge" },
    { "FileVersion",     "1.54.0" },
    { "ProductName",     "TarnvelBridge" },
    { "ProductVersion",  "1.54.0" },
    { "CompanyName",     TARNVEL_COMPANY_NAME },
    { "LegalCopyright",  TARNVEL_COPYRIGHT },
};

class VersionTextValue : public VersionResource, public testing::WithParamInterface<VersionText> {};

TEST_P (VersionTextValue, HoldsTheConfiguredText)
{
    const auto* value = text (GetParam().name);
    ASSERT_NE (value, nullptr) << GetParam().name << " missing";
    EXPECT_STREQ (value, GetParam().value);
    EXPECT_STRNE (GetParam().value, "");
}

INSTANTIATE_TEST_SUITE_P (EveryText, VersionTextValue, testing::ValuesIn (versionTexts),
                          [] (const auto& info) { return std::string (info.param.name); });

TEST_F (VersionResource, FixedPartCarriesTheFileVersionAndZeroElsewhere)
{
    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT length = 0;
    ASSERT_TRUE (VerQueryValueA (data.data(), "\\", reinterpret_cast<void**> (&fixed), &length));
    ASSERT_EQ (length, sizeof (VS_FIXEDFILEINFO));

    EXPECT_EQ (fixed->dwSignature, 0xFEEF04BDu);
    EXPECT_EQ (fixed->dwStrucVersion, 0x00010000u);

    // 1.54.0.0
    EXPECT_EQ (fixed->dwFileVersionMS, (1u << 16) | 54u);
    EXPECT_EQ (fixed->dwFileVersionLS, 0u);

    EXPECT_EQ (fixed->dwProductVersionMS, 0u);
    EXPECT_EQ (fixed->dwProductVersionLS, 0u);
    EXPECT_EQ (fixed->dwFileFlagsMask, 0u);
    EXPECT_EQ (fixed->dwFileFlags, 0u);
    EXPECT_EQ (fixed->dwFileOS, 0u);
    EXPECT_EQ (fixed->dwFileType, 0u);
    EXPECT_EQ (fixed->dwFileSubtype, 0u);
    EXPECT_EQ (fixed->dwFileDateMS, 0u);
    EXPECT_EQ (fixed->dwFileDateLS, 0u);
}

//==============================================================================
// The attribute `name` of the first element `tag` in `xml`, or "<absent>".
std::string attribute (const std::string& xml, const std::string& tag, const std::string& name, size_t from = 0)
{
    const auto start = xml.find ("<" + tag, from);
    if (start == std::string::npos)
        return "<absent>";
    const auto element = xml.substr (start, xml.find ('>', start) - start);
    const auto key = element.find (" " + name + "=\"");
    if (key == std::string::npos)
        return "<absent>";
    const auto valueStart = key + name.size() + 3;
    return element.substr (valueStart, element.find ('"', valueStart) - valueStart);
}

class Manifest : public testing::Test
{
protected:
    void SetUp() override
    {
        module = LoadLibraryExA (modulePath().c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
        ASSERT_NE (module, nullptr) << GetLastError();

        const auto resource = FindResourceA (module, MAKEINTRESOURCEA (2), MAKEINTRESOURCEA (24));  // RT_MANIFEST
        ASSERT_NE (resource, nullptr) << "no manifest with identifier 2";
        const auto loaded = LoadResource (module, resource);
        ASSERT_NE (loaded, nullptr);
        const auto* bytes = static_cast<const char*> (LockResource (loaded));
        xml.assign (bytes, SizeofResource (module, resource));
    }

    void TearDown() override
    {
        if (module != nullptr)
            FreeLibrary (module);
    }

    HMODULE module = nullptr;
    std::string xml;
};

TEST_F (Manifest, RunsAsInvokerWithoutUiAccess)
{
    EXPECT_EQ (attribute (xml, "requestedExecutionLevel", "level"), "asInvoker");
    EXPECT_EQ (attribute (xml, "requestedExecutionLevel", "uiAccess"), "false");
}

TEST_F (Manifest, DependsOnCommonControlsSix)
{
    const auto dependency = xml.find ("<dependentAssembly");
    ASSERT_NE (dependency, std::string::npos) << xml;
    EXPECT_EQ (attribute (xml, "assemblyIdentity", "name", dependency), "Microsoft.Windows.Common-Controls");
    EXPECT_EQ (attribute (xml, "assemblyIdentity", "version", dependency), "6.0.0.0");
    EXPECT_EQ (attribute (xml, "assemblyIdentity", "type", dependency), "win32");
}
}
