// Opening folders and addresses with the system's default handler where the user's desktop has
// none registered: the failure names, in Japanese, what is missing.
#include <stdlib.h>

#include "desktop/opener.hpp"
#include "harness.hpp"

namespace vellumtrack::desktop::testing {
namespace {

// Folders of its own for every place where applications and their defaults are registered, all
// empty; set before the toolkit reads them.
class NoApplications {
  public:
    NoApplications() {
        char pattern[] = "/tmp/vt-opener-XXXXXX";
        root_ = ::mkdtemp(pattern);
        for (const char* name :
             {"XDG_DATA_HOME", "XDG_DATA_DIRS", "XDG_CONFIG_HOME", "XDG_CONFIG_DIRS"}) {
            std::filesystem::create_directories(root_ / name);
            ::setenv(name, (root_ / name).c_str(), 1);
        }
        std::filesystem::create_directories(folder());
    }
    NoApplications(const NoApplications&) = delete;
    NoApplications& operator=(const NoApplications&) = delete;
    ~NoApplications() {
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }

    std::filesystem::path folder() const { return root_ / "出力"; }

  private:
    std::filesystem::path root_;
};

TEST(GuiOpener, WithoutAHandlerTheFailureNamesWhatIsMissing) {
    NoApplications desktop;
    const std::string folder = desktop.folder().string();
    struct Case {
        std::function<Status()> open;
        std::string text;
    };
    const Case cases[] = {
        {[&] { return OpenerPlugin::open_path(folder); },
         "フォルダを開くファイルマネージャーが登録されていません: " + folder},
        {[] { return OpenerPlugin::open_url("https://example.org/help"); },
         "アドレスを開くウェブブラウザが登録されていません: https://example.org/help"},
        {[] { return OpenerPlugin::open_url("mailto:someone@example.org"); },
         "「mailto:」のアドレスを開くアプリケーションが登録されていません: "
         "mailto:someone@example.org"},
    };
    Harness h;
    std::vector<std::string> failures;
    h.setup = [&](App&) -> Status {
        for (const Case& c : cases) {
            const Status opened = c.open();
            failures.push_back(opened ? "opened" : opened.error().message);
        }
        h.finish();
        return {};
    };
    EXPECT_EQ(h.run(), 0);
    ASSERT_EQ(failures.size(), std::size(cases));
    for (std::size_t i = 0; i < failures.size(); ++i) {
        EXPECT_EQ(failures[i], cases[i].text);
    }
}

}  // namespace
}  // namespace vellumtrack::desktop::testing
