/*
 * Runs ExecutableInstaller against real files in a temporary folder: replacing a program, refusing
 * to, restarting it, and asking beforehand whether it may be replaced. Two questions need a forked
 * child, because a successful restart swaps the whole process image and giving up root cannot be
 * taken back. Such a child reports through its exit status, and the restarted script also through
 * a marker file, which the parent reads after waiting.
 */
#include "installer.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>

#include "test_support.hpp"

namespace vellumtrack::updater {
namespace {

using core::testing::put;
using core::testing::slurp;
using core::testing::TempFolder;

// The literal is split after the escape because a hex escape takes every hex digit that follows,
// so an unsplit one would swallow the E. The result is 4 + 100,000 bytes, far longer than the 8
// bytes it replaces.
const std::string kNewProgram = std::string(
                                    "\x7f"
                                    "ELF") +
                                std::string(100'000, 'n');

TEST(ExecutableInstaller, ReplacesTheProgramAndKeepsItsMode) {
    TempFolder folder;
    const auto program = folder / "vellumtrack";
    // The mode is set after writing and before installing. 0750 is neither of the usual 0644 and
    // 0755, so finding it afterwards means it was carried over from the old file.
    put(program,
        "\x7f"
        "ELF old");
    ::chmod(program.c_str(), 0750);

    ExecutableInstaller installer(program);
    ASSERT_TRUE(installer.install(kNewProgram));
    EXPECT_EQ(slurp(program), kNewProgram);
    struct stat after {};
    ASSERT_EQ(::stat(program.c_str(), &after), 0);
    // The mask keeps the permission, set-ID and sticky bits and drops the file type: 0100750 for a
    // regular file becomes 0750.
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

    // A script does not begin with the ELF mark, so it is turned down as a package and the old
    // bytes must still be there.
    const auto not_a_program = ExecutableInstaller(program).install("#!/bin/sh\nrm -rf ~\n");
    ASSERT_FALSE(not_a_program);
    EXPECT_EQ(not_a_program.error().code, UpdaterErrorCode::InvalidPackage);
    EXPECT_EQ(slurp(program),
              "\x7f"
              "ELF old");

    // Installing replaces a program that exists; it must not create one where there was none.
    const auto missing = ExecutableInstaller(folder / "gone").install(kNewProgram);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().code, UpdaterErrorCode::Io);
    EXPECT_FALSE(std::filesystem::exists(folder / "gone"));

    // Without a path there is nothing to replace. Only the broad kind is checked here, not the
    // exact code.
    const auto unknown = ExecutableInstaller({}).install(kNewProgram);
    ASSERT_FALSE(unknown);
    EXPECT_EQ(update_error_kind(unknown.error()), UpdateErrorKind::Unknown);
}

TEST(ExecutableInstaller, RestartRunsTheProgramAnewWithoutArguments) {
    TempFolder folder;
    const auto program = folder / "program";
    const auto marker = folder / "marker";
    // The script writes its argument count to the marker, so the file shows both that it ran and
    // how it was called.
    put(program, "#!/bin/sh\necho \"started with $# arguments\" > '" + marker.string() + "'\n");
    ::chmod(program.c_str(), 0700);

    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // On success restart() does not return and the exit status is the script's own 0. _exit skips
    // destructors and exit handlers, which belong to the parent's copy of the test.
    if (child == 0) {
        (void)ExecutableInstaller(program).restart();
        ::_exit(3);  // only reached when the restart failed
    }
    // Waiting for the child also guarantees that the script has finished writing the marker before
    // it is read.
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(slurp(marker), "started with 0 arguments\n");

    // This can run in the test process itself, because a missing program makes restart() return
    // instead of replacing the process.
    const auto failed = ExecutableInstaller(folder / "gone").restart();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().code, UpdaterErrorCode::Restart);
}

// The code of the answer about a program in a folder only root may write to, asked as another
// user than root: by dropping to "nobody" in a child when running as root.
std::optional<UpdaterErrorCode> replaceable_by_others(const std::filesystem::path& program) {
    // For an ordinary user, taking the write bits from the folder is enough. They are put back
    // before returning so that the folder can be changed again.
    if (::geteuid() != 0) {
        std::filesystem::permissions(program.parent_path(), std::filesystem::perms(0555));
        const auto answer = ExecutableInstaller(program).ensure_replaceable();
        std::filesystem::permissions(program.parent_path(), std::filesystem::perms(0755));
        return answer ? std::nullopt : std::optional(answer.error().code);
    }
    // Mode bits do not hold root back, so the question is asked by a child that has given up root,
    // while the parent keeps it.
    const pid_t child = ::fork();
    if (child == 0) {
        // The group goes first: once the user IDs are dropped, the process may no longer change
        // its groups. Status 90 is kept for a failure here.
        if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) {
            ::_exit(90);
        }
        // The exit status carries the answer: 0 for replaceable, otherwise 10 plus the code, so
        // code 4 travels as 14. A code of 80 would be mistaken for the 90 above.
        const auto answer = ExecutableInstaller(program).ensure_replaceable();
        ::_exit(answer ? 0 : 10 + static_cast<int>(answer.error().code));
    }
    int status = 0;
    // The fork result is tested first, since waitpid with -1 would wait for any child.
    if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status) ||
        WEXITSTATUS(status) == 90) {
        // ADD_FAILURE is used because the ASSERT macros return without a value, which this
        // function cannot do.
        ADD_FAILURE() << "could not ask as another user";
        return std::nullopt;
    }
    return WEXITSTATUS(status) == 0 ? std::nullopt
                                    : std::optional(UpdaterErrorCode(WEXITSTATUS(status) - 10));
}

TEST(ExecutableInstaller, ReplacesOnlyAProgramThatThisUserMayReplaceAndNoPackageLists) {
    TempFolder folder;
    // Others need search permission on the folder to reach the program once the child has changed
    // user; only the owner may write.
    std::filesystem::permissions(folder.path(), std::filesystem::perms(0755));
    const auto program = folder / "vellumtrack";
    put(program,
        "\x7f"
        "ELF old");
    EXPECT_TRUE(ExecutableInstaller(program).ensure_replaceable());
    // A folder that only root may write to is not the package manager's for that.
    EXPECT_EQ(replaceable_by_others(program), UpdaterErrorCode::FolderNotWritable);

    // Runs only where dpkg is installed. Its own query tool belongs to a package, which makes it a
    // dependable example of a listed file.
    if (::access("/usr/bin/dpkg-query", X_OK) == 0) {
        const auto listed = ExecutableInstaller("/usr/bin/dpkg-query").ensure_replaceable();
        ASSERT_FALSE(listed);
        EXPECT_EQ(listed.error().code, UpdaterErrorCode::SystemManaged);
        // A name with glob characters is matched as it is, not as a pattern.
        const auto look_alike = folder / "dpkg-quer?";
        put(look_alike, "x");
        EXPECT_TRUE(ExecutableInstaller(look_alike).ensure_replaceable());
    }
    const auto unknown = ExecutableInstaller({}).ensure_replaceable();
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().code, UpdaterErrorCode::Io);
}

}  // namespace
}  // namespace vellumtrack::updater
