// What a start-up that failed before the main window shows the user: the failure, the file or
// folder it concerns and what the user can do about it.
#pragma once

#include <filesystem>
#include <string>

namespace vellumtrack::app {

inline constexpr char kStartFailureTitle[] = "Vellumtrack を起動できません";
inline constexpr char kStartFailureHeadline[] = "Vellumtrack を起動できませんでした";

struct StartFailureNotice {
    std::string title;     // of the box's window
    std::string headline;  // also the title of the desktop notification
    std::string text;      // the failure's own text first, then the place and the way forward
};

// `failure` is one of the texts of create_app_state, or another text of the start-up; a damaged
// ledger gets the longer way forward of this box in place of its kind's own remedy.
// `data_folder` the application data folder that create_app_state was given. A scheduled launch
// adds that the day's run did not take place.
StartFailureNotice start_failure_notice(const std::string& failure,
                                        const std::filesystem::path& data_folder, bool scheduled);

}  // namespace vellumtrack::app
