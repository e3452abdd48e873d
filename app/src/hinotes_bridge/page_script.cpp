#include "page_script.hpp"

#include <nlohmann/json.hpp>

#include "text.hpp"

namespace vellumtrack::app {

std::string js_string_literal(std::string_view text) {
    // Lossy first, so that the writer never meets bytes it would refuse.
    std::string literal = nlohmann::json(core::utf8_lossy(text)).dump();
    // JSON leaves these two raw, and older script engines end a string literal at them.
    literal = core::replace_all(literal, "\u2028", "\\u2028");
    return core::replace_all(literal, "\u2029", "\\u2029");
}

std::string contract_call_script(std::string_view operation, const nlohmann::ordered_json& args) {
    // ASCII alone: no line terminator reaches the script, and bytes that are not UTF-8 become
    // U+FFFD instead of failing the call.
    const std::string data =
        args.dump(-1, ' ', /*ensure_ascii=*/true, nlohmann::ordered_json::error_handler_t::replace);
    return "return contract.callOperation(document, " + js_string_literal(operation) + ", " + data +
           ");";
}

std::string with_reply_transport(std::string_view wrapper, std::string_view transport) {
    return core::replace_all(wrapper, "__REPLY_TRANSPORT__", transport);
}

std::string bridge_script(std::string_view wrapper, std::uint64_t request_id,
                          std::string_view body) {
    std::string script = core::replace_all(wrapper, "__REQUEST_ID__", std::to_string(request_id));
    script = core::replace_all(script, "__BRIDGE_TITLE_PREFIX__", kBridgeTitlePrefix);
    return core::replace_all(script, "__BODY__", body);
}

std::string probe_script(std::string_view wrapper) {
    return core::replace_all(wrapper, "__PROBE_TITLE_PREFIX__", kProbeTitlePrefix);
}

std::string script_for_origin(std::string_view origin, std::string_view script) {
    // A page names its origin without the scheme's default port.
    struct DefaultPort {
        std::string_view scheme;
        std::string_view port;
    };
    std::string page_origin(origin);
    for (const DefaultPort& known :
         {DefaultPort{"https://", ":443"}, DefaultPort{"http://", ":80"}}) {
        if (page_origin.starts_with(known.scheme) && page_origin.ends_with(known.port)) {
            page_origin.resize(page_origin.size() - known.port.size());
        }
    }
    // The line break keeps a closing line comment of the script from swallowing the brace.
    return "if (location.origin === " + js_string_literal(page_origin) + ") {\n" +
           std::string(script) + "\n}\n";
}

}  // namespace vellumtrack::app
