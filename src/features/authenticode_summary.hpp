#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ember {

/// The Authenticode signatures of a PE file condensed into eight numbers (in
/// feature-vector order) and the signers' common names. All zero and empty
/// when the file has no readable certificate table.
struct AuthenticodeSummary {
  double signatures = 0.0;           ///< SignedData structures summarised, nested ones included
  double self_signed = 0.0;          ///< 1 when a tested certificate's issuer equals its subject
  double no_program_name = 0.0;      ///< 1 when some signer names no program
  double no_countersigner = 0.0;     ///< 1 when some signer has no countersignature or token
  double parse_error = 0.0;          ///< 1 after a structure error
  double max_certificates = 0.0;     ///< most certificates in one SignedData
  double latest_signing_time = 0.0;  ///< latest countersigned time, seconds since the epoch
  double signing_time_delta = 0.0;   ///< last countersigned time minus the header time stamp
  /// At most one subject common name per summarised signature, in order. The
  /// texts come from hostile input and need not be valid UTF-8.
  std::vector<std::string> signers;
};

/// Summarises the signatures in `file`'s certificate table; `time_date_stamp`
/// is the PE file header's TimeDateStamp. Nothing is verified. Never throws;
/// with "AV_DEBUG" set, each structure error is printed to standard error.
AuthenticodeSummary summarize_authenticode(const std::vector<uint8_t>& file,
                                           uint32_t time_date_stamp);

}  // namespace ember
