// The page scripts as the program fills them, for the browser tests: they run exactly what the
// HiNotes window is sent. One process serves a whole test file: started once per script, its
// loading of the program's libraries took most of a case's time on a busy machine.
//
// Reads one request a line from standard input, a JSON array of strings:
//   ["bridge", <request id>, <body>]             the bridge wrapper around <body>
//   ["call", <request id>, <operation>, <arguments as JSON>]
//                                                the bridge wrapper around the contract call
//   ["probe"]                                    the probe wrapper
// and answers each with one line, {"script": <text>} or {"error": <text>}.
#include <iostream>
#include <string>
#include <vector>

#include "page_script.hpp"
#include "shell.hpp"

namespace {

using namespace vellumtrack::app;
using Json = nlohmann::ordered_json;

Json fill(const PageScripts& scripts, const std::string& line) {
    const auto request = Json::parse(line, nullptr, /*allow_exceptions=*/false);
    std::vector<std::string> words;
    if (request.is_array()) {
        for (const auto& word : request) {
            if (!word.is_string()) {
                return {{"error", "a request holds strings only"}};
            }
            words.push_back(word.get<std::string>());
        }
    }
    const std::string kind = words.empty() ? "" : words[0];
    if (kind == "bridge" && words.size() == 3) {
        return {{"script", bridge_script(scripts.bridge_wrapper, std::stoull(words[1]), words[2])}};
    }
    if (kind == "call" && words.size() == 4) {
        const auto args = Json::parse(words[3], nullptr, /*allow_exceptions=*/false);
        if (args.is_discarded()) {
            return {{"error", "the arguments are no JSON"}};
        }
        return {{"script", bridge_script(scripts.bridge_wrapper, std::stoull(words[1]),
                                         contract_call_script(words[2], args))}};
    }
    if (kind == "probe" && words.size() == 1) {
        return {{"script", probe_script(scripts.probe_wrapper)}};
    }
    return {{"error", "not a request: " + line}};
}

}  // namespace

int main() {
    auto scripts = read_page_scripts();
    if (!scripts) {
        std::cerr << scripts.error() << "\n";
        return 1;
    }
    std::string line;
    while (std::getline(std::cin, line)) {
        std::cout << fill(*scripts, line).dump() << std::endl;
    }
    return 0;
}
