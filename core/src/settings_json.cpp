/*
 * Converts the settings records to and from JSON through one table of members per record type.
 * Each table entry pairs a key with a read and a write function, so the same table drives
 * Reader::read_record on the way in and record_to_json on the way out. Nested records go through
 * their own tables by way of the read_value and to_json_value overloads. The first fault stops a
 * read, and its message travels up in the Reader to the function that made it. Text is parsed into
 * a document first, with repeated keys kept, and then takes the same path as a value that arrives
 * already parsed.
 */
#include "settings_json.hpp"

#include <algorithm>
#include <functional>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "json_reader.hpp"

namespace vellumtrack::core {

namespace {

using Json = nlohmann::ordered_json;

// As deep as answers from the HiNotes page may nest; deeper settings are no settings.
constexpr std::size_t kMaxNesting = 128;

// Extends a JSON pointer by one key. "~" and "/" have a meaning of their own in a pointer, so they
// are escaped: key "a/b" under "/schedule" gives "/schedule/a~1b".
std::string child_pointer(const std::string& parent, std::string_view key) {
    std::string out = parent + "/";
    for (char c : key) {
        if (c == '~') {
            out += "~0";
        } else if (c == '/') {
            out += "~1";
        } else {
            out += c;
        }
    }
    return out;
}

// Array elements are addressed by their index from 0, as in "/resummary_templates/0".
std::string child_pointer(const std::string& parent, std::size_t index) {
    return parent + "/" + std::to_string(index);
}

// Booleans and numbers are shown with their value; strings, arrays and objects are named by type
// alone, so their content stays out of the messages.
std::string describe(const Json& value) {
    switch (value.type()) {
        case Json::value_t::null:
            return "null";
        case Json::value_t::boolean:
            return std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned:
            return "integer `" + value.dump() + "`";
        case Json::value_t::number_float:
            return "floating point `" + value.dump() + "`";
        case Json::value_t::string:
            return "string";
        case Json::value_t::array:
            return "array";
        case Json::value_t::object:
            return "object";
        case Json::value_t::binary:
        case Json::value_t::discarded:
            break;
    }
    return "value";
}

// Declared ahead because the read function in Member takes a Reader, whose read_record in turn
// takes Members.
class Reader;

// One row of a record's table. The position of a row matters too: it sets the order of writing and
// the element that fills the field when the record comes as an array.
template <class Record>
struct Member {
    std::string_view key;
    std::function<bool(Reader&, const Json&, const std::string&, Record&)> read;
    std::function<Json(const Record&)> write;
};

Json to_json_value(std::uint32_t value) {
    return value;
}
Json to_json_value(bool value) {
    return value;
}
Json to_json_value(const std::string& value) {
    return value;
}
// An absent value is written as null instead of being left out, so the key is still in the output;
// read_value turns the null back into an absent value.
Json to_json_value(const std::optional<std::string>& value) {
    return value ? Json(*value) : Json(nullptr);
}
Json to_json_value(ResummaryEngine engine) {
    return std::string(resummary_engine_text(engine));
}
// Declared ahead because the list overload below calls the template one, while the bodies need the
// member tables defined further down.
Json to_json_value(const HiNotesSummaryConditions& value);
Json to_json_value(const ScheduleSettings& value);
Json to_json_value(const ResummaryTemplate& value);
Json to_json_value(const std::vector<ResummaryTemplate>& value) {
    Json list = Json::array();
    for (const auto& item : value) {
        list.push_back(to_json_value(item));
    }
    return list;
}

// Reads typed values out of a parsed document. A read that returns false has left its message in
// error_, and callers pass the false straight up without another read, so the first fault is the
// one reported. error() has a meaning only after a false.
class Reader {
  public:
    const std::string& error() const { return error_; }

    bool read_value(const Json& v, const std::string& at, std::uint32_t& out) {
        // Unsigned must be tested before integer, since is_number_integer is true for both kinds.
        // 4294967295 is accepted, 4294967296 is refused as out of range, and 5.0 is a floating
        // point value and so a type error.
        if (v.is_number_unsigned()) {
            const auto number = v.get<std::uint64_t>();
            if (number > std::numeric_limits<std::uint32_t>::max()) {
                return fail(at, "invalid value: " + describe(v) + ", expected u32");
            }
            out = static_cast<std::uint32_t>(number);
            return true;
        }
        if (v.is_number_integer()) {
            // The value is stored as signed here, so a negative number such as -1 falls through to
            // the refusal.
            if (v.get<std::int64_t>() == 0) {  // "-0"
                out = 0;
                return true;
            }
            return fail(at, "invalid value: " + describe(v) + ", expected u32");
        }
        return type_error(v, at, "u32");
    }
    bool read_value(const Json& v, const std::string& at, bool& out) {
        if (!v.is_boolean()) {
            return type_error(v, at, "a boolean");
        }
        out = v.get<bool>();
        return true;
    }
    bool read_value(const Json& v, const std::string& at, std::string& out) {
        if (!v.is_string()) {
            return type_error(v, at, "a string");
        }
        out = v.get<std::string>();
        return true;
    }
    bool read_value(const Json& v, const std::string& at, std::optional<std::string>& out) {
        // An explicit null clears the value, whereas a missing member never gets here and keeps
        // what the record held.
        if (v.is_null()) {
            out.reset();
            return true;
        }
        if (!v.is_string()) {
            return type_error(v, at, "a string or null");
        }
        out = v.get<std::string>();
        return true;
    }
    bool read_value(const Json& v, const std::string& at, ResummaryEngine& out) {
        if (!v.is_string()) {
            return type_error(v, at, "a string");
        }
        // Anything but the exact Codex text selects the OpenAI engine.
        out = v.get_ref<const std::string&>() == "codex_cli" ? ResummaryEngine::CodexCli
                                                             : ResummaryEngine::OpenaiApi;
        return true;
    }
    // These three are defined after the member tables that they hand to read_fresh.
    bool read_value(const Json& v, const std::string& at, HiNotesSummaryConditions& out);
    bool read_value(const Json& v, const std::string& at, ScheduleSettings& out);
    bool read_value(const Json& v, const std::string& at, ResummaryTemplate& out);
    bool read_value(const Json& v, const std::string& at, std::vector<ResummaryTemplate>& out) {
        if (!v.is_array()) {
            return type_error(v, at, "an array of templates");
        }
        // Elements are gathered aside, so a bad one leaves `out` as it was, and a good list
        // replaces the default templates instead of adding to them. An empty array is accepted
        // here and gives an empty list, which validate_settings then refuses because no template
        // can be the selected one.
        std::vector<ResummaryTemplate> list;
        for (std::size_t i = 0; i < v.size(); ++i) {
            ResummaryTemplate item;
            if (!read_value(v[i], child_pointer(at, i), item)) {
                return false;
            }
            list.push_back(std::move(item));
        }
        out = std::move(list);
        return true;
    }

    // Object or array form; members the value does not give keep what `out` holds. A parsed
    // file's objects hold every member as written, so a recognised key given twice is seen here.
    template <class Record>
    bool read_record(const Json& v, const std::string& at, std::string_view name,
                     const std::vector<Member<Record>>& members, Record& out) {
        if (v.is_object()) {
            // One flag per table row, so that a repeat is noticed whatever other keys stand
            // between the two.
            std::vector<bool> given(members.size(), false);
            for (auto it = v.begin(); it != v.end(); ++it) {
                const auto member = std::find_if(members.begin(), members.end(),
                                                 [&](const auto& m) { return m.key == it.key(); });
                // Unknown keys are skipped before the repeat check, so they may occur more than
                // once.
                if (member == members.end()) {
                    continue;
                }
                const auto index = static_cast<std::size_t>(member - members.begin());
                if (given[index]) {
                    // The pointer names the object that holds the repeat, not the member; at the
                    // top level it is empty and the message carries no position.
                    return fail(at, "duplicate field `" + it.key() + "`");
                }
                given[index] = true;
                // Writes straight into `out`, so a failure further on leaves it partly filled. The
                // callers therefore pass a record they drop on failure.
                if (!member->read(*this, it.value(), child_pointer(at, it.key()), out)) {
                    return false;
                }
            }
            return true;
        }
        if (v.is_array()) {
            // In array form the elements fill the members by position. For ScheduleSettings,
            // [true] sets `enabled` and leaves `time` as it was, while three elements are refused
            // with "invalid length 3, expected struct ScheduleSettings with 2 elements".
            if (v.size() > members.size()) {
                return fail(at, "invalid length " + std::to_string(v.size()) +
                                    ", expected struct " + std::string(name) + " with " +
                                    std::to_string(members.size()) + " elements");
            }
            for (std::size_t i = 0; i < v.size(); ++i) {
                if (!members[i].read(*this, v[i], child_pointer(at, i), out)) {
                    return false;
                }
            }
            return true;
        }
        return type_error(v, at, "struct " + std::string(name));
    }

    // A nested record starts from its own defaults; `out` changes only when the read succeeds.
    template <class Record>
    bool read_fresh(const Json& v, const std::string& at, std::string_view name,
                    const std::vector<Member<Record>>& members, Record fresh, Record& out) {
        // Members not given come from `fresh`, not from the former value of `out`: a summary
        // object with just "language" gets the default template and model.
        if (!read_record(v, at, name, members, fresh)) {
            return false;
        }
        out = std::move(fresh);
        return true;
    }

  private:
    // Returns false so that a caller can record the fault and leave in one statement. A string in
    // wait_minutes gives "invalid type: string, expected u32 at /wait_minutes".
    bool fail(const std::string& at, std::string message) {
        error_ = at.empty() ? std::move(message) : std::move(message) + " at " + at;
        return false;
    }
    bool type_error(const Json& v, const std::string& at, const std::string& expected) {
        return fail(at, "invalid type: " + describe(v) + ", expected " + expected);
    }

    std::string error_;
};

// Ties a key to a field. The field's type picks the read_value and to_json_value overloads at
// compile time, so a field of a new type needs one of each, declared above this point. The key is
// kept as a view and must outlive the table, which string literals do.
template <class Record, class T>
Member<Record> member(std::string_view key, T Record::*field) {
    return {
        key,
        [field](Reader& reader, const Json& v, const std::string& at, Record& out) {
            return reader.read_value(v, at, out.*field);
        },
        [field](const Record& record) { return to_json_value(record.*field); },
    };
}

// The table is built at the first call and shared afterwards. Its row order is the order of the
// written members and of the array form, as for the tables below.
const std::vector<Member<HiNotesSummaryConditions>>& summary_members() {
    static const std::vector<Member<HiNotesSummaryConditions>> members = {
        member("template", &HiNotesSummaryConditions::template_name),
        member("language", &HiNotesSummaryConditions::language),
        member("model", &HiNotesSummaryConditions::model),
    };
    return members;
}

const std::vector<Member<ScheduleSettings>>& schedule_members() {
    static const std::vector<Member<ScheduleSettings>> members = {
        member("enabled", &ScheduleSettings::enabled),
        member("time", &ScheduleSettings::time),
    };
    return members;
}

const std::vector<Member<ResummaryTemplate>>& template_members() {
    static const std::vector<Member<ResummaryTemplate>> members = {
        member("id", &ResummaryTemplate::id),
        member("name", &ResummaryTemplate::name),
        member("system_instructions", &ResummaryTemplate::system_instructions),
        member("prompt_body", &ResummaryTemplate::prompt_body),
    };
    return members;
}

// A field of AppSettings without a row here would be neither read nor saved: its key would be
// skipped as unknown and the default would return at each load. Moving a row changes the layout of
// the file and the meaning of the array form.
const std::vector<Member<AppSettings>>& app_settings_members() {
    static const std::vector<Member<AppSettings>> members = {
        member("wait_minutes", &AppSettings::wait_minutes),
        member("output_root", &AppSettings::output_root),
        member("hinotes_summary", &AppSettings::hinotes_summary),
        member("openai_model", &AppSettings::openai_model),
        member("auto_transfer_confirmed", &AppSettings::auto_transfer_confirmed),
        member("schedule", &AppSettings::schedule),
        member("setup_completed", &AppSettings::setup_completed),
        member("max_notes_per_run", &AppSettings::max_notes_per_run),
        member("max_notes_per_run_unlimited", &AppSettings::max_notes_per_run_unlimited),
        member("resummary_templates", &AppSettings::resummary_templates),
        member("selected_resummary_template_id", &AppSettings::selected_resummary_template_id),
        member("hide_hinotes_window", &AppSettings::hide_hinotes_window),
        member("resummary_output_root", &AppSettings::resummary_output_root),
        member("export_file_name_template", &AppSettings::export_file_name_template),
        member("resummary_file_name_template", &AppSettings::resummary_file_name_template),
        member("resummary_engine", &AppSettings::resummary_engine),
        member("codex_model", &AppSettings::codex_model),
        member("codex_executable_path", &AppSettings::codex_executable_path),
        member("codex_mode_acknowledged", &AppSettings::codex_mode_acknowledged),
    };
    return members;
}

// ordered_json keeps the order of insertion, so the members come out in table order and not sorted
// by key.
template <class Record>
Json record_to_json(const Record& record, const std::vector<Member<Record>>& members) {
    Json object = Json::object();
    for (const auto& m : members) {
        object[std::string(m.key)] = m.write(record);
    }
    return object;
}

Json to_json_value(const HiNotesSummaryConditions& value) {
    return record_to_json(value, summary_members());
}
Json to_json_value(const ScheduleSettings& value) {
    return record_to_json(value, schedule_members());
}
Json to_json_value(const ResummaryTemplate& value) {
    return record_to_json(value, template_members());
}

bool Reader::read_value(const Json& v, const std::string& at, HiNotesSummaryConditions& out) {
    return read_fresh(v, at, "HiNotesSummaryConditions", summary_members(),
                      default_hinotes_summary_conditions(), out);
}

bool Reader::read_value(const Json& v, const std::string& at, ScheduleSettings& out) {
    return read_fresh(v, at, "ScheduleSettings", schedule_members(), ScheduleSettings{}, out);
}

bool Reader::read_value(const Json& v, const std::string& at, ResummaryTemplate& out) {
    return read_fresh(v, at, "ResummaryTemplate", template_members(), ResummaryTemplate{}, out);
}

// Starts from the full defaults and lets the document overwrite what it gives, so an empty object
// yields the default record. The values are checked for type and integer range here, not by
// validate_settings. On failure the half-filled record is dropped and the message alone is
// returned.
Result<AppSettings, std::string> read_app_settings(const Json& value) {
    Reader reader;
    AppSettings settings = default_app_settings();
    if (!reader.read_record(value, "", "AppSettings", app_settings_members(), settings)) {
        return err(reader.error());
    }
    return settings;
}

// "line L, column C" of the `ordinal`-th opening bracket outside strings, in the reader's way
// of counting (both from 1, columns in bytes).
std::string bracket_position(std::string_view text, std::size_t ordinal) {
    std::size_t line = 1;
    std::size_t column = 0;
    bool in_string = false;
    bool escaped = false;
    for (const char c : text) {
        // Counted before the line feed test, which resets it to 0, so the first character of the
        // next line gets column 1.
        ++column;
        if (c == '\n') {
            ++line;
            column = 0;
        } else if (in_string) {
            // The character after a backslash is passed over, so an escaped quote does not end the
            // string and brackets behind it are still taken as text.
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                in_string = false;
            }
        } else if (c == '"') {
            in_string = true;
        } else if ((c == '[' || c == '{') && --ordinal == 0) {
            break;
        }
    }
    return "line " + std::to_string(line) + ", column " + std::to_string(column);
}

}  // namespace

Result<AppSettings, std::string> app_settings_from_json(const Json& value) {
    return read_app_settings(value);
}

Result<ScheduleSettings, std::string> schedule_settings_from_json(const Json& value) {
    Reader reader;
    // The root pointer is empty, so a fault in the time is reported at "/time", without the
    // "/schedule" that a whole record would show.
    ScheduleSettings schedule;
    if (!reader.read_value(value, "", schedule)) {
        return err(reader.error());
    }
    return schedule;
}

std::string describe_json_value(const Json& value) {
    return describe(value);
}

Result<AppSettings, std::string> parse_app_settings_json(std::string_view text) {
    // Repeats stay in the document, for the reader to refuse those of recognised keys.
    auto document = read_ordered_json(text, kMaxNesting, RepeatedKeys::Kept);
    if (!document) {
        // Too deep nesting is reported by the ordinal of a bracket, which is turned into a line
        // and column by going through the text again. Other parse errors pass on the message they
        // came with.
        if (const auto ordinal = document.error().too_deep_at) {
            return err("recursion limit exceeded at " + bracket_position(text, *ordinal));
        }
        return err(std::move(document).error().message);
    }
    return read_app_settings(*document);
}

Json app_settings_to_json(const AppSettings& settings) {
    return record_to_json(settings, app_settings_members());
}

Json hinotes_summary_to_json(const HiNotesSummaryConditions& summary) {
    return to_json_value(summary);
}

Json schedule_settings_to_json(const ScheduleSettings& schedule) {
    return to_json_value(schedule);
}

Json resummary_template_to_json(const ResummaryTemplate& resummary_template) {
    return to_json_value(resummary_template);
}

// The Codex text must stay the same as the one the Reader compares with, or a saved Codex choice
// would load as the OpenAI engine.
std::string_view resummary_engine_text(ResummaryEngine engine) {
    return engine == ResummaryEngine::CodexCli ? "codex_cli" : "openai_api";
}

std::string compact_json(const Json& value) {
    // The -1 asks for no indentation and the false leaves Japanese text unescaped. The replace
    // handler makes the difference from the settings file, whose dump throws on text that is not
    // UTF-8.
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

void write_app_settings_json(const AppSettings& settings, std::string& out) {
    const std::string object = compact_json(app_settings_to_json(settings));
    // Drops the first and last character, which are the braces: {"a":1} has 7 characters, and the
    // 5 from index 1 are "a":1. No comma is added at either end, so the caller sets those between
    // these members and its own.
    out.append(object, 1, object.size() - 2);
}

void write_hinotes_summary_json(const HiNotesSummaryConditions& summary, std::string& out) {
    out += compact_json(hinotes_summary_to_json(summary));
}

void write_schedule_settings_json(const ScheduleSettings& schedule, std::string& out) {
    out += compact_json(schedule_settings_to_json(schedule));
}

void write_resummary_template_json(const ResummaryTemplate& resummary_template, std::string& out) {
    out += compact_json(resummary_template_to_json(resummary_template));
}

void write_resummary_engine(ResummaryEngine engine, std::string& out) {
    // Passing the text through JSON adds the quotes that make it a complete value.
    out += compact_json(Json(std::string(resummary_engine_text(engine))));
}

}  // namespace vellumtrack::core
