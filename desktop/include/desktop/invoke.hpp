// The command channel. A page calls
//
//   window.__VELLUMTRACK_IPC__.invoke(name, args)   // → Promise
//
// and the layer checks the call against the grant table (calling window's label, the page's
// current URL, top frame only) before any handler sees it. A permitted call becomes an
// Invocation handed to the application's CommandHandler on the main thread:
//
//   bool handle(Invocation& call) {
//       if (call.command == "greet") {
//           auto name = call.arg<std::string>("name");
//           if (!name) { call.responder.reject(name.error()); return true; }
//           call.responder.resolve("hello " + *name);
//           return true;
//       }
//       return false;   // the layer answers "Command greet not found"
//   }
//
// The Responder may be copied into a worker and answered there; it answers exactly once (later
// answers are ignored), and a call whose responders are all dropped unanswered is rejected. A
// handler that throws has its call rejected with the exception's text. The page's promise
// resolves with the value, or rejects with the rejection value (a text for every command here).
// A handler that already holds its answer as JSON text hands it on with resolve_json: the text
// reaches the page unparsed and the page parses it once.
//
// Thread affinity: handlers run on the main thread; a Responder may answer from any thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "desktop/acl.hpp"
#include "desktop/window.hpp"

namespace vellumtrack::desktop {

class App;

// A page's message longer than this (its JSON text in UTF-8) is refused unread: the page-side
// script answers too_long_refusal_text() to one longer in characters and never sends it; the
// layer drops one longer in bytes with one line on standard error, and nothing of ours answers
// it. Large messages leave the engine a slice per turn of the main loop and are read off the
// main thread, small ones in place; every message nests at most core::kMaxPageJsonDepth deep.
inline constexpr std::size_t kMaxPageMessageBytes = 16 * 1024 * 1024;

// A window's messages in flight, from the page's sending to their answer, hold at most this
// together: WebKit's delivery, the reader and the handlers' work all count. The page-side script
// refuses a message that would pass it before it leaves the page, and the layer refuses one again
// should it get through; both answer in_flight_refusal_text(). A message at kMaxPageMessageBytes
// always fits.
inline constexpr std::size_t kMaxInFlightMessageBytes = 2 * kMaxPageMessageBytes;

// The refusal and argument texts that pages see.
std::string not_allowed_text(std::string_view command);  // "Command {} not allowed by ACL"
std::string not_found_text(std::string_view command);    // "Command {} not found"
std::string invalid_args_text(std::string_view key, std::string_view command,
                              std::string_view reason);  // "invalid args `{}` for command `{}`: {}"
std::string missing_key_text(std::string_view command, std::string_view key);
// "message refused: longer than {kMaxPageMessageBytes} bytes": the page-side script's answer to a
// message over the bound, which it never sends.
std::string too_long_refusal_text();
// "message refused: more than {kMaxInFlightMessageBytes} bytes of this window's messages are in
// flight".
std::string in_flight_refusal_text();

// A command's arguments read into the application's own value on the reader's thread.
class ReadArguments {
  public:
    virtual ~ReadArguments() = default;
};

// Reads a permitted command's arguments, the text of the message's "args" ("{}" when it has
// none), checked as JSON no deeper than the message bound. nullptr: not the application's; the
// layer reads them into Invocation::args. The error refuses the call with its text. Runs on the
// reader's thread, or in place on the main thread for a small message: it touches no window.
using ArgumentsReader =
    std::function<core::Result<std::shared_ptr<const ReadArguments>, std::string>(
        std::string_view command, std::string_view args_json)>;

namespace detail {
// Where an answer goes; the GTK side finishes the page's promise, tests record it.
class ReplySink {
  public:
    virtual ~ReplySink() = default;
    // ok: resolve with the value; otherwise reject with it. `value_json` is one JSON value as
    // compact text. Called once, from any thread.
    virtual void finish(bool ok, std::string value_json) = 0;
};
}  // namespace detail

class Responder {
  public:
    Responder() = default;
    Responder(std::string command, std::unique_ptr<detail::ReplySink> sink);

    // Each answers true when it was the first answer.
    bool resolve(nlohmann::json value) const;
    bool reject(nlohmann::json value) const;
    // The value as JSON text, passed on as it is. It must be one JSON value in UTF-8; the page
    // rejects the call with a text of its own when it cannot parse it.
    bool resolve_json(std::string value_json) const;
    bool reject_json(std::string value_json) const;
    bool answered() const;

  private:
    struct Shared;
    std::shared_ptr<Shared> shared_;
};

struct Invocation {
    App* app = nullptr;
    std::string command;
    nlohmann::json args = nlohmann::json::object();
    Window window;                        // the calling window
    std::string url;                      // the calling page's URL
    const CommandScope* scope = nullptr;  // of the grant that allowed the call, if any
    // What the ArgumentsReader made of the arguments; `args` is then left empty.
    std::shared_ptr<const ReadArguments> read_args;
    Responder responder;

    // Reads a required argument. The error is the page-side text
    // "invalid args `key` for command `name`: reason".
    template <class T>
    core::Result<T, std::string> arg(std::string_view key) const;
    // Reads an optional argument: missing or null gives nullopt.
    template <class T>
    core::Result<std::optional<T>, std::string> optional_arg(std::string_view key) const;
};

using CommandHandler = std::function<bool(Invocation&)>;

namespace detail {
std::string json_type_name(const nlohmann::json& value);

template <class T>
core::Result<T, std::string> convert(const nlohmann::json& value) {
    auto wrong = [&](const char* expected) {
        return core::err("invalid type: " + json_type_name(value) + ", expected " + expected);
    };
    if constexpr (std::is_same_v<T, nlohmann::json>) {
        return value;
    } else if constexpr (std::is_same_v<T, bool>) {
        if (!value.is_boolean()) {
            return wrong("a boolean");
        }
        return value.get<bool>();
    } else if constexpr (std::is_same_v<T, std::string>) {
        if (!value.is_string()) {
            return wrong("a string");
        }
        return value.get<std::string>();
    } else if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T>) {
        if (!value.is_number_unsigned() &&
            !(value.is_number_integer() && value.get<long long>() >= 0)) {
            return wrong("an unsigned integer");
        }
        auto number = value.get<unsigned long long>();
        if (number > std::numeric_limits<T>::max()) {
            return wrong("a smaller unsigned integer");
        }
        return static_cast<T>(number);
    } else if constexpr (std::is_integral_v<T>) {
        if (!value.is_number_integer()) {
            return wrong("an integer");
        }
        if (value.is_number_unsigned() &&
            value.get<unsigned long long>() >
                static_cast<unsigned long long>(std::numeric_limits<T>::max())) {
            return wrong("a smaller integer");
        }
        auto number = value.get<long long>();
        if (number < std::numeric_limits<T>::min() || number > std::numeric_limits<T>::max()) {
            return wrong("a smaller integer");
        }
        return static_cast<T>(number);
    } else if constexpr (std::is_floating_point_v<T>) {
        if (!value.is_number()) {
            return wrong("a number");
        }
        return value.get<T>();
    } else {
        // Records with a from_json of their own.
        try {
            return value.get<T>();
        } catch (const nlohmann::json::exception& e) {
            std::string text = e.what();
            if (auto close = text.find("] ");
                text.starts_with("[json.exception") && close != std::string::npos) {
                text.erase(0, close + 2);
            }
            return core::err(text);
        }
    }
}
}  // namespace detail

template <class T>
core::Result<T, std::string> Invocation::arg(std::string_view key) const {
    auto it = args.is_object() ? args.find(key) : args.end();
    if (it == args.end()) {
        return core::err(invalid_args_text(key, command, missing_key_text(command, key)));
    }
    auto value = detail::convert<T>(*it);
    if (!value) {
        return core::err(invalid_args_text(key, command, value.error()));
    }
    return std::move(value).value();
}

template <class T>
core::Result<std::optional<T>, std::string> Invocation::optional_arg(std::string_view key) const {
    auto it = args.is_object() ? args.find(key) : args.end();
    if (it == args.end() || it->is_null()) {
        return std::optional<T>{};
    }
    auto value = detail::convert<T>(*it);
    if (!value) {
        return core::err(invalid_args_text(key, command, value.error()));
    }
    return std::optional<T>(std::move(value).value());
}

}  // namespace vellumtrack::desktop
