// A ledger of many notes, as years of use leave it: every state, errors on some rows, paths on
// most.
#pragma once

#include <sqlite3.h>

#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "processing_ledger.hpp"

namespace vellumtrack::testing {

// Prepares `sql` on the ledger file at `path` (made when missing) and has `fill` bind and step it,
// all in one transaction; false when SQLite refuses.
inline bool insert_into_ledger(const std::filesystem::path& path, const char* sql,
                               const std::function<bool(sqlite3_stmt* insert)>& fill) {
    // A folder that is already there is fine; one that can't be made throws here, instead of
    // returning false.
    std::filesystem::create_directories(path.parent_path());
    // Nothing below creates a table, so for a new file the notes table that the INSERT names has
    // to come from this call. Only its success is used; the rows go in through a separate
    // connection.
    if (!core::open_ledger(path.string())) {
        return false;
    }
    sqlite3* db = nullptr;
    if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) {
        // SQLite can hand back a handle even when the open fails, and it still has to be closed;
        // closing null does nothing.
        sqlite3_close(db);
        return false;
    }
    // Without one transaction around the rows, each step would commit by itself, which makes a
    // large fill very slow.
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(db, sql, -1, &insert, nullptr);
    // A refused `sql` leaves `insert` null, and the short circuit then keeps `fill` from being
    // called with it.
    bool ok = insert != nullptr && fill(insert);
    sqlite3_finalize(insert);
    // When `fill` fails, COMMIT is skipped and closing the connection rolls the transaction back,
    // so a failed fill leaves none of its rows behind.
    ok = ok && sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
    sqlite3_close(db);
    return ok;
}

// Creates the ledger file at `path` with `count` notes; false when SQLite refuses.
inline bool fill_ledger(const std::filesystem::path& path, int count) {
    // Bind numbers count the question marks, not the columns: output_dir is written into the text,
    // so number 5 is export_txt_path, the sixth column.
    return insert_into_ledger(
        path,
        "INSERT INTO notes (note_id, original_file_name, generated_title, state, output_dir, "
        "export_txt_path, attempt_count, last_error, last_error_category, retry_from, "
        "updated_at_ms) VALUES (?, ?, ?, ?, '/home/user/議事録', ?, ?, ?, ?, ?, ?)",
        [count](sqlite3_stmt* insert) {
            const char* states[] = {"exported", "completed", "stopped", "retry_pending",
                                    "detected"};
            bool ok = true;
            for (int i = 0; ok && i < count; ++i) {
                const std::string id = "n_" + std::to_string(100000 + i);
                const std::string name = "20250101-100000-Rec" + std::to_string(i) + ".hda";
                const std::string title = "定例ミーティング " + std::to_string(i);
                const std::string path_text = "/home/user/議事録/" + title + ".txt";
                // These two remainders are "stopped" and "retry_pending" in `states`: row 7 gives
                // 7 % 5 = 2, so it is stopped, with 3 attempts and an error.
                const bool failed = i % 5 == 2 || i % 5 == 3;
                sqlite3_bind_text(insert, 1, id.c_str(), -1, SQLITE_TRANSIENT);
                sqlite3_bind_text(insert, 2, name.c_str(), -1, SQLITE_TRANSIENT);
                sqlite3_bind_text(insert, 3, title.c_str(), -1, SQLITE_TRANSIENT);
                sqlite3_bind_text(insert, 4, states[i % 5], -1, SQLITE_STATIC);
                sqlite3_bind_text(insert, 5, path_text.c_str(), -1, SQLITE_TRANSIENT);
                sqlite3_bind_int(insert, 6, failed ? 3 : 0);
                // A null pointer binds SQL NULL. It has to be bound on the good rows too, since
                // sqlite3_reset keeps the values of the row before.
                sqlite3_bind_text(
                    insert, 7,
                    failed ? "エクスポートのダウンロード待機がタイムアウトしました" : nullptr, -1,
                    SQLITE_STATIC);
                sqlite3_bind_text(insert, 8, failed ? "timeout" : nullptr, -1, SQLITE_STATIC);
                sqlite3_bind_text(insert, 9, i % 5 == 3 ? "export_pending" : nullptr, -1,
                                  SQLITE_STATIC);
                // Rows lie one minute apart, so newest first means highest `i` first. The product
                // is taken in 64 bits because 35,792 * 60,000 no longer fits in 32.
                sqlite3_bind_int64(insert, 10, 1'750'000'000'000 + std::int64_t{i} * 60'000);
                ok = sqlite3_step(insert) == SQLITE_DONE;
                sqlite3_reset(insert);
            }
            return ok;
        });
}

// Adds the notes, each an id and its label, as done long ago; false when SQLite refuses.
inline bool add_completed_notes(const std::filesystem::path& path,
                                const std::vector<std::pair<std::string, std::string>>& notes) {
    return insert_into_ledger(
        path,
        "INSERT INTO notes (note_id, original_file_name, state, attempt_count, updated_at_ms) "
        "VALUES (?, ?, 'completed', 0, 1750000000000)",
        [&notes](sqlite3_stmt* insert) {
            bool ok = true;
            // An empty list commits nothing and still returns true; a refused row ends the loop
            // and the earlier ones are rolled back.
            for (std::size_t i = 0; ok && i < notes.size(); ++i) {
                sqlite3_bind_text(insert, 1, notes[i].first.c_str(), -1, SQLITE_TRANSIENT);
                sqlite3_bind_text(insert, 2, notes[i].second.c_str(), -1, SQLITE_TRANSIENT);
                ok = sqlite3_step(insert) == SQLITE_DONE;
                sqlite3_reset(insert);
            }
            return ok;
        });
}

}  // namespace vellumtrack::testing
