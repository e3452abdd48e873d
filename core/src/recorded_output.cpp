#include "recorded_output.hpp"

#include <unistd.h>

#include <utility>

#include "output_file.hpp"

namespace vellumtrack::core {

namespace fs = std::filesystem;

namespace {

// The pending output of the note, when it is one of this kind.
LedgerResult<std::optional<PendingOutput>> pending_of_kind(ProcessingLedger& ledger,
                                                           std::string_view note_id,
                                                           std::string_view extension) {
    auto pending = ledger.pending_output(note_id);
    if (!pending || !pending->has_value()) {
        return pending;
    }
    if (fs::path((*pending)->path).extension() != "." + std::string(extension)) {
        return std::optional<PendingOutput>();
    }
    return pending;
}

// A file is ours when it holds exactly what was recorded: the move into place is atomic and the
// content was on the disk before it, so anything else under that name belongs to someone else.
bool holds_exactly(const fs::path& path, std::string_view content) {
    auto read = read_file(path);
    return read && *read == content;
}

Result<fs::path, OutputError> finish_in_place(
    ProcessingLedger& ledger, std::string_view note_id, const fs::path& written,
    const std::function<LedgerStatus(const fs::path& written)>& finish) {
    auto recorded = ledger.in_transaction([&]() -> LedgerStatus {
        if (auto finished = finish(written); !finished) {
            return finished;
        }
        return ledger.clear_pending_output(note_id);
    });
    if (!recorded) {
        return err(OutputError(std::move(recorded).error()));
    }
    return written;
}

}  // namespace

LedgerResult<std::optional<std::string>> recorded_output_content(ProcessingLedger& ledger,
                                                                 std::string_view note_id,
                                                                 std::string_view extension) {
    auto pending = pending_of_kind(ledger, note_id, extension);
    if (!pending) {
        return err(std::move(pending).error());
    }
    if (!pending->has_value()) {
        return std::optional<std::string>();
    }
    return std::optional<std::string>(std::move((*pending)->content));
}

Result<fs::path, OutputError> write_recorded_output(
    ProcessingLedger& ledger, std::string_view note_id, const OutputPlace& place,
    std::string_view content, const std::function<LedgerStatus(const fs::path& written)>& finish) {
    auto pending = pending_of_kind(ledger, note_id, place.extension);
    if (!pending) {
        return err(OutputError(std::move(pending).error()));
    }
    std::optional<PendingOutput> kept = std::move(*pending);
    if (kept) {
        const fs::path earlier(kept->path);
        // Left by a run that ended between writing it and moving it into place.
        ::unlink(temp_sibling(earlier).c_str());
        if (kept->content == content && holds_exactly(earlier, content)) {
            return finish_in_place(ledger, note_id, earlier, finish);
        }
    }
    // The content goes into the ledger before anything can fail, so that it is never asked for
    // again; the name follows it wherever the chosen one turns out taken.
    const auto keep = [&](const fs::path& target) -> LedgerStatus {
        if (kept && kept->path == target.native() && kept->content == content) {
            return {};
        }
        PendingOutput next{target.native(), std::string(content)};
        if (auto stored = ledger.set_pending_output(note_id, next); !stored) {
            return stored;
        }
        kept = std::move(next);
        return {};
    };

    NewFileNames names(place.folder, place.stem, place.extension);
    auto planned = place.recorded ? Result<fs::path, IoError>(*place.recorded) : names.first();
    if (!planned) {
        return err(OutputError(planned.error()));
    }
    if (auto stored = keep(*planned); !stored) {
        return err(OutputError(std::move(stored).error()));
    }
    for (;;) {
        fs::path target;
        if (place.recorded) {
            target = *place.recorded;
            if (auto created = create_folders(target.parent_path()); !created) {
                return err(OutputError(created.error()));
            }
        } else {
            auto free = names.next_free();
            if (!free) {
                return err(OutputError(free.error()));
            }
            target = std::move(*free);
        }
        if (auto stored = keep(target); !stored) {
            return err(OutputError(std::move(stored).error()));
        }
        if (auto written = write_temp_sibling(target, content); !written) {
            return err(OutputError(written.error()));
        }
        auto moved =
            move_into_place(target, place.recorded ? Placement::Replace : Placement::NeverReplace);
        if (moved) {
            return finish_in_place(ledger, note_id, target, finish);
        }
        // Someone took the name since it was found free: the next free one is taken.
        if (place.recorded || moved.error() != std::errc::file_exists) {
            return err(OutputError(moved.error()));
        }
    }
}

}  // namespace vellumtrack::core
