/*
 * Builds the failure page for two addresses and searches the returned HTML for fragments that must
 * or must not be there. The first address carries markup in its query and the second in its host,
 * so escaping is checked in the link as well as in the visible text.
 */
#include "site_failure_page.hpp"

#include <gtest/gtest.h>

namespace vellumtrack::app {
namespace {

TEST(SiteFailurePage, NamesTheSiteAndLoadsTheAddressAgainWithTheAddressEscaped) {
    const std::string page = site_failure_page_html("http://127.0.0.1:4173/note/n_1?a=1&b=\"<x>\"");
    EXPECT_NE(page.find("<html lang=\"ja\">"), std::string::npos);
    EXPECT_NE(page.find("<h1>HiNotes を表示できません</h1>"), std::string::npos);
    EXPECT_NE(page.find("HiNotes（127.0.0.1:4173）に接続できませんでした。"), std::string::npos)
        << page;
    EXPECT_NE(page.find("href=\"http://127.0.0.1:4173/note/n_1?a=1&amp;b=&quot;&lt;x&gt;&quot;\""
                        ">再読み込み</a>"),
              std::string::npos)
        << page;
    // The raw markup must be gone as well, since an escaped copy beside an unescaped one would
    // pass the check above.
    EXPECT_EQ(page.find("<x>"), std::string::npos);
    // A host that is not plain text stays text.
    const std::string odd = site_failure_page_html("https://<b>evil</b>/");
    EXPECT_NE(odd.find("HiNotes（&lt;b&gt;evil&lt;"), std::string::npos) << odd;
    EXPECT_EQ(odd.find("<b>"), std::string::npos);
}

}  // namespace
}  // namespace vellumtrack::app
