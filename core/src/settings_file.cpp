#include "settings_file.hpp"

#include <cerrno>

#include "diagnostic_log.hpp"
#include "failure_kind.hpp"
#include "file_io.hpp"
#include "settings_json.hpp"
#include "text.hpp"

namespace vellumtrack::core {

namespace fs = std::filesystem;

namespace {

// The system's own text goes to the log; the user reads the failure's kind.
SettingsError io_error(const fs::path& path, const IoError& error) {
    log_diagnostic("settings", path.string() + ": " + error.message());
    return {SettingsError::Kind::Io, io_failure_message(error)};
}

SettingsError json_error(std::string detail) {
    return {SettingsError::Kind::Json, std::move(detail)};
}

}  // namespace

Result<AppSettings, SettingsError> read_settings_file(const fs::path& path) {
    auto content = read_file(path);
    if (!content) {
        if (content.error() == std::errc::no_such_file_or_directory) {
            return default_app_settings();
        }
        return err(io_error(path, content.error()));
    }
    if (!is_valid_utf8(*content)) {
        return err(io_error(path, std::make_error_code(std::errc::illegal_byte_sequence)));
    }
    // The JSON parser would skip a byte-order mark silently; the file must not have one.
    if (content->starts_with("\xEF\xBB\xBF")) {
        return err(json_error("parse error at line 1, column 1: byte-order mark is not allowed"));
    }
    auto settings = parse_app_settings_json(*content);
    if (!settings) {
        return err(json_error(std::move(settings).error()));
    }
    return std::move(settings).value();
}

Result<std::string, SettingsError> encode_settings_file(const AppSettings& settings) {
    try {
        return app_settings_to_json(settings).dump(2);
    } catch (const nlohmann::ordered_json::exception& error) {
        // Only text that is not UTF-8 gets here; it is refused rather than altered.
        log_diagnostic("settings", error.what());
        return err(json_error("設定に UTF-8 でない文字列があるため保存できません"));
    }
}

Status<SettingsError> write_settings_file(const fs::path& path, const AppSettings& settings) {
    if (auto valid = validate_settings(settings); !valid) {
        return valid;
    }
    auto encoded = encode_settings_file(settings);
    if (!encoded) {
        return err(std::move(encoded).error());
    }
    const fs::path temp = fs::path(path).replace_extension("json.tmp");
    if (auto written = replace_file_via(path, temp, *encoded); !written) {
        return err(io_error(path, written.error()));
    }
    return {};
}

}  // namespace vellumtrack::core
