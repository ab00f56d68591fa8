// Device-event interface names (dbcc_name) of any length and content, terminated or not.
#include "fuzz_check.h"
#include "interface_name.h"

#include <cstdint>
#include <cstring>
#include <memory>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2)
        return 0;
    // First byte: how many characters the event record claims to hold; the buffer holds exactly
    // the fuzzer's characters, so any read past them is an AddressSanitizer finding.
    const size_t claimed = static_cast<size_t>(data[0]) * 8;
    const size_t chars = (size - 1) / 2;
    // Allocates at least one element so new[] never gets zero; an empty input is still passed as a
    // null pointer below.
    std::unique_ptr<char16_t[]> buffer(new char16_t[chars ? chars : 1]);
    if (chars)
        std::memcpy(buffer.get(), data + 1, chars * 2);
    const size_t limit = std::min(claimed, chars);

    bool terminated = false;
    const std::u16string_view name = ifname::BoundedName(chars ? buffer.get() : nullptr, limit, &terminated);
    // The name never exceeds the limit or kMaxNameChars, and it stops before any NUL.
    FUZZ_CHECK(name.size() <= limit && name.size() <= ifname::kMaxNameChars);
    FUZZ_CHECK(name.find(u'\0') == std::u16string_view::npos);
    if (terminated)
        FUZZ_CHECK(name.size() < limit && buffer[name.size()] == u'\0');

    std::u16string id;
    const ifname::NameStatus status = ifname::InstanceIdFromName(name, &id);
    // TooShort is given exactly when the name has fewer than 4 characters.
    FUZZ_CHECK((status == ifname::NameStatus::TooShort) == (name.size() < 4));
    if (status != ifname::NameStatus::Ok) {
        FUZZ_CHECK(id.empty());
        return 0;
    }
    // A successful id is at least 5 characters shorter than the name, holds no '#' and is upper
    // case.
    FUZZ_CHECK(id.size() + 5 <= name.size());
    for (char16_t c : id)
        FUZZ_CHECK(c != u'#' && !(c >= u'a' && c <= u'z'));
    FUZZ_CHECK(id == ifname::ToUpperAscii(id));

    std::u16string hardware;
    // The hardware part is everything before the id's last backslash; the check on the next lines
    // confirms that no backslash follows it.
    if (ifname::HardwarePartOf(id, &hardware)) {
        FUZZ_CHECK(hardware.size() < id.size() && id.compare(0, hardware.size(), hardware) == 0);
        FUZZ_CHECK(id[hardware.size()] == u'\\');
        FUZZ_CHECK(id.find(u'\\', hardware.size() + 1) == std::u16string::npos);
        // A hardware part holding the CD-ROM string is never given LaunchBrowser, and both actions
        // require MayBeModem on the id.
        switch (ifname::DecideAction(hardware)) {
        case ifname::Decision::EjectCdrom:
            FUZZ_CHECK(ifname::Contains(hardware, u"CDROM&VEN_VIRTUAL&PROD_CD-ROM"));
            FUZZ_CHECK(ifname::MayBeModem(id));
            break;
        case ifname::Decision::LaunchBrowser:
            FUZZ_CHECK(ifname::Contains(hardware, u"VID_3A9C&PID_B712&MI_00"));
            FUZZ_CHECK(!ifname::Contains(hardware, u"CDROM&VEN_VIRTUAL&PROD_CD-ROM"));
            FUZZ_CHECK(ifname::MayBeModem(id));
            FUZZ_CHECK(ifname::NamesModemNetworkInterface(ifname::ToUpperAscii(name)));
            break;
        case ifname::Decision::None:
            break;
        }
    } else {
        // Without a hardware part the id has no backslash at all.
        FUZZ_CHECK(hardware.empty() && id.find(u'\\') == std::u16string::npos);
    }
    return 0;
}
