/*
 * Turns Chromium net error text into a status name: the "net::ERR_" prefix is stripped, the rest
 * is looked up in a fixed table, and anything unmatched becomes a general certificate name or
 * "Unknown".
 */
#include "capture/web/net_error_name.h"

#include <utility>

namespace brenic::engine::capture::web {

std::string NetErrorName(std::string_view text) {
  constexpr std::string_view kPrefix = "net::ERR_";
  // Text without the prefix is matched as it stands, so "NAME_NOT_RESOLVED" also gives
  // "HostNameNotResolved".
  if (text.substr(0, kPrefix.size()) == kPrefix) text.remove_prefix(kPrefix.size());
  static constexpr std::pair<std::string_view, std::string_view> kNames[] = {
      {"NAME_NOT_RESOLVED", "HostNameNotResolved"},
      {"CONNECTION_REFUSED", "CannotConnect"},
      {"CONNECTION_TIMED_OUT", "Timeout"},
      {"TIMED_OUT", "Timeout"},
      {"CONNECTION_RESET", "ConnectionReset"},
      {"ADDRESS_UNREACHABLE", "ServerUnreachable"},
      {"CERT_COMMON_NAME_INVALID", "CertificateCommonNameIsIncorrect"},
      {"CERT_DATE_INVALID", "CertificateExpired"},
      {"CERT_REVOKED", "CertificateRevoked"},
      {"BAD_SSL_CLIENT_AUTH_CERT", "ClientCertificateContainsErrors"},
      {"ABORTED", "OperationCanceled"},
      {"TOO_MANY_REDIRECTS", "RedirectFailed"},
  };
  for (const auto& [error, name] : kNames) {
    if (text == error) return std::string(name);
  }
  // The table is checked first, so "CERT_DATE_INVALID" stays "CertificateExpired"; only other
  // CERT_ errors, such as "CERT_AUTHORITY_INVALID", reach this line.
  if (text.substr(0, 5) == "CERT_") return "CertificateIsInvalid";
  return "Unknown";
}

}  // namespace brenic::engine::capture::web
