#pragma once
#include <string>

namespace testsupport {
// Copies of the certificate in the given file that a local-machine store holds; with remove, they are
// all taken out (the count is of those found before).
int CertificateCopies(const std::wstring& certFile, const wchar_t* store, bool remove = false);
// Adds the certificate in the given file to a local-machine store; false when it could not.
bool AddCertificate(const std::wstring& certFile, const wchar_t* store);
} // namespace testsupport
