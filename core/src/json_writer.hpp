// Writes a compact JSON object straight into text, member by member in the order given, for
// answers that are read often and must cost little: no document is built on the way.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vellumtrack::core {

// Appends `text` as a JSON string; bytes that are not UTF-8 become U+FFFD.
void write_json_string(std::string_view text, std::string& out);

class JsonObjectWriter {
  public:
    // Opens the object at the end of `out`; `out` must outlive the writer.
    explicit JsonObjectWriter(std::string& out);

    // Keys are the caller's own plain ASCII names and are written as they are.
    JsonObjectWriter& text(std::string_view key, std::string_view value);
    JsonObjectWriter& number(std::string_view key, std::uint64_t value);
    // null when absent.
    JsonObjectWriter& optional_text(std::string_view key, const std::optional<std::string>& value);
    JsonObjectWriter& optional_number(std::string_view key, std::optional<std::uint64_t> value);
    JsonObjectWriter& boolean(std::string_view key, bool value);
    // `json` is one JSON value already written.
    JsonObjectWriter& raw(std::string_view key, std::string_view json);
    void close();

  private:
    void key(std::string_view name);

    std::string& out_;
    bool first_ = true;
};

}  // namespace vellumtrack::core
