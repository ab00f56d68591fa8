#pragma once
// Reads Senquill's log file as a support engineer's tool would: UTF-8 after a byte-order mark,
// one message per line behind "[yyyy/mm/dd hh:mm:ss mmm] [pid:tid] ". Shared by the unit and the
// black-box tests.
#include <windows.h>

#include <string>
#include <vector>

struct LogLine {
    bool bWellFormed = false; // stamp, ids and line end all there
    std::string stamp;        // "[2014/03/05 09:07:03 004]"
    DWORD dwProcessId = 0, dwThreadId = 0;
    std::wstring message; // as the program formatted it, without its line end
    std::string raw;      // the whole line as it stands in the file
};

inline std::string ReadWholeFile(const std::wstring& path) {
    std::string bytes;
    HANDLE hFile =
        CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (hFile == INVALID_HANDLE_VALUE)
        return bytes;
    char buffer[65536];
    DWORD dwRead = 0;
    while (ReadFile(hFile, buffer, sizeof(buffer), &dwRead, nullptr) && dwRead > 0)
        bytes.append(buffer, dwRead);
    CloseHandle(hFile);
    return bytes;
}

inline std::wstring FromUtf8(const std::string& text) {
    if (text.empty())
        return L"";
    int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring wide(n, L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), n);
    return wide;
}

// Digits at [from, from + count) of s.
inline bool DigitsAt(const std::string& s, size_t from, size_t count) {
    if (from + count > s.size())
        return false;
    for (size_t i = from; i < from + count; ++i) {
        if (s[i] < '0' || s[i] > '9')
            return false;
    }
    return true;
}

// Parses one line (its "\r\n" already taken off, bLineEnd telling whether it had one).
inline LogLine ParseLogLine(const std::string& raw, bool bLineEnd) {
    LogLine line;
    line.raw = raw;
    // [yyyy/mm/dd hh:mm:ss mmm]
    const std::string& s = raw;
    bool bStamp = s.size() > 26 && s[0] == '[' && DigitsAt(s, 1, 4) && s[5] == '/' && DigitsAt(s, 6, 2) &&
                  s[8] == '/' && DigitsAt(s, 9, 2) && s[11] == ' ' && DigitsAt(s, 12, 2) && s[14] == ':' &&
                  DigitsAt(s, 15, 2) && s[17] == ':' && DigitsAt(s, 18, 2) && s[20] == ' ' &&
                  DigitsAt(s, 21, 3) && s[24] == ']' && s[25] == ' ' && s[26] == '[';
    if (!bStamp)
        return line;
    line.stamp = s.substr(0, 25);
    size_t colon = s.find(':', 27);
    size_t close = s.find("] ", 27);
    if (colon == std::string::npos || close == std::string::npos || colon > close ||
        !DigitsAt(s, 27, colon - 27) || !DigitsAt(s, colon + 1, close - colon - 1))
        return line;
    line.dwProcessId = strtoul(s.substr(27, colon - 27).c_str(), nullptr, 10);
    line.dwThreadId = strtoul(s.substr(colon + 1, close - colon - 1).c_str(), nullptr, 10);
    line.message = FromUtf8(s.substr(close + 2));
    line.bWellFormed = bLineEnd && line.message.find_first_of(L"\r\n") == std::wstring::npos;
    return line;
}

// Every line of a log file's bytes. A file that has any bytes starts with the byte-order mark;
// bHasBom says whether it did.
inline std::vector<LogLine> ParseLogFile(const std::string& bytes, bool* pbHasBom = nullptr) {
    std::vector<LogLine> lines;
    size_t at = 0;
    bool bBom = bytes.compare(0, 3, "\xEF\xBB\xBF") == 0;
    if (pbHasBom != nullptr)
        *pbHasBom = bBom;
    if (bBom)
        at = 3;
    while (at < bytes.size()) {
        size_t end = bytes.find("\r\n", at);
        if (end == std::string::npos) {
            lines.push_back(ParseLogLine(bytes.substr(at), false));
            break;
        }
        lines.push_back(ParseLogLine(bytes.substr(at, end - at), true));
        at = end + 2;
    }
    return lines;
}

inline std::vector<std::wstring> Messages(const std::vector<LogLine>& lines) {
    std::vector<std::wstring> messages;
    for (const LogLine& l : lines)
        messages.push_back(l.bWellFormed ? l.message : L"(malformed) " + FromUtf8(l.raw));
    return messages;
}
