#include "core/origin.hpp"

#include "core/text.hpp"

#include <boost/asio/ip/address_v6.hpp>

#include <algorithm>
#include <charconv>
#include <vector>

namespace quorvel {
namespace {

constexpr std::string_view SEPARATOR = "://";

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

bool all_digits(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), is_digit);
}

std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t cut = text.find(separator, start);
        parts.push_back(text.substr(start, cut - start));
        if (cut == std::string_view::npos) {
            return parts;
        }
        start = cut + 1;
    }
}

// A Chrome extension id: 32 letters from a to p.
bool is_chrome_extension_id(std::string_view id) {
    return id.size() == 32 &&
           std::all_of(id.begin(), id.end(), [](char c) { return c >= 'a' && c <= 'p'; });
}

// A Firefox extension's internal id: a UUID, 8-4-4-4-12 hexadecimal digits.
bool is_uuid(std::string_view id) {
    const std::vector<std::string_view> groups = split(id, '-');
    const std::size_t sizes[] = {8, 4, 4, 4, 12};
    if (groups.size() != 5) {
        return false;
    }
    for (std::size_t i = 0; i < 5; ++i) {
        if (groups[i].size() != sizes[i] ||
            !std::all_of(groups[i].begin(), groups[i].end(),
                         [](char c) { return is_digit(c) || (c >= 'a' && c <= 'f'); })) {
            return false;
        }
    }
    return true;
}

// Dotted decimal as browsers write it: four numbers 0-255 without leading zeros.
bool is_canonical_ipv4(std::string_view host) {
    const std::vector<std::string_view> parts = split(host, '.');
    if (parts.size() != 4) {
        return false;
    }
    for (std::string_view part : parts) {
        if (!all_digits(part) || part.size() > 3 || (part.size() > 1 && part.front() == '0')) {
            return false;
        }
        unsigned value = 0;
        std::from_chars(part.data(), part.data() + part.size(), value);
        if (value > 255) {
            return false;
        }
    }
    return true;
}

// A lower-case host name: labels of letters, digits, '-' and '_', none empty, none starting or
// ending with '-'. A name whose last label is a number is an IPv4 address and must be one.
bool is_host_name(std::string_view host) {
    if (host.empty() || host.size() > 253) {
        return false;
    }
    const std::vector<std::string_view> labels = split(host, '.');
    for (std::string_view label : labels) {
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') {
            return false;
        }
        for (char c : label) {
            if (!(is_digit(c) || (c >= 'a' && c <= 'z') || c == '-' || c == '_')) {
                return false;
            }
        }
    }
    return all_digits(labels.back()) ? is_canonical_ipv4(host) : true;
}

// "[address]" in its shortest lower-case form, from the text between the brackets.
std::optional<std::string> ipv6_host(std::string_view inside) {
    // A zone ("%eth0") means nothing to another program and browsers never send one.
    if (inside.empty() || inside.find('%') != std::string_view::npos) {
        return std::nullopt;
    }
    boost::system::error_code error;
    const auto address = boost::asio::ip::make_address_v6(std::string(inside), error);
    if (error) {
        return std::nullopt;
    }
    // Appended rather than "[" + string: GCC 12 at -O3 warns (-Wrestrict, a false positive)
    // about the insertion at the front that operator+ makes.
    std::string host = "[";
    host += address.to_string();
    host += ']';
    return host;
}

}  // namespace

std::optional<std::string> normalize_origin(std::string_view text) {
    const std::size_t separator = text.find(SEPARATOR);
    if (separator == std::string_view::npos || separator == 0) {
        return std::nullopt;
    }
    const std::string scheme = ascii_lower(text.substr(0, separator));
    const std::string rest = ascii_lower(text.substr(separator + SEPARATOR.size()));
    // Only the authority may follow: a path, a query, a fragment, user info or a wildcard make
    // something that never equals what a browser sends.
    if (rest.empty() || rest.find_first_of("/?#@*\\") != std::string::npos) {
        return std::nullopt;
    }

    if (scheme == "chrome-extension" || scheme == "moz-extension") {
        const bool valid =
            scheme == "chrome-extension" ? is_chrome_extension_id(rest) : is_uuid(rest);
        return valid ? std::optional(scheme + "://" + rest) : std::nullopt;
    }
    if (scheme != "https" && scheme != "http") {
        return std::nullopt;
    }

    std::string host;
    std::string_view port_text;
    bool has_port = false;
    const std::string_view authority = rest;
    if (authority.front() == '[') {
        const std::size_t close = authority.find(']');
        if (close == std::string_view::npos) {
            return std::nullopt;
        }
        auto v6 = ipv6_host(authority.substr(1, close - 1));
        if (!v6) {
            return std::nullopt;
        }
        host = std::move(*v6);
        const std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') {
                return std::nullopt;
            }
            has_port = true;
            port_text = after.substr(1);
        }
    } else {
        const std::size_t colon = authority.find(':');
        host = std::string(authority.substr(0, colon));
        if (colon != std::string_view::npos) {
            has_port = true;
            port_text = authority.substr(colon + 1);
        }
        if (!is_host_name(host)) {
            return std::nullopt;
        }
    }

    std::string origin = scheme + "://" + host;
    if (has_port) {
        unsigned port = 0;
        if (!all_digits(port_text) || port_text.size() > 5) {
            return std::nullopt;
        }
        std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
        if (port < 1 || port > 65535) {
            return std::nullopt;
        }
        const unsigned default_port = scheme == "https" ? 443 : 80;
        if (port != default_port) {
            origin += ":" + std::to_string(port);
        }
    }
    return origin;
}

bool is_loopback_origin(std::string_view origin) {
    const std::size_t separator = origin.find(SEPARATOR);
    if (separator == std::string_view::npos) {
        return false;
    }
    std::string_view host = origin.substr(separator + SEPARATOR.size());
    if (host.starts_with('[')) {
        host = host.substr(0, host.find(']') + 1);
    } else {
        host = host.substr(0, host.find(':'));
    }
    return host == "127.0.0.1" || host == "[::1]" || host == "localhost";
}

std::variant<std::string, SiteAddressRefusal> site_origin_from_address(std::string_view address) {
    const std::string text = trim(address);
    const std::size_t separator = text.find(SEPARATOR);
    if (separator == std::string::npos || separator == 0) {
        return SiteAddressRefusal::not_an_address;
    }
    const std::string scheme = ascii_lower(std::string_view(text).substr(0, separator));
    if (scheme != "https" && scheme != "http") {
        return SiteAddressRefusal::unsupported_scheme;
    }
    // The authority ends where the path, the query or the fragment begins. A backslash counts
    // too: browsers read "https://a.example\b" as host a.example, path "/b".
    const std::size_t end = text.find_first_of("/?#\\", separator + SEPARATOR.size());
    std::optional<std::string> origin = normalize_origin(std::string_view(text).substr(0, end));
    if (!origin) {
        return SiteAddressRefusal::not_an_address;
    }
    if (scheme == "http" && !is_loopback_origin(*origin)) {
        return SiteAddressRefusal::insecure_http;
    }
    return std::move(*origin);
}

}  // namespace quorvel
