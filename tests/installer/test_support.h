#pragma once
// Small fixtures shared by the installer's tests: temporary folders, files, captured standard
// output, and an application key with its SaveLog value in the real registry.
#include <windows.h>
#include <functional>
#include <string>
#include <vector>

namespace testsupport {

// A fresh folder under the temporary folder, deleted with everything in it at the end.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::wstring& Path() const { return m_path; }
    std::wstring operator/(const std::wstring& name) const { return m_path + L"\\" + name; }

  private:
    std::wstring m_path;
};

void DeleteTree(const std::wstring& path);
void WriteBytes(const std::wstring& path, const std::string& bytes);
std::string ReadBytes(const std::wstring& path);
bool Exists(const std::wstring& path);
std::string Utf8(const std::wstring& text);
std::wstring Unique(const wchar_t* prefix);

// Sends standard output to a file for its lifetime; Text() returns what was written so far.
class StdoutCapture {
  public:
    StdoutCapture();
    ~StdoutCapture();
    StdoutCapture(const StdoutCapture&) = delete;
    StdoutCapture& operator=(const StdoutCapture&) = delete;
    std::string Text() const;

  private:
    TempDir m_dir;
    std::wstring m_file;
    HANDLE m_hFile;
    HANDLE m_hSaved;
};

// HKLM\SOFTWARE\<name> (64-bit view) and the <name> folder in the documents folder; both are deleted
// at the end. The key is made only when a SaveLog value (or an empty key) is asked for.
class AppFixture {
  public:
    enum class SaveLog { NoKey, KeyWithoutValue, Zero, One };
    explicit AppFixture(SaveLog mode);
    ~AppFixture();
    AppFixture(const AppFixture&) = delete;
    AppFixture& operator=(const AppFixture&) = delete;
    const std::wstring& Name() const { return m_name; }
    std::wstring Folder() const;
    std::wstring LogFile() const { return Folder() + L"\\Halvoren.log"; }
    // Sets SaveLog in the key (made for every mode but NoKey).
    void SetSaveLog(DWORD dwValue) const;

  private:
    std::wstring m_name;
    bool m_bKey = false;
};

std::wstring DocumentsFolder();

// A-Z made a-z and nothing else, as the programs compare names and patterns.
std::wstring Lower(std::wstring text);
std::string Lower(std::string text);

// The Windows folder, and its Inf folder where the driver store's published INF files lie.
std::wstring WindowsFolder();
std::wstring InfFolder();
// The full paths of the INF files in InfFolder() (published packages: oemN.inf, or under Wine the
// package's own name when it was free) whose content is accepted.
std::vector<std::wstring> PublishedInfs(const std::function<bool(const std::string&)>& accept);

} // namespace testsupport

namespace testsupport {
// The messages of a log file, one per line, with each line's time stamp taken off.
std::vector<std::string> LogMessages(const std::wstring& path);
// Lines of a text split at "\r\n".
std::vector<std::string> Lines(const std::string& text);
} // namespace testsupport

namespace testsupport {
// A Unix path of the build host as Wine shows it (drive Z:).
std::wstring FromUnixPath(const char* path);
} // namespace testsupport

namespace testsupport {
// Wine has a built-in stand-in for the driver-store library that it prefers even over a file loaded
// by full path; for its lifetime this makes Wine load the file instead. No effect on Windows.
class NativeDriverStoreLibrary {
  public:
    NativeDriverStoreLibrary();
    ~NativeDriverStoreLibrary();
    NativeDriverStoreLibrary(const NativeDriverStoreLibrary&) = delete;
    NativeDriverStoreLibrary& operator=(const NativeDriverStoreLibrary&) = delete;
};
} // namespace testsupport
