#pragma once

// How the service answers a failure of the error family: the HTTP status of each error code and
// the JSON envelope.

#include "core/errors.hpp"

#include <boost/json/object.hpp>

#include <string>

namespace quorvel {

// The HTTP status that carries `error`; 500 for a code the table does not know.
int http_status(const SignerError& error);

// The JSON error envelope: "error", "message", "request_id", in this order.
boost::json::object error_to_dict(const SignerError& exc, const std::string& request_id);

}  // namespace quorvel
