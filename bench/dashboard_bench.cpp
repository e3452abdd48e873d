// get_dashboard_state's body over ledgers of 1,000, 10,000 and 100,000 notes, beside the raw
// SQLite read of the same rows (the floor) and the read of every row that the command did before.
//
//   dashboard_bench <work folder>
//
// Prints "dashboard_<rows>_<figure> <value>" lines.
#include <sqlite3.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app_state.hpp"
#include "bench_timing.hpp"
#include "dashboard_commands.hpp"
#include "ledger_fill.hpp"
#include "memory_key_store.hpp"

namespace fs = std::filesystem;
using namespace vellumtrack;

namespace {

// The rows of the answer straight from SQLite: the same query, every column copied out.
class RawRead {
  public:
    // Opening read-only never creates a file, so the ledger has to be filled first. The connection
    // stays open between calls, which keeps the cost of opening out of the timed floor.
    explicit RawRead(const fs::path& ledger) {
        sqlite3_open_v2(ledger.c_str(), &db_, SQLITE_OPEN_READONLY, nullptr);
    }
    // A copy would close the same handle a second time.
    RawRead(const RawRead&) = delete;
    RawRead& operator=(const RawRead&) = delete;
    ~RawRead() { sqlite3_close(db_); }

    std::size_t operator()() const {
        // The text is built once, but the statement is prepared anew in every call and so counts
        // towards the floor.
        static const std::string sql =
            "SELECT note_id, original_file_name, generated_title, state, output_dir, "
            "export_txt_path, resummary_md_path, attempt_count, last_error, last_error_category, "
            "retry_from, updated_at_ms FROM notes ORDER BY updated_at_ms DESC LIMIT " +
            std::to_string(app::kDashboardNoteLimit);
        std::size_t bytes = 0;
        sqlite3_stmt* statement = nullptr;
        sqlite3_prepare_v2(db_, sql.c_str(), -1, &statement, nullptr);
        while (sqlite3_step(statement) == SQLITE_ROW) {
            // The bound is the number of columns in the SELECT above and has to change with it.
            for (int column = 0; column < 12; ++column) {
                const auto* text = sqlite3_column_text(statement, column);
                // SQLite turns numbers into text here, so an attempt_count of 3 adds one byte;
                // NULL comes back as a null pointer and adds none. The string is built to pay for
                // a copy of each value.
                bytes += text ? std::string(reinterpret_cast<const char*>(text)).size() : 0;
            }
        }
        sqlite3_finalize(statement);
        return bytes;
    }

  private:
    sqlite3* db_ = nullptr;
};

// What get_dashboard_state did before it read only the rows it shows.
double every_row_ms(app::AppState& state, int runs) {
    // Reading, converting and writing the answer text all fall inside the timed call, and with no
    // LIMIT the cost grows with the ledger.
    return bench::median_ms(runs, [&] {
        auto ledger = state.ledger.lock();
        auto records = (*ledger)->list_note_records();
        std::vector<app::answers::DashboardNote> notes;
        for (const core::NoteRecord& record : *records) {
            notes.push_back(app::to_dashboard_note(record));
        }
        (void)app::answer_text(notes);
    });
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: dashboard_bench <work folder>\n");
        return 2;
    }
    const fs::path work = argv[1];
    for (const int rows : {1'000, 10'000, 100'000}) {
        const fs::path data = work / ("ledger-" + std::to_string(rows));
        // Rows left by an earlier run would otherwise stay in the file, and the fill would add the
        // same note ids to them.
        fs::remove_all(data);
        // The name matters: create_app_state below is given only the folder.
        if (!vellumtrack::testing::fill_ledger(data / std::string(app::kLedgerFileName), rows)) {
            std::fprintf(stderr, "the ledger of %d rows could not be written\n", rows);
            return 1;
        }
        auto state = app::create_app_state(data, std::make_unique<app::testing::MemoryKeyStore>());
        if (!state) {
            std::fprintf(stderr, "%s\n", state.error().c_str());
            return 1;
        }
        std::size_t answer_bytes = 0;
        const RawRead raw(data / std::string(app::kLedgerFileName));
        // With the three untimed rounds, each side runs 303 times, turn by turn.
        const auto [answer, floor] = bench::paired_median_ms(
            300,
            [&] {
                auto dashboard = app::dashboard_state(**state);
                // Each call overwrites the size, so the last one is printed; a failed answer shows
                // as 0.
                answer_bytes = dashboard ? app::answer_text(*dashboard).size() : 0;
            },
            [&] { (void)raw(); });
        const std::string prefix = "dashboard_" + std::to_string(rows) + "_";
        bench::figure(prefix + "answer_ms", answer);
        bench::figure(prefix + "raw_ms", floor);
        bench::figure(prefix + "answer_bytes", static_cast<double>(answer_bytes));
        // The largest ledger gets 3 runs, as each one reads all its rows. median_ms takes index
        // runs / 2 of the sorted times: the second of 3, the sixth of 10.
        bench::figure(prefix + "every_row_ms", every_row_ms(**state, rows >= 100'000 ? 3 : 10));
    }
    return 0;
}
