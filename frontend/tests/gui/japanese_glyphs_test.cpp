// Screencellss of the embedded page in a real WebKitGTK window, with a font configuration that
// holds only the fonts of one Debian package: the Japanese font that the program's package depends
// on draws every character of the interface in its Japanese form; without it the same check finds
// the characters undrawn (WebKit leaves a character that no font has blank).
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <cairo.h>

#include "desktop/native.hpp"
#include "embedded_page.hpp"

namespace {

namespace desktop = vellumtrack::desktop;
using nlohmann::json;
using namespace vellumtrack::frontend::testing;

// Interface words, and characters whose Japanese form differs from the Chinese one.
const char* const kCharacters[] = {"設", "定", "保", "存", "実", "行", "直", "骨"};
constexpr int kCharacterCount = 8;
constexpr int kCell = 64;

// A row of cells in a named font family and language; the first row takes the page's own.
struct Row {
    std::string family;
    std::string lang;
};

// Rows of cells at whole pixels, so that equal glyphs give equal pixels: the page's own font
// choice, then each named row. The page reports back once they are painted.
std::string cells_script(const std::vector<Row>& named) {
    json rows = json::array({nullptr});
    for (const auto& row : named) {
        rows.push_back({{"family", row.family}, {"lang", row.lang}});
    }
    json characters = json::array();
    for (const char* character : kCharacters) {
        characters.push_back(character);
    }
    return "(() => { const rows = " + rows.dump() + "; const characters = " + characters.dump() +
           "; const size = " + std::to_string(kCell) + R"(;
  rows.forEach((named, row) => characters.forEach((character, column) => {
    const cell = document.createElement('span');
    cell.textContent = character;
    Object.assign(cell.style, {position: 'fixed', left: `${column * size}px`, top: `${row * size}px`,
      width: `${size}px`, height: `${size}px`, fontSize: '32px', lineHeight: `${size}px`,
      background: '#fff', color: '#000', zIndex: '2147483647', overflow: 'hidden'});
    if (named) {
      cell.style.fontFamily = `"${named.family}"`;
      cell.lang = named.lang;
    }
    document.body.append(cell);
  }));
  document.fonts.ready.then(() => requestAnimationFrame(() => requestAnimationFrame(
    () => window.__VELLUMTRACK_IPC__.invoke('glyphs_painted'))));
})())";
}

// A font configuration of its own whose only fonts are the named package's.
class PackageFonts {
  public:
    explicit PackageFonts(const std::string& package) {
        char pattern[] = "/tmp/vellumtrack-fonts.XXXXXX";
        root_ = ::mkdtemp(pattern);
        std::filesystem::create_directories(root_ / "fonts");
        const std::string command = "dpkg-query --listfiles " + package + " 2>/dev/null";
        if (FILE* listing = ::popen(command.c_str(), "r")) {
            char line[4096];
            while (std::fgets(line, sizeof line, listing) != nullptr) {
                std::filesystem::path file(std::string(line, std::strcspn(line, "\n")));
                const auto extension = file.extension();
                if ((extension == ".ttc" || extension == ".otf" || extension == ".ttf") &&
                    std::filesystem::is_regular_file(file)) {
                    std::filesystem::create_symlink(file, root_ / "fonts" / file.filename());
                    ++count_;
                }
            }
            ::pclose(listing);
        }
        std::ofstream(root_ / "fonts.conf")
            << "<?xml version=\"1.0\"?>\n<!DOCTYPE fontconfig SYSTEM "
               "\"urn:fontconfig:fonts.dtd\">\n"
            << "<fontconfig><dir>" << (root_ / "fonts").string() << "</dir><cachedir>"
            << (root_ / "cache").string() << "</cachedir></fontconfig>\n";
        // Read by the page's web process when it starts, after this.
        ::setenv("FONTCONFIG_FILE", (root_ / "fonts.conf").c_str(), 1);
    }
    ~PackageFonts() {
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }

    int count() const { return count_; }

  private:
    std::filesystem::path root_;
    int count_ = 0;
};

// A cell's picture cut down to its ink, with its size in front, so that the same glyph compares
// equal wherever the line put it.
using Cell = std::vector<std::uint32_t>;

bool is_ink(std::uint32_t pixel) {
    return (pixel & 0xffffffu) != 0xffffffu;
}

Cell ink_of(const unsigned char* data, int stride, int left, int top) {
    auto pixel = [&](int x, int y) {
        return reinterpret_cast<const std::uint32_t*>(data + (top + y) * stride)[left + x];
    };
    int x0 = kCell, y0 = kCell, x1 = -1, y1 = -1;
    for (int y = 0; y < kCell; ++y) {
        for (int x = 0; x < kCell; ++x) {
            if (is_ink(pixel(x, y))) {
                x0 = std::min(x0, x);
                y0 = std::min(y0, y);
                x1 = std::max(x1, x);
                y1 = std::max(y1, y);
            }
        }
    }
    Cell cell{static_cast<std::uint32_t>(x1 - x0 + 1), static_cast<std::uint32_t>(y1 - y0 + 1)};
    for (int y = y0; y <= y1; ++y) {
        for (int x = x0; x <= x1; ++x) {
            cell.push_back(pixel(x, y));
        }
    }
    return cell;
}

// The screenshot's cells, row after row.
std::vector<Cell> cut_cells(cairo_surface_t* shot, int rows) {
    std::vector<Cell> cells;
    cairo_surface_flush(shot);
    const unsigned char* data = cairo_image_surface_get_data(shot);
    const int stride = cairo_image_surface_get_stride(shot);
    if (data == nullptr || cairo_image_surface_get_width(shot) < kCharacterCount * kCell ||
        cairo_image_surface_get_height(shot) < rows * kCell) {
        return cells;
    }
    for (int row = 0; row < rows; ++row) {
        for (int column = 0; column < kCharacterCount; ++column) {
            cells.push_back(ink_of(data, stride, column * kCell, row * kCell));
        }
    }
    return cells;
}

// The cells of the page booted in the main window with the rows drawn over it.
std::vector<Cell> screenshot(const std::vector<Row>& families) {
    auto options = embedded_page_options({json::parse(R"({
      "identifier": "glyph-test", "windows": ["main"], "pages": { "local": true },
      "allow": ["glyphs_painted"]
    })")},
                                         "glyphtest");
    std::vector<Cell> cells;
    const int rows = static_cast<int>(families.size()) + 1;
    struct Context {
        std::vector<Cell>* cells;
        int rows;
        desktop::App* app;
    } context{&cells, rows, nullptr};
    Watchdog watchdog;
    options.on_invoke = [&](desktop::Invocation& call) {
        // Everything the page asks for but the report is refused: its cells are all that counts.
        if (call.command != "glyphs_painted") {
            return false;
        }
        call.responder.resolve(nullptr);
        webkit_web_view_get_snapshot(
            desktop::native::web_view(call.window), WEBKIT_SNAPSHOT_REGION_VISIBLE,
            WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
            +[](GObject* view, GAsyncResult* answer, gpointer data) {
                auto* ctx = static_cast<Context*>(data);
                cairo_surface_t* shot =
                    webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(view), answer, nullptr);
                if (shot != nullptr) {
                    *ctx->cells = cut_cells(shot, ctx->rows);
                    cairo_surface_destroy(shot);
                }
                ctx->app->exit(0);
            },
            &context);
        return true;
    };
    options.setup = [&](desktop::App& app) -> desktop::Status {
        context.app = &app;
        watchdog.start(app);
        auto window = main_page_window();
        const std::string script = cells_script(families);
        window.on_page_load = [script](desktop::Window page, const desktop::PageLoadEvent& event) {
            if (event.kind == desktop::PageLoad::Finished) {
                page.eval(script);
            }
        };
        return app.create_window(std::move(window)) ? desktop::Status{}
                                                    : desktop::err(desktop::Error{"no window"});
    };

    desktop::App app(std::move(options));
    static char name[] = "frontend_glyph_tests";
    static char* argv[] = {name, nullptr};
    EXPECT_EQ(app.run(1, argv), 0);
    EXPECT_FALSE(watchdog.fired()) << "the page was not painted in time";
    return cells;
}

std::size_t distinct(const std::vector<Cell>& cells, int row) {
    return std::set<Cell>(cells.begin() + row * kCharacterCount,
                          cells.begin() + (row + 1) * kCharacterCount)
        .size();
}

bool has_ink(const Cell& cell) {
    std::size_t dark = 0;
    for (std::size_t i = 2; i < cell.size(); ++i) {
        dark += (cell[i] & 0xffu) < 0x80u ? 1 : 0;
    }
    return dark > 20;
}

TEST(JapaneseGlyphs, TheDeclaredFontDrawsEveryCharacterInItsJapaneseForm) {
    PackageFonts fonts(VT_JAPANESE_FONT_PACKAGE);
    ASSERT_GT(fonts.count(), 0) << VT_JAPANESE_FONT_PACKAGE
                                << " is not installed: run bash scripts/install-deps.sh";
    // The same font file serves both; the language picks the forms.
    const auto cells = screenshot({{"Noto Sans CJK JP", "ja"}, {"Noto Sans CJK SC", "zh-Hans"}});
    ASSERT_EQ(cells.size(), 3u * kCharacterCount);
    EXPECT_EQ(distinct(cells, 0), static_cast<std::size_t>(kCharacterCount));
    int differs_from_chinese = 0;
    for (int i = 0; i < kCharacterCount; ++i) {
        SCOPED_TRACE(kCharacters[i]);
        EXPECT_TRUE(has_ink(cells[i]));
        EXPECT_TRUE(cells[i] == cells[kCharacterCount + i]) << "not the Japanese form";
        differs_from_chinese += cells[kCharacterCount + i] != cells[2 * kCharacterCount + i];
    }
    // The check can tell the forms apart: some characters differ in their Chinese forms.
    EXPECT_GT(differs_from_chinese, 0);
}

TEST(JapaneseGlyphs, WithoutItTheSameCheckFindsNoJapaneseGlyph) {
    PackageFonts fonts("fonts-dejavu-core");
    ASSERT_GT(fonts.count(), 0)
        << "fonts-dejavu-core is not installed: run bash scripts/install-deps.sh";
    const auto cells = screenshot({});
    ASSERT_EQ(cells.size(), static_cast<std::size_t>(kCharacterCount));
    EXPECT_LT(distinct(cells, 0), static_cast<std::size_t>(kCharacterCount));
    EXPECT_FALSE(has_ink(cells[0]));
}

}  // namespace
