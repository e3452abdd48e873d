/*
 * Checks how a chosen output folder is accepted: it is created if needed, tried with a probe file
 * that must be gone afterwards, and answered as a path or as a text for the user. The other half
 * is the folder the dialog opens on, read from the saved settings with the home folder as
 * fallback. Everything happens on the real file system in a folder made for each test, since
 * links, permissions and odd path bytes are the point.
 */
#include "output_folder.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "settings_json.hpp"

namespace vellumtrack::app {
namespace {

namespace fs = std::filesystem;

class OutputFolderTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "vt-output-folder-XXXXXX").string();
        // mkdtemp writes the final name over the X characters, so `pattern` holds the real path
        // only after this call.
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        root_ = pattern;
    }
    void TearDown() override {
        std::error_code ignored;
        // Gives the owner's bits back to the root folder only, not to those below. Errors are
        // ignored so that cleaning up cannot throw.
        fs::permissions(root_, fs::perms::owner_all, fs::perm_options::add, ignored);
        fs::remove_all(root_, ignored);
    }

    static void write_file(const fs::path& path, const std::string& text) {
        std::ofstream(path, std::ios::binary) << text;
    }
    static std::string read_file(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    // Looks at the entry itself. A plain exists() follows links and would report a dangling link
    // left at the probe name as absent.
    static bool entry_exists(const fs::path& path) { return fs::exists(fs::symlink_status(path)); }

    fs::path root_;
};

core::Result<std::optional<std::string>, std::string> choose(const fs::path& folder) {
    return answer_output_folder_choice({FolderDialogAnswer::Kind::LocalPath, folder});
}

TEST_F(OutputFolderTest, CancelAnswersNullAndNotLocalAnswersItsText) {
    // A real path comes along with the cancel to show that it is ignored: no probe is written
    // there and no path is answered.
    auto cancelled = answer_output_folder_choice({FolderDialogAnswer::Kind::Cancelled, root_});
    ASSERT_TRUE(cancelled.ok());
    EXPECT_EQ(*cancelled, std::nullopt);
    EXPECT_TRUE(fs::is_empty(root_));

    auto remote = answer_output_folder_choice({FolderDialogAnswer::Kind::NotLocal, {}});
    ASSERT_FALSE(remote.ok());
    EXPECT_EQ(remote.error(), "選択したパスを解決できません。");
}

TEST_F(OutputFolderTest, CreatesTheFolderAndLeavesNoProbe) {
    const fs::path folder = root_ / "出力" / "nested";
    auto chosen = choose(folder);
    ASSERT_TRUE(chosen.ok()) << chosen.error();
    EXPECT_EQ(*chosen, folder.string());
    EXPECT_TRUE(fs::is_directory(folder));
    EXPECT_TRUE(fs::is_empty(folder));
}

TEST_F(OutputFolderTest, RemovesALeftoverProbe) {
    // As an interrupted earlier check could leave it; a file already at the name must not make the
    // choice fail.
    write_file(root_ / ".vellumtrack-write-check", "old");
    ASSERT_TRUE(choose(root_).ok());
    EXPECT_TRUE(fs::is_empty(root_));
}

TEST_F(OutputFolderTest, NeverFollowsALinkAtTheProbeName) {
    const fs::path folder = root_ / "chosen";
    const fs::path outside = root_ / "outside";
    fs::create_directories(folder);
    fs::create_directories(outside);
    write_file(outside / "precious.txt", "keep");

    // The link leads to an existing file, which a probe written through it would overwrite.
    fs::create_symlink(outside / "precious.txt", folder / ".vellumtrack-write-check");
    ASSERT_TRUE(choose(folder).ok());
    EXPECT_EQ(read_file(outside / "precious.txt"), "keep");
    EXPECT_FALSE(entry_exists(folder / ".vellumtrack-write-check"));

    // Now the link dangles. Opening it for creation would make planted.txt in the other folder, so
    // the link itself has to be replaced.
    fs::create_symlink(outside / "planted.txt", folder / ".vellumtrack-write-check");
    ASSERT_TRUE(choose(folder).ok());
    EXPECT_FALSE(entry_exists(outside / "planted.txt"));
    EXPECT_FALSE(entry_exists(folder / ".vellumtrack-write-check"));
}

TEST_F(OutputFolderTest, UnwritableFolderAnswersItsText) {
    // Root writes through permission bits, so as root take a folder no one may write in.
    fs::path folder = "/proc/self";
    if (::geteuid() != 0) {
        folder = root_ / "read-only";
        fs::create_directories(folder);
        // The folder exists and can be entered but not written to, so creating it passes and the
        // probe is what fails. That is why the text about writing is expected and not the one
        // about creating.
        fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec);
    }
    auto chosen = choose(folder);
    ASSERT_FALSE(chosen.ok());
    EXPECT_EQ(chosen.error(), "選択したフォルダに書き込めません。別のフォルダを選択してください。");
    EXPECT_FALSE(entry_exists(folder / ".vellumtrack-write-check"));
}

TEST_F(OutputFolderTest, ProbeNameTakenByAFolderAnswersTheWriteText) {
    // With a file inside, the folder at the probe's name cannot go by a plain remove. The choice
    // must fail, not clear it out with its contents.
    fs::create_directories(root_ / ".vellumtrack-write-check");
    write_file(root_ / ".vellumtrack-write-check" / "inside.txt", "x");
    auto chosen = choose(root_);
    ASSERT_FALSE(chosen.ok());
    EXPECT_EQ(chosen.error(), "選択したフォルダに書き込めません。別のフォルダを選択してください。");
    EXPECT_EQ(read_file(root_ / ".vellumtrack-write-check" / "inside.txt"), "x");
}

TEST_F(OutputFolderTest, FolderThatCannotBeCreatedAnswersItsText) {
    write_file(root_ / "a-file", "x");
    // A regular file stands where a parent folder is needed, so the folder cannot be made.
    auto chosen = choose(root_ / "a-file" / "sub");
    ASSERT_FALSE(chosen.ok());
    EXPECT_EQ(chosen.error(), "選択したフォルダを作成できません。別のフォルダを選択してください。");
}

// Stored with U+FFFD in place of the bytes, such a path would name another folder on every run.
TEST_F(OutputFolderTest, PathBytesThatAreNotUtf8AreRefused) {
    // The byte 0xFF never occurs in UTF-8, while a Linux file name may contain it.
    const fs::path folder = root_ / "bad\xff";
    fs::create_directories(folder);
    // The second path does not exist yet. The empty folder at the end shows that the refusal comes
    // before anything is created and before any probe.
    for (const fs::path& picked : {folder, folder / "new"}) {
        auto chosen = choose(picked);
        ASSERT_FALSE(chosen.ok()) << picked;
        EXPECT_EQ(chosen.error(),
                  "選択したフォルダのパスに使用できない文字が含まれています。別のフォルダを選択して"
                  "ください。");
    }
    EXPECT_TRUE(fs::is_empty(folder));
}

TEST_F(OutputFolderTest, TheDialogOpensOnTheSavedOutputFolderWhileItExists) {
    const fs::path config = root_ / "config";
    const fs::path home = root_ / "home";
    fs::create_directories(config);
    const auto write_output_root = [&](const std::string& folder) {
        core::AppSettings settings;
        settings.output_root = folder;
        std::string json = "{";
        core::write_app_settings_json(settings, json);
        write_file(config / "settings.json", json + "}");
    };
    const fs::path saved = root_ / "議事録";
    fs::create_directories(saved);
    // Only an absolute path to an existing folder is used. A missing folder, a relative path and
    // an unset one each lead to the home folder.
    const std::pair<std::string, fs::path> cases[] = {
        {saved.string(), saved},
        {(root_ / "gone").string(), home},
        {"relative/notes", home},
        {"", home},
    };
    for (const auto& [output_root, start] : cases) {
        write_output_root(output_root);
        const FolderDialogRequest request = output_folder_dialog(config, home);
        EXPECT_EQ(request.title, "出力先フォルダ");
        EXPECT_EQ(request.start_folder, start) << output_root;
    }
    // Settings that cannot be parsed must not keep the dialog from opening.
    write_file(config / "settings.json", "{ not json");
    EXPECT_EQ(output_folder_dialog(config, home).start_folder, home);
}

}  // namespace
}  // namespace vellumtrack::app
