/*
 * Appends an Authenticode summary's eight numbers to the feature vector as floats; the order of
 * the list fixes their positions, and the signer names are left out.
 */
#include "features/authenticode_summary.hpp"
#include "features/internal/pe_groups.hpp"

namespace ember::internal {

void append_authenticode(std::vector<float>& out, const AuthenticodeSummary& summary) {
  for (double v : {summary.signatures, summary.self_signed, summary.no_program_name,
                   summary.no_countersigner, summary.parse_error, summary.max_certificates,
                   summary.latest_signing_time, summary.signing_time_delta}) {
    out.push_back(static_cast<float>(v));
  }
}

}  // namespace ember::internal
