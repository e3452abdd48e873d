// The page scripts as the program fills them, for the browser tests: they run exactly what the
// HiNotes window is sent.
//
//   page_script_filler bridge <request id> <body>   the bridge wrapper around <body>
//   page_script_filler call <request id> <operation> <arguments as JSON>
//                                                   the bridge wrapper around the contract call
//   page_script_filler probe                        the probe wrapper
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>

#include "page_script.hpp"
#include "shell.hpp"

int main(int argc, char** argv) {
    using namespace vellumtrack::app;
    auto scripts = read_page_scripts();
    if (!scripts) {
        std::cerr << scripts.error() << "\n";
        return 1;
    }
    const std::string_view kind = argc > 1 ? argv[1] : "";
    if (kind == "bridge" && argc == 4) {
        std::cout << bridge_script(scripts->bridge_wrapper, std::stoull(argv[2]), argv[3]);
        return 0;
    }
    if (kind == "call" && argc == 5) {
        const auto args =
            nlohmann::ordered_json::parse(argv[4], nullptr, /*allow_exceptions=*/false);
        if (args.is_discarded()) {
            std::cerr << "the arguments are no JSON\n";
            return 2;
        }
        std::cout << bridge_script(scripts->bridge_wrapper, std::stoull(argv[2]),
                                   contract_call_script(argv[3], args));
        return 0;
    }
    if (kind == "probe" && argc == 2) {
        std::cout << probe_script(scripts->probe_wrapper);
        return 0;
    }
    std::cerr << "usage: page_script_filler bridge <request id> <body> | call <request id> "
                 "<operation> <arguments> | probe\n";
    return 2;
}
