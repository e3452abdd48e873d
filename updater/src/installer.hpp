// Putting a verified package in place of the installed program, and starting it.
#pragma once

#include <filesystem>
#include <memory>
#include <string_view>

#include "result.hpp"
#include "updater_error.hpp"

namespace vellumtrack::updater {

class Installer {
  public:
    virtual ~Installer() = default;

    // Whether this user may replace the installed program at all; asked before anything is
    // downloaded. Blocks briefly (it may ask the package manager).
    virtual core::Status<UpdaterError> ensure_replaceable() const = 0;

    // Replaces the installed program with the package, which has passed its signature check.
    virtual core::Status<UpdaterError> install(std::string_view package) = 0;

    // Starts the installed program in place of this process. Comes back only when that failed
    // (or from a test double).
    virtual core::Status<UpdaterError> restart() = 0;
};

// The package is the program's executable itself (an ELF file). It is written beside the
// executable and renamed over it, so a crash leaves the old or the new program, never a mix;
// the restart executes the file anew with no arguments, so a launch's link or scheduled run is
// not repeated.
//
// A program that the Debian package database lists is never replaced (which holds even for root,
// whose writes no permission stops): its updates come from the package manager. Nor is one in a
// folder this user cannot write to.
class ExecutableInstaller final : public Installer {
  public:
    explicit ExecutableInstaller(std::filesystem::path executable);

    core::Status<UpdaterError> ensure_replaceable() const override;
    core::Status<UpdaterError> install(std::string_view package) override;
    core::Status<UpdaterError> restart() override;

  private:
    std::filesystem::path executable_;
};

// Over the running program's executable, resolved now: once replaced, the process's own link to
// its image names the old, deleted file.
std::shared_ptr<Installer> running_program_installer();

}  // namespace vellumtrack::updater
