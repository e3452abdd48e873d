/*
 * Builds the complete HTML document for a page that did not load, from a fixed head and a body
 * made for the address. The address enters the markup twice, as its host in the message and whole
 * in the reload link, and passes through escaped both times. Styles are inline, so the page shows
 * even when nothing can be fetched.
 */
#include "site_failure_page.hpp"

namespace vellumtrack::app {

namespace {

// The page's own style: the main window's tokens, written out (it loads nothing).
constexpr std::string_view kHead = R"(<!doctype html>
<html lang="ja">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1.0">
<title>HiNotes を表示できません</title>
<style>
:root { color-scheme: light; }
* { box-sizing: border-box; }
body { margin: 0; min-height: 100vh; display: flex; align-items: center; justify-content: center;
  background: #f4f5f7; color: #1f2933;
  font: 13.5px/1.5 system-ui, "Segoe UI", "Yu Gothic UI", sans-serif; }
main { max-width: 560px; margin: 24px; padding: 20px 24px; background: #ffffff;
  border: 1px solid #e2e5ea; border-radius: 6px; }
h1 { margin: 0 0 12px; font-size: 1.25rem; }
p { margin: 0 0 12px; }
.hint { color: #5b6572; font-size: .88rem; }
.button { display: inline-block; padding: 8px 12px; border-radius: 6px; background: #0f766e;
  color: #ffffff; font-weight: 600; text-decoration: none; }
.button:hover { background: #0d655e; }
</style>
</head>
)";

// Replaces the characters that could end the text or the quoted attribute they stand in. One pass
// over the input means that the ampersands of inserted entities are not escaped again. Bytes of
// multi-byte UTF-8 characters never equal these ASCII codes and pass unchanged.
std::string escaped(std::string_view text) {
    std::string out;
    for (const char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&#39;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

// "host:port" of an absolute address; the address itself when it has none.
std::string_view host_of(std::string_view address) {
    const auto scheme_end = address.find("://");
    if (scheme_end == std::string_view::npos) {
        return address;
    }
    const std::string_view rest = address.substr(scheme_end + 3);
    return rest.substr(0, rest.find_first_of("/?#"));
}

}  // namespace

std::string site_failure_page_html(std::string_view address) {
    // The chain has to start from a std::string, since two string literals cannot be joined with
    // +.
    return std::string(kHead) + "<body>\n<main>\n<h1>HiNotes を表示できません</h1>\n" +
           "<p>HiNotes（" + escaped(host_of(address)) +
           "）に接続できませんでした。HiNotes が一時的に止まっているか、この PC がインターネットに"
           "つながっていない可能性があります。</p>\n"
           "<p>インターネットへの接続を確かめ、しばらく待ってから「再読み込み」を押してください。</"
           "p>\n"
           "<p><a class=\"button\" href=\"" +
           escaped(address) +
           "\">再読み込み</a></p>\n"
           "<p class=\"hint\">処理の実行中にこの画面になったときは、処理の結果がダッシュボードに"
           "表示されます。</p>\n"
           "</main>\n</body>\n</html>\n";
}

}  // namespace vellumtrack::app
