#pragma once

// Web origins as the allow-list keeps them: "scheme://host[:port]", the form in which browsers
// send the Origin header, so that an entry matches by plain comparison.

#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace quorvel {

// The canonical form of an origin, or nullopt when the text is not one the allow-list can hold.
// Accepted: https and http with a host name, an IPv4 address or an IPv6 address in brackets and
// an optional port 1-65535 (the scheme's default port is left out, as browsers do); and the
// browser-extension schemes chrome-extension (an id of 32 letters a-p) and moz-extension (a
// UUID). Scheme and host come out in lower case, an IPv6 address in its shortest form. Refused:
// a path (even a lone "/"), user info, a query or fragment, a wildcard, "null", blanks, and any
// other scheme.
std::optional<std::string> normalize_origin(std::string_view text);

// Whether a canonical origin names this computer: host 127.0.0.1, [::1] or localhost.
bool is_loopback_origin(std::string_view origin);

// Why the address of a site that a person wants to allow is refused.
enum class SiteAddressRefusal {
    not_an_address,      // no scheme, no host, or a host or port that is not one
    insecure_http,       // http:// of another computer: anyone on the way could act as the site
    unsupported_scheme,  // anything but https:// and http:// (ftp, file, extensions, ...)
};

// The origin of a site's address as a person types or pastes it from the browser's address bar:
// blanks around it are ignored and whatever follows the host and port (path, query, fragment) is
// dropped, so "https://App.example:443/pagina?x=1" gives "https://app.example". What remains must
// be an origin for normalize_origin with the https scheme, or http for this computer only.
std::variant<std::string, SiteAddressRefusal> site_origin_from_address(std::string_view address);

}  // namespace quorvel
