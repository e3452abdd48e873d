// Native dialogs (GtkFileChooserNative, so portals work inside sandboxes). With this plugin a
// page's alert() and confirm() are shown as native message boxes over the page's window.
//
// Thread affinity: pick_folder runs from any thread and calls done on the main thread;
// pick_folder_wait blocks and must not be called on the main thread (it answers an error there);
// show_error_wait belongs to the main thread (it answers an error elsewhere).
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "desktop/plugin.hpp"
#include "desktop/window.hpp"

namespace vellumtrack::desktop {

struct FolderDialog {
    std::string title;
    std::string start_folder;  // empty: wherever the toolkit opens
};

struct ErrorBox {
    std::string title;     // of the box's window
    std::string headline;  // its first, bold line
    std::string text;      // below it; the user can select and copy it
};

class DialogPlugin : public Plugin {
  public:
    std::string name() const override { return "dialog"; }
    void window_created(App& app, const Window& window) override;

    // nullopt when the user cancelled.
    static void pick_folder(std::optional<Window> parent, FolderDialog dialog,
                            std::function<void(std::optional<std::string>)> done);
    static Result<std::optional<std::string>> pick_folder_wait(std::optional<Window> parent,
                                                               FolderDialog dialog);

    // An error box of its own, above the other windows; answers once the user has closed it.
    // It serves the main loop inside itself meanwhile, so it suits only a moment when nothing
    // else is under way, such as a start-up that failed.
    static Status show_error_wait(const ErrorBox& box);
};

}  // namespace vellumtrack::desktop
