#pragma once

// The user's certificates as the service offers and lists them: whether one is still valid, which
// ones a signature may be made with, and the JSON a page receives for each.

#include "state/certificate_catalog.hpp"

#include <boost/json/object.hpp>

#include <chrono>
#include <optional>
#include <vector>

namespace quorvel {

// The end of the certificate's validity, to the second; nullopt when it cannot be read.
std::optional<std::chrono::sys_seconds> certificate_end(const CertificateEntry& entry);

// Whether the certificate's validity has ended at `now`. The entry's own is_expired was worked out
// when the certificate was read, which may be long before.
bool entry_expired(const CertificateEntry& entry, std::chrono::system_clock::time_point now);

// The entries a signature may be made with when the page names none: those still valid at `now`
// and not changed on disk since they were read, in the set's order.
std::vector<CertificateEntry> signing_choices(const std::vector<CertificateEntry>& entries,
                                              std::chrono::system_clock::time_point now);

// What a page learns of one certificate: its id, the members GET /certificates has always given
// for the configured one, "source", "is_default" and "icp_brasil" (null for a certificate without
// an ICP-Brasil identity). Birth dates, NIS and RG are never part of it.
boost::json::object certificate_entry_json(const CertificateEntry& entry,
                                           std::chrono::system_clock::time_point now);

}  // namespace quorvel
