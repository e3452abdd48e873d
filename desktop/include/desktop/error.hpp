// Errors of the desktop layer: one text, meant for a log line or a page-side rejection.
#pragma once

#include <string>

#include "result.hpp"

namespace vellumtrack::desktop {

struct Error {
    std::string message;
};

template <class T>
using Result = core::Result<T, Error>;
using Status = core::Status<Error>;
using core::err;

inline Error make_error(std::string message) {
    return Error{std::move(message)};
}

}  // namespace vellumtrack::desktop
