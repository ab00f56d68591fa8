/*
 * Helpers the installer tests share: unique names, a temporary folder removed with its contents,
 * whole-file reads and writes, stdout redirected into a file, registry fixtures, and text and path
 * conversions. TempDir, StdoutCapture, AppFixture and NativeDriverStoreLibrary each change
 * something in their constructor and undo it in their destructor, so their lifetime is the span of
 * a test or case. Most failures of the underlying calls are ignored and leave an empty or default
 * result.
 */
#include "test_support.h"
#include <shlobj.h>

namespace testsupport {

// The name combines the process ID, a counter raised atomically and the tick count, so two calls
// in one process differ even within one tick.
std::wstring Unique(const wchar_t* prefix) {
    static LONG s_counter = 0;
    return std::wstring(prefix) + std::to_wstring(GetCurrentProcessId()) + L"_" +
           std::to_wstring(InterlockedIncrement(&s_counter)) + L"_" + std::to_wstring(GetTickCount());
}

TempDir::TempDir() {
    wchar_t szTemp[MAX_PATH] = {};
    // GetTempPathW ends its path with a backslash, so the name is appended directly.
    GetTempPathW(MAX_PATH, szTemp);
    m_path = std::wstring(szTemp) + Unique(L"halvoren_test_");
    CreateDirectoryW(m_path.c_str(), nullptr);
}

TempDir::~TempDir() {
    DeleteTree(m_path);
}

// Depth first: the children go before the folder, since RemoveDirectoryW removes only an empty
// folder.
void DeleteTree(const std::wstring& path) {
    WIN32_FIND_DATAW fd;
    HANDLE hFind = FindFirstFileW((path + L"\\*").c_str(), &fd);
    if (hFind != INVALID_HANDLE_VALUE) {
        do {
            const std::wstring name = fd.cFileName;
            if (name == L"." || name == L"..")
                continue;
            const std::wstring child = path + L"\\" + name;
            if (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
                DeleteTree(child);
            else
                DeleteFileW(child.c_str());
        } while (FindNextFileW(hFind, &fd));
        FindClose(hFind);
    }
    RemoveDirectoryW(path.c_str());
}

void WriteBytes(const std::wstring& path, const std::string& bytes) {
    HANDLE h =
        CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return;
    DWORD written = 0;
    WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
    CloseHandle(h);
}

std::string ReadBytes(const std::wstring& path) {
    // Sharing write access lets this read a file that is still open for writing, as
    // StdoutCapture::Text does with its own file.
    HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return {};
    std::string out;
    char buf[4096];
    DWORD got = 0;
    // Reads until an error or a zero-byte read at end of file; a missing file gives an empty
    // string.
    while (ReadFile(h, buf, sizeof(buf), &got, nullptr) && got > 0)
        out.append(buf, got);
    CloseHandle(h);
    return out;
}

bool Exists(const std::wstring& path) {
    return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

std::string Utf8(const std::wstring& text) {
    // Returns early because a zero length makes WideCharToMultiByte fail.
    if (text.empty())
        return {};
    // The first call measures the UTF-8 length, and the second fills a string of exactly that
    // size.
    const int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                                      nullptr, nullptr);
    std::string out(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n, nullptr,
                        nullptr);
    return out;
}

StdoutCapture::StdoutCapture() : m_hSaved(GetStdHandle(STD_OUTPUT_HANDLE)) {
    m_file = m_dir / L"stdout.txt";
    m_hFile = CreateFileW(m_file.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                          FILE_ATTRIBUTE_NORMAL, nullptr);
    // Only the process's standard output handle changes; the destructor puts the saved handle back
    // before closing the file, so stdout never points at a closed handle.
    SetStdHandle(STD_OUTPUT_HANDLE, m_hFile);
}

StdoutCapture::~StdoutCapture() {
    SetStdHandle(STD_OUTPUT_HANDLE, m_hSaved);
    CloseHandle(m_hFile);
}

std::string StdoutCapture::Text() const {
    return ReadBytes(m_file);
}

// Only ASCII A-Z change, unlike CharLowerW.
std::wstring Lower(std::wstring text) {
    for (wchar_t& c : text)
        c = (c >= L'A' && c <= L'Z') ? static_cast<wchar_t>(c - L'A' + L'a') : c;
    return text;
}

std::string Lower(std::string text) {
    for (char& c : text)
        c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    return text;
}

std::wstring WindowsFolder() {
    wchar_t sz[MAX_PATH] = {};
    GetSystemWindowsDirectoryW(sz, MAX_PATH);
    return sz;
}

std::wstring InfFolder() {
    return WindowsFolder() + L"\\inf";
}

std::vector<std::wstring> PublishedInfs(const std::function<bool(const std::string&)>& accept) {
    std::vector<std::wstring> out;
    WIN32_FIND_DATAW fd;
    HANDLE h = FindFirstFileW((InfFolder() + L"\\*.inf").c_str(), &fd);
    if (h == INVALID_HANDLE_VALUE)
        return out;
    do {
        const std::wstring path = InfFolder() + L"\\" + fd.cFileName;
        // Reads each file's whole content and passes it to accept; folders are skipped.
        if ((fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 && accept(ReadBytes(path)))
            out.push_back(path);
    } while (FindNextFileW(h, &fd));
    FindClose(h);
    return out;
}

std::wstring DocumentsFolder() {
    wchar_t sz[MAX_PATH] = {};
    SHGetSpecialFolderPathW(nullptr, sz, CSIDL_PERSONAL, FALSE);
    return sz;
}

AppFixture::AppFixture(SaveLog mode) : m_name(Unique(L"HalvorenTest")) {
    // NoKey leaves no key, KeyWithoutValue leaves a key with no SaveLog, One sets SaveLog to 1,
    // and any other mode sets it to 0.
    if (mode == SaveLog::NoKey)
        return;
    HKEY hKey = nullptr;
    const std::wstring key = L"SOFTWARE\\" + m_name;
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS | KEY_WOW64_64KEY,
                        nullptr, &hKey, nullptr) != ERROR_SUCCESS)
        return;
    // Set only once the key exists, so the destructor deletes only a key made here; the Documents
    // folder is deleted either way.
    m_bKey = true;
    if (mode != SaveLog::KeyWithoutValue) {
        const DWORD value = mode == SaveLog::One ? 1 : 0;
        RegSetValueExW(hKey, L"SaveLog", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof(value));
    }
    RegCloseKey(hKey);
}

void AppFixture::SetSaveLog(DWORD dwValue) const {
    HKEY hKey = nullptr;
    // Opens without creating, so with no key (NoKey) the call does nothing.
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, (L"SOFTWARE\\" + m_name).c_str(), 0,
                      KEY_SET_VALUE | KEY_WOW64_64KEY, &hKey) != ERROR_SUCCESS)
        return;
    RegSetValueExW(hKey, L"SaveLog", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&dwValue), sizeof(dwValue));
    RegCloseKey(hKey);
}

AppFixture::~AppFixture() {
    if (m_bKey)
        RegDeleteKeyExW(HKEY_LOCAL_MACHINE, (L"SOFTWARE\\" + m_name).c_str(), KEY_WOW64_64KEY, 0);
    DeleteTree(Folder());
}

std::wstring AppFixture::Folder() const {
    return DocumentsFolder() + L"\\" + m_name;
}

} // namespace testsupport

namespace testsupport {
// Splits on CRLF only, and a final CRLF adds no empty line, e.g. "a\r\n\r\nb\r\n" gives "a", "",
// "b".
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> out;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find("\r\n", pos);
        if (end == std::string::npos)
            end = text.size();
        out.push_back(text.substr(pos, end - pos));
        pos = end + 2;
    }
    return out;
}

std::vector<std::string> LogMessages(const std::wstring& path) {
    std::vector<std::string> out = Lines(ReadBytes(path));
    for (std::string& line : out) {
        // Drops a bracketed prefix of 25 characters, '[' at 0 through ']' at 24; other lines stay
        // as they are.
        if (line.size() >= 25 && line[0] == '[' && line[24] == ']')
            line = line.substr(25);
    }
    return out;
}
} // namespace testsupport

namespace testsupport {
// E.g. "/tmp/x" gives Z:\tmp\x; each byte is widened on its own.
std::wstring FromUnixPath(const char* path) {
    std::wstring out = L"Z:";
    for (const char* p = path; *p; ++p)
        out += *p == '/' ? L'\\' : static_cast<wchar_t>(*p);
    return out;
}
} // namespace testsupport

namespace testsupport {
NativeDriverStoreLibrary::NativeDriverStoreLibrary() {
    HKEY h = nullptr;
    // Sets the difxapi entry under the current user's DllOverrides key to "native,builtin" while
    // the fixture lives.
    if (RegCreateKeyExW(HKEY_CURRENT_USER, L"Software\\Wine\\DllOverrides", 0, nullptr, 0, KEY_SET_VALUE,
                        nullptr, &h, nullptr) != ERROR_SUCCESS)
        return;
    // sizeof counts the terminating null, which a REG_SZ value is stored with.
    const wchar_t value[] = L"native,builtin";
    RegSetValueExW(h, L"difxapi", 0, REG_SZ, reinterpret_cast<const BYTE*>(value), sizeof(value));
    RegCloseKey(h);
}

NativeDriverStoreLibrary::~NativeDriverStoreLibrary() {
    HKEY h = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, L"Software\\Wine\\DllOverrides", 0, KEY_SET_VALUE, &h) !=
        ERROR_SUCCESS)
        return;
    // The value is deleted, not set back to any earlier value.
    RegDeleteValueW(h, L"difxapi");
    RegCloseKey(h);
}
} // namespace testsupport
