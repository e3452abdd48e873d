// Embedded assets: files compressed with Brotli at build time, linked into the executable and
// served on the private scheme vtapp://localhost/ (registered as secure). Each response carries
// its MIME type and the application's content security policy as a header.
//
// Embedding, from CMake (desktop/cmake/EmbedAssets.cmake):
//
//   vt_embed_assets(my_target DIR ${CMAKE_SOURCE_DIR}/frontend FUNCTION frontend_assets)
//
// compiles every file under DIR into my_target and declares, in the generated header
// "frontend_assets.hpp", the function `const vellumtrack::desktop::AssetTable&
// frontend_assets();`. Paths in the table are relative to DIR with '/' separators.
//
// Thread affinity: any thread; the table is read-only.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/error.hpp"

namespace vellumtrack::desktop {

inline constexpr std::string_view kAssetScheme = "vtapp";
inline constexpr std::string_view kAssetHost = "localhost";
inline constexpr std::string_view kAssetOrigin = "vtapp://localhost";

struct EmbeddedFile {
    std::string_view path;      // "index.html", "js/app.js"
    const unsigned char* data;  // Brotli stream
    std::size_t size;
};

class AssetTable {
  public:
    AssetTable() = default;
    explicit AssetTable(std::span<const EmbeddedFile> files) : files_(files.begin(), files.end()) {}

    const EmbeddedFile* find(std::string_view path) const;
    // The file's bytes, decompressed. Error when the path is unknown or the stream is damaged.
    Result<std::string> read(std::string_view path) const;
    std::vector<std::string_view> paths() const;
    bool empty() const { return files_.empty(); }

  private:
    std::vector<EmbeddedFile> files_;
};

// The MIME type for a file name, by its extension; "application/octet-stream" when unknown.
std::string_view mime_type_for(std::string_view path);

// The asset path that a URL of the private scheme names: "/" and "" give "index.html", a path
// ending in "/" gets "index.html" appended, percent escapes are decoded, query and fragment are
// dropped. nullopt for a URL of another origin, or a path that climbs out ("..") or holds NUL.
std::optional<std::string> asset_path_from_url(std::string_view url);

// The URL under which an asset path is served.
std::string asset_url(std::string_view path);

Result<std::string> brotli_decompress(const unsigned char* data, std::size_t size);

}  // namespace vellumtrack::desktop
