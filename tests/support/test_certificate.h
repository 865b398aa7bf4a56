// Self-signed certificates that the tests make with OpenSSL, to hold against the module's certificate readers.
#pragma once

#include "foundation/bytes.h"

#include <string>
#include <utility>
#include <vector>

namespace useal::test {

// An extension in OpenSSL's configuration syntax: {NID_ext_key_usage, "clientAuth"}; "DER:30:00" gives raw bytes.
using ExtensionText = std::pair<int, std::string>;

// A self-signed P-256 certificate for "CN=User" in DER, valid from `notBefore` (ASN.1 time text) to 2044.
Bytes MakeCertificate(const char* notBefore, const std::vector<ExtensionText>& extensions = {});

} // namespace useal::test
