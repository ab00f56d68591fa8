/*
 * Plain string helpers over char16_t views: they bound and parse an event's interface name into an
 * instance ID and its hardware part, and test these against the modem's identity strings by
 * case-sensitive substring search.
 */
#include "interface_name.h"
#include "modem_identity.h"

namespace ifname {

std::u16string_view BoundedName(const char16_t* text, size_t maxChars, bool* terminated) {
    *terminated = false;
    if (text == nullptr)
        return {};
    if (maxChars > kMaxNameChars)
        maxChars = kMaxNameChars;
    size_t n = 0;
    // E.g. with maxChars 5, "AB" followed by a zero gives n 2 and terminated; five non-zero
    // characters give n 5 and not terminated.
    while (n < maxChars && text[n] != u'\0')
        ++n;
    *terminated = n < maxChars;
    return std::u16string_view(text, n);
}

std::u16string ToUpperAscii(std::u16string_view text) {
    std::u16string result(text);
    for (char16_t& c : result) {
        // Only ASCII a-z change; every other code unit, including non-ASCII letters, is kept as it
        // is.
        if (c >= u'a' && c <= u'z')
            c = static_cast<char16_t>(c - u'a' + u'A');
    }
    return result;
}

bool Contains(std::u16string_view text, std::u16string_view part) {
    return text.find(part) != std::u16string_view::npos;
}

NameStatus InstanceIdFromName(std::u16string_view name, std::u16string* instanceId) {
    instanceId->clear();
    if (name.size() < 4)
        return NameStatus::TooShort;
    std::u16string_view rest = name.substr(4);
    // The last '#' starts the class segment, so it and everything after it are dropped; earlier
    // '#' separators become backslashes.
    size_t lastHash = rest.rfind(u'#');
    if (lastHash == std::u16string_view::npos)
        return NameStatus::NoHash;
    std::u16string id(rest.substr(0, lastHash));
    for (char16_t& c : id) {
        if (c == u'#')
            c = u'\\';
    }
    *instanceId = ToUpperAscii(id);
    return NameStatus::Ok;
}

bool HardwarePartOf(std::u16string_view instanceId, std::u16string* hardwarePart) {
    hardwarePart->clear();
    size_t lastSlash = instanceId.rfind(u'\\');
    if (lastSlash == std::u16string_view::npos)
        return false;
    hardwarePart->assign(instanceId.substr(0, lastSlash));
    return true;
}

bool MayBeModem(std::u16string_view instanceId) {
    return Contains(instanceId, modem::kVendorId) || Contains(instanceId, modem::kVirtualVendor);
}

Decision DecideAction(std::u16string_view hardwarePart) {
    // Checked first, so a part matching both strings yields EjectCdrom.
    if (Contains(hardwarePart, modem::kVirtualCdrom))
        return Decision::EjectCdrom;
    if (Contains(hardwarePart, modem::kNetworkInterface))
        return Decision::LaunchBrowser;
    return Decision::None;
}

bool NamesModemNetworkInterface(std::u16string_view upperName) {
    return Contains(upperName, modem::kNetworkProductId) && Contains(upperName, modem::kVendorIdDigits);
}

} // namespace ifname
