/*
 * Tests the SQLite wrapper from opening a database through preparing, binding and stepping to
 * reading columns. Failures come back as results carrying a message, so each is checked before its
 * value is used.
 */
#include "sqlite_db.hpp"

#include <sqlite3.h>

#include <gtest/gtest.h>
#include <filesystem>

namespace vellumtrack::core::sqlite {
namespace {

constexpr int kFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI;

TEST(SqliteDb, BindsStepsAndReadsBack) {
    auto db = Database::open(":memory:", kFlags, 5000);
    ASSERT_TRUE(db.ok()) << db.error().message;
    ASSERT_TRUE(db->execute("CREATE TABLE t (a TEXT, b INTEGER)").ok());
    // Parameters are numbered from 1 but result columns from 0: the value bound as ?1 is read back
    // as column 0.
    auto insert = db->prepare("INSERT INTO t VALUES (?1, ?2)");
    ASSERT_TRUE(insert.ok());
    ASSERT_TRUE(insert->bind_text(1, "値").ok());
    ASSERT_TRUE(insert->bind_optional_int64(2, std::nullopt).ok());
    auto changed = insert->run();
    ASSERT_TRUE(changed.ok());
    EXPECT_EQ(*changed, 1);

    auto select = db->prepare("SELECT a, b FROM t");
    ASSERT_TRUE(select.ok());
    auto row = select->step();
    // A step can succeed without yielding a row, so both the result and the flag inside it are
    // checked.
    ASSERT_TRUE(row.ok() && *row);
    EXPECT_EQ(select->column_text(0), "値");
    EXPECT_EQ(select->column_type(1), ColumnType::Null);
    EXPECT_EQ(select->column_name(1), "b");
}

TEST(SqliteDb, ReportsSqliteMessages) {
    auto db = Database::open(":memory:", kFlags, 5000);
    ASSERT_TRUE(db.ok());
    auto bad = db->prepare("SELEC nothing");
    ASSERT_FALSE(bad.ok());
    EXPECT_NE(bad.error().message.find("syntax error"), std::string::npos);
}

TEST(SqliteDb, PathWithNulIsRefusedNotTruncated) {
    const auto dir = std::filesystem::temp_directory_path();
    // SQLite takes the file name as a C string and would stop at the NUL, creating vt-nul-test.db
    // instead.
    const std::string path = (dir / "vt-nul-test.db").string() + std::string(1, '\0') + "x";
    const auto truncated = dir / "vt-nul-test.db";
    // A file left by an earlier run would make the last check fail wrongly.
    std::filesystem::remove(truncated);
    auto db = Database::open(path, kFlags, 5000);
    EXPECT_FALSE(db.ok());
    EXPECT_FALSE(std::filesystem::exists(truncated));
}

}  // namespace
}  // namespace vellumtrack::core::sqlite
