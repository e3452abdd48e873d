#include "installer.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "test_support.hpp"

namespace vellumtrack::updater {
namespace {

using core::testing::put;
using core::testing::slurp;
using core::testing::TempFolder;

const std::string kNewProgram = std::string(
                                    "\x7f"
                                    "ELF") +
                                std::string(100'000, 'n');

TEST(ExecutableInstaller, ReplacesTheProgramAndKeepsItsMode) {
    TempFolder folder;
    const auto program = folder / "vellumtrack";
    put(program,
        "\x7f"
        "ELF old");
    ::chmod(program.c_str(), 0750);

    ExecutableInstaller installer(program);
    ASSERT_TRUE(installer.install(kNewProgram));
    EXPECT_EQ(slurp(program), kNewProgram);
    struct stat after {};
    ASSERT_EQ(::stat(program.c_str(), &after), 0);
    EXPECT_EQ(after.st_mode & 07777, 0750u);
    // Nothing is left beside the program.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder.path()),
                            std::filesystem::directory_iterator()),
              1);
}

TEST(ExecutableInstaller, LeavesTheProgramAloneWhenItCannotInstall) {
    TempFolder folder;
    const auto program = folder / "vellumtrack";
    put(program,
        "\x7f"
        "ELF old");

    const auto not_a_program = ExecutableInstaller(program).install("#!/bin/sh\nrm -rf ~\n");
    ASSERT_FALSE(not_a_program);
    EXPECT_EQ(not_a_program.error().code, UpdaterErrorCode::InvalidPackage);
    EXPECT_EQ(slurp(program),
              "\x7f"
              "ELF old");

    const auto missing = ExecutableInstaller(folder / "gone").install(kNewProgram);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().code, UpdaterErrorCode::Io);
    EXPECT_FALSE(std::filesystem::exists(folder / "gone"));

    const auto unknown = ExecutableInstaller({}).install(kNewProgram);
    ASSERT_FALSE(unknown);
    EXPECT_EQ(update_error_kind(unknown.error()), UpdateErrorKind::Unknown);
}

TEST(ExecutableInstaller, RestartRunsTheProgramAnewWithoutArguments) {
    TempFolder folder;
    const auto program = folder / "program";
    const auto marker = folder / "marker";
    put(program, "#!/bin/sh\necho \"started with $# arguments\" > '" + marker.string() + "'\n");
    ::chmod(program.c_str(), 0700);

    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        (void)ExecutableInstaller(program).restart();
        ::_exit(3);  // only reached when the restart failed
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(slurp(marker), "started with 0 arguments\n");

    const auto failed = ExecutableInstaller(folder / "gone").restart();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().code, UpdaterErrorCode::Restart);
}

}  // namespace
}  // namespace vellumtrack::updater
