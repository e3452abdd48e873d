/*
 * Serves files embedded in the program in Brotli-compressed form. asset_path_from_url turns a
 * local page URL into a checked relative path, AssetTable::read looks that kind of path up and
 * unpacks the data, and mime_type_for derives a content type from the file extension. asset_url
 * goes the other way, from path to URL. Paths in the table are compared exactly, so they have to
 * be written in the form asset_path_from_url produces, without a leading slash.
 */
#include "desktop/assets.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>

#include <brotli/decode.h>

#include "desktop/acl.hpp"
#include "desktop/url_pattern.hpp"

namespace vellumtrack::desktop {
namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    // The cast to unsigned char matters: tolower is undefined for negative values, which bytes
    // above 0x7f can have as plain char.
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    return -1;
}

// Turns "%41" into "A" and fails on a cut or non-hex escape such as "%4" or "%zz". A "+" stays a
// plus sign.
std::optional<std::string> percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%') {
            if (i + 2 >= text.size()) {
                return std::nullopt;
            }
            int hi = hex_value(text[i + 1]);
            int lo = hex_value(text[i + 2]);
            if (hi < 0 || lo < 0) {
                return std::nullopt;
            }
            out.push_back(static_cast<char>(hi * 16 + lo));
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

}  // namespace

// Linear search with an exact, case-sensitive comparison. Null means there is no such file.
const EmbeddedFile* AssetTable::find(std::string_view path) const {
    for (const auto& file : files_) {
        if (file.path == path) {
            return &file;
        }
    }
    return nullptr;
}

// Unpacks the data anew on each call; nothing is cached here.
Result<std::string> AssetTable::read(std::string_view path) const {
    const EmbeddedFile* file = find(path);
    if (!file) {
        return err(Error{"no embedded asset \"" + std::string(path) + "\""});
    }
    auto bytes = brotli_decompress(file->data, file->size);
    if (!bytes) {
        return err(Error{"the embedded asset \"" + std::string(path) +
                         "\" is damaged: " + bytes.error().message});
    }
    return bytes;
}

std::vector<std::string_view> AssetTable::paths() const {
    std::vector<std::string_view> out;
    for (const auto& file : files_) {
        out.push_back(file.path);
    }
    return out;
}

std::string_view mime_type_for(std::string_view path) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 22> kTypes{{
        {".html", "text/html"},       {".htm", "text/html"},         {".js", "text/javascript"},
        {".mjs", "text/javascript"},  {".css", "text/css"},          {".json", "application/json"},
        {".map", "application/json"}, {".txt", "text/plain"},        {".svg", "image/svg+xml"},
        {".png", "image/png"},        {".jpg", "image/jpeg"},        {".jpeg", "image/jpeg"},
        {".gif", "image/gif"},        {".webp", "image/webp"},       {".ico", "image/x-icon"},
        {".woff", "font/woff"},       {".woff2", "font/woff2"},      {".ttf", "font/ttf"},
        {".otf", "font/otf"},         {".wasm", "application/wasm"}, {".xml", "application/xml"},
        {".pdf", "application/pdf"},
    }};
    // Cutting off the directories first keeps a dot in a folder name from counting: "v1.2/readme"
    // has no extension and gets the fallback type.
    auto slash = path.rfind('/');
    std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    auto dot = name.rfind('.');
    if (dot == std::string_view::npos) {
        return "application/octet-stream";
    }
    // Lower-cased so that "LOGO.PNG" finds ".png"; the table itself must therefore stay in lower
    // case.
    std::string ext(name.substr(dot));
    std::transform(ext.begin(), ext.end(), ext.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    for (const auto& [suffix, type] : kTypes) {
        if (suffix == ext) {
            return type;
        }
    }
    return "application/octet-stream";
}

std::optional<std::string> asset_path_from_url(std::string_view url) {
    if (!is_local_page(url)) {
        return std::nullopt;
    }
    auto parts = parse_url(url);
    // parts needs no test, since is_local_page has just parsed the same URL. Decoding must come
    // before the checks below, otherwise "%2e%2e" would pass as a plain name instead of being seen
    // as "..".
    auto decoded = percent_decode(parts->path);
    if (!decoded || decoded->find('\0') != std::string::npos ||
        decoded->find('\\') != std::string::npos) {
        return std::nullopt;
    }
    std::string path = *decoded;
    while (path.starts_with("/")) {
        path.erase(0, 1);
    }
    // A folder stands for its index page: "/" gives "index.html" and "/docs/" gives
    // "docs/index.html".
    if (path.empty() || path.ends_with("/")) {
        path += "index.html";
    }
    // Every segment must be a plain name: no "", ".", "..".
    std::size_t start = 0;
    // For "a/../b" the segments are "a" and then "..", which ends the walk with no path. A doubled
    // slash inside the path, as in "a//b", fails through its empty segment.
    while (start <= path.size()) {
        auto end = path.find('/', start);
        std::string_view segment =
            std::string_view(path).substr(start, end == std::string::npos ? end : end - start);
        if (segment.empty() || segment == "." || segment == "..") {
            return std::nullopt;
        }
        if (end == std::string::npos) {
            break;
        }
        start = end + 1;
    }
    return path;
}

std::string asset_url(std::string_view path) {
    while (path.starts_with("/")) {
        path.remove_prefix(1);
    }
    return std::string(kAssetOrigin) + "/" + std::string(path);
}

// Unpacks one complete stream in steps of up to 64 KiB. All input is handed over at the start, so
// the loop repeats only while output is pending; a decoder that asks for more input has met a
// truncated stream.
Result<std::string> brotli_decompress(const unsigned char* data, std::size_t size) {
    BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    if (!state) {
        return err(Error{"out of memory"});
    }
    std::string out;
    std::array<uint8_t, 65536> buffer{};
    const uint8_t* next_in = data;
    std::size_t available_in = size;
    BrotliDecoderResult result;
    do {
        uint8_t* next_out = buffer.data();
        std::size_t available_out = buffer.size();
        result = BrotliDecoderDecompressStream(state, &available_in, &next_in, &available_out,
                                               &next_out, nullptr);
        // available_out is the room left over, so the difference is the number of bytes written in
        // this round.
        out.append(reinterpret_cast<const char*>(buffer.data()), buffer.size() - available_out);
    } while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
    std::string message;
    if (result == BROTLI_DECODER_RESULT_ERROR) {
        message = BrotliDecoderErrorString(BrotliDecoderGetErrorCode(state));
    } else if (result != BROTLI_DECODER_RESULT_SUCCESS || available_in != 0) {
        // Success with input left over also counts as damage: the data must end exactly where the
        // stream ends.
        message = "truncated or trailing data";
    }
    // The error code is read from the state, so the message has to be built before this call. Both
    // outcomes pass through here, which frees the decoder once.
    BrotliDecoderDestroyInstance(state);
    if (!message.empty()) {
        return err(Error{message});
    }
    return out;
}

}  // namespace vellumtrack::desktop
