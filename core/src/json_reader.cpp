#include "json_reader.hpp"

#include <algorithm>
#include <map>
#include <utility>
#include <vector>

namespace vellumtrack::core {

namespace {

using Json = nlohmann::ordered_json;

// Builds the value as the library's parser would, each member appended without a lookup; the
// keys an object has seen are kept in its own frame only when repeats are merged.
class OrderedBuilder : public nlohmann::json_sax<Json> {
  public:
    OrderedBuilder(std::size_t max_nesting, RepeatedKeys repeats)
        : max_nesting_(max_nesting), repeats_(repeats) {}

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

    bool key(string_t& key) override {
        Frame& frame = stack_.back();
        frame.repeat_of.reset();
        if (repeats_ == RepeatedKeys::LastWins) {
            const std::size_t next = frame.node->get_ref<const Json::object_t&>().size();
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
                Json& slot = members.Container::operator[](*frame.repeat_of).second;
                slot = std::move(value);
                return &slot;
            }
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
        if (members.size() < members.capacity()) {
            return;
        }
        Json::object_t::Container grown;
        grown.reserve(std::max<std::size_t>(8, 2 * members.size()));
        for (auto& member : members) {
            grown.emplace_back(member.first, std::move(member.second));
        }
        members.Container::swap(grown);
    }

    bool put(Json&& value) {
        place(std::move(value));
        return true;
    }

    bool open(Json&& container) {
        ++opened_;
        if (++depth_ > max_nesting_) {
            error_.too_deep_at = opened_;
            return false;
        }
        Json* node = place(std::move(container));
        stack_.push_back(Frame{node, {}, {}, std::nullopt});
        return true;
    }

    bool close() {
        --depth_;
        stack_.pop_back();
        return true;
    }

    std::size_t max_nesting_;
    RepeatedKeys repeats_;
    Json root_;
    // A container's place stays put while it is open: its parent grows only after it closes.
    std::vector<Frame> stack_;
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

// Sees every token and keeps none; only the nesting is counted.
class Checker final : public nlohmann::json_sax<nlohmann::json> {
  public:
    explicit Checker(std::size_t max_nesting) : max_nesting_(max_nesting) {}

    JsonReadError& error() { return error_; }

    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t) override { return true; }
    bool number_unsigned(number_unsigned_t) override { return true; }
    bool number_float(number_float_t, const string_t&) override { return true; }
    bool string(string_t&) override { return true; }
    bool binary(binary_t&) override { return true; }
    bool key(string_t&) override { return true; }

    bool start_object(std::size_t) override { return open(); }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override { return open(); }
    bool end_array() override { return close(); }

    bool parse_error(std::size_t, const std::string&,
                     const nlohmann::json::exception& failure) override {
        error_.message = json_reader_message(failure);
        return false;
    }

  private:
    bool open() {
        ++opened_;
        if (++depth_ > max_nesting_) {
            error_.too_deep_at = opened_;
            return false;
        }
        return true;
    }

    bool close() {
        --depth_;
        return true;
    }

    std::size_t max_nesting_;
    std::size_t depth_ = 0;
    std::size_t opened_ = 0;
    JsonReadError error_;
};

bool is_json_space(char c) {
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
        if (depth == 0 && (c == '"' || c == ']' || c == '}')) {
            return at;
        }
    }
    return at;
}

}  // namespace

Status<JsonReadError> check_json(std::string_view text, std::size_t max_nesting) {
    Checker checker(max_nesting);
    if (!nlohmann::json::sax_parse(text.begin(), text.end(), &checker)) {
        return err(std::move(checker.error()));
    }
    return {};
}

std::optional<std::vector<JsonMemberText>> object_member_texts(std::string_view text) {
    std::size_t at = skip_space(text, 0);
    if (at >= text.size() || text[at] != '{') {
        return std::nullopt;
    }
    std::vector<JsonMemberText> members;
    at = skip_space(text, at + 1);
    while (at < text.size() && text[at] == '"') {
        const std::size_t key_end = string_end(text, at);
        // A key is short next to the message; reading it whole decodes its escapes.
        auto key = nlohmann::json::parse(text.substr(at, key_end - at), nullptr, false);
        if (!key.is_string()) {
            return std::nullopt;
        }
        at = skip_space(text, key_end);
        at = skip_space(text, at + 1);  // the colon
        const std::size_t end = value_end(text, at);
        members.push_back(JsonMemberText{key.get<std::string>(), text.substr(at, end - at)});
        at = skip_space(text, end);
        if (at < text.size() && text[at] == ',') {
            at = skip_space(text, at + 1);
        }
    }
    return members;
}

Result<nlohmann::json, JsonReadError> read_json(std::string_view text, std::size_t max_nesting) {
    KeyedBuilder builder(max_nesting);
    if (!nlohmann::json::sax_parse(text.begin(), text.end(), &builder)) {
        return err(std::move(builder.error()));
    }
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
    if (const auto end = text.find("] ");
        !text.empty() && text.front() == '[' && end != std::string_view::npos) {
        text.remove_prefix(end + 2);
    }
    return std::string(text);
}

}  // namespace vellumtrack::core
