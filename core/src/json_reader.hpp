// Reading JSON text into a value whose objects keep their members in text order, in time and
// memory linear in the text (merging repeated keys adds a logarithm of an object's member count).
// The library's own parser looks each key up among the members before it, which costs the square
// of an object's member count.
#pragma once

#include <cstddef>
#include <exception>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "result.hpp"

namespace vellumtrack::core {

// What becomes of a key that an object gives more than once.
enum class RepeatedKeys {
    Kept,      // every member stays where it was written: for readers that judge repeats
    LastWins,  // one member at the key's first place with its last value, as the library reads it
};

// What a page hands the program, a command message or an answer, nests no deeper than this;
// deeper values are refused unread rather than risking the stack of whoever converts or writes
// them out again.
inline constexpr std::size_t kMaxPageJsonDepth = 128;

struct JsonReadError {
    std::string message;  // the reader's message, naming the fault and its place
    // Set when a container went past the nesting limit: its ordinal, counted from 1 in text
    // order among all opening brackets.
    std::optional<std::size_t> too_deep_at;
};

// One JSON value and nothing but white space after it; containers nest at most `max_nesting`
// deep.
Result<nlohmann::ordered_json, JsonReadError> read_ordered_json(std::string_view text,
                                                                std::size_t max_nesting,
                                                                RepeatedKeys repeats);

// The same for a value whose objects are kept by key, as the library's own parser reads it (a
// repeated key keeps its last value).
Result<nlohmann::json, JsonReadError> read_json(std::string_view text, std::size_t max_nesting);

// Checks that `text` is one JSON value nesting at most `max_nesting` deep, building nothing: a
// message is judged before any of it is kept.
Status<JsonReadError> check_json(std::string_view text, std::size_t max_nesting);

// One member of an object as written: its key, and the text of its value.
struct JsonMemberText {
    std::string key;
    std::string_view value;
};

// The members of the object that `text` holds, in text order, repeats included; nothing when it
// holds another value. `text` must be JSON that check_json accepted.
std::optional<std::vector<JsonMemberText>> object_member_texts(std::string_view text);

// The text of the member `key`: a repeated key's last one, as a JSON reader keeps it.
std::optional<std::string_view> member_text(const std::vector<JsonMemberText>& members,
                                            std::string_view key);

// The JSON reader's message without its "[json.exception.…] " tag; the rest names the fault and
// its place, and quotes at most core::kMaxQuotedBytes of it.
std::string json_reader_message(const std::exception& error);

}  // namespace vellumtrack::core
