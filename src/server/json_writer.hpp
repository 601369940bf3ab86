#pragma once

#include <boost/json/value.hpp>

#include <string>
#include <string_view>

namespace quorvel::json {

// The service's JSON text: UTF-8 with non-ASCII characters written as themselves, ", " between
// members and elements, ": " after keys, no line breaks and no trailing newline. Members keep the
// order of the object. Bytes that are not UTF-8 become U+FFFD, so the output is always UTF-8.
void append(std::string& out, const boost::json::value& value);
std::string to_text(const boost::json::value& value);

// Appends `text` as a quoted JSON string.
void append_string(std::string& out, std::string_view text);

}  // namespace quorvel::json
