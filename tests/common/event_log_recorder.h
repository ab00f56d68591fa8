#pragma once
// Stands in for the Application event log behind a program's platform table: every report with its
// type, ID and inserts, and the event sources opened and closed. Also the checks of a program's
// message table as the event log reads it (FormatMessageW from the built .exe).
#include <windows.h>

#include <gtest/gtest.h>

#include <mutex>
#include <set>
#include <string>
#include <vector>

struct RECORDED_EVENT {
    WORD wType = 0;
    DWORD dwId = 0;
    std::vector<std::wstring> inserts;
    bool operator==(const RECORDED_EVENT&) const = default;
};

inline void PrintTo(const RECORDED_EVENT& e, std::ostream* os) {
    *os << "{type " << e.wType << ", id 0x" << std::hex << e.dwId << std::dec << ", " << e.inserts.size()
        << " inserts:";
    for (const std::wstring& s : e.inserts)
        *os << " [" << std::string(s.begin(), s.end()) << "]";
    *os << "}";
}

class EventLogRecorder {
  public:
    // Puts its three entries into the table (the caller's fixture restores the table).
    template <typename Table> explicit EventLogRecorder(Table& table) {
        current = this;
        table.RegisterEventSourceW = Register;
        table.ReportEventW = Report;
        table.DeregisterEventSource = Deregister;
    }
    ~EventLogRecorder() { current = nullptr; }
    EventLogRecorder(const EventLogRecorder&) = delete;
    EventLogRecorder& operator=(const EventLogRecorder&) = delete;

    std::vector<RECORDED_EVENT> Events() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_events;
    }
    std::vector<DWORD> Ids() const {
        std::vector<DWORD> ids;
        for (const RECORDED_EVENT& e : Events())
            ids.push_back(e.dwId);
        return ids;
    }
    void Clear() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_events.clear();
    }
    std::vector<std::wstring> Sources() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_sources;
    }
    int Opened() const { return m_nOpened; }
    int Closed() const { return m_nClosed; }
    DWORD dwRegisterError = 0; // non-zero: opening a source fails with it

  private:
    static HANDLE WINAPI Register(LPCWSTR pszServer, LPCWSTR pszSource) {
        EXPECT_EQ(nullptr, pszServer) << "the local machine's log";
        std::lock_guard<std::mutex> lock(current->m_mutex);
        current->m_sources.push_back(pszSource != nullptr ? pszSource : L"(null)");
        if (current->dwRegisterError != 0) {
            SetLastError(current->dwRegisterError);
            return nullptr;
        }
        ++current->m_nOpened;
        return reinterpret_cast<HANDLE>(current);
    }
    static BOOL WINAPI Report(HANDLE h, WORD wType, WORD, DWORD dwId, PSID, WORD nStrings, DWORD,
                              LPCWSTR* apsz, LPVOID) {
        EXPECT_EQ(reinterpret_cast<HANDLE>(current), h);
        RECORDED_EVENT e{wType, dwId, {}};
        for (WORD i = 0; i < nStrings; ++i)
            e.inserts.push_back(apsz[i]);
        std::lock_guard<std::mutex> lock(current->m_mutex);
        current->m_events.push_back(e);
        return TRUE;
    }
    static BOOL WINAPI Deregister(HANDLE h) {
        EXPECT_EQ(reinterpret_cast<HANDLE>(current), h);
        std::lock_guard<std::mutex> lock(current->m_mutex);
        ++current->m_nClosed;
        return TRUE;
    }

    inline static EventLogRecorder* current = nullptr;
    mutable std::mutex m_mutex;
    std::vector<RECORDED_EVENT> m_events;
    std::vector<std::wstring> m_sources;
    int m_nOpened = 0;
    int m_nClosed = 0;
};

namespace messagetable {

// The IDs of a module's message table resource (blocks of ID ranges, as windmc lays them out).
inline std::set<DWORD> Ids(HMODULE hModule) {
    std::set<DWORD> ids;
    HRSRC hInfo = FindResourceW(hModule, MAKEINTRESOURCEW(1), RT_MESSAGETABLE);
    HGLOBAL hData = hInfo != nullptr ? LoadResource(hModule, hInfo) : nullptr;
    const auto* pData =
        hData != nullptr ? static_cast<const MESSAGE_RESOURCE_DATA*>(LockResource(hData)) : nullptr;
    for (DWORD b = 0; pData != nullptr && b < pData->NumberOfBlocks; ++b) {
        for (DWORD id = pData->Blocks[b].LowId; id <= pData->Blocks[b].HighId; ++id)
            ids.insert(id);
    }
    return ids;
}

// The insert numbers a message text uses (%1 .. %99); "%%" is a plain percent sign.
inline std::set<int> InsertNumbers(const std::wstring& text) {
    std::set<int> numbers;
    for (size_t i = 0; i + 1 < text.size(); ++i) {
        if (text[i] != L'%')
            continue;
        if (text[i + 1] == L'%') {
            ++i;
            continue;
        }
        int n = 0;
        size_t j = i + 1;
        for (; j < text.size() && j < i + 3 && iswdigit(text[j]); ++j)
            n = n * 10 + (text[j] - L'0');
        if (j > i + 1)
            numbers.insert(n);
    }
    return numbers;
}

inline std::wstring Format(HMODULE hModule, DWORD dwId, DWORD dwFlags, const DWORD_PTR* pArgs) {
    LPWSTR psz = nullptr;
    const DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_ALLOCATE_BUFFER | dwFlags,
                                   hModule, dwId, 0, reinterpret_cast<LPWSTR>(&psz), 0,
                                   reinterpret_cast<va_list*>(const_cast<DWORD_PTR*>(pArgs)));
    std::wstring text = n > 0 && psz != nullptr ? std::wstring(psz, n) : std::wstring();
    LocalFree(psz);
    return text;
}

// Every message of the code's table, in the built program: it formats with exactly the inserts the
// code passes (%1 .. %n, each used, none beyond), its severity agrees with the event type the code
// reports it as, and the program's table holds no message the code does not know.
template <typename Message, size_t N>
void ExpectProgramFormats(const std::wstring& exe, const Message (&messages)[N]) {
    HMODULE hModule = LoadLibraryExW(exe.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
    ASSERT_NE(nullptr, hModule) << GetLastError();
    std::set<DWORD> known;
    for (const Message& m : messages) {
        SCOPED_TRACE(testing::Message() << "message 0x" << std::hex << m.dwId);
        known.insert(m.dwId);
        const std::wstring raw = Format(hModule, m.dwId, FORMAT_MESSAGE_IGNORE_INSERTS, nullptr);
        ASSERT_FALSE(raw.empty()) << GetLastError();
        std::set<int> expected;
        for (int i = 1; i <= m.nInserts; ++i)
            expected.insert(i);
        EXPECT_EQ(expected, InsertNumbers(raw)) << std::string(raw.begin(), raw.end());

        // With the code's inserts and spare ones after them: each of its own shows, no spare one.
        std::vector<std::wstring> inserts;
        for (int i = 1; i <= m.nInserts + 3; ++i)
            inserts.push_back(L"<insert " + std::to_wstring(i) + L">");
        std::vector<DWORD_PTR> args;
        for (const std::wstring& t : inserts)
            args.push_back(reinterpret_cast<DWORD_PTR>(t.c_str()));
        const std::wstring text = Format(hModule, m.dwId, FORMAT_MESSAGE_ARGUMENT_ARRAY, args.data());
        EXPECT_FALSE(text.empty()) << GetLastError();
        for (int i = 0; i < m.nInserts + 3; ++i)
            EXPECT_EQ(i < m.nInserts, text.find(inserts[static_cast<size_t>(i)]) != std::wstring::npos)
                << "insert " << i + 1 << " in: " << std::string(text.begin(), text.end());

        const WORD wSeverityType[] = {EVENTLOG_SUCCESS, EVENTLOG_INFORMATION_TYPE, EVENTLOG_WARNING_TYPE,
                                      EVENTLOG_ERROR_TYPE};
        EXPECT_EQ(wSeverityType[m.dwId >> 30], m.wType);
    }
    EXPECT_EQ(known, Ids(hModule));
    FreeLibrary(hModule);
}

} // namespace messagetable
