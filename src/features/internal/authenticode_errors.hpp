#pragma once

#include <stdexcept>

namespace ember {

/// A malformed ASN.1, PKCS#7 or Authenticode structure. The summary counts it
/// as a parse error: a broken signature is itself a finding about the file.
class ParseFail : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// A problem in the PE headers or the certificate table's framing, found
/// before any ASN.1 is read. The summary ignores it silently: such a file
/// simply has no signature to describe.
class PEParseFail : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace ember
