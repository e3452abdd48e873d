/*
 * Turns JSON text into a value with members in text order or kept by key, checks such text without
 * building anything, and cuts an object's text into its members. The two builders take the
 * library's SAX events and keep a stack of open containers, so each value goes straight into its
 * final place; a callback that returns false ends the parse, and the reason is then in the
 * builder's error. The checker walks the grammar itself by recursion, which the nesting limit
 * bounds. The slicing helpers after it do no checking of their own and need text that check_json
 * has accepted.
 */
#include "json_reader.hpp"

#include <algorithm>
#include <map>
#include <utility>
#include <vector>

#include "text.hpp"

namespace vellumtrack::core {

namespace {

using Json = nlohmann::ordered_json;

// Builds the value as the library's parser would, each member appended without a lookup; the
// keys an object has seen are kept in its own frame only when repeats are merged.
class OrderedBuilder : public nlohmann::json_sax<Json> {
  public:
    OrderedBuilder(std::size_t max_nesting, RepeatedKeys repeats)
        : max_nesting_(max_nesting), repeats_(repeats) {}

    // Complete only once the parse has succeeded; after a failure it holds whatever was placed
    // until then. It is a reference so that the reader can move the value out.
    Json& root() { return root_; }
    JsonReadError& error() { return error_; }

    bool null() override { return put(Json(nullptr)); }
    bool boolean(bool value) override { return put(Json(value)); }
    bool number_integer(number_integer_t value) override { return put(Json(value)); }
    bool number_unsigned(number_unsigned_t value) override { return put(Json(value)); }
    bool number_float(number_float_t value, const string_t&) override { return put(Json(value)); }
    bool string(string_t& value) override { return put(Json(std::move(value))); }
    bool binary(binary_t& value) override { return put(Json::binary(std::move(value))); }

    bool start_object(std::size_t) override { return open(Json::object()); }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override { return open(Json::array()); }
    bool end_array() override { return close(); }

    // The library calls this just before a member's value, which place() then stores. With
    // LastWins, {"a":1,"b":2,"a":3} records a at 0 and b at 1; the second a finds 0, so 3
    // overwrites 1 and the result is {"a":3,"b":2}. With Kept, nothing is looked up and all three
    // members stay.
    bool key(string_t& key) override {
        Frame& frame = stack_.back();
        // A mark left from an earlier repeat would send this key's value into the wrong member.
        frame.repeat_of.reset();
        if (repeats_ == RepeatedKeys::LastWins) {
            // The size before the append is the index the new member will get. Members are only
            // ever appended, so a recorded index stays right even when the storage grows.
            const std::size_t next = frame.node->get_ref<const Json::object_t&>().size();
            // An existing entry is left alone, so a key keeps its first place however often it
            // returns. The map takes a copy of the key, which leaves the original to be moved
            // below.
            const auto [found, first] = frame.places.try_emplace(key, next);
            if (!first) {
                frame.repeat_of = found->second;
            }
        }
        frame.pending_key = std::move(key);
        return true;
    }

    bool parse_error(std::size_t, const std::string&, const Json::exception& failure) override {
        error_.message = json_reader_message(failure);
        return false;
    }

  private:
    // One open container. The pointer leads to the value where it already sits, in its parent or
    // as the root; the key fields mean nothing for an array.
    struct Frame {
        Json* node;
        std::string pending_key;
        std::map<std::string, std::size_t, std::less<>> places;  // key to member index
        std::optional<std::size_t> repeat_of;  // the member the pending key repeats
    };

    // Places a value in the innermost open container, or as the root.
    Json* place(Json&& value) {
        if (stack_.empty()) {
            root_ = std::move(value);
            return &root_;
        }
        Frame& frame = stack_.back();
        if (frame.node->is_object()) {
            auto& members = frame.node->get_ref<Json::object_t&>();
            if (frame.repeat_of) {
                // The vector's own indexing is named because the object type's operator[] takes a
                // key and would search for it.
                Json& slot = members.Container::operator[](*frame.repeat_of).second;
                // The earlier value is dropped here. The slot is returned, so a container given
                // for a repeated key is filled in the old member's place.
                slot = std::move(value);
                return &slot;
            }
            // Must come before the append: with room made, emplace_back does not reallocate and so
            // does not copy the members.
            grow_by_moving(members);
            members.Container::emplace_back(std::move(frame.pending_key), std::move(value));
            return &members.back().second;
        }
        frame.node->push_back(std::move(value));
        return &frame.node->back();
    }

    // Makes room for one more member. The object's own storage would copy every member,
    // nested values included, whenever it grows, since a member's key cannot be moved; here only
    // the keys are copied and the values moved.
    static void grow_by_moving(Json::object_t& members) {
        // Storage goes 0, 8, 16, 32 and so on. Doubling keeps the total number of moves
        // proportional to the member count; growing by a fixed step would make it quadratic.
        if (members.size() < members.capacity()) {
            return;
        }
        Json::object_t::Container grown;
        grown.reserve(std::max<std::size_t>(8, 2 * members.size()));
        for (auto& member : members) {
            grown.emplace_back(member.first, std::move(member.second));
        }
        // The old storage leaves with the local variable. Every member's address changes here, so
        // no member of this object may be an open container at this moment.
        members.Container::swap(grown);
    }

    bool put(Json&& value) {
        place(std::move(value));
        return true;
    }

    bool open(Json&& container) {
        // Counted before the limit is tested, so the refused bracket has its own number. With a
        // limit of 2, [[],[[]]] fails at its fourth bracket, where the depth would be 3, and
        // reports 4. The message stays empty in this case; only the ordinal tells what happened.
        ++opened_;
        if (++depth_ > max_nesting_) {
            error_.too_deep_at = opened_;
            return false;
        }
        // Placed in the parent while still empty and filled there, so closing has nothing left to
        // attach.
        Json* node = place(std::move(container));
        stack_.push_back(Frame{node, {}, {}, std::nullopt});
        return true;
    }

    bool close() {
        --depth_;
        // Drops the frame together with its map of seen keys, so that memory lasts only as long as
        // the object is open.
        stack_.pop_back();
        return true;
    }

    std::size_t max_nesting_;
    RepeatedKeys repeats_;
    Json root_;
    // A container's place stays put while it is open: its parent grows only after it closes.
    std::vector<Frame> stack_;
    // Equals the size of the stack between callbacks, while the count of opened containers never
    // goes down.
    std::size_t depth_ = 0;
    std::size_t opened_ = 0;
    JsonReadError error_;
};

// Builds a value whose objects are kept by key; a repeated key's slot takes its last value.
class KeyedBuilder final : public nlohmann::json_sax<nlohmann::json> {
  public:
    explicit KeyedBuilder(std::size_t max_nesting) : max_nesting_(max_nesting) {}

    nlohmann::json& root() { return root_; }
    JsonReadError& error() { return error_; }

    bool null() override { return put(nullptr); }
    bool boolean(bool value) override { return put(value); }
    bool number_integer(number_integer_t value) override { return put(value); }
    bool number_unsigned(number_unsigned_t value) override { return put(value); }
    bool number_float(number_float_t value, const string_t&) override { return put(value); }
    bool string(string_t& value) override { return put(std::move(value)); }
    bool binary(binary_t& value) override { return put(nlohmann::json::binary(std::move(value))); }

    bool start_object(std::size_t) override { return open(nlohmann::json::object()); }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override { return open(nlohmann::json::array()); }
    bool end_array() override { return close(); }

    bool key(string_t& key) override {
        // Finds the member or creates it as null, so a repeated key yields the slot it already has
        // and the next value overwrites it. Members of a keyed object do not move when others are
        // added, so the pointer holds until the value arrives.
        slot_ = &stack_.back()->operator[](key);
        return true;
    }

    bool parse_error(std::size_t, const std::string&,
                     const nlohmann::json::exception& failure) override {
        error_.message = json_reader_message(failure);
        return false;
    }

  private:
    nlohmann::json* place(nlohmann::json&& value) {
        if (stack_.empty()) {
            root_ = std::move(value);
            return &root_;
        }
        nlohmann::json& container = *stack_.back();
        if (container.is_object()) {
            *slot_ = std::move(value);
            // A nested object will point the slot at its own members, which does no harm: the
            // outer object's next value is preceded by its own key.
            return slot_;
        }
        container.push_back(std::move(value));
        return &container.back();
    }

    bool put(nlohmann::json&& value) {
        place(std::move(value));
        return true;
    }

    bool open(nlohmann::json&& container) {
        ++opened_;
        // The stack's size is the current depth, so the container about to open is one deeper. As
        // in the ordered builder, going past the limit sets the ordinal and no message.
        if (stack_.size() + 1 > max_nesting_) {
            error_.too_deep_at = opened_;
            return false;
        }
        stack_.push_back(place(std::move(container)));
        return true;
    }

    bool close() {
        stack_.pop_back();
        return true;
    }

    std::size_t max_nesting_;
    nlohmann::json root_;
    // As above: an open container stays put, its parent grows only after it closes.
    std::vector<nlohmann::json*> stack_;
    nlohmann::json* slot_ = nullptr;  // the member the last key names
    std::size_t opened_ = 0;
    JsonReadError error_;
};

bool is_json_space(char c);

// Walks the text by the JSON grammar and keeps nothing. The library's lexer keeps every bracket
// and comma between two scalars for its error messages, which for a run of empty arrays holds
// several times the text.
class Checker {
  public:
    Checker(std::string_view text, std::size_t max_nesting)
        : text_(text), max_nesting_(max_nesting) {}

    // Empty or blank text is no value: it falls through to the number rule and fails with "a value
    // expected".
    Status<JsonReadError> run() {
        skip_space();
        if (!value()) {
            return err(std::move(error_));
        }
        skip_space();
        if (at_ != text_.size()) {
            return fail_with("unexpected text after the value");
        }
        return {};
    }

  private:
    Status<JsonReadError> fail_with(std::string_view what) {
        fail(what);
        return err(std::move(error_));
    }

    // Returns false so that a rule can report and give up in one statement. The position is a byte
    // offset counted from 0, and the text itself is not quoted.
    bool fail(std::string_view what) {
        error_.message = "syntax error at byte " + std::to_string(at_) + ": " + std::string(what);
        return false;
    }

    // The end of the text and a real NUL byte look alike here. No rule accepts a NUL, so both end
    // in a failure.
    char peek() const { return at_ < text_.size() ? text_[at_] : '\0'; }

    void skip_space() {
        while (at_ < text_.size() && is_json_space(text_[at_])) {
            ++at_;
        }
    }

    // Expects to stand on the value's first byte; white space is skipped by the callers. Whatever
    // starts no other kind goes to number(), which refuses what is not one.
    bool value() {
        switch (peek()) {
            case '{':
                return container('}');
            case '[':
                return container(']');
            case '"':
                return string();
            case 't':
                return literal("true");
            case 'f':
                return literal("false");
            case 'n':
                return literal("null");
            default:
                return number();
        }
    }

    bool container(char close) {
        ++opened_;
        // Not counted back down on a failure, since any failure ends the whole run.
        if (++depth_ > max_nesting_) {
            error_.too_deep_at = opened_;
            error_.message = "nesting deeper than " + std::to_string(max_nesting_) + " levels";
            return false;
        }
        ++at_;
        skip_space();
        // An empty container is accepted only here, ahead of the loop. After a comma the loop
        // insists on another member, so {"a":1,} fails at byte 7 with "a member's key expected".
        if (peek() == close) {
            ++at_;
            --depth_;
            return true;
        }
        for (;;) {
            if (close == '}') {
                if (peek() != '"') {
                    return fail("a member's key expected");
                }
                if (!string()) {
                    return false;
                }
                skip_space();
                if (peek() != ':') {
                    return fail("':' expected");
                }
                ++at_;
                skip_space();
            }
            if (!value()) {
                return false;
            }
            skip_space();
            if (peek() == ',') {
                ++at_;
                skip_space();
            } else if (peek() == close) {
                ++at_;
                --depth_;
                return true;
            } else {
                return fail("',' or the closing bracket expected");
            }
        }
    }

    // Four hexadecimal digits after "\u"; nothing when they are not.
    std::optional<unsigned> code_unit() {
        // Six bytes are needed: the backslash, the u and four digits. The position moves only when
        // all of them are right.
        if (at_ + 6 > text_.size() || text_[at_] != '\\' || text_[at_ + 1] != 'u') {
            return std::nullopt;
        }
        unsigned unit = 0;
        for (std::size_t i = at_ + 2; i < at_ + 6; ++i) {
            const char c = text_[i];
            // Each digit shifts the earlier ones up by four bits: D83D builds 0xD, 0xD8, 0xD83,
            // 0xD83D.
            unit <<= 4;
            if (c >= '0' && c <= '9') {
                unit |= static_cast<unsigned>(c - '0');
            } else if (c >= 'a' && c <= 'f') {
                unit |= static_cast<unsigned>(c - 'a' + 10);
            } else if (c >= 'A' && c <= 'F') {
                unit |= static_cast<unsigned>(c - 'A' + 10);
            } else {
                return std::nullopt;
            }
        }
        at_ += 6;
        return unit;
    }

    bool string() {
        // Steps over the opening quote, which the caller has seen but not consumed. Keys and
        // string values both come through here.
        const std::size_t start = ++at_;
        bool wide = false;
        while (at_ < text_.size()) {
            const auto c = static_cast<unsigned char>(text_[at_]);
            if (c == '"') {
                // Only a string with a byte of 0x80 or more pays for the UTF-8 check, and it is
                // made once over the whole content.
                if (wide && !is_valid_utf8(text_.substr(start, at_ - start))) {
                    return fail("invalid UTF-8 in a string");
                }
                ++at_;
                return true;
            }
            if (c < 0x20) {
                return fail("a control character in a string");
            }
            if (c != '\\') {
                wide = wide || c >= 0x80;
                ++at_;
                continue;
            }
            // A backslash as the last byte of the text yields NUL here and is refused as an
            // invalid escape.
            const char escaped = at_ + 1 < text_.size() ? text_[at_ + 1] : '\0';
            if (escaped != 'u') {
                if (std::string_view(R"("\/bfnrt)").find(escaped) == std::string_view::npos ||
                    escaped == '\0') {
                    return fail("an invalid escape in a string");
                }
                at_ += 2;
                continue;
            }
            const auto unit = code_unit();
            // A low surrogate may not come first; it is valid only as the second half of a pair.
            if (!unit || (*unit >= 0xDC00 && *unit <= 0xDFFF)) {
                return fail("an invalid \\u escape in a string");
            }
            if (*unit >= 0xD800 && *unit <= 0xDBFF) {
                const auto low = code_unit();
                if (!low || *low < 0xDC00 || *low > 0xDFFF) {
                    return fail("a lone surrogate in a string");
                }
            }
        }
        return fail("unexpected end of input in a string");
    }

    bool literal(std::string_view word) {
        // Near the end of the text substr gives fewer bytes, so a cut-off word compares unequal.
        // Letters after the word, as in truex, are left for the caller to refuse.
        if (text_.substr(at_, word.size()) != word) {
            return fail("invalid literal");
        }
        at_ += word.size();
        return true;
    }

    bool digits() {
        const std::size_t start = at_;
        while (at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9') {
            ++at_;
        }
        return at_ > start;
    }

    bool number() {
        if (peek() == '-') {
            ++at_;
        }
        // A leading zero stands alone: for 01 the number ends after the 0, and the 1 is then
        // refused by whichever rule comes next.
        if (peek() == '0') {
            ++at_;
        } else if (!digits()) {
            return fail("a value expected");
        }
        if (peek() == '.') {
            ++at_;
            if (!digits()) {
                return fail("digits expected after '.'");
            }
        }
        if (peek() == 'e' || peek() == 'E') {
            ++at_;
            if (peek() == '+' || peek() == '-') {
                ++at_;
            }
            if (!digits()) {
                return fail("digits expected in an exponent");
            }
        }
        return true;
    }

    std::string_view text_;
    std::size_t max_nesting_;
    std::size_t at_ = 0;
    std::size_t depth_ = 0;
    std::size_t opened_ = 0;
    JsonReadError error_;
};

bool is_json_space(char c) {
    // The four white space characters of JSON. isspace would also take vertical tab and form feed
    // and depends on the locale.
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

std::size_t skip_space(std::string_view text, std::size_t at) {
    while (at < text.size() && is_json_space(text[at])) {
        ++at;
    }
    return at;
}

// Where the string literal opening at `at` ends, past its closing quote.
std::size_t string_end(std::string_view text, std::size_t at) {
    for (++at; at < text.size(); ++at) {
        if (text[at] == '\\') {
            ++at;
        } else if (text[at] == '"') {
            return at + 1;
        }
    }
    return text.size();
}

// Where the value starting at `at` ends. The text is known to be JSON, so brackets inside
// strings are the only ones to step over.
std::size_t value_end(std::string_view text, std::size_t at) {
    std::size_t depth = 0;
    while (at < text.size()) {
        const char c = text[at];
        if (c == '"') {
            at = string_end(text, at);
        } else if (c == '[' || c == '{') {
            ++depth;
            ++at;
        } else if (c == ']' || c == '}') {
            // At depth 0 this bracket closes the object around the value, so it is not part of it.
            if (depth == 0) {
                return at;
            }
            --depth;
            ++at;
        } else if (c == ',' && depth == 0) {
            return at;
        } else if (depth == 0 && is_json_space(c)) {
            return at;
        } else {
            ++at;
        }
        // A string or a bracketed value ends by itself. Numbers and literals have no closing mark
        // and run on to a comma, white space or the outer bracket. For [1,{"a":"]"}],2 the depth
        // returns to 0 at byte 12, and 13 is the end.
        if (depth == 0 && (c == '"' || c == ']' || c == '}')) {
            return at;
        }
    }
    return at;
}

}  // namespace

Status<JsonReadError> check_json(std::string_view text, std::size_t max_nesting) {
    return Checker(text, max_nesting).run();
}

std::optional<std::vector<JsonMemberText>> object_member_texts(std::string_view text) {
    std::size_t at = skip_space(text, 0);
    if (at >= text.size() || text[at] != '{') {
        return std::nullopt;
    }
    // The value texts are views into the caller's text, which must outlive them; the keys are
    // copies. From {"a": [1, 2] , "b":3} come a with [1, 2] and b with 3. An empty object gives an
    // empty list, not nothing.
    std::vector<JsonMemberText> members;
    at = skip_space(text, at + 1);
    while (at < text.size() && text[at] == '"') {
        const std::size_t key_end = string_end(text, at);
        // A key is short next to the message; reading it whole decodes its escapes.
        auto key = nlohmann::json::parse(text.substr(at, key_end - at), nullptr, false);
        // The parse was told not to throw, so a bad key shows up as a value that is not a string.
        if (!key.is_string()) {
            return std::nullopt;
        }
        at = skip_space(text, key_end);
        // The bound keeps the position inside the text, since substr throws when it starts past
        // the end.
        at = skip_space(text, std::min(at + 1, text.size()));  // past the colon
        const std::size_t end = value_end(text, at);
        members.push_back(JsonMemberText{key.get<std::string>(), text.substr(at, end - at)});
        at = skip_space(text, end);
        if (at < text.size() && text[at] == ',') {
            at = skip_space(text, at + 1);
        }
    }
    return members;
}

std::optional<std::string_view> member_text(const std::vector<JsonMemberText>& members,
                                            std::string_view key) {
    std::optional<std::string_view> found;
    // Goes through all members instead of stopping at the first match, which is what makes the
    // last repeat win.
    for (const auto& member : members) {
        if (member.key == key) {
            found = member.value;
        }
    }
    return found;
}

Result<nlohmann::json, JsonReadError> read_json(std::string_view text, std::size_t max_nesting) {
    KeyedBuilder builder(max_nesting);
    // False for a syntax error and for nesting past the limit alike; too_deep_at tells them apart.
    // Text left over after the value is an error as well.
    if (!nlohmann::json::sax_parse(text.begin(), text.end(), &builder)) {
        return err(std::move(builder.error()));
    }
    // root() returns a reference, so without the move the whole value would be copied.
    return std::move(builder.root());
}

Result<Json, JsonReadError> read_ordered_json(std::string_view text, std::size_t max_nesting,
                                              RepeatedKeys repeats) {
    OrderedBuilder builder(max_nesting, repeats);
    if (!Json::sax_parse(text.begin(), text.end(), &builder)) {
        return err(std::move(builder.error()));
    }
    return std::move(builder.root());
}

std::string json_reader_message(const std::exception& error) {
    std::string_view text = error.what();
    // Cuts only when the message opens with a bracket; otherwise a "] " inside quoted text would
    // be taken for the end of a tag.
    if (const auto end = text.find("] ");
        !text.empty() && text.front() == '[' && end != std::string_view::npos) {
        text.remove_prefix(end + 2);
    }
    // The message quotes what the reader last read, which may be most of the text.
    return excerpt(text);
}

}  // namespace vellumtrack::core
