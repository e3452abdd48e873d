// The output-folder choice: a folder is answered only once files have been created in it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "result.hpp"

namespace vellumtrack::app {

inline constexpr std::string_view kWriteProbeFileName = ".vellumtrack-write-check";

inline constexpr std::string_view kUnresolvablePathText = "選択したパスを解決できません。";
inline constexpr std::string_view kFolderNotCreatedText =
    "選択したフォルダを作成できません。別のフォルダを選択してください。";
inline constexpr std::string_view kFolderNotWritableText =
    "選択したフォルダに書き込めません。別のフォルダを選択してください。";
inline constexpr std::string_view kFolderNameNotTextText =
    "選択したフォルダのパスに使用できない文字が含まれています。別のフォルダを選択してください。";

// Creates the folder with its missing parents, then creates and deletes the empty probe file in
// it. The probe is never opened through a symbolic link; an entry already at the probe name is
// removed first (a link itself, never its target).
core::Status<std::string> ensure_writable_folder(const std::filesystem::path& folder);

inline constexpr std::string_view kFolderDialogTitle = "出力先フォルダ";

// How the folder dialog opens.
struct FolderDialogRequest {
    std::string title;
    std::filesystem::path start_folder;
};

// The dialog titled kFolderDialogTitle, opening on the output folder of the saved settings when
// that folder exists, else on `home_folder`: GTK would open on its "Recent" view, where a typed
// path leads nowhere.
FolderDialogRequest output_folder_dialog(const std::filesystem::path& config_folder,
                                         const std::filesystem::path& home_folder);

// What the folder dialog gave back.
struct FolderDialogAnswer {
    enum class Kind {
        Cancelled,
        LocalPath,  // `path` holds the chosen folder
        NotLocal,   // a location that is no local file-system path (a remote URI)
    };
    Kind kind = Kind::Cancelled;
    std::filesystem::path path;
};

// The answer of pick_output_folder once the dialog has closed: nullopt when cancelled (nothing
// is created), else the proven folder's path as text. A path that is not valid UTF-8 is refused
// before anything is created: the settings keep text, and its lossy form names another folder.
core::Result<std::optional<std::string>, std::string> answer_output_folder_choice(
    const FolderDialogAnswer& answer);

}  // namespace vellumtrack::app
